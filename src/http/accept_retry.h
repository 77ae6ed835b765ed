// Accept failures that pass (out of descriptors or memory, a connection aborted before it was
// taken) are retried after a pause: 5 ms after the first, doubling with each further failure
// in a row, at most 1 s. Any other failure ends serving.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>

namespace velto::http {

bool isTemporaryAcceptError(const boost::system::error_code& ec);

// The pause after a failure, given the pause after the previous one (zero: none in a row).
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// A pause as the log line writes it: "5ms", "640ms", "1s", "1.5s".
std::string formatDelay(std::chrono::milliseconds delay);

}  // namespace velto::http
