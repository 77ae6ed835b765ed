#include <gtest/gtest.h>

#include "store/views/live_index.h"
#include "store/record_store.h"
#include "support/app_server.h"
#include "support/log_capture.h"

namespace velto::app {
namespace {

using testing::AppServer;
using testing::HttpConnection;
using testing::LogCapture;

TEST(Routes, OnlyTheFourExactPathsReachAHandler) {
  AppServer app;
  LogCapture log;
  // Near misses: a trailing slash, changed case, a cut-off path and one extra letter. Matching is
  // on the whole path and is case-sensitive.
  for (const char* target : {"/", "/records/", "/iclock/cdata/", "/ICLOCK/CDATA", "/iclock",
                             "/recordsx?sn=A&from=0&to=1"}) {
    SCOPED_TRACE(target);
    const auto reply = app.send("GET", target);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "404 page not found\n");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_TRUE(log.lines().empty());

  // Any method and any Host reach the routed handlers.
  EXPECT_EQ(app.send("POST", "/records?sn=A&from=0&to=1", "", "Host: elsewhere.example\r\n").body,
            "[]\n");
  EXPECT_EQ(app.send("DELETE", "/iclock/getrequest?SN=A").body.substr(0, 4), "C:1:");
  EXPECT_EQ(app.send("PATCH", "/iclock/devicecmd").body, "OK");
}

TEST(Routes, CdataGoesToTheHandshakeOnlyForAnUpperCaseGet) {
  AppServer app;
  LogCapture log;
  EXPECT_EQ(app.send("GET", "/iclock/cdata?SN=A&table=ATTLOG").body.rfind("GET OPTION FROM: A\n", 0),
            0u);
  // Methods are compared exactly, so lower-case "get" is not GET and receives the plain "OK" like
  // an upload.
  for (const char* method : {"POST", "PUT", "get", "OPTIONS"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(app.send(method, "/iclock/cdata?SN=A&table=X").body, "OK");
  }
}

TEST(Routes, LookUpsOfRecordsWaitForTheIndexBuildWhilePollsGoOn) {
  AppServer app;
  LogCapture log;
  store::LiveIndex& index = app.db().liveIndex();
  // Every scan slot taken: the build cannot start until they are given back.
  std::vector<store::ScanSlot> slots;
  while (auto slot = index.scans().ifFree()) slots.push_back(std::move(slot));
  app.db().startIndexing();
  // These two replies are read after the slots are released, so they need connections of their
  // own; waiting for them here would block the test.
  HttpConnection handshake(app.port()), download(app.port());
  ASSERT_TRUE(handshake.send("GET /iclock/cdata?SN=A HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(download.send("GET /records?sn=A&from=0&to=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Polls need no record: they are answered while the others wait.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(app.send("GET", "/iclock/getrequest?SN=A").status, 200);
  }
  // Held before their handlers: neither has logged a line yet.
  for (const std::string& line : log.lines()) {
    // This is the first line a handshake logs, so its absence shows the request has not entered
    // its handler.
    EXPECT_EQ(line.find("CDATA Info Request"), std::string::npos) << line;
  }
  EXPECT_FALSE(index.installed());
  // Destroying the slots lets the build begin. Both reads must come after this, since the replies
  // depend on the finished index.
  slots.clear();
  EXPECT_EQ(handshake.read().body.rfind("GET OPTION FROM: A\n", 0), 0u);
  EXPECT_EQ(download.read().body, "[]\n");
  EXPECT_TRUE(index.installed());
}

TEST(Routes, NonCanonicalPathsAreRedirectedWithoutRunningAHandler) {
  AppServer app;
  LogCapture log;
  auto reply = app.send("GET", "//records?sn=A&from=0&to=1");
  EXPECT_EQ(reply.status, 301);
  EXPECT_EQ(reply.header("Location"), "/records?sn=A&from=0&to=1");
  reply = app.send("GET", "/iclock/./getrequest?SN=A");
  EXPECT_EQ(reply.status, 301);
  EXPECT_EQ(reply.header("Location"), "/iclock/getrequest?SN=A");
  EXPECT_TRUE(log.lines().empty());
  // A poll that ran would have stored a sync row for A.
  EXPECT_TRUE(app.query("SELECT * FROM last_syncs").empty());
}

}  // namespace
}  // namespace velto::app
