#include "http/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>

#include "base/log.h"
#include "http/status_text.h"
#include "support/http_client.h"
#include "support/log_capture.h"

namespace velto::http {
namespace {

namespace vt = velto::testing;
using namespace std::chrono_literals;

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    router_.handle("/ok", [](ResponseWriter& res, Request&) { res.write("ok"); });
    router_.handle("/echo", [](ResponseWriter& res, Request& req) {
      res.write(req.readBody().value_or("error"));
    });
    router_.handle("/query", [](ResponseWriter& res, Request& req) {
      res.write("a=" + std::string(req.query().get("a")) +
                "|b=" + std::string(req.query().get("b")));
    });
    router_.handle("/abandon",
                   [](ResponseWriter&, Request&) { throw AbandonRequest("store busy"); });
    router_.handle("/fail-late", [](ResponseWriter& res, Request&) {
      res.write(std::string(3000, 'x'));
      throw std::runtime_error("late failure");
    });
    server_ = std::make_unique<vt::LocalServer>(router_);
  }

  uint16_t port() const { return server_->port(); }

  vt::LogCapture log_;
  Router router_;
  std::unique_ptr<vt::LocalServer> server_;
};

TEST_F(SessionTest, PipelinedRequestsAreAnsweredInOrder) {
  vt::HttpConnection connection(port());
  ASSERT_TRUE(connection.send(
      "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\none"
      "GET /ok HTTP/1.1\r\n\r\n"
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nthree\r\n0\r\n\r\n"
      "GET /ok HTTP/1.1\r\nConnection: close\r\n\r\n"));
  for (std::string_view body : {"one", "ok", "three", "ok"}) {
    EXPECT_EQ(connection.read().body, body);
  }
  EXPECT_TRUE(connection.waitClosed());
}

TEST_F(SessionTest, UnparseableRequestsGetTheServersOwnReplyAndAClose) {
  const std::string bigField = "X-Big: " + std::string(1100 * 1024, 'a') + "\r\n";
  const struct {
    std::string request;
    std::string_view reply;
  } kCases[] = {
      {"GET /ok HTTP/1.1\r\n" + bigField + "\r\n", kHeaderTooLargeReply},
      // Line and fields each within the limit, together 299 bytes beyond it.
      {"GET /ok?" + std::string(380, 'q') +
           " HTTP/1.1\r\nX-Big: " + std::string(kHeaderLimit - 111, 'a') + "\r\n\r\n",
       kHeaderTooLargeReply},
      {"NOT HTTP AT ALL\r\n\r\n", kBadRequestReply},
      {"GET /ok HTTP/1.1\r\nBad Field\r\n\r\n", kBadRequestReply},
      {"GET ok HTTP/1.1\r\n\r\n", kBadRequestReply},
      {"GET /ok HTTP/2.0\r\n\r\n", kBadRequestReply},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    vt::HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.request));
    EXPECT_EQ(connection.readUntilClose(), c.reply);
  }
  // Fixed, do not change.
  EXPECT_EQ(kHeaderTooLargeReply,
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "431 Request Header Fields Too Large");
  EXPECT_EQ(kBadRequestReply,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");

  // A header section of 1 MiB is within the limit.
  const std::string mebibyte = "X-Big: " + std::string((1 << 20) - 64, 'a') + "\r\n";
  EXPECT_EQ(vt::request(port(), "GET /ok HTTP/1.1\r\n" + mebibyte + "\r\n").body, "ok");
}

TEST_F(SessionTest, ChunkExtensionWithALineBreakMakesTheBodyUnreadable) {
  const std::string head = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string chunks;
    std::string_view body;
  } kCases[] = {
      {"5;name=\"v a\\\"l\";x\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5;name=\"a\nb\"\r\nhello\r\n0\r\n\r\n", "error"},
      {"5;name=\"a\rb\"\r\nhello\r\n0\r\n\r\n", "error"},
      {"5;name=\"a\x01\"\r\nhello\r\n0\r\n\r\n", "error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.chunks);
    EXPECT_EQ(vt::request(port(), head + c.chunks).body, c.body);
  }
}

TEST_F(SessionTest, ThrowingHandlerClosesOnlyItsOwnConnection) {
  vt::HttpConnection other(port());
  ASSERT_TRUE(other.send("GET /ok HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(other.read().body, "ok");

  vt::HttpConnection abandoned(port());
  ASSERT_TRUE(abandoned.send("GET /abandon?x=1 HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(abandoned.waitClosed());  // no reply at all

  vt::HttpConnection cut(port());
  ASSERT_TRUE(cut.send("GET /fail-late HTTP/1.1\r\n\r\n"));
  const vt::HttpReply partial = cut.read();
  EXPECT_EQ(partial.status, 200);
  EXPECT_TRUE(partial.chunked);
  EXPECT_FALSE(partial.complete);  // cut before the last chunk

  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex abandonLine(
      "http: panic serving 127\\.0\\.0\\.1:[0-9]+: store busy\n\tin handler for GET "
      "/abandon\\?x=1\n");
  EXPECT_TRUE(std::regex_match(lines[0], abandonLine)) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("http: panic serving 127.0.0.1:")) << lines[1];
  EXPECT_NE(lines[1].find(": late failure\n"), std::string::npos) << lines[1];

  ASSERT_TRUE(other.send("GET /ok HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(other.read().body, "ok");
}

TEST_F(SessionTest, SemicolonPairsAreDroppedWithAWarning) {
  EXPECT_EQ(vt::get(port(), "/query?a=1;b=2&b=3").body, "a=|b=3");
  // Fixed, do not change.
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{
                "http: URL query contains semicolon, which is no longer a supported separator; "
                "parts of the query may be stripped when parsed\n"});
  log_.clear();
  EXPECT_EQ(vt::get(port(), "/query?a=1&b=%3B").body, "a=1|b=;");
  EXPECT_TRUE(log_.lines().empty());
}

TEST(SessionConcurrency, BlockedHandlerHoldsUpNoOtherConnection) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  Router router;
  router.handle("/block", [&](ResponseWriter& res, Request&) {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    changed.notify_all();
    res.write(changed.wait_for(lock, 10s, [&] { return released; }) ? "released" : "timed out");
  });
  router.handle("/release", [&](ResponseWriter& res, Request&) {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
    res.write("done");
  });
  vt::LocalServer server(router, /*threads=*/1);

  vt::HttpConnection blocked(server.port());
  ASSERT_TRUE(blocked.send("GET /block HTTP/1.1\r\n\r\n"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
  }
  // Served while the other handler still waits; were it queued behind it, both would wait
  // for each other until the first gave up.
  EXPECT_EQ(vt::get(server.port(), "/release").body, "done");
  EXPECT_EQ(blocked.read().body, "released");
}

TEST(SessionPeer, FormatsAddressesAsHostAndPort) {
  const struct {
    std::string_view address;
    uint16_t port;
    std::string_view text;
  } kCases[] = {
      {"127.0.0.1", 80, "127.0.0.1:80"},
      {"::1", 8081, "[::1]:8081"},
      {"::ffff:10.1.2.3", 5, "10.1.2.3:5"},  // v4-mapped peers of a dual-stack listener
      {"2001:db8::7", 65535, "[2001:db8::7]:65535"},
  };
  for (const auto& c : kCases) {
    const boost::asio::ip::tcp::endpoint peer(boost::asio::ip::make_address(c.address), c.port);
    EXPECT_EQ(Session::formatPeer(peer), c.text);
  }
}

}  // namespace
}  // namespace velto::http
