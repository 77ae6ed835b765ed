// A minimal HTTP/1.1 client for one keep-alive connection, driven by coroutines on an Asio
// executor. It connects on first use, and again after the server closed the connection or
// a request failed. A request that meets its kept-alive connection closed before any byte of
// a reply (a proxy reloading, an idle timeout on the far side) is sent once more on a new
// connection, as terminals do. One request at a time; not safe for concurrent use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "stats.h"

namespace velto::sim {

struct Reply {
  ErrorKind error = ErrorKind::kNone;  // kConnect, kTimeout or kClosed; kNone when a reply came
  unsigned status = 0;
  std::string body;
  uint32_t micros = 0;  // from sending (connecting included) to the whole reply
};

class HttpConnection {
 public:
  // `source`: the local address to connect from; none lets the system choose.
  HttpConnection(boost::asio::any_io_executor ex, boost::asio::ip::tcp::endpoint server,
                 std::chrono::milliseconds timeout,
                 std::optional<boost::asio::ip::address> source = std::nullopt);

  // Sends one request and reads its reply. Never throws for network failures: they come back
  // in Reply::error, with the connection closed so that the next request reconnects.
  boost::asio::awaitable<Reply> request(boost::beast::http::verb method, std::string target,
                                        std::string body = {});

  void close();
  bool isOpen() const { return connected_; }

 private:
  struct Attempt {
    Reply reply;
    bool sentOnOpenConnection = false;  // the connection was open before this request
    bool gotReplyBytes = false;
  };
  boost::asio::awaitable<Attempt> attempt(boost::beast::http::verb method,
                                          const std::string& target, const std::string& body);
  boost::asio::awaitable<boost::beast::error_code> connect();

  boost::beast::tcp_stream stream_;
  boost::asio::ip::tcp::endpoint server_;
  std::chrono::milliseconds timeout_;
  std::optional<boost::asio::ip::address> source_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
};

}  // namespace velto::sim
