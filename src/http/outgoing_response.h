// The reply a handler builds. Up to 2048 body bytes are held back so that a short reply goes
// out with Content-Length in one write; a longer one streams (chunked on HTTP/1.1,
// close-delimited on HTTP/1.0). Bytes go to the socket without waiting; what the peer does
// not take at once waits in the session's ReplyQueue, which the session sends asynchronously
// after the handler. A held reply (sendAfter) goes wholly to that queue and is sent once
// released. Used by one thread at a time.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/incoming_request.h"
#include "http/reply_framing.h"
#include "http/reply_queue.h"
#include "http/socket.h"

namespace velto::http {

// Body bytes held back before the header goes out.
inline constexpr size_t kBufferedBodyLimit = 2048;
// Streamed body bytes are gathered into chunks of about this size.
inline constexpr size_t kStreamChunk = 64 * 1024;

class OutgoingResponse final : public ResponseWriter {
 public:
  // The references must outlive the object. `queue` is null; it is made only when the peer
  // does not take the reply at once, so that a connection costs no queue otherwise.
  OutgoingResponse(Socket& socket, IncomingRequest& request, std::unique_ptr<ReplyQueue>& queue);

  Headers& header() override { return headers_; }
  // Throws std::invalid_argument for a code outside 100..999 (a handler bug).
  void writeHeader(int status) override;
  void write(std::string_view data) override;
  bool headerSent() const override { return headerSent_; }
  // From here on nothing goes to the socket: every byte waits in the queue.
  void sendAfter(std::function<void(Release release)> start) override;

  // Sends the rest of the reply once the handler has returned (queues it when held).
  void finish();
  // What sendAfter() was given, if anything; the session calls it once the handler is done.
  std::function<void(Release release)> takeHold() { return std::move(hold_); }
  // True when the connection can carry another request after this reply.
  bool keepAlive() const { return !closeAfter_ && !failed_; }

 private:
  FramingInput framingInput(bool handlerDone) const;
  // Drains what the framing asks for, then serialises the header into head_.
  void sendHeader(bool handlerDone, std::string_view sniffSample);
  // One gather write: the header if it is still due, `a` and `b` as body bytes (one chunk when
  // chunking), and the last chunk when `last`.
  void emit(std::string_view a, std::string_view b, bool last);
  // Sends what the socket takes now and queues the rest, in order.
  void send(std::span<const std::string_view> pieces);

  Socket& socket_;
  std::unique_ptr<ReplyQueue>& queue_;
  IncomingRequest& request_;
  Headers headers_;
  int status_ = 0;
  std::string pending_;             // body bytes not yet sent
  std::string head_;                // the serialized header, until it is sent
  std::optional<uint64_t> length_;  // the Content-Length that went out
  uint64_t bodySent_ = 0;
  bool headerSent_ = false;
  bool bodyless_ = false;  // HEAD, or a status without a body: body bytes are dropped
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
  std::function<void(Release release)> hold_;  // set: the reply waits for its release
};

}  // namespace velto::http
