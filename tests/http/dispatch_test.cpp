/*
 * Checks how a request target is split, cleaned and matched to a route, first on the split
 * function alone and then over real connections to a local server. The fixture has a single route,
 * /records, whose handler counts its calls and echoes the raw query, so a test can tell whether
 * the handler ran and what it was given. Most replies are compared in full with only the date
 * masked, which fixes the order of headers as well as their values.
 */
#include "http/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "http/status_text.h"
#include "support/http_client.h"

namespace velto::http {
namespace {

namespace vt = velto::testing;

// Only the first '?' separates path from query. An absolute target loses its scheme and host, and
// if nothing follows the host the path is empty, not "/".
TEST(Dispatch, SplitsRequestTargets) {
  const struct {
    std::string_view target;
    std::string_view path;
    std::string_view query;
  } kCases[] = {
      {"/records?sn=A&from=0", "/records", "sn=A&from=0"},
      {"/a?b?c", "/a", "b?c"},
      {"/a?", "/a", ""},
      {"/", "/", ""},
      {"*", "*", ""},
      {"http://example.com:8081/iclock/cdata?SN=1", "/iclock/cdata", "SN=1"},
      {"http://example.com", "", ""},
      {"https://example.com?x", "", "x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.target));
    const auto target = splitTarget(c.target);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(target->query, c.query);
  }
  // A target must start with a slash, be "*", or have a scheme followed by "://". A scheme cannot
  // be empty or start with a digit.
  for (std::string_view bad : {"", "records", "://x/", "1http://x/", "mailto:a@b"}) {
    EXPECT_FALSE(splitTarget(bad).has_value()) << bad;
  }
}

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // The handler captures the fixture, so the members it uses must outlive the server. server_ is
    // declared last and is therefore destroyed first.
    router_.handle("/records", [this](ResponseWriter& res, Request& req) {
      ++calls_;
      res.write("records:" + std::string(req.rawQuery()));
    });
    server_ = std::make_unique<vt::LocalServer>(router_);
  }

  uint16_t port() const { return server_->port(); }

  Router router_;
  // Atomic because the server may run the handler on another thread than the test that reads the
  // count.
  std::atomic<int> calls_{0};
  std::unique_ptr<vt::LocalServer> server_;
};

TEST_F(DispatchTest, PathWithoutRouteGets404) {
  // Each of these narrowly misses a known path, by a trailing slash, by letter case or by one more
  // letter. Matching is exact, with no prefix routes.
  for (std::string_view request : {"GET / HTTP/1.1", "GET /records/ HTTP/1.1",
                                   "GET /ICLOCK/CDATA HTTP/1.1", "POST /recordsx?a=1 HTTP/1.1"}) {
    SCOPED_TRACE(std::string(request));
    const vt::HttpReply reply = vt::request(port(), std::string(request) + "\r\nHost: x\r\n\r\n");
    // Fixed, do not change.
    EXPECT_EQ(vt::maskDate(reply.raw),
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Date: <date>\r\n"
              "Content-Length: 19\r\n"
              "\r\n"
              "404 page not found\n");
  }
  EXPECT_EQ(calls_, 0);
}

// The path is decoded, cleaned and escaped again, while the query is passed on as sent. In the
// last case "/%2Fa%20b/%2E%2E/c%3Fd/" decodes to "//a b/../c?d/" and cleans to "/c?d/", whose
// question mark must become %3F again or it would start a query. GET gets a short HTML body, HEAD
// the same headers without a length, and POST an empty body. In the HTML the link is escaped: 33
// characters of it plus 35 of fixed text make the 68 of the first case.
TEST_F(DispatchTest, NonCanonicalPathRedirectsWithoutRunningTheHandler) {
  const struct {
    std::string_view request;
    std::string_view reply;
  } kCases[] = {
      {"GET //records?sn=A&from=0&to=1",
       "HTTP/1.1 301 Moved Permanently\r\n"
       "Location: /records?sn=A&from=0&to=1\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Date: <date>\r\n"
       "Content-Length: 68\r\n"
       "\r\n"
       "<a href=\"/records?sn=A&amp;from=0&amp;to=1\">Moved Permanently</a>.\n\n"},
      {"GET /iclock/./getrequest?SN=A",
       "HTTP/1.1 301 Moved Permanently\r\n"
       "Location: /iclock/getrequest?SN=A\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Date: <date>\r\n"
       "Content-Length: 58\r\n"
       "\r\n"
       "<a href=\"/iclock/getrequest?SN=A\">Moved Permanently</a>.\n\n"},
      {"GET /x/..?q='\"",
       "HTTP/1.1 301 Moved Permanently\r\n"
       "Location: /?q='\"\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Date: <date>\r\n"
       "Content-Length: 49\r\n"
       "\r\n"
       "<a href=\"/?q=&#39;&#34;\">Moved Permanently</a>.\n\n"},
      {"HEAD //records",
       "HTTP/1.1 301 Moved Permanently\r\n"
       "Location: /records\r\n"
       "Content-Type: text/html; charset=utf-8\r\n"
       "Date: <date>\r\n"
       "\r\n"},
      {"POST /a/../records?",
       "HTTP/1.1 301 Moved Permanently\r\n"
       "Location: /records\r\n"
       "Date: <date>\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      // Decoded, these are as unclean as their plain forms; the location is escaped again.
      {"POST /iclock/%2e/records?a=%2e",
       "HTTP/1.1 301 Moved Permanently\r\n"
       "Location: /iclock/records?a=%2e\r\n"
       "Date: <date>\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
      {"POST /%2Fa%20b/%2E%2E/c%3Fd/",
       "HTTP/1.1 301 Moved Permanently\r\n"
       "Location: /c%3Fd/\r\n"
       "Date: <date>\r\n"
       "Content-Length: 0\r\n"
       "\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.request));
    const vt::HttpReply reply =
        vt::request(port(), std::string(c.request) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(vt::maskDate(reply.raw), c.reply);
  }
  // Several of these clean to /records, yet the handler must wait for the client to follow the
  // redirect.
  EXPECT_EQ(calls_, 0);
}

TEST_F(DispatchTest, AsteriskTargetIsAnsweredByTheServer) {
  // One connection serves both requests: it stays open after OPTIONS and is closed by the server
  // after the 400.
  vt::HttpConnection connection(port());
  ASSERT_TRUE(connection.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(vt::maskDate(connection.read().raw),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  ASSERT_TRUE(connection.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n"));  // same connection
  EXPECT_EQ(vt::maskDate(connection.read().raw),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(connection.waitClosed());

  // Its body is read up to 4 KiB; a larger one closes the connection.
  for (const size_t size : {size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(size);
    vt::HttpConnection options(port());
    // The body is sent along with the headers, so whatever the server leaves unread would be taken
    // for the start of the next request.
    ASSERT_TRUE(options.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(size) + "\r\n\r\n" + std::string(size, 'b')));
    const vt::HttpReply reply = options.read();
    EXPECT_EQ(reply.status, 200);
    if (size == 4096) {
      // A proper answer to a second request on this connection shows that all 4096 bytes were
      // consumed.
      ASSERT_TRUE(options.send("GET /records HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(options.read().body, "records:");
    } else {
      EXPECT_EQ(reply.header("Connection"), "close");
      EXPECT_TRUE(options.waitClosed());
    }
  }

  // HTTP/1.0 closes by default, so this reply has no Connection header, unlike the one for
  // HTTP/1.1.
  vt::HttpConnection old(port());
  ASSERT_TRUE(old.send("GET * HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(vt::maskDate(old.read().raw),
            "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(old.waitClosed());
  // The one call is the /records request that followed the 4096-byte body.
  EXPECT_EQ(calls_, 1);
}

// Neither the method nor the host, in the header or in an absolute target, affects the choice. %64
// is 'd' and %72 is 'r', so both escaped paths reach /records, but the query arrives undecoded:
// the handler sees sn=%41, not sn=A.
TEST_F(DispatchTest, DecodedPathAloneDecidesTheRoute) {
  const struct {
    std::string_view request;
    std::string_view body;
  } kCases[] = {
      {"GET /records?sn=A HTTP/1.1\r\nHost: example.org", "records:sn=A"},
      {"DELETE /records HTTP/1.1\r\nHost: 10.0.0.1:8081", "records:"},
      {"GET http://other.example:9/records?sn=B HTTP/1.1\r\nHost: x", "records:sn=B"},
      // Paths are compared decoded.
      {"GET /recor%64s?sn=%41 HTTP/1.1\r\nHost: x", "records:sn=%41"},
      {"GET /%72ecords HTTP/1.0", "records:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.request));
    const vt::HttpReply reply = vt::request(port(), std::string(c.request) + "\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(calls_, 5);

  // A decoded path that names no route is still 404; a malformed escape is a bad request.
  EXPECT_EQ(vt::request(port(), "GET /records%3F HTTP/1.1\r\nHost: x\r\n\r\n").status, 404);
  // The escapes are cut short, not hexadecimal, or doubled: in "/%%32F" the first '%' is followed
  // by another '%', and the text is not decoded a second time to make sense of it.
  for (std::string_view target : {"/records%", "/records%4", "/rec%zzords", "/%%32F"}) {
    SCOPED_TRACE(std::string(target));
    vt::HttpConnection connection(port());
    ASSERT_TRUE(connection.send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(connection.readUntilClose(), kBadRequestReply);
  }
  // Still the five calls from the table above, so none of the bad requests reached the handler.
  EXPECT_EQ(calls_, 5);
}

}  // namespace
}  // namespace velto::http
