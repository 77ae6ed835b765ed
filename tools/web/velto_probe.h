// Whether velto answers on its port: one GET of a path that stores nothing, answered by
// any HTTP status line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velto::web {

// Empty when velto answered within `timeout`; else why not.
std::string probeVelto(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

}  // namespace velto::web
