// The route table and the canonical form of request paths.
#include "http/router.h"

namespace velto::http {

void Router::handle(std::string path, Handler handler, Gate gate) {
  handle(std::move(path), std::move(handler), RouteOptions{.gate = std::move(gate)});
}

void Router::handle(std::string path, Handler handler, RouteOptions options) {
  for (auto& route : routes_) {
    if (route.path == path) {
      // A second registration replaces the first.
      route.handler = std::move(handler);
      route.options = std::move(options);
      return;
    }
  }
  // Growth may move the stored routes and invalidate pointers that find(), findGate() or
  // findOptions() gave out; a session holds such pointers during a request, so register every
  // route before serving.
  routes_.push_back(Route{std::move(path), std::move(handler), std::move(options)});
}

const Handler* Router::find(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.path == path) return &route.handler;
  }
  return nullptr;
}

const Gate* Router::findGate(std::string_view path) const {
  const RouteOptions* options = findOptions(path);
  return options && options->gate.open ? &options->gate : nullptr;
}

const RouteOptions* Router::findOptions(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.path == path) return &route.options;
  }
  return nullptr;
}

bool runsInPool(const RouteOptions* route, uint64_t bodyBytes) {
  // A 65536-byte body goes to the pool even when `route` is null; one byte less needs a heavy
  // route.
  return (route != nullptr && route->heavy) || bodyBytes >= kHeavyBody;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Lexical clean of the rooted path: `out` never loses its leading "/", so ".." at the
  // root stays at the root.
  std::string out = "/";
  out.reserve(path.size() + 1);
  size_t r = path[0] == '/' ? 1 : 0;
  const size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // Tested only where a segment starts, since the last branch copies a name up to its slash:
      // "a." stays whole.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      const size_t slash = out.find_last_of('/');
      // With "/a/b" the last slash is at 2, leaving "/a"; with "/a" it is at 0, and the root
      // stays.
      out.resize(slash == 0 ? 1 : slash);
    } else {
      if (out.size() != 1) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // Looks at the input's last byte: "/a/b/../" gives "/a/", while "/a/." gives "/a".
  if (path.back() == '/' && out.size() != 1) out.push_back('/');
  return out;
}

}  // namespace velto::http
