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

TEST(RequestHead, SizeLimitCountsTheHeadAsSent) {
  constexpr size_t kNone = std::string_view::npos;
  const struct {
    size_t buffered;
    size_t end;
    HeadSize size;
  } kCases[] = {
      {100, kNone, HeadSize::kIncomplete},
      {kHeaderLimit - 1, kNone, HeadSize::kIncomplete},
      {kHeaderLimit, kNone, HeadSize::kTooLarge},  // a head that fits would have ended
      {kHeaderLimit + 70000, kNone, HeadSize::kTooLarge},
      {100, 18, HeadSize::kWhole},
      {kHeaderLimit + 70000, kHeaderLimit, HeadSize::kWhole},  // body bytes after it
      {kHeaderLimit + 1, kHeaderLimit + 1, HeadSize::kTooLarge},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(judgeHeadSize(c.buffered, c.end), c.size) << c.buffered << " " << c.end;
  }
  // Bare line feeds made CRLF at most double the head: the parser's own limit never refuses
  // a head that the session admits.
  EXPECT_EQ(kNormalizedHeaderLimit, 2 * kHeaderLimit);
}

}  // namespace
}  // namespace velto::http
