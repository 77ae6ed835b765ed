// The store's console messages and the statement texts they show.
#include "store/sqlite/console.h"

#include <gtest/gtest.h>

#include "store/sqlite/statement_trace.h"
#include "store/store_fixture.h"
#include "support/log_capture.h"

namespace velto::store {
namespace {

constexpr int64_t k20221026_130305 = 1666789385;  // 2022-10-26 13:03:05 UTC

TEST(StoreConsole, StatementTextsShowTheirParameters) {
  const struct {
    const char* sql;
    std::vector<SqlValue> params;
    const char* expected;
  } kCases[] = {
      {"a = ? AND b = ?",
       {std::string_view("S\"N\"1"), std::string_view("")},
       R"(a = "S\"N\"1" AND b = "")"},
      {"x = ?", {std::string_view("back\\slash")}, R"(x = "back\slash")"},
      {"v IN (?,?,?)", {int64_t{-42}, int64_t{0}, nullptr}, "v IN (-42,0,NULL)"},
      {"t = ?",
       {base::ZonedTime{k20221026_130305, 500'000'000, 7200}},
       R"(t = "2022-10-26 15:03:05.5")"},
      {"t = ?",
       {base::ZonedTime{k20221026_130305, 120'999'999, 0}},
       R"(t = "2022-10-26 13:03:05.12")"},
      {"t = ?", {base::ZonedTime{k20221026_130305, 999'999, 0}}, R"(t = "2022-10-26 13:03:05")"},
      {"? ? ?", {int64_t{1}}, "1 ? ?"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(interpolate(c.sql, c.params), c.expected);
  }
}

TEST(StoreConsole, MessagesHaveTheirExactForms) {
  testing::LogCapture capture;
  const std::source_location here = std::source_location::current();
  printFailedStatement(here, "database is locked", 5001.25, "0", "SELECT 1");
  printSlowStatement(here, 200.0006, "-", "SELECT \"x\"");
  printOpenFailure(here, "file is not a database");

  std::vector<std::string> got;
  for (const auto& m : capture.consoleMessages()) {
    ASSERT_EQ(m.rfind("\r\n", 0), 0u);
    got.push_back(std::string(testing::stripLogHeader(m.substr(2))));
    ASSERT_EQ(got.back().size() + 22, m.size()) << "missing date header";
  }
  const std::string at = sourcePosition(here);
  EXPECT_EQ(at, "tests/store/sqlite/console_test.cpp:" + std::to_string(here.line()));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "\33[31;1m" + at +
                         " \33[35;1mdatabase is locked\n\33[0m\33[33m[5001.250ms] "
                         "\33[34;1m[rows:0]\33[0m SELECT 1\n",
                     "\33[32m" + at +
                         " \33[33mSLOW SQL >= 200ms\n\33[0m\33[31;1m[200.001ms] "
                         "\33[33m[rows:-]\33[35m SELECT \"x\"\33[0m\n",
                     "\33[35m" + at +
                         "\n\33[0m\33[31m[error] \33[0mfailed to initialize "
                         "database, got error file is not a database\n",
                 }));
}

TEST(StoreConsole, SlowMeansStrictlyLongerThan200Ms) {
  EXPECT_FALSE(isSlow(0.0));
  EXPECT_FALSE(isSlow(200.0));
  EXPECT_TRUE(isSlow(200.001));
}

TEST(StoreConsole, TraceReportsItsFailureOnceUnlessSilenced) {
  testing::LogCapture capture;
  const SqlValue params[] = {std::string_view("records")};
  {
    StatementTrace trace("SELECT count(*) FROM t WHERE name=?", params);
    trace.fail(base::Status(1, 1, "first"));
    trace.fail(base::Status(1, 1, "second"));
  }
  {
    StatementTrace quiet("SELECT 2", {});
    quiet.silenceFailures();
    quiet.fail(base::Status(1, 1, "hidden"));
  }
  {
    StatementTrace fine("SELECT 3", {});
    fine.setRows(3);
  }
  const auto got = capture.consoleMessages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(normalizeMessage(got[0]),
            "\r\n<T> \33[31;1mtests/store/sqlite/console_test.cpp:N \33[35;1mfirst\n\33[0m\33[33m[Tms] "
            "\33[34;1m[rows:-]\33[0m SELECT count(*) FROM t WHERE name=\"records\"\n");
}

}  // namespace
}  // namespace velto::store
