/*
 * Checks the text that reaches the log sink and the small formatter behind it. One test installs
 * its own sink to see raw lines with their date header; the next uses LogCapture, whose lines come
 * without it. The formatting tests cover %s, %d and percent signs that are not directives.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.h"

namespace velto::base {
namespace {

TEST(Log, LinesCarryALocalDateHeaderAndOneLineFeed) {
  std::vector<std::string> raw;
  setLogSink([&](std::string_view line) { raw.emplace_back(line); });
  logLine("rejecting request because device serial number is blank");
  logPlain("Reporting server time as: %s\n", {"Wed, 26 Oct 2022 13:03:05 GMT"});
  logPlain("Responding with: %s\n", {"A=1\n"});
  logLine("");
  // The sink refers to the local vector, so it must be removed before this function returns.
  setLogSink(nullptr);

  ASSERT_EQ(raw.size(), 4u);
  const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& line : raw) EXPECT_TRUE(std::regex_search(line, header)) << line;
  EXPECT_EQ(testing::stripLogHeader(raw[0]),
            "rejecting request because device serial number is blank\n");
  EXPECT_EQ(testing::stripLogHeader(raw[1]),
            "Reporting server time as: Wed, 26 Oct 2022 13:03:05 GMT\n");
  // The argument's own line feed and the one in the format are both kept, which leaves an empty
  // line in the log.
  EXPECT_EQ(testing::stripLogHeader(raw[2]), "Responding with: A=1\n\n");
  EXPECT_EQ(testing::stripLogHeader(raw[3]), "\n");
}

TEST(Log, LogfPrefixesTheSerialNumberWhenThereIsOne) {
  testing::LogCapture capture;
  logf("system", "Starting ADMS API");
  logf("", "Received %d records", {5});
  // Neither the serial number nor an argument is scanned for directives, so text sent by a device
  // cannot disturb the formatting.
  logf("AB%dC", "Received %d records from %s", {-5, "x%s"});
  // Without arguments the text is written as it stands and "%%" stays double, whereas formatText
  // turns "50%%" into "50%".
  logf("ABC123", "100%% sure");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[system] Starting ADMS API\n", "Received 5 records\n",
                                      "[AB%dC] Received -5 records from x%s\n",
                                      "[ABC123] 100%% sure\n"}));
}

TEST(Format, FillsStringAndIntegerDirectives) {
  EXPECT_EQ(formatText("OK:%d", {12}), "OK:12");
  EXPECT_EQ(formatText(":%d", {8081}), ":8081");
  EXPECT_EQ(formatText("%s=%d;%d", {"a", INT64_MIN, 0}), "a=-9223372036854775808;0");
  EXPECT_EQ(formatText("50%% %s", {"x"}), "50% x");
  EXPECT_EQ(formatText("trailing %", {}), "trailing %");
}

}  // namespace
}  // namespace velto::base
