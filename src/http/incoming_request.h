// The request a handler sees, backed by the connection's parser, buffer and socket. Body
// bytes are read synchronously on the thread that runs the handler. Used by one thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/dispatch.h"
#include "http/handler.h"
#include "http/reply_framing.h"
#include "http/request_parser.h"
#include "http/socket.h"

namespace velto::http {

class IncomingRequest final : public Request {
 public:
  // All references must outlive the object; `parser` has read a whole header. `path` is the
  // target's path, percent-decoded.
  IncomingRequest(Socket& socket, boost::beast::flat_buffer& buffer, RequestParser& parser,
                  RequestTarget target, std::string_view path, std::string_view remoteAddr);

  std::string_view method() const override;
  std::string_view target() const override;
  std::string_view path() const override { return path_; }
  std::string_view rawQuery() const override { return target_.query; }
  const QueryValues& query() const override;
  std::optional<std::string_view> header(std::string_view name) const override;
  std::string_view remoteAddr() const override { return remoteAddr_; }
  unsigned version() const override;
  // A second call gives the empty text; a call after the reply's header went out fails.
  std::optional<std::string> readBody(std::string* error = nullptr) override;

  bool isHead() const { return method() == "HEAD"; }
  // HTTP/1.1 and "Expect: 100-continue" on a request that has a body.
  bool expectsContinue() const { return expectsContinue_; }
  // An "Expect" that the server cannot meet (anything but 100-continue).
  bool hasUnknownExpectation() const;
  bool wantsClose() const;
  bool wantsHttp10KeepAlive() const;
  // True once the whole body has come in (a request without a body counts as complete).
  bool bodyComplete() const { return parser_.is_done() && !failed_; }

  // What is left of the body now.
  BodyLeft bodyLeft() const;
  // The declared body bytes not yet read, when the length is known.
  std::optional<uint64_t> bodyRemaining() const;
  // The body bytes read so far that the handler has not taken.
  uint64_t bodyReceived() const { return parser_.body().received - taken_; }

  enum class Drain { kDone, kTooBig, kFailed };
  // Reads and discards what is left of the body; kTooBig once more than `maxDrain` bytes
  // remain or have been read.
  Drain drainBody(uint64_t maxDrain);
  // The reply's header is going out: the handler can read no more of the body.
  void closeBody() { closed_ = true; }

 private:
  bool connectionHas(std::string_view token) const;

  Socket& socket_;
  boost::beast::flat_buffer& buffer_;
  RequestParser& parser_;
  RequestTarget target_;
  std::string_view path_;
  std::string_view remoteAddr_;
  const bool expectsContinue_;
  mutable std::optional<QueryValues> query_;
  bool continueSent_ = false;
  bool closed_ = false;
  bool failed_ = false;  // a body read failed; the connection cannot be reused
  uint64_t taken_ = 0;   // body bytes given to the handler
  std::string failure_;
};

}  // namespace velto::http
