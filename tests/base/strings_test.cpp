#include "base/strings.h"

#include <gtest/gtest.h>

namespace velto::base {
namespace {

TEST(FilterStrings, KeepsNonEmptyTextsInOrder) {
  const std::vector<std::string> in{"A", "", " ", "\r", "B"};
  EXPECT_EQ(FilterStrings(in, IsNotEmptyString), (std::vector<std::string>{"A", " ", "\r", "B"}));
  EXPECT_TRUE(FilterStrings({}, IsNotEmptyString).empty());
  EXPECT_EQ(in.size(), 5u);
}

TEST(SplitAll, CountsEmptyPieces) {
  EXPECT_EQ(splitAll("", '-'), (std::vector<std::string_view>{""}));
  EXPECT_EQ(splitAll("a--b-", '-'), (std::vector<std::string_view>{"a", "", "b", ""}));
}

TEST(TrimSpace, RemovesAsciiAndUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string_view in, want;
  } kCases[] = {
      {" \t12\r\n", "12"},
      {"\v\f1 2\r", "1 2"},
      {"\xC2\xA0" "7\xE3\x80\x80", "7"},          // no-break space, ideographic space
      {"\xE2\x80\xA8" "8\xE2\x80\x8A", "8"},      // line separator, hair space
      {"\xC2\x85x\xE1\x9A\x80", "x"},             // next line, ogham space mark
      {"\xE2\x80\x8B" "9", "\xE2\x80\x8B" "9"},   // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xC2", "\xC2"},
      // A cut-off sequence is not white space, and takes no character after it along.
      {"\xE2\x80" "55", "\xE2\x80" "55"},
      {"7\xE2\x80", "7\xE2\x80"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace velto::base
