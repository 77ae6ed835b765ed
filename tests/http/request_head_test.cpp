#include "http/request_head.h"

#include <gtest/gtest.h>

namespace velto::http {
namespace {

TEST(RequestHead, HostValuesAreCheckedAsUriHostAndPort) {
  for (std::string_view good :
       {"", "example.org", "example.org:8081", "EXAMPLE.org:", "10.0.0.1:80", "[::1]",
        "[fe80::1%25eth0]:80", "a_b~c-d", "%41bc", "sub!$&'()*+,;=delims"}) {
    EXPECT_TRUE(isValidHost(good)) << good;
  }
  for (std::string_view bad : {"a b", "a/b", "a@b", "ex\"ample", "[::1", "[]", "[::1]x", "host:80a",
                               "host:8:0", "%4", "%zz", "h\xc3\xa9"}) {
    EXPECT_FALSE(isValidHost(bad)) << bad;
  }
}

TEST(RequestHead, HeadEndsAtTheFirstEmptyLineWhateverTheLineEnds) {
  const struct {
    std::string_view data;
    size_t end;
  } kCases[] = {
      {"GET / HTTP/1.1\r\n\r\nbody", 18},
      {"GET / HTTP/1.1\n\nbody", 16},
      {"GET / HTTP/1.1\r\nA: b\n\r\n", 23},
      {"GET / HTTP/1.1\r\nA: b\r\n", std::string_view::npos},
      {"GET / HTTP/1.1\r\n\r", std::string_view::npos},
  };
  for (const auto& c : kCases) EXPECT_EQ(findHeadEnd(c.data), c.end) << c.data;
  // Resumed scans find an end that straddles two reads.
  EXPECT_EQ(findHeadEnd("GET / HTTP/1.1\r\n\r\n", 17), 18u);
}

}  // namespace
}  // namespace velto::http
