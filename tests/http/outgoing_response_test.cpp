/*
 * Checks what a handler's response turns into on the wire: status line, added fields, framing and
 * whether the connection stays open. Each route of the fixture exercises the writer in one way,
 * and the tests request it from a local server and compare raw or parsed replies. Up to 2048 body
 * bytes are held until the handler returns, which yields a Content-Length. More than that sends
 * the header early, and from then on neither status nor fields can change. Reusing a connection
 * shows that a reply ended where its framing said.
 */
#include "http/outgoing_response.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "support/http_client.h"

namespace velto::http {
namespace {

namespace vt = velto::testing;

size_t queryNumber(Request& req, std::string_view key) {
  // A missing or empty key gives 0; text that does not start with a number makes std::stoul throw.
  const std::string_view text = req.query().get(key);
  return text.empty() ? 0 : std::stoul(std::string(text));
}

// Body of n bytes whose content shows misplaced or lost pieces.
std::string patternBody(size_t n) {
  // The letters repeat every 23 bytes, which shares no factor with a piece size such as 1000.
  // Losing one such piece shifts what follows by 1000 mod 23 = 11 letters, so the comparison
  // fails.
  std::string body(n, ' ');
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

class ResponseTest : public ::testing::Test {
 protected:
  ResponseTest() {
    router_.handle("/text", [](ResponseWriter& res, Request&) { res.write("OK"); });
    router_.handle("/empty", [](ResponseWriter&, Request&) {});
    // n body bytes, written in pieces of `piece` bytes (all at once without it).
    router_.handle("/size", [](ResponseWriter& res, Request& req) {
      const std::string body = patternBody(queryNumber(req, "n"));
      const size_t piece = queryNumber(req, "piece");
      // Without piece the step is the whole body, which makes one write. n=2049 with piece=1000
      // writes 1000, 1000 and 49 bytes. With n=0 the loop body never runs, so nothing is written
      // and the step of 0 is not used.
      for (size_t at = 0; at < body.size(); at += piece ? piece : body.size()) {
        res.write(std::string_view(body).substr(at, piece ? piece : body.size()));
      }
    });
    router_.handle("/custom", [](ResponseWriter& res, Request&) {
      res.header().set("Content-Type", "application/x-custom");
      res.header().set("Date", "Thu, 01 Jan 1970 00:00:00 GMT");
      res.header().add("x-a", "1");
      res.writeHeader(201);
      res.write("made");
    });
    router_.handle("/late", [](ResponseWriter& res, Request&) {
      // Going past 2048 bytes sends the header with status 200; the field and status set
      // afterwards must leave no trace in the reply.
      res.write(patternBody(3000));
      EXPECT_TRUE(res.headerSent());
      res.header().set("X-Late", "1");
      res.writeHeader(500);
    });
    router_.handle("/first-status", [](ResponseWriter& res, Request&) {
      res.writeHeader(202);
      res.writeHeader(500);
    });
    router_.handle("/no-content", [](ResponseWriter& res, Request&) {
      res.writeHeader(204);
      res.write("dropped");
    });
    router_.handle("/declared", [](ResponseWriter& res, Request&) {
      // Announcing the length up front lets a body beyond 2048 bytes go out without chunking; the
      // five writes add up to exactly 5000.
      res.header().set("Content-Length", "5000");
      const std::string body = patternBody(5000);
      for (size_t at = 0; at < body.size(); at += 1000) res.write(body.substr(at, 1000));
    });
    router_.handle("/close", [](ResponseWriter& res, Request&) {
      res.header().set("Connection", "close");
      res.write("bye");
    });
    server_ = std::make_unique<vt::LocalServer>(router_);
  }

  uint16_t port() const { return server_->port(); }

  Router router_;
  std::unique_ptr<vt::LocalServer> server_;
};

TEST_F(ResponseTest, ShortBodyGetsStatusDateLengthAndSniffedType) {
  const vt::HttpReply reply = vt::get(port(), "/text");
  EXPECT_EQ(vt::maskDate(reply.raw),
            "HTTP/1.1 200 OK\r\n"
            "Date: <date>\r\n"
            "Content-Length: 2\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n"
            "\r\n"
            "OK");
  const std::regex imfFixdate(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  EXPECT_TRUE(std::regex_match(reply.header("Date").value_or(""), imfFixdate));
}

TEST_F(ResponseTest, FieldsAndStatusSetByTheHandlerWin) {
  const vt::HttpReply reply = vt::get(port(), "/custom");
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.reason, "Created");
  EXPECT_EQ(reply.header("Content-Type"), "application/x-custom");
  EXPECT_EQ(reply.headerCount("Content-Type"), 1u);
  EXPECT_EQ(reply.header("Date"), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(reply.headerCount("Date"), 1u);
  // The first field on the wire is the first one the handler set, ahead of those the server adds.
  EXPECT_EQ(reply.headers.front(),
            (std::pair<std::string, std::string>{"Content-Type", "application/x-custom"}));
  EXPECT_EQ(reply.header("X-A"), "1");
  EXPECT_EQ(reply.body, "made");

  EXPECT_EQ(vt::get(port(), "/first-status").status, 202);  // only the first status counts
}

TEST_F(ResponseTest, BodyOver2048BytesIsChunkedOnOneKeptAliveConnection) {
  const struct {
    size_t size;
    size_t piece;
    bool chunked;
  } kCases[] = {
      {0, 0, false},       {1, 0, false},     {2048, 0, false},
      {2048, 1, false},    {2049, 0, true},   {2049, 1000, true},
      {70000, 1000, true}, {300000, 0, true}, {150000, 70000, true},
  };
  // The total counts, not the size of a write: 2048 single bytes still get a Content-Length, while
  // 2049 bytes are chunked even when written at once.
  vt::HttpConnection connection(port());
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.size << " bytes in pieces of " << c.piece);
    ASSERT_TRUE(connection.send("GET /size?n=" + std::to_string(c.size) + "&piece=" +
                                std::to_string(c.piece) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const vt::HttpReply reply = connection.read();
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.body, patternBody(c.size));
    EXPECT_EQ(reply.chunked, c.chunked);
    EXPECT_EQ(reply.header("Content-Length"),
              c.chunked ? std::nullopt : std::optional(std::to_string(c.size)));
    // An empty body leaves nothing to derive a type from, so no Content-Type is added, though a
    // Content-Length of 0 is.
    EXPECT_EQ(reply.header("Content-Type").has_value(), c.size > 0);
    EXPECT_EQ(reply.header("Connection"), std::nullopt);
  }
}

TEST_F(ResponseTest, Http10KeepsAliveOnlyWhenAskedAndTheLengthIsKnown) {
  const struct {
    std::string_view request;
    size_t size;
    bool keepAlive;
  } kCases[] = {
      {"GET /size?n=2 HTTP/1.0\r\n\r\n", 2, false},
      {"GET /size?n=2 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 2, true},
      {"GET /size?n=3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 3000, false},
      {"GET /size?n=3000 HTTP/1.0\r\n\r\n", 3000, false},
  };
  // HTTP/1.0 has no chunked coding, so a 3000-byte body whose length is not known in time can end
  // only with the connection, and the client's keep-alive is refused. With 2 bytes the length is
  // known and keep-alive is granted.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.request));
    vt::HttpConnection connection(port());
    ASSERT_TRUE(connection.send(c.request));
    const vt::HttpReply reply = connection.read();
    EXPECT_EQ(reply.version, 10u);
    EXPECT_TRUE(reply.complete);
    EXPECT_FALSE(reply.chunked);
    EXPECT_EQ(reply.body, patternBody(c.size));
    EXPECT_EQ(reply.header("Content-Length").has_value(), c.size <= 2048);
    // Closing is the default in HTTP/1.0, so a refusal shows as a missing field, not as close.
    EXPECT_EQ(reply.header("Connection"),
              c.keepAlive ? std::optional<std::string>("keep-alive") : std::nullopt);
    if (c.keepAlive) {
      ASSERT_TRUE(connection.send(c.request));
      EXPECT_EQ(connection.read().body, patternBody(c.size));
    } else {
      EXPECT_TRUE(connection.waitClosed());
    }
  }
}

TEST_F(ResponseTest, HeadRepliesCarryNoBody) {
  vt::HttpConnection connection(port());
  ASSERT_TRUE(connection.send("HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n"));
  vt::HttpReply reply = connection.read(true);
  EXPECT_EQ(vt::maskDate(reply.raw),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");

  ASSERT_TRUE(connection.send("HEAD /empty HTTP/1.1\r\nHost: x\r\n\r\n"));
  reply = connection.read(true);
  // With nothing written, a HEAD reply announces no length at all, whereas a GET reply gets
  // Content-Length 0.
  EXPECT_EQ(vt::maskDate(reply.raw), "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n");

  ASSERT_TRUE(connection.send("HEAD /size?n=3000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  reply = connection.read(true);
  // 3000 bytes outgrow the buffer before the handler is done, so the length is not known when the
  // header goes out.
  EXPECT_EQ(reply.header("Content-Length"), std::nullopt);
  EXPECT_FALSE(reply.chunked);

  // Had any body byte gone out, this reply would not parse.
  ASSERT_TRUE(connection.send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n"));
  reply = connection.read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "OK");
}

TEST_F(ResponseTest, NothingChangesOnceTheHeaderIsOut) {
  const vt::HttpReply late = vt::get(port(), "/late");
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.header("X-Late"), std::nullopt);
  EXPECT_EQ(late.body, patternBody(3000));

  vt::HttpConnection connection(port());
  ASSERT_TRUE(connection.send("GET /no-content HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A 204 carries no body, so the text the handler wrote is discarded and neither a length nor a
  // type is added.
  EXPECT_EQ(vt::maskDate(connection.read().raw), "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n");
  ASSERT_TRUE(connection.send("GET /declared HTTP/1.1\r\nHost: x\r\n\r\n"));
  const vt::HttpReply declared = connection.read();
  EXPECT_EQ(declared.header("Content-Length"), "5000");
  EXPECT_FALSE(declared.chunked);
  EXPECT_EQ(declared.body, patternBody(5000));
  ASSERT_TRUE(connection.send("GET /text HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(connection.read().body, "OK");
}

TEST_F(ResponseTest, Http11ClosesWhenTheClientOrTheHandlerAsks) {
  // The first request shows that Connection is read as a list of tokens without case, and that
  // close beats keep-alive. In the second the handler sets close itself, and the server must not
  // add another Connection field.
  for (std::string_view request :
       {"GET /text HTTP/1.1\r\nHost: t\r\nConnection: keep-alive, Close\r\n\r\n",
        "GET /close HTTP/1.1\r\nHost: t\r\n\r\n"}) {
    SCOPED_TRACE(std::string(request));
    vt::HttpConnection connection(port());
    ASSERT_TRUE(connection.send(request));
    const vt::HttpReply reply = connection.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_EQ(reply.headerCount("Connection"), 1u);
    EXPECT_TRUE(connection.waitClosed());
  }
}

}  // namespace
}  // namespace velto::http
