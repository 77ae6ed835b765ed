// One keep-alive HTTP/1.1 client connection on Beast's stream, parser and serializer.
#include "http_client.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace velto::sim {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace {

// Larger than any reply of the service to one terminal's records, which is one JSON body.
constexpr uint64_t kBodyLimit = 256ull << 20;

ErrorKind classify(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return ErrorKind::kTimeout;
  return ErrorKind::kClosed;  // end of stream, reset, broken pipe, a reply cut short or garbled
}

}  // namespace

HttpConnection::HttpConnection(asio::any_io_executor ex, asio::ip::tcp::endpoint server,
                               std::chrono::milliseconds timeout,
                               std::optional<asio::ip::address> source)
    : stream_(ex), server_(server), timeout_(timeout), source_(source) {}

// Also drops the unread bytes in buffer_, which would otherwise be parsed as the start of the next
// connection's reply. The shutdown error is ignored because the peer may already be gone.
void HttpConnection::close() {
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
  buffer_.clear();
  connected_ = false;
}

asio::awaitable<beast::error_code> HttpConnection::connect() {
  beast::error_code ec;
  // Binding has to come before connecting, so the socket is opened here by hand; port 0 lets the
  // system pick the local port. A source of another address family than the server's fails here
  // and comes back as kConnect.
  if (source_) {
    auto& socket = stream_.socket();
    socket.open(server_.protocol(), ec);
    if (!ec) socket.bind(asio::ip::tcp::endpoint(*source_, 0), ec);
    if (ec) co_return ec;
  }
  co_await stream_.async_connect(server_, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) stream_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  co_return ec;
}

asio::awaitable<Reply> HttpConnection::request(http::verb method, std::string target,
                                               std::string body) {
  const auto start = std::chrono::steady_clock::now();
  Attempt a = co_await attempt(method, target, body);
  // Sends again only when a connection that was already open closed without a byte of reply; a
  // timeout is final. The failed attempt closed the connection, so the second one connects anew.
  // The measured time covers both.
  if (a.reply.error == ErrorKind::kClosed && a.sentOnOpenConnection && !a.gotReplyBytes)
    a = co_await attempt(method, target, body);
  a.reply.micros = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
  co_return std::move(a.reply);
}

asio::awaitable<HttpConnection::Attempt> HttpConnection::attempt(http::verb method,
                                                                 const std::string& target,
                                                                 const std::string& body) {
  Attempt a;
  beast::error_code ec;
  // Set before connecting, so that connecting, writing and reading share this one deadline. A
  // resent request gets a new one.
  stream_.expires_after(timeout_);
  a.sentOnOpenConnection = connected_;
  if (!connected_) {
    ec = co_await connect();
    if (ec) {
      close();
      a.reply.error = ec == beast::error::timeout ? ErrorKind::kTimeout : ErrorKind::kConnect;
      co_return a;
    }
    connected_ = true;
  }

  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, server_.address().to_string());
  if (method != http::verb::get) req.set(http::field::content_type, "text/plain");
  req.body() = body;
  // Sets Content-Length from the body, so it must follow the assignment of the body.
  req.prepare_payload();
  co_await http::async_write(stream_, req, asio::redirect_error(asio::use_awaitable, ec));
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  if (!ec)
    co_await http::async_read(stream_, buffer_, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
  stream_.expires_never();
  if (ec) {
    // Must be read before close(), which empties buffer_. Bytes may sit there even when the parser
    // has taken none.
    a.gotReplyBytes = parser.got_some() || buffer_.size() > 0;
    close();
    a.reply.error = classify(ec);
    co_return a;
  }
  auto& res = parser.get();
  a.reply.status = res.result_int();
  a.reply.body = std::move(res.body());
  // The server won't take another request here; closing now makes the next request() connect
  // first, and isOpen() report false.
  if (!res.keep_alive()) close();
  co_return a;
}

}  // namespace velto::sim
