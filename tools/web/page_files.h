// The operator page's files, served from a fixed list: no name from a request is ever
// looked up on disk. Read once at start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http/router.h"

namespace velto::web {

class PageFiles {
 public:
  // `dir` holds index.html, app.js and style.css; `chartJs` the script library's file (may
  // not exist). Missing files answer 404.
  PageFiles(const std::string& dir, const std::string& chartJs);
  // Routes /, /index.html and /static/<file> of the list.
  void registerRoutes(http::Router& router, const std::function<void(const std::string&, int)>& counted) const;
  // Files found, for the start-up line.
  size_t loaded() const;

 private:
  struct File {
    std::string route, contentType;
    std::optional<std::string> body;
  };
  std::vector<File> files_;
};

}  // namespace velto::web
