// Routing of each request before any handler runs.
#include "http/dispatch.h"

#include <string>

#include "http/status_text.h"

namespace velto::http {
namespace {

// A scheme must begin with a letter; digits and "+-." count only from the second character on.
bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool isPathChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "%" and "?" are left out on purpose: in a decoded path they are plain data and must go back as
  // %25 and %3F, or the client would read them as an escape or as the start of the query.
  return std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

// "%" passes, so escapes already in the raw query are not escaped twice. Spaces, control bytes and
// bytes from 0x80 up fail, whether char is signed or not.
bool isPrintableAscii(char c) { return c > 0x20 && c < 0x7F; }

// `text` with every byte for which `keep` is false percent-escaped.
std::string escapeBytes(std::string_view text, bool (*keep)(char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keep(c)) {
      out += c;
    } else {
      // Without the cast a byte such as 0xC3 could be negative and index outside kHex; with it the
      // byte comes out as "%C3".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

void redirect(ResponseWriter& res, Request& req, const std::string& location) {
  res.header().set("Location", location);
  const bool isGet = req.method() == "GET";
  // HEAD gets the same Content-Type as GET but no body; other methods get only the status and
  // Location.
  if (isGet || req.method() == "HEAD") {
    res.header().set("Content-Type", "text/html; charset=utf-8");
  }
  res.writeHeader(301);
  if (isGet) {
    // Fixed, do not change.
    res.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

void notFound(ResponseWriter& res) {
  // Fixed, do not change.
  res.header().set("Content-Type", "text/plain; charset=utf-8");
  res.header().set("X-Content-Type-Options", "nosniff");
  res.writeHeader(404);
  res.write("404 page not found\n");
}

}  // namespace

std::optional<RequestTarget> splitTarget(std::string_view target) {
  if (target == "*") return RequestTarget{target, {}};
  if (target.empty()) return std::nullopt;
  std::string_view rest = target;
  if (target[0] != '/') {
    const size_t colon = target.find("://");
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    for (size_t i = 0; i < colon; ++i) {
      if (!isSchemeChar(target[i], i == 0)) return std::nullopt;
    }
    rest = target.substr(colon + 3);
    const size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  const size_t question = rest.find('?');
  if (question == std::string_view::npos) return RequestTarget{rest, {}};
  // Only the first "?" separates: "/p?a?b" gives the path "/p" and the query "a?b".
  return RequestTarget{rest.substr(0, question), rest.substr(question + 1)};
}

void dispatch(const Router& router, ResponseWriter& res, Request& req) {
  // "*" is not a path, so it is answered before cleaning and routing. The OPTIONS reply sets no
  // status and thus goes out as 200.
  if (req.target() == "*") {
    if (req.method() == "OPTIONS") {
      res.header().set("Content-Length", "0");
      return;
    }
    if (req.version() >= 11) res.header().set("Connection", "close");
    res.writeHeader(400);
    return;
  }
  // Paths are compared decoded: "/iclock%2Fdevicecmd" is "/iclock/devicecmd", and
  // "/iclock/%2e/devicecmd" is as unclean as "/iclock/./devicecmd".
  const std::string canonical = cleanPath(req.path());
  // The redirect comes before the lookup, so a handler only runs for a path that is already
  // canonical.
  if (canonical != req.path()) {
    // The decoded path is escaped again; the query goes back as sent, bar bytes that cannot
    // stand in a header.
    const std::string location = escapeBytes(canonical, isPathChar);
    redirect(res, req,
             req.rawQuery().empty()
                 ? location
                 : location + "?" + escapeBytes(req.rawQuery(), isPrintableAscii));
    return;
  }
  if (const Handler* handler = router.find(req.path())) {
    (*handler)(res, req);
    return;
  }
  notFound(res);
}

}  // namespace velto::http
