// velto in-process (writing adms.db as it does for terminals) and velto-web's pieces beside
// it, reading the same file: the follower's rounds run when a test calls follow(), so every
// test decides exactly what the figures have seen.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "local_days.h"
#include "store_follower.h"
#include "support/app_server.h"
#include "support/http_client.h"
#include "support/scoped_tz.h"
#include "web_api.h"

namespace velto::web::testing {

// 2027-01-03 12:00:00 UTC: the tests' "now".
inline constexpr int64_t kNow = 1798977600;

class WebFixture : public ::testing::Test {
 protected:
  explicit WebFixture(FollowerOptions follow = {.sliceRows = 3, .sweepRows = 4})
      : tz_(velto::testing::kUtc),
        follower_(app_.dbPath(), shared_, follow),
        connections_(app_.dbPath()),
        api_(shared_, follower_, connections_, WebOptions{.veltoPort = app_.port(), .now = [] { return kNow; }}) {
    api_.registerRoutes(router_);
    server_ = std::make_unique<velto::testing::LocalServer>(router_);
  }

  // A terminal's upload through velto: lines "PIN\tYYYY-MM-DD HH:MM:SS".
  void upload(const std::string& sn, const std::string& lines) {
    const auto reply = app_.send("POST", "/iclock/cdata?SN=" + sn + "&table=ATTLOG", lines);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  void follow() { ASSERT_TRUE(follower_.round()) << follower_.error(); }
  velto::testing::HttpReply get(const std::string& target) {
    return velto::testing::get(server_->port(), target);
  }

  // Every value of "key":<integer> in `json`, in order.
  static std::vector<int64_t> ints(const std::string& json, const std::string& key) {
    std::vector<int64_t> out;
    const std::regex re("\"" + key + "\":(-?[0-9]+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator(); ++it) {
      out.push_back(std::stoll((*it)[1]));
    }
    return out;
  }
  // The first value of "key":"<text>" in `json` (no escapes in the tests' texts).
  static std::string text(const std::string& json, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return {};
    return m[1];
  }

  velto::testing::ScopedTz tz_;
  velto::testing::AppServer app_;
  SharedFigures shared_;
  StoreFollower follower_;
  ReadConnections connections_;
  WebApi api_;
  http::Router router_;
  std::unique_ptr<velto::testing::LocalServer> server_;
};

}  // namespace velto::web::testing
