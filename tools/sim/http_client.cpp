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
                               std::chrono::milliseconds timeout)
    : stream_(ex), server_(server), timeout_(timeout) {}

void HttpConnection::close() {
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
  buffer_.clear();
  connected_ = false;
}

asio::awaitable<Reply> HttpConnection::request(http::verb method, std::string target,
                                               std::string body) {
  Reply reply;
  const auto start = std::chrono::steady_clock::now();
  beast::error_code ec;
  stream_.expires_after(timeout_);
  if (!connected_) {
    co_await stream_.async_connect(server_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      close();
      reply.error = ec == beast::error::timeout ? ErrorKind::kTimeout : ErrorKind::kConnect;
      co_return reply;
    }
    stream_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    connected_ = true;
  }

  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, server_.address().to_string());
  if (method != http::verb::get) req.set(http::field::content_type, "text/plain");
  req.body() = std::move(body);
  req.prepare_payload();
  co_await http::async_write(stream_, req, asio::redirect_error(asio::use_awaitable, ec));
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  if (!ec)
    co_await http::async_read(stream_, buffer_, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
  stream_.expires_never();
  if (ec) {
    close();
    reply.error = classify(ec);
    co_return reply;
  }
  auto& res = parser.get();
  reply.status = res.result_int();
  reply.body = std::move(res.body());
  reply.micros = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());
  if (!res.keep_alive()) close();
  co_return reply;
}

}  // namespace velto::sim
