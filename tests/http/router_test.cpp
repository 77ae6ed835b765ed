/*
 * Pins down the routing rules without opening a socket: how a request path is brought to its
 * canonical form, how a registered path is looked up, and which requests go to the worker pool.
 * The tests share no state, and two of them walk a table of cases and name the failing input.
 * Lookup is tested on raw paths, apart from cleaning.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace velto::http {
namespace {

TEST(Router, CleanPathGivesTheCanonicalForm) {
  const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"/records", "/records"},
      {"//records", "/records"},
      {"/iclock/./getrequest", "/iclock/getrequest"},
      {"/a//b///c", "/a/b/c"},
      {"/records/", "/records/"},  // a trailing slash stays
      {"/a/b//", "/a/b/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../a", "/a"},  // ".." cannot climb above the root
      {"/..", "/"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/.", "/a"},
      {"/.a/..b/...", "/.a/..b/..."},  // only exact "." and ".." segments are special
      {"a/b", "/a/b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(cleanPath(c.in), c.out);
  }
}

TEST(Router, FindsOnlyTheExactPath) {
  Router router;
  router.handle("/records", [](ResponseWriter&, Request&) {});
  router.handle("/iclock/cdata", [](ResponseWriter&, Request&) {});
  // Lookup neither cleans the path nor falls back to a prefix, so a trailing slash, another letter
  // case or a bare parent is a miss.
  for (std::string_view miss : {"/records/", "/Records", "/record", "/", "/iclock", ""}) {
    EXPECT_EQ(router.find(miss), nullptr) << miss;
  }
  EXPECT_NE(router.find("/records"), nullptr);
  EXPECT_NE(router.find("/iclock/cdata"), nullptr);
}


TEST(Router, HeavyRoutesAndLongBodiesRunInTheWorkerPool) {
  const RouteOptions light{};
  const RouteOptions heavy{.heavy = true};
  const struct {
    const RouteOptions* route;
    uint64_t body;
    bool pool;
  } kCases[] = {
      {&light, 0, false},          {&light, kHeavyBody - 1, false}, {&light, kHeavyBody, true},
      {&heavy, 0, true},           {nullptr, 0, false},             {nullptr, kHeavyBody, true},
  };
  // The threshold is inclusive: on a light route kHeavyBody - 1 stays out of the pool and
  // kHeavyBody goes in.
  for (const auto& c : kCases) {
    EXPECT_EQ(runsInPool(c.route, c.body), c.pool)
        << (c.route == &heavy ? "heavy" : c.route ? "light" : "no route") << " " << c.body;
  }
}

}  // namespace
}  // namespace velto::http
