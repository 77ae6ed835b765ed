// Exact-path routing: a request is served by the handler registered for its path, compared
// byte for byte; there is no prefix matching.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace velto::http {

class Router {
 public:
  // `gate`, when set, decides when the route's requests may reach `handler`.
  void handle(std::string path, Handler handler, Gate gate = {});
  // The handler of `path`, or null.
  const Handler* find(std::string_view path) const;
  // The gate of `path`, or null when it has none.
  const Gate* findGate(std::string_view path) const;

 private:
  struct Route {
    std::string path;
    Handler handler;
    Gate gate;
  };
  std::vector<Route> routes_;
};

// Canonical form of a request path: repeated slashes become one, "." segments are dropped,
// ".." removes the segment before it; a trailing slash stays.
std::string cleanPath(std::string_view path);

}  // namespace velto::http
