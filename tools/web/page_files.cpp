#include "page_files.h"

#include <fstream>
#include <optional>
#include <sstream>

namespace velto::web {
namespace {

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream body;
  body << in.rdbuf();
  return body.str();
}

}  // namespace

PageFiles::PageFiles(const std::string& dir, const std::string& chartJs) {
  const std::optional<std::string> index = readWhole(dir + "/index.html");
  files_ = {
      {"/", "text/html; charset=utf-8", index},
      {"/index.html", "text/html; charset=utf-8", index},
      {"/static/app.js", "text/javascript; charset=utf-8", readWhole(dir + "/app.js")},
      {"/static/style.css", "text/css; charset=utf-8", readWhole(dir + "/style.css")},
      {"/static/chart.js", "text/javascript; charset=utf-8", readWhole(chartJs)},
  };
}

size_t PageFiles::loaded() const {
  size_t n = 0;
  for (const auto& f : files_) n += f.body.has_value();
  return n;
}

void PageFiles::registerRoutes(http::Router& router,
                               const std::function<void(const std::string&, int)>& counted) const {
  for (const auto& f : files_) {
    router.handle(f.route, [&f, counted](http::ResponseWriter& res, http::Request&) {
      // The page runs no script but its own: no inline script, no other origin.
      res.header().set("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                       "script-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
      res.header().set("X-Content-Type-Options", "nosniff");
      res.header().set("Cache-Control", "no-cache");
      if (!f.body) {
        res.header().set("Content-Type", "text/plain; charset=utf-8");
        res.writeHeader(404);
        res.write("404 page not found\n");
        counted(f.route, 404);
        return;
      }
      res.header().set("Content-Type", f.contentType);
      res.writeHeader(200);
      res.write(*f.body);
      counted(f.route, 200);
    });
  }
}

}  // namespace velto::web
