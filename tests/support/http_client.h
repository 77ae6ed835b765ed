// A tiny blocking HTTP/1.x client for tests: sends raw request bytes and parses the replies,
// keeping the bytes as received. Every wait gives up after kClientTimeout, so a server that
// never answers fails a test instead of hanging it. Also a loopback server for a router.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/router.h"
#include "http/server.h"

namespace velto::testing {

inline constexpr std::chrono::seconds kClientTimeout{10};

struct HttpReply {
  int status = 0;        // 0: no reply (the connection closed, or nothing came in time)
  unsigned version = 0;  // 10 or 11
  std::string reason;
  // In order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // De-chunked.
  std::string body;
  // Sent with Transfer-Encoding: chunked.
  bool chunked = false;
  // The body reached its end: its length, the last chunk, or the close of the connection.
  bool complete = false;
  // The reply's bytes as received.
  std::string raw;

  // The first value of `name` (compared without case), if any.
  std::optional<std::string> header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

// One client connection to 127.0.0.1:port.
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `raw`; false when the connection is gone.
  bool send(std::string_view raw);
  // Reads the next reply; an interim 1xx reply counts as one. After a HEAD request pass
  // `headRequest`, since such a reply announces a body that never comes.
  HttpReply read(bool headRequest = false);
  // True when the server closes the connection (end of stream or reset) before sending any
  // further byte.
  bool waitClosed();
  // Every byte the server sends from now until it closes the connection.
  std::string readUntilClose();
  // Closes the sending side: the server reads the end of the stream.
  void shutdownSend();

 private:
  enum class Fill { kData, kClosed, kTimeout };
  Fill fill();             // appends what arrives to buffer_
  bool need(size_t size);  // fills until buffer_ holds `size` bytes; false if it never does

  int fd_ = -1;
  std::string buffer_;  // received, not yet consumed
};

// Sends `raw` on a connection of its own and gives the first final (non-1xx) reply. A
// request starting with "HEAD " is read as such.
HttpReply request(uint16_t port, std::string_view raw);
// GET `target` with "Connection: close".
HttpReply get(uint16_t port, std::string_view target);

// `raw` with the value of its first "Date:" field replaced by "<date>", for byte-exact
// comparisons of whole replies.
std::string maskDate(std::string raw);

// A server for `router` on an ephemeral loopback port, serving in the background until
// destroyed.
class LocalServer {
 public:
  explicit LocalServer(const http::Router& router, int threads = 2);
  ~LocalServer();

  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<http::Server> server_;
};

}  // namespace velto::testing
