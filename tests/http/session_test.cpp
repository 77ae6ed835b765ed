#include "http/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "http/server.h"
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
      // A body that cannot be read comes back as the text "error", which lets a test tell it from
      // an empty body.
      res.write(req.readBody().value_or("error"));
    });
    router_.handle("/query", [](ResponseWriter& res, Request& req) {
      res.write("a=" + std::string(req.query().get("a")) +
                "|b=" + std::string(req.query().get("b")));
    });
    // Throws before anything is written, so the client must see a close and no reply.
    router_.handle("/abandon",
                   [](ResponseWriter&, Request&) { throw AbandonRequest("store busy"); });
    router_.handle("/fail-late", [](ResponseWriter& res, Request&) {
      // Enough output that the reply has already begun when the exception is thrown; the test on
      // throwing handlers expects a 200 status and chunked framing from it.
      res.write(std::string(3000, 'x'));
      throw std::runtime_error("late failure");
    });
    server_ = std::make_unique<vt::LocalServer>(router_);
  }

  uint16_t port() const { return server_->port(); }

  // Members are destroyed in reverse order, so the server goes first, while the router and the log
  // capture still exist.
  vt::LogCapture log_;
  Router router_;
  std::unique_ptr<vt::LocalServer> server_;
};

TEST_F(SessionTest, PipelinedRequestsAreAnsweredInOrder) {
  vt::HttpConnection connection(port());
  // All four requests go out in one send. The first body, "one", is followed by a stray line end
  // that is not part of its 3 bytes and must be skipped before the next request line. Only the
  // last request asks for a close.
  ASSERT_TRUE(connection.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\none\r\n"
      "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nthree\r\n0\r\n\r\n"
      "GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  for (std::string_view body : {"one", "ok", "three", "ok"}) {
    EXPECT_EQ(connection.read().body, body);
  }
  EXPECT_TRUE(connection.waitClosed());
}

TEST_F(SessionTest, RefusedRequestsGetTheServersOwnReplyAndAClose) {
  // 1100 * 1024 is 1,126,400 bytes, more than the whole head limit of 1,052,672, so this field is
  // too large by itself.
  const std::string bigField = "X-Big: " + std::string(1100 * 1024, 'a') + "\r\n";
  const struct {
    std::string request;
    std::string_view reply;
  } kCases[] = {
      {"GET /ok HTTP/1.1\r\nHost: t\r\n" + bigField + "\r\n", kHeaderTooLargeReply},
      // Line and fields each within the limit, together 299 bytes beyond it.
      {"GET /ok?" + std::string(380, 'q') +
           " HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(kHeaderLimit - 120, 'a') + "\r\n\r\n",
       kHeaderTooLargeReply},
      {"NOT HTTP AT ALL\r\n\r\n", kBadRequestReply},
      {"GET /ok HTTP/1.1\r\nHost: t\r\nBad Field\r\n\r\n", kBadRequestReply},
      {"GET ok HTTP/1.1\r\nHost: t\r\n\r\n", kBadRequestReply},
      {"GET /ok HTTP/0.9\r\n\r\n", kBadRequestReply},
      {"GET /ok HTTP/2.0\r\nHost: t\r\n\r\n", kVersionNotSupportedReply},
      {"GET /ok HTTP/3.1\r\nHost: t\r\n\r\n", kVersionNotSupportedReply},
      // Host: exactly one on HTTP/1.1, never two, always valid.
      {"GET /ok HTTP/1.1\r\n\r\n", kBadRequestReply},
      {"GET /ok HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", kBadRequestReply},
      {"GET /ok HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", kBadRequestReply},
      {"GET /ok HTTP/1.1\r\nHost: a b\r\n\r\n", kBadRequestReply},
      {"GET /ok HTTP/1.0\r\nHost: a/b\r\n\r\n", kBadRequestReply},
      // Transfer codings: the body's framing is unknown, so nothing after the head is
      // trusted; a request smuggled in it is not served.
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n",
       kNotImplementedReply},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       kNotImplementedReply},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       kNotImplementedReply},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       kNotImplementedReply},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n",
       kBadRequestReply},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n"
       "hello",
       kBadRequestReply},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    // A refusal ends the connection, so each case opens its own.
    vt::HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.request));
    // Compares everything received up to the close, so an answer to any bytes after the refused
    // head would show as extra output.
    EXPECT_EQ(connection.readUntilClose(), c.reply);
  }
  // Fixed, do not change.
  EXPECT_EQ(kHeaderTooLargeReply,
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "431 Request Header Fields Too Large");
  // These literals tie the constants to exact bytes; the cases above compare only with the
  // constants and would still pass if both sides changed together.
  EXPECT_EQ(kBadRequestReply,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
}

TEST_F(SessionTest, HeadLimitCountsEveryByteAsSentWhateverTheLineEnds) {
  // A head of exactly `size` bytes: request line, short fields (many lines, so that bare
  // line feeds made CRLF would grow it by a quarter), one padding field, the empty line.
  const auto head = [](size_t size, std::string_view eol) {
    const std::string e(eol);
    std::string out = "GET /ok HTTP/1.1" + e + "Host: t" + e;
    const std::string field = "a:b" + e;
    while (out.size() + field.size() < size / 2) out += field;
    out += "X-Pad: ";
    // Pads to the exact size, leaving room for two line ends: the one closing this field and the
    // empty line. With CRLF and a size of 1,052,672, the short fields stop at 526,332 bytes,
    // "X-Pad: " makes it 526,339, and 526,329 padding bytes plus 4 for the line ends reach the
    // total.
    out += std::string(size - out.size() - 2 * eol.size(), 'p') + e + e;
    return out;
  };
  for (std::string_view eol : {"\r\n", "\n"}) {
    SCOPED_TRACE(eol.size() == 1 ? "bare LF" : "CRLF");
    // Guards the helper as well as the constant: if the head were off by a byte, the checks on
    // both sides of the limit would prove nothing.
    ASSERT_EQ(head(kHeaderLimit, eol).size(), (1u << 20) + 4096);
    EXPECT_EQ(vt::request(port(), head(kHeaderLimit, eol)).body, "ok");
    vt::HttpConnection connection(port());
    // The limit itself is still accepted; one byte more is refused.
    ASSERT_TRUE(connection.send(head(kHeaderLimit + 1, eol)));
    EXPECT_EQ(connection.readUntilClose(), kHeaderTooLargeReply);
  }
}

TEST_F(SessionTest, LenientHeadsAreServedAsHttp11Does) {
  // The reply's version is capped at 1.1: requests for 1.2 and 1.9 are answered as HTTP/1.1, and
  // one for 1.0 as HTTP/1.0. On 1.1 the Host field must be present, but its value may be empty.
  const struct {
    std::string_view request;
    std::string_view statusLine;
  } kCases[] = {
      {"GET /ok HTTP/1.1\nHost: t\n\n", "HTTP/1.1 200 OK"},              // bare line feeds
      {"GET /ok HTTP/1.1\r\nHost: t\n\r\n", "HTTP/1.1 200 OK"},          // mixed
      {"\r\n\nGET /ok HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK"},  // empty lines first
      {"GET /ok HTTP/1.2\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /ok HTTP/1.9\nHost: t\n\n", "HTTP/1.1 200 OK"},
      {"GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK"},  // no Host
      {"GET /ok HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /ok HTTP/1.1\r\nHost: [::1]:8081\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /ok HTTP/1.1\r\nHost: xn--bcher-kva.example:\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.request));
    vt::HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.request));
    const vt::HttpReply reply = connection.read();
    // The line end is part of the comparison, so the status line must match in full and not just
    // begin the same way.
    EXPECT_TRUE(reply.raw.starts_with(std::string(c.statusLine) + "\r\n")) << reply.raw;
    EXPECT_EQ(reply.body, "ok");
    // Each keeps its connection for the next request.
    ASSERT_TRUE(connection.send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(connection.read().body, "ok");
  }
}

TEST_F(SessionTest, TransferCodingOnHttp10IsServedThenClosed) {
  vt::HttpConnection connection(port());
  ASSERT_TRUE(connection.send(
      "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n"));
  const vt::HttpReply reply = connection.read();
  EXPECT_EQ(reply.body, "abc");
  // The client asked for keep-alive, which an HTTP/1.0 server has to confirm in a Connection
  // field. Its absence tells the client that the connection will close, as it then does.
  EXPECT_EQ(reply.header("Connection"), std::nullopt);
  EXPECT_TRUE(connection.waitClosed());
}

// The head is already accepted when the chunk line is parsed, so a bad extension surfaces as a
// failed readBody() in the handler, and /echo answers "error". An escaped quote inside a quoted
// value is allowed; a bare line feed, a bare carriage return or another control character there is
// not.
TEST_F(SessionTest, ChunkExtensionWithALineBreakMakesTheBodyUnreadable) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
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
  // Opened before the failures and used again after them, to show that neither one disturbs a
  // connection that is already established.
  vt::HttpConnection other(port());
  ASSERT_TRUE(other.send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_EQ(other.read().body, "ok");

  vt::HttpConnection abandoned(port());
  ASSERT_TRUE(abandoned.send("GET /abandon?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(abandoned.waitClosed());  // no reply at all

  // Once the status and some chunks have gone out, the server can no longer send an error status.
  // Leaving out the last chunk is how the client learns that the body is cut short.
  vt::HttpConnection cut(port());
  ASSERT_TRUE(cut.send("GET /fail-late HTTP/1.1\r\nHost: t\r\n\r\n"));
  const vt::HttpReply partial = cut.read();
  EXPECT_EQ(partial.status, 200);
  EXPECT_TRUE(partial.chunked);
  EXPECT_FALSE(partial.complete);  // cut before the last chunk

  // The lines are read without waiting, so the server has to log a failure before it closes the
  // connection. The requests ran one after the other, which fixes the order of the lines.
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex abandonLine(
      "http: panic serving 127\\.0\\.0\\.1:[0-9]+: store busy\n\tin handler for GET "
      "/abandon\\?x=1\n");
  EXPECT_TRUE(std::regex_match(lines[0], abandonLine)) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("http: panic serving 127.0.0.1:")) << lines[1];
  EXPECT_NE(lines[1].find(": late failure\n"), std::string::npos) << lines[1];

  ASSERT_TRUE(other.send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(other.read().body, "ok");
}

TEST_F(SessionTest, SemicolonPairsAreDroppedWithAWarning) {
  // The whole piece "a=1;b=2" is dropped, not split, so a is empty and b comes from the next pair.
  EXPECT_EQ(vt::get(port(), "/query?a=1;b=2&b=3").body, "a=|b=3");
  // Fixed, do not change.
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{
                "http: URL query contains semicolon, which is no longer a supported separator; "
                "parts of the query may be stripped when parsed\n"});
  log_.clear();
  // An encoded semicolon is data: it is decoded into the value and causes no warning.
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
    // Waiting gives up the mutex, which lets /release take it. The 10 second bound turns a server
    // that cannot serve both into a failed comparison instead of a hang.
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
  ASSERT_TRUE(blocked.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  {
    // Makes sure that /block is already running; if /release came first, the test would pass
    // without any handler having been blocked.
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
  }
  // Served while the other handler still waits; were it queued behind it, both would wait
  // for each other until the first gave up.
  EXPECT_EQ(vt::get(server.port(), "/release").body, "done");
  EXPECT_EQ(blocked.read().body, "released");
}

TEST(SessionConcurrency, SlowSenderOfAShortBodyHoldsNoThread) {
  Router router;
  router.handle("/echo", [](ResponseWriter& res, Request& req) {
    res.write(req.readBody().value_or("error"));
  });
  router.handle("/ok", [](ResponseWriter& res, Request&) { res.write("ok"); });
  // One thread and no more: were the body read by the handler, the other connection would
  // wait for the slow one.
  Server server(router, ServerOptions{.host = "127.0.0.1", .threads = 1, .maxThreads = 1});
  ASSERT_TRUE(server.listen().isOk());
  server.start();

  vt::HttpConnection slow(server.port());
  // Sends 5 of the announced 10 bytes; the other 5 follow only after another connection has been
  // served.
  ASSERT_TRUE(slow.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhalf-"));
  EXPECT_EQ(vt::get(server.port(), "/ok").body, "ok");
  ASSERT_TRUE(slow.send("done!"));
  EXPECT_EQ(slow.read().body, "half-done!");
  server.stop();
}

// A gate that holds every request until opened, keeping what it is given to resume them.
struct TestGate {
  // Guards isOpen and held, which are reached both from the server through gate() and from the
  // test's own thread.
  std::mutex mutex;
  bool isOpen = false;
  std::vector<std::function<void()>> held;

  // Both callbacks capture this object, so it has to outlive the requests that use them; the tests
  // declare it before the server.
  Gate gate() {
    return Gate{.open =
                    [this] {
                      std::lock_guard<std::mutex> lock(mutex);
                      return isOpen;
                    },
                .wait =
                    [this](std::function<void()> resume) {
                      std::lock_guard<std::mutex> lock(mutex);
                      // The gate may have opened since the caller last asked. Checking again under
                      // the lock that open() takes closes that gap: a resume stored after open()
                      // had emptied the list would never be called. True means go on at once, and
                      // the callback is not kept.
                      if (isOpen) return true;
                      held.push_back(std::move(resume));
                      return false;
                    }};
  }
  size_t heldCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size();
  }
  bool waitForHeld(size_t n) {
    // Polls up to 1000 times at 10 ms, so it gives up after about 10 seconds.
    for (int i = 0; i < 1000 && heldCount() < n; ++i) std::this_thread::sleep_for(10ms);
    return heldCount() >= n;
  }
  // Opens the gate and resumes what it held.
  void open() {
    std::vector<std::function<void()>> resume;
    {
      std::lock_guard<std::mutex> lock(mutex);
      isOpen = true;
      resume.swap(held);
    }
    // Called with the mutex released: a resumed request may come back to the gate, and locking the
    // mutex again on the same thread would deadlock.
    for (auto& r : resume) r();
  }
};

TEST(SessionGate, HeldRequestsWaitWithoutAThreadAndGoOnWhenTheGateOpens) {
  TestGate gate;
  Router router;
  router.handle("/gated", [](ResponseWriter& res, Request& req) {
    res.write("served " + std::string(req.query().get("n")));
  }, gate.gate());
  router.handle("/ok", [](ResponseWriter& res, Request&) { res.write("ok"); });
  // One thread and no more: a held request that kept it would stall the other connection.
  Server server(router, ServerOptions{.host = "127.0.0.1", .threads = 1, .maxThreads = 1});
  ASSERT_TRUE(server.listen().isOk());
  server.start();

  // Three kinds of held request: a plain one, one with a body that must survive the wait, and one
  // whose path matches the route only after decoding, since %65 is "e".
  vt::HttpConnection first(server.port()), second(server.port()), encoded(server.port());
  ASSERT_TRUE(first.send("GET /gated?n=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(second.send("POST /gated?n=2 HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi"));
  ASSERT_TRUE(encoded.send("GET /gat%65d?n=3 HTTP/1.1\r\nHost: t\r\n\r\n"));  // routes as /gated
  ASSERT_TRUE(gate.waitForHeld(3));
  // With a single serving thread, this is answered only if none of the three held requests
  // occupies it.
  EXPECT_EQ(vt::get(server.port(), "/ok").body, "ok");
  gate.open();
  EXPECT_EQ(first.read().body, "served 1");
  EXPECT_EQ(second.read().body, "served 2");
  EXPECT_EQ(encoded.read().body, "served 3");
  // Open, the gate lets requests straight through; the connection is reused.
  ASSERT_TRUE(first.send("GET /gated?n=4 HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(first.read().body, "served 4");
  // open() emptied the list, and the fourth request passed without being added to it.
  EXPECT_EQ(gate.heldCount(), 0u);
  server.stop();
}

TEST(SessionGate, StoppingTheServerDropsHeldRequestsAndALateResumeDoesNothing) {
  TestGate gate;
  std::atomic<int> served{0};
  Router router;
  router.handle(
      "/gated",
      [&](ResponseWriter& res, Request&) {
        ++served;
        res.write("served");
      },
      gate.gate());
  // Held by pointer so that the server can be destroyed in mid-test, before the gate opens.
  auto server = std::make_unique<Server>(router, ServerOptions{.host = "127.0.0.1", .threads = 1});
  ASSERT_TRUE(server->listen().isOk());
  server->start();
  vt::HttpConnection held(server->port());
  ASSERT_TRUE(held.send("GET /gated HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(gate.waitForHeld(1));
  server->stop();
  // The held client must not be left waiting: stopping closes its connection although its handler
  // never ran.
  EXPECT_TRUE(held.waitClosed());
  server.reset();
  // The server and its lanes are gone (their threads joined): the late resume runs here, on
  // this thread, and must neither touch them (the sanitizers' builds see that) nor serve.
  ASSERT_EQ(gate.heldCount(), 1u);
  gate.open();
  EXPECT_EQ(served.load(), 0);
}

// A route whose handler holds its reply back, keeping what releases it.
struct HeldReplies {
  std::mutex mutex;
  std::vector<ResponseWriter::Release> releases;

  Handler handler() {
    return [this](ResponseWriter& res, Request& req) {
      res.sendAfter([this](ResponseWriter::Release release) {
        std::lock_guard<std::mutex> lock(mutex);
        releases.push_back(std::move(release));
      });
      res.write("held " + std::string(req.query().get("n")));
    };
  }
  bool waitForHeld(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (releases.size() >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  ResponseWriter::Release take(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(releases.at(i));
  }
};

TEST(SessionHold, HeldRepliesWaitWithoutAThreadAndGoOutWhenReleased) {
  HeldReplies held;
  Router router;
  router.handle("/held", held.handler());
  router.handle("/ok", [](ResponseWriter& res, Request&) { res.write("ok"); });
  // One thread and no more: a held reply that kept it would stall every other connection.
  Server server(router, ServerOptions{.host = "127.0.0.1", .threads = 1, .maxThreads = 1});
  ASSERT_TRUE(server.listen().isOk());
  server.start();

  vt::HttpConnection first(server.port()), second(server.port());
  ASSERT_TRUE(first.send("GET /held?n=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(held.waitForHeld(1));
  ASSERT_TRUE(second.send("HEAD /held?n=2 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(held.waitForHeld(2));
  EXPECT_EQ(vt::get(server.port(), "/ok").body, "ok");
  // Released in the other order, from another thread: each reply goes out on its own.
  std::thread([&] { held.take(1)(); }).join();
  const vt::HttpReply headReply = second.read(/*headRequest=*/true);
  EXPECT_EQ(headReply.status, 200);
  EXPECT_EQ(headReply.header("Content-Length"), "6");
  held.take(0)();
  EXPECT_EQ(first.read().body, "held 1");
  // The connection carries the next request.
  ASSERT_TRUE(first.send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(first.read().body, "ok");
  server.stop();
}

TEST(SessionHold, StoppingTheServerDropsHeldRepliesAndALateReleaseDoesNothing) {
  HeldReplies held;
  Router router;
  router.handle("/held", held.handler());
  auto server = std::make_unique<Server>(router, ServerOptions{.host = "127.0.0.1", .threads = 1});
  ASSERT_TRUE(server->listen().isOk());
  server->start();
  vt::HttpConnection connection(server->port());
  ASSERT_TRUE(connection.send("GET /held HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(held.waitForHeld(1));
  server->stop();
  EXPECT_TRUE(connection.waitClosed());  // with no reply
  server.reset();
  // The lanes are gone: the late release must touch nothing of them (the sanitizers' builds
  // see that).
  held.take(0)();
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
  // IPv6 addresses are put in brackets so that the colon before the port stands apart from those
  // in the address; a v4-mapped one is printed as plain IPv4, without brackets.
  for (const auto& c : kCases) {
    const boost::asio::ip::tcp::endpoint peer(boost::asio::ip::make_address(c.address), c.port);
    EXPECT_EQ(Session::formatPeer(peer), c.text);
  }
}


TEST(SessionIsolation, SlowPeersAndHeavyRequestsHoldNoServingThread) {
  // One serving thread that may not grow, one worker: anything that held a thread while a
  // peer is slow, or ran heavy work on the lane, would leave the light request unanswered.
  const std::string big(16 << 20, 'b');
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router router;
  router.handle("/ok", [](ResponseWriter& res, Request&) { res.write("ok"); });
  router.handle("/big", [&](ResponseWriter& res, Request&) {
    // 256 writes of 64 KiB. While the client reads nothing, the socket buffers cannot be counted
    // on to take 16 MiB, so the unsent rest must wait without holding the serving thread.
    for (size_t at = 0; at < big.size(); at += 65536) res.write(big.substr(at, 65536));
  });
  router.handle("/heavy", [&](ResponseWriter& res, Request&) {
    // Keeps the only worker busy until the test sets the promise.
    released.wait();
    res.write("done");
  }, RouteOptions{.heavy = true});
  router.handle("/upload", [](ResponseWriter& res, Request& req) {
    // A failed read would report 0, which cannot be mistaken for the 1,048,576 expected below.
    res.write(std::to_string(req.readBody().value_or("").size()));
  }, RouteOptions{.readsBody = true});
  Server server(router, ServerOptions{.host = "127.0.0.1", .threads = 1, .maxThreads = 1,
                                      .workers = 1});
  ASSERT_TRUE(server.listen().isOk());
  server.start();

  vt::HttpConnection reader(server.port());  // reads nothing of its 16 MiB for now
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  vt::HttpConnection sender(server.port());  // sends 10 bytes of a 1 MiB body for now
  const std::string body(1 << 20, 'u');
  ASSERT_TRUE(sender.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
  vt::HttpConnection heavy(server.port());
  ASSERT_TRUE(heavy.send("GET /heavy HTTP/1.1\r\nHost: t\r\n\r\n"));
  // At this point one peer is not reading, one has not finished sending and the heavy handler
  // cannot finish, yet light requests must still be answered.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(vt::get(server.port(), "/ok").body, "ok");
  }

  release.set_value();
  // The upload is still incomplete here. Had it taken the only worker while waiting for its body,
  // the heavy request could not finish.
  EXPECT_EQ(heavy.read().body, "done");
  ASSERT_TRUE(sender.send(body.substr(10)));
  EXPECT_EQ(sender.read().body, std::to_string(body.size()));
  const vt::HttpReply reply = reader.read();
  EXPECT_EQ(reply.body.size(), big.size());
  // Compared as a plain condition so that a mismatch does not print two 16 MiB strings.
  EXPECT_TRUE(reply.body == big);
  server.stop();
}

}  // namespace
}  // namespace velto::http
