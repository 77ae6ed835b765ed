// The duplicate decision of a batch of uploads, from a table: live records, ties within one
// upload, earlier lines of other uploads of the same terminal, other terminals' punches,
// soft-deleted rows (never among the live keys), employee numbers that differ only in form.
#include "store/duplicates.h"

#include <gtest/gtest.h>

namespace velto::store {
namespace {

// One upload of a case: the terminal's serial number and its punches as pairs of employee number
// and unix time, in line order.
struct Upload {
  std::string serial;
  std::vector<std::pair<std::string, int64_t>> punches;
};

// In the last case, A's second upload repeats time 11 from its first and finds 12 among the live
// keys, so both are duplicates. B's punch at 10 is new at first, although A has the same one, and
// a duplicate when B sends it again.
TEST(DecideDuplicates, APunchIsADuplicateOfALiveRecordOrAnEarlierLineOfItsTerminal) {
  const struct {
    const char* name;
    std::vector<Upload> uploads;
    // Serial number, employee number and unix time of each stored record.
    std::vector<std::tuple<std::string, std::string, int64_t>> live;
    // One list per upload with one flag per punch; 1 marks a duplicate.
    std::vector<std::vector<bool>> duplicate;
  } kCases[] = {
      {"nothing stored", {{"A", {{"1", 10}, {"2", 10}, {"1", 11}}}}, {}, {{0, 0, 0}}},
      {"a live record", {{"A", {{"1", 10}, {"1", 11}}}}, {{"A", "1", 11}}, {{0, 1}}},
      {"a tie within the upload: the first is stored", {{"A", {{"1", 10}, {"1", 10}, {"1", 10}}}},
       {}, {{0, 1, 1}}},
      {"an earlier upload of the same terminal in the batch",
       {{"A", {{"1", 10}}}, {"A", {{"1", 10}, {"2", 10}}}}, {}, {{0}, {1, 0}}},
      {"another terminal's punch is not a duplicate",
       {{"A", {{"1", 10}}}, {"B", {{"1", 10}}}}, {{"C", "1", 10}}, {{0}, {0}}},
      {"a soft-deleted row is not among the live keys: stored again",
       {{"A", {{"1", 10}}}}, {}, {{0}}},
      {"employee numbers compare as texts", {{"A", {{"01", 10}, {"1", 10}}}}, {{"A", "1", 10}},
       {{0, 1}}},
      {"several terminals, live and batch duplicates mixed",
       {{"A", {{"1", 10}, {"1", 11}}}, {"B", {{"1", 10}}}, {"A", {{"1", 11}, {"1", 12}}},
        {"B", {{"1", 10}, {"2", 10}}}},
       {{"A", "1", 12}, {"B", "2", 10}},
       {{0, 0}, {0}, {1, 1}, {1, 1}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Sized up front, like `flags`, because `pending` keeps pointers to the elements and growth
    // would move them.
    std::vector<std::vector<Punch>> punches(c.uploads.size());
    std::vector<std::vector<bool>> flags(c.uploads.size());
    std::vector<PendingUpload> pending;
    for (size_t u = 0; u < c.uploads.size(); ++u) {
      for (const auto& [employee, t] : c.uploads[u].punches) {
        punches[u].push_back(Punch{employee, "d", "t", t});
      }
    }
    for (size_t u = 0; u < c.uploads.size(); ++u) {
      pending.push_back(PendingUpload{c.uploads[u].serial, &punches[u], &flags[u], {}});
    }
    std::vector<PendingUpload*> batch;
    // Pointers are taken only once `pending` is complete, since push_back may reallocate it.
    for (auto& p : pending) batch.push_back(&p);
    KeysBySerial live;
    // The bindings refer to the table's own strings, so views of them stay valid through the call.
    for (const auto& [serial, employee, t] : c.live) {
      live[std::string_view(serial)].insert(PunchKey{employee, t});
    }
    // The return value must equal the number of punches not flagged, which is 3 in the last case.
    size_t expectedNew = 0;
    for (const auto& d : c.duplicate) expectedNew += std::count(d.begin(), d.end(), false);
    EXPECT_EQ(decideDuplicates(batch, live), expectedNew);
    EXPECT_EQ(flags, c.duplicate);
  }
}

}  // namespace
}  // namespace velto::store
