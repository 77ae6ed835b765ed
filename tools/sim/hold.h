// Hold mode: many idle keep-alive connections, to measure a server's memory per connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "options.h"

namespace velto::sim {

// Opens options.hold connections (a few at a time), sends one GET of options.holdPath on
// each and reads its reply, prints "established N" on standard output once all are open, keeps
// them open for options.holdSeconds, then closes them. Gives the exit status: 0 when every
// connection was established, 1 otherwise.
int runHold(const Options& options, boost::asio::ip::tcp::endpoint server);

}  // namespace velto::sim
