#include "http/incoming_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "support/http_client.h"

namespace velto::http {
namespace {

namespace vt = velto::testing;

std::string post(std::string_view target, std::string_view body,
                 std::string_view extraFields = "") {
  // extraFields lands just before the empty line that ends the head, so each field in it must
  // bring its own CRLF.
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraFields) + "\r\n" + std::string(body);
}

std::string chunkedPost(std::string_view target, std::string_view body) {
  std::string raw =
      "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr size_t kChunk = 16 * 1024;
  // Cuts the body into 16 KiB chunks, the last one possibly shorter: 200 KiB gives twelve with the
  // hexadecimal size 4000 and one with 2000. An empty body skips the loop and leaves only the
  // closing zero chunk.
  for (size_t at = 0; at < body.size(); at += kChunk) {
    const std::string_view chunk = body.substr(at, kChunk);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    raw += size;
    raw += chunk;
    raw += "\r\n";
  }
  return raw + "0\r\n\r\n";
}

class RequestTest : public ::testing::Test {
 protected:
  RequestTest() {
    router_.handle("/echo", [](ResponseWriter& res, Request& req) {
      std::string error;
      // An empty body is still a value, so a GET without a body echoes nothing rather than an
      // error.
      const auto body = req.readBody(&error);
      res.write(body ? *body : "error: " + error);
    });
    router_.handle("/ignore", [](ResponseWriter& res, Request&) { res.write("ignored"); });
    router_.handle("/late-read", [](ResponseWriter& res, Request& req) {
      // 3000 bytes exceed the 2048 that are held back, so the header is already out when readBody
      // is called, and the call must fail.
      res.write(std::string(3000, '-'));
      std::string error;
      EXPECT_FALSE(req.readBody(&error).has_value());
      res.write(error);
    });
    router_.handle("/info", [](ResponseWriter& res, Request& req) {
      res.write(std::string(req.method()) + "|" + std::string(req.target()) + "|" +
                std::string(req.path()) + "|" + std::string(req.rawQuery()) + "|" +
                std::string(req.query().get("a")) + "|" + std::to_string(req.version()) + "|" +
                std::string(req.header("x-custom-HEADER").value_or("-")) + "|" +
                std::string(req.header("X-Missing").value_or("-")) + "|" +
                std::string(req.remoteAddr()));
    });
    server_ = std::make_unique<vt::LocalServer>(router_);
  }

  uint16_t port() const { return server_->port(); }

  Router router_;
  // Declared after router_, so it is destroyed first and the router outlives the server built on
  // it.
  std::unique_ptr<vt::LocalServer> server_;
};

TEST_F(RequestTest, HandlerSeesTheRequestParts) {
  const vt::HttpReply reply = vt::request(
      port(), "PUT /info?a=1%2B1&b HTTP/1.0\r\nX-Custom-Header: v w\r\nContent-Length: 0\r\n\r\n");
  // The raw query keeps its escapes while the value of a is decoded, so 1%2B1 shows up as sent and
  // also as 1+1. The client's port varies, hence a pattern.
  const std::regex expected(R"(PUT\|/info\?a=1%2B1&b\|/info\|a=1%2B1&b\|1\+1\|10\|v w\|-\|)"
                            R"(127\.0\.0\.1:[1-9][0-9]*)");
  EXPECT_TRUE(std::regex_match(reply.body, expected)) << reply.body;
}

TEST_F(RequestTest, BodyIsReadWholeWhateverItsFraming) {
  const std::string big(3 << 20, 'b');
  const struct {
    std::string request;
    std::string_view body;
  } kCases[] = {
      {post("/echo", "hello"), "hello"},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n"
       "0\r\nTrailer: t\r\n\r\n",
       "hello world"},
      {"GET /echo HTTP/1.1\r\nHost: t\r\n\r\n", ""},
      {post("/echo", big), big},
      {chunkedPost("/echo", big), big},
  };
  // One connection serves the cases in turn, so a body left partly unread would spoil the next
  // case.
  vt::HttpConnection connection(port());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    ASSERT_TRUE(connection.send(c.request));
    const vt::HttpReply reply = connection.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == c.body) << reply.body.size() << " bytes";
  }
}

TEST_F(RequestTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  vt::HttpConnection connection(port());
  ASSERT_TRUE(connection.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The client holds the body back until this interim reply, which the handler's call to readBody
  // brings about.
  EXPECT_EQ(connection.read().raw, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(connection.send("hello"));
  const vt::HttpReply reply = connection.read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "hello");
  EXPECT_EQ(reply.header("Connection"), std::nullopt);

  ASSERT_TRUE(connection.send(post("/echo", "again")));
  EXPECT_EQ(connection.read().body, "again");
}

// The handler does not ask for the body, so the server cannot know whether the client will still
// send those 5 bytes. Closing keeps them from being taken for a new request.
TEST_F(RequestTest, ExpectContinueWithoutAReadClosesTheConnection) {
  vt::HttpConnection connection(port());
  ASSERT_TRUE(connection.send(
      "POST /ignore HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  const vt::HttpReply reply = connection.read();
  EXPECT_EQ(reply.status, 200);  // no interim reply came first
  EXPECT_EQ(reply.body, "ignored");
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(connection.waitClosed());
}

TEST_F(RequestTest, UnreadBodyIsDrainedUpTo256KiB) {
  constexpr size_t kKiB = 1024;
  const struct {
    size_t size;
    bool chunked;
    bool keepAlive;
  } kCases[] = {
      {1000, false, true},
      {255 * kKiB + 1023, false, true},
      {256 * kKiB, false, true},
      {256 * kKiB + 1, false, false},
      {300 * kKiB, false, false},
      {255 * kKiB + 1023, true, true},
      {256 * kKiB, true, true},
      {256 * kKiB + 1, true, false},
      {300 * kKiB, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.chunked ? " chunked" : " bytes"));
    const std::string body(c.size, 'u');
    vt::HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.chunked ? chunkedPost("/ignore", body) : post("/ignore", body)));
    const vt::HttpReply reply = connection.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ignored");
    if (c.keepAlive) {
      EXPECT_EQ(reply.header("Connection"), std::nullopt);
      ASSERT_TRUE(connection.send(post("/echo", "next")));
      EXPECT_EQ(connection.read().body, "next");
    } else {
      EXPECT_EQ(reply.header("Connection"), "close");
      EXPECT_TRUE(connection.waitClosed());
    }
  }
}

TEST_F(RequestTest, BodyCannotBeReadOnceTheHeaderIsOut) {
  vt::HttpConnection connection(port());
  ASSERT_TRUE(connection.send(post("/late-read", "abc")));
  const vt::HttpReply reply = connection.read();
  EXPECT_EQ(reply.body, std::string(3000, '-') + "http: invalid Read on closed Body");
  // The unread body was drained when the header went out.
  ASSERT_TRUE(connection.send(post("/echo", "next")));
  EXPECT_EQ(connection.read().body, "next");
}

}  // namespace
}  // namespace velto::http
