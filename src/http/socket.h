// The stream socket of a connection, bound to its lane's I/O context itself rather than to a
// type-erased executor, which would cost an indirect call and executor copies per operation.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velto::http {

using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

}  // namespace velto::http
