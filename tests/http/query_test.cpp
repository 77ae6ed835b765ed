#include "http/query.h"

#include <gtest/gtest.h>

namespace velto::http {
namespace {

using Values = std::vector<std::string_view>;

TEST(Query, ParsesPairsAsHandlersReadThem) {
  const struct {
    std::string_view raw;
    std::string_view key;
    Values all;  // every value of `key`, in order
  } kCases[] = {
      {"SN=A&SN=B", "SN", {"A", "B"}},
      {"SN=A&sn=b", "sn", {"b"}},  // keys keep their case
      {"a=1+2&b=3", "a", {"1 2"}},
      {"a=%41%2f%2B", "a", {"A/+"}},
      {"a%5Fb=1", "a_b", {"1"}},
      {"flag&x=1", "flag", {""}},  // no "=": an empty value
      {"x=a=b", "x", {"a=b"}},     // cut at the first "=" only
      {"=v", "", {"v"}},
      {"&&a=1&&", "a", {"1"}},    // empty pairs are skipped
      {"a=%zz&a=2", "a", {"2"}},  // a bad escape drops its pair only
      {"a=%4&a=3", "a", {"3"}},
      {"a=%&b=1", "a", {}},
      {"k%=1", "k%", {}},
      {"k%=1", "k", {}},
      {"a=1;b=2&a=3", "a", {"3"}},  // a pair holding ";" is dropped whole
      {"a=1;b=2", "b", {}},
      {"x=%3B", "x", {";"}},  // an escaped ";" is an ordinary value
      {"", "a", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.raw));
    const QueryValues q = parseQuery(c.raw);
    EXPECT_EQ(q.all(c.key), c.all);
    EXPECT_EQ(q.has(c.key), !c.all.empty());
    EXPECT_EQ(q.get(c.key), c.all.empty() ? "" : c.all.front());
  }
}

TEST(Query, UnescapeRejectsMalformedEscapes) {
  const struct {
    std::string_view in;
    bool ok;
    std::string_view out;
  } kCases[] = {
      {"a+b%20c", true, "a b c"}, {"%e2%82%AC", true, "\xE2\x82\xAC"},
      {"%00", true, {"\0", 1}},   {"%", false, {}},
      {"%4", false, {}},          {"%4g", false, {}},
      {"ab%", false, {}},         {"", true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    std::string out = "junk";
    EXPECT_EQ(unescapeQueryComponent(c.in, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

}  // namespace
}  // namespace velto::http
