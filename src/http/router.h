// Exact-path routing: a request is served by the handler registered for its path, compared
// byte for byte; there is no prefix matching.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.h"

namespace velto::http {

// How the server runs a route's requests.
struct RouteOptions {
  // When set, decides when the route's requests may reach the handler.
  Gate gate{};
  // The handler reads the whole request body: the session reads it first, asynchronously, so
  // that a slow sender holds no thread. Other routes' bodies are read ahead only as far as
  // they could be drained.
  bool readsBody = false;
  // The handler computes for long whatever the request (a large download): it runs in the
  // worker pool, away from the threads that serve the light requests.
  bool heavy = false;
};

// Requests whose body is at least this long run in the worker pool whatever their route:
// parsing and storing them takes milliseconds (a terminal re-sending weeks of punches).
inline constexpr uint64_t kHeavyBody = 64 * 1024;

// Whether a request runs in the worker pool rather than on its connection's serving thread:
// its route is heavy, or its body (read before the handler) is at least kHeavyBody. `route`
// is null for a path without a route.
bool runsInPool(const RouteOptions* route, uint64_t bodyBytes);

class Router {
 public:
  // `gate`, when set, decides when the route's requests may reach `handler`.
  void handle(std::string path, Handler handler, Gate gate = {});
  void handle(std::string path, Handler handler, RouteOptions options);
  // The handler of `path`, or null.
  const Handler* find(std::string_view path) const;
  // The gate of `path`, or null when it has none.
  const Gate* findGate(std::string_view path) const;
  // The options of `path`, or null when it has no route.
  const RouteOptions* findOptions(std::string_view path) const;

 private:
  struct Route {
    std::string path;
    Handler handler;
    RouteOptions options;
  };
  std::vector<Route> routes_;
};

// Canonical form of a request path: repeated slashes become one, "." segments are dropped,
// ".." removes the segment before it; a trailing slash stays.
std::string cleanPath(std::string_view path);

}  // namespace velto::http
