// A minimal HTTP/1.1 client for one keep-alive connection, driven by coroutines on an Asio
// executor. It connects on first use, and again after the server closed the connection or
// a request failed. One request at a time; not safe for concurrent use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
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
  HttpConnection(boost::asio::any_io_executor ex, boost::asio::ip::tcp::endpoint server,
                 std::chrono::milliseconds timeout);

  // Sends one request and reads its reply. Never throws for network failures: they come back
  // in Reply::error, with the connection closed so that the next request reconnects.
  boost::asio::awaitable<Reply> request(boost::beast::http::verb method, std::string target,
                                        std::string body = {});

  void close();
  bool isOpen() const { return connected_; }

 private:
  boost::beast::tcp_stream stream_;
  boost::asio::ip::tcp::endpoint server_;
  std::chrono::milliseconds timeout_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
};

}  // namespace velto::sim
