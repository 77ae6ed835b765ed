/*
 * Calls getOptionsDocument directly and compares the settings text sent to a terminal with two
 * complete expected documents. The protocol version selects the layout, and the time of the last
 * record selects the attendance stamps. The limit for those stamps is computed in the local zone,
 * so the tests that depend on it fix the zone first.
 */
#include <gtest/gtest.h>

#include "device/handshake.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"

namespace velto::device {
namespace {

// Expected for a last record no later than the limit. PushProtVer stays 2.4.1 although the request
// says 2.0.0, and TimeZone stays 120 although the test runs in UTC. Stamp is the one line here
// that follows the last record.
constexpr std::string_view kOldLayout =
    "GET OPTION FROM: ABC123\n"
    "Stamp=0\n"
    "OpStamp=9999\n"
    "PhotoStamp=0\n"
    "BioDataStamp=0\n"
    "IdCardStamp=0\n"
    "ErrorLogStamp=0\n"
    "TransFlag=111111111111\n"
    "ErrorDelay=120\n"
    "Delay=10\n"
    "TransTimes=\n"
    "TransInterval=1\n"
    "Realtime=1\n"
    "PushOptionsFlag=1\n"
    "SyncTime=0\n"
    "ServerVer=2.2.14\n"
    "PushProtVer=2.4.1\n"
    "TimeZone=120\n"
    "MultiBioDataSupport=0:0:1:0:0:0:0:0:1:1\n"
    "ServerName=VELTO\n";

// Both Stamp and ATTLOGStamp follow the last record in this layout. TransFlag is a single
// tab-separated line; its two literals join without a line feed.
constexpr std::string_view kNewLayout =
    "GET OPTION FROM: ABC123\n"
    "Stamp=0\n"
    "OpStamp=9999\n"
    "PhotoStamp=9999\n"
    "ATTLOGStamp=0\n"
    "OPERLOGStamp=9999\n"
    "ATTPHOTOStamp=9999\n"
    "BIODATAStamp=9999\n"
    "IDCARDStamp=9999\n"
    "ERRORLOGStamp=9999\n"
    "TransFlag=TransData AttLog\tOpLog\tAttPhoto\tEnrollUser\tChgUser\tEnrollFP\tChgFP\tFPImag\t"
    "FACE\tUserPic\tBioPhoto\n"
    "ErrorDelay=120\n"
    "Delay=10\n"
    "TransTimes=\n"
    "TransInterval=1\n"
    "Realtime=1\n"
    "PushOptionsFlag=1\n"
    "SyncTime=0\n"
    "ServerVer=2.2.14\n"
    "PushProtVer=2.4.1\n"
    "TimeZone=120\n"
    "MultiBioDataSupport=0:0:1:0:0:0:0:0:1:1\n"
    "ServerName=VELTO\n";

constexpr int64_t k2010Utc = 1262304000;

TEST(OptionsDocument, BothLayoutsByteForByte) {
  testing::ScopedTz tz(testing::kUtc);
  testing::LogCapture log;
  EXPECT_EQ(getOptionsDocument("ABC123", "2.0.0", k2010Utc), kOldLayout);
  EXPECT_EQ(getOptionsDocument("ABC123", "2.4.1", k2010Utc), kNewLayout);
  EXPECT_EQ(kOldLayout.size(), 323u);
  EXPECT_EQ(kNewLayout.size(), 468u);
  // One line for two calls: choosing the new layout logs nothing.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"protocol version requires old timestamp format\n"});

  // A record after 2010-01-01 00:00:00 local sets the attendance stamps to 9999.
  const std::string oldLater = getOptionsDocument("ABC123", "2.0.0", k2010Utc + 1);
  const std::string newLater = getOptionsDocument("ABC123", "2.4.1", k2010Utc + 1);
  // "9999" is three characters longer than "0". The old layout has one such stamp (323 + 3), the
  // new one two (468 + 6).
  EXPECT_EQ(oldLater.size(), 326u);
  EXPECT_EQ(newLater.size(), 474u);
  EXPECT_NE(newLater.find("\nStamp=9999\n"), std::string::npos);
  EXPECT_NE(newLater.find("\nATTLOGStamp=9999\n"), std::string::npos);
}

TEST(OptionsDocument, StampLimitIsMidnight2010InTheLocalZone) {
  testing::ScopedTz tz(testing::kUtcPlus2);
  testing::LogCapture log;
  // The comparison is strict: a record at exactly this second still gives 0, and one second later
  // gives 9999.
  const int64_t localMidnight = k2010Utc - 7200;
  EXPECT_NE(getOptionsDocument("A", "3", localMidnight).find("\nStamp=0\n"), std::string::npos);
  EXPECT_NE(getOptionsDocument("A", "3", localMidnight + 1).find("\nStamp=9999\n"),
            std::string::npos);
}

TEST(OptionsDocument, LayoutFollowsByteWiseVersionComparison) {
  testing::LogCapture log;
  const struct {
    const char* pushVer;
    bool newLayout;
  } kCases[] = {{"", false},     {"2", false},      {"2.0.0", false}, {"10.0.0", false},
                {"2.0.1", true}, {"2.0.0.1", true}, {"2.4.1", true},  {"3", true},
                {"\xff", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pushVer);
    const std::string doc = getOptionsDocument("A%d", c.pushVer, 0);
    EXPECT_EQ(doc.find("ATTLOGStamp=") != std::string::npos, c.newLayout);
    EXPECT_EQ(doc.rfind("GET OPTION FROM: A%d\n", 0), 0u);
  }
}

}  // namespace
}  // namespace velto::device
