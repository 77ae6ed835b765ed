#include <gtest/gtest.h>

#include "support/app_server.h"
#include "support/log_capture.h"

namespace velto::app {
namespace {

using testing::AppServer;
using testing::LogCapture;

TEST(Routes, OnlyTheFourExactPathsReachAHandler) {
  AppServer app;
  LogCapture log;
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
  for (const char* method : {"POST", "PUT", "get", "OPTIONS"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(app.send(method, "/iclock/cdata?SN=A&table=X").body, "OK");
  }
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
  EXPECT_TRUE(app.query("SELECT * FROM last_syncs").empty());
}

}  // namespace
}  // namespace velto::app
