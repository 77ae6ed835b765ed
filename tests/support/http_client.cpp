// The blocking test client on plain POSIX sockets (with poll() for the timeouts).
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "http/headers.h"

namespace velto::testing {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Slides a seven-character window over the value, so "gzip, Chunked" matches at index 6; a value
// shorter than seven characters never enters the loop.
bool containsChunked(std::string_view value) {
  for (size_t i = 0; i + 7 <= value.size(); ++i) {
    if (http::equalsIgnoreCase(value.substr(i, 7), "chunked")) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (http::equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

size_t HttpReply::headerCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& field : headers) n += http::equalsIgnoreCase(field.first, name) ? 1 : 0;
  return n;
}

// A failure does not throw: fd_ is left at -1, which connected(), send() and fill() test for.
HttpConnection::HttpConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::send(std::string_view raw) {
  // One ::send() may take only part of the bytes, so the loop drops what was taken and waits
  // again. The timeout applies to each wait, not to the whole call.
  while (fd_ >= 0 && !raw.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    const int timeout = static_cast<int>(std::chrono::milliseconds(kClientTimeout).count());
    if (::poll(&p, 1, timeout) <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the test process.
    const ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    raw.remove_prefix(static_cast<size_t>(n));
  }
  return fd_ >= 0;
}

HttpConnection::Fill HttpConnection::fill() {
  if (fd_ < 0) return Fill::kClosed;
  pollfd p{fd_, POLLIN, 0};
  const int timeout = static_cast<int>(std::chrono::milliseconds(kClientTimeout).count());
  if (::poll(&p, 1, timeout) <= 0) return Fill::kTimeout;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return Fill::kClosed;  // end of stream, or a reset
  buffer_.append(chunk, static_cast<size_t>(n));
  return Fill::kData;
}

// Bytes already buffered count, so this may return true without touching the socket.
bool HttpConnection::need(size_t size) {
  while (buffer_.size() < size) {
    if (fill() != Fill::kData) return false;
  }
  return true;
}

// Reads the head, picks how the body ends, then cuts the reply's bytes off buffer_. Bytes past the
// reply stay there for the next call. If the head never completes, the reply keeps status 0 and
// the buffer is left as it is.
HttpReply HttpConnection::read(bool headRequest) {
  HttpReply reply;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (fill() != Fill::kData) return reply;
  }
  // This view keeps the last field's "\r\n", so every line search below finds an end. It points
  // into buffer_, which may reallocate in fill(), so it must not be used once body reading starts.
  const std::string_view head = std::string_view(buffer_).substr(0, end + 2);
  size_t lineEnd = head.find("\r\n");
  const std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters: the minor version is at index 7, the status at 9 to 11, and a
  // reason starts at 13.
  if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1.") return reply;
  reply.version = statusLine[7] == '0' ? 10 : 11;
  reply.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  reply.reason = statusLine.size() > 13 ? std::string(statusLine.substr(13)) : "";
  for (size_t at = lineEnd + 2; at < head.size(); at = lineEnd + 2) {
    lineEnd = head.find("\r\n", at);
    const std::string_view line = head.substr(at, lineEnd - at);
    const size_t colon = line.find(':');
    reply.headers.emplace_back(line.substr(0, colon),
                               colon == std::string_view::npos ? "" : trim(line.substr(colon + 1)));
  }

  // An offset rather than a pointer, since buffer_ may move as it grows.
  size_t consumed = end + 4;
  const auto length = reply.header("Content-Length");
  reply.chunked = containsChunked(reply.header("Transfer-Encoding").value_or(""));
  // Tested before the length and chunked cases, because these replies have no body even when their
  // fields announce one.
  if (headRequest || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) {
    reply.complete = true;
  } else if (reply.chunked) {
    const auto lineEndFrom = [this](size_t from) {
      size_t at;
      while ((at = buffer_.find("\r\n", from)) == std::string::npos) {
        if (fill() != Fill::kData) return std::string::npos;
      }
      return at;
    };
    for (;;) {
      const size_t sizeEnd = lineEndFrom(consumed);
      if (sizeEnd == std::string::npos) break;
      // strtoul() stops at the first character that is not a hex digit, so "1a\r\n" gives 26 and a
      // chunk extension after ";" is ignored.
      const size_t size = std::strtoul(buffer_.c_str() + consumed, nullptr, 16);
      consumed = sizeEnd + 2;
      if (size == 0) {  // trailer fields, then an empty line
        for (size_t next; (next = lineEndFrom(consumed)) != std::string::npos;) {
          const bool emptyLine = next == consumed;
          consumed = next + 2;
          if (emptyLine) {
            reply.complete = true;
            break;
          }
        }
        break;
      }
      // Waits for the data and its closing "\r\n". With "5\r\nhello\r\n0\r\n\r\n" and offsets
      // counted from the body, the size line moves consumed to 3, need() asks for 10 bytes, and
      // the next size line starts at 10. If the stream ends early, the body keeps the chunks read
      // so far and complete stays false.
      if (!need(consumed + size + 2)) break;
      reply.body.append(buffer_, consumed, size);
      consumed += size + 2;
    }
  } else if (length) {
    const size_t size = std::strtoull(length->c_str(), nullptr, 10);
    // When the body falls short, complete is false and body holds what did arrive.
    reply.complete = need(consumed + size);
    reply.body = buffer_.substr(consumed, size);
    consumed = std::min(buffer_.size(), consumed + size);
  } else {
    Fill f;
    while ((f = fill()) == Fill::kData) {
    }
    // With neither length nor chunks only the close marks the end, so a timeout leaves the reply
    // incomplete.
    reply.complete = f == Fill::kClosed;
    reply.body = buffer_.substr(consumed);
    consumed = buffer_.size();
  }
  consumed = std::min(consumed, buffer_.size());
  reply.raw = buffer_.substr(0, consumed);
  buffer_.erase(0, consumed);
  return reply;
}

// Bytes left over from an earlier read() make this false at once, and so does a timeout.
bool HttpConnection::waitClosed() { return buffer_.empty() && fill() == Fill::kClosed; }

std::string HttpConnection::readUntilClose() {
  while (fill() == Fill::kData) {
  }
  // The result starts with whatever was still buffered, and the buffer is left empty.
  return std::exchange(buffer_, std::string());
}

void HttpConnection::shutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

HttpReply request(uint16_t port, std::string_view raw) {
  HttpConnection connection(port);
  if (!connection.send(raw)) return {};
  const bool head = raw.substr(0, 5) == "HEAD ";
  for (;;) {
    HttpReply reply = connection.read(head);
    // Interim 1xx replies are skipped on the same connection. Status 0 must also return, or a
    // closed connection would loop forever.
    if (reply.status < 100 || reply.status >= 200) return reply;
  }
}

HttpReply get(uint16_t port, std::string_view target) {
  return request(port, "GET " + std::string(target) +
                           " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

std::string maskDate(std::string raw) {
  const size_t at = raw.find("\r\nDate: ");
  if (at == std::string::npos) return raw;
  // 8 is the length of "\r\nDate: ", so the replacement starts right at the value and the field's
  // own line end stays.
  const size_t valueStart = at + 8;
  const size_t valueEnd = raw.find("\r\n", valueStart);
  if (valueEnd == std::string::npos) return raw;
  return raw.replace(valueStart, valueEnd - valueStart, "<date>");
}

LocalServer::LocalServer(const http::Router& router, int threads)
    : server_(std::make_unique<http::Server>(
          router, http::ServerOptions{.host = "127.0.0.1", .port = 0, .threads = threads})) {
  const base::Status status = server_->listen();
  // Throwing from the constructor means the destructor does not run, so stop() is not called on a
  // server that never started.
  if (!status.isOk()) throw std::runtime_error("cannot listen: " + status.message());
  server_->start();
}

LocalServer::~LocalServer() { server_->stop(); }

}  // namespace velto::testing
