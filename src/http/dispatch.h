// What happens to a parsed request before and instead of a handler: the "*" target, redirects
// to the canonical path, the route lookup and the reply for a path without a route.
#pragma once

#include <optional>
#include <string_view>

#include "http/handler.h"
#include "http/router.h"

namespace velto::http {

// The parts of a request target; views into the target.
struct RequestTarget {
  std::string_view path;   // "*" for the target "*"
  std::string_view query;  // after the first "?", without it
};

// Splits an origin-form ("/p?q"), absolute-form ("http://host/p?q", which routes on its path)
// or "*" target. Gives nothing for any other form; such a request is a bad request.
std::optional<RequestTarget> splitTarget(std::string_view target);

// Serves `req` on `res`: the reply of the "*" target, a 301 to the canonical path, the route's
// handler, or 404. Throws what the handler throws.
void dispatch(const Router& router, ResponseWriter& res, Request& req);

}  // namespace velto::http
