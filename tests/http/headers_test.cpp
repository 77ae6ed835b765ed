/*
 * Checks that field names match in full but without regard to case, and that stored fields keep
 * their order through add, set and remove.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

namespace velto::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(Headers, NamesCompareWithoutCase) {
  EXPECT_TRUE(equalsIgnoreCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalsIgnoreCase("Content-Type", "Content-Typ"));
  EXPECT_FALSE(equalsIgnoreCase("a-b", "a_b"));

  Headers h;
  h.add("X-Tag", "1");
  EXPECT_EQ(h.get("x-tag"), "1");
  EXPECT_TRUE(h.has("X-TAG"));
  EXPECT_FALSE(h.has("X-Ta"));
}

TEST(Headers, SetReplacesEveryValueInPlaceAndAddAppends) {
  Headers h;
  h.add("A", "1");
  h.add("b", "2");
  h.add("a", "3");
  EXPECT_EQ(h.values("A"), (std::vector<std::string_view>{"1", "3"}));
  EXPECT_EQ(h.get("a"), "1");

  // The fields are now A=1, b=2, a=3. Setting A writes x where the first match stood and drops the
  // later a=3, so b keeps its place.
  h.set("A", "x");
  EXPECT_EQ(h.fields(), (Fields{{"A", "x"}, {"b", "2"}}));
  h.set("C", "y");
  EXPECT_EQ(h.fields(), (Fields{{"A", "x"}, {"b", "2"}, {"C", "y"}}));

  h.add("B", "4");
  h.remove("b");
  EXPECT_EQ(h.fields(), (Fields{{"A", "x"}, {"C", "y"}}));
  EXPECT_EQ(h.get("b"), std::nullopt);
  EXPECT_TRUE(h.values("b").empty());
}

}  // namespace
}  // namespace velto::http
