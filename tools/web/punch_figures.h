// What the page and the API ask of the store, held in memory: every live punch (rowid, punch
// time, serial and employee number) in (time, rowid) order, and per terminal its punches per
// local day, its last punch and its last sync. adms.db has no index on serial numbers or
// times, so answering from the file would read the whole table per request.
//
// Texts of the terminals are kept once each (interned); a punch costs 32 bytes: 24 in the
// time order, 8 in the table by rowid that finds it again for a removal. The date and clock
// texts are not kept: replies read them back from the file by rowid.
//
// Only rows velto could have stored are held: a text serial and employee number and an
// integer punch time; the reader (store_follower.h) leaves others out. Not thread-safe: the
// follower writes under an exclusive lock, requests read under a shared one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velto::web {

struct FigurePunch {
  int64_t time = 0;
  int64_t id = 0;
  uint32_t serial = 0;    // PunchFigures::serialName
  uint32_t employee = 0;  // PunchFigures::employeeName
};

// A position in (time, id) order.
struct PunchPosition {
  int64_t time = 0;
  int64_t id = 0;
  bool operator==(const PunchPosition&) const = default;
};

struct TerminalFigures {
  std::string serialNumber;
  std::optional<int64_t> lastSync;
  std::optional<int64_t> lastPunch;
  int64_t punchesToday = 0;
  int64_t punches7d = 0;
};

// What a listing keeps: the terminals and employees asked for (empty: all), a span of times.
struct PunchFilter {
  std::optional<int64_t> from;  // included
  std::optional<int64_t> to;    // excluded
  std::vector<std::string> serials;
  std::vector<std::string> employees;
};

class PunchFigures {
 public:
  PunchFigures();
  ~PunchFigures();

  // A live punch; a rowid already held is replaced.
  void add(int64_t id, int64_t time, std::string_view serial, std::string_view employee);
  // Gives whether the rowid was held.
  bool remove(int64_t id);
  // The punch held at `id`.
  std::optional<FigurePunch> find(int64_t id) const;
  // The punches held with rowids in [first, last], in rowid order.
  std::vector<FigurePunch> inRowidRange(int64_t first, int64_t last) const;
  void clear();

  // `last_syncs` as velto reads it: the first row of each serial number.
  void setLastSyncs(std::vector<std::pair<std::string, int64_t>> firstRows);

  size_t punchCount() const { return count_; }
  size_t memoryBytes() const;
  const std::string& serialName(uint32_t key) const { return serials_.names[key]; }
  const std::string& employeeName(uint32_t key) const { return employees_.names[key]; }

  // Every terminal of `last_syncs` or with a live punch, by serial number; `today` the local
  // day the counts end on.
  std::vector<TerminalFigures> terminals(int32_t today) const;
  // Live punches per local hour of `day`.
  std::vector<int64_t> hourly(int32_t day) const;
  // Up to `limit` punches that pass `filter`, after `after` (when given) in (time, id)
  // order; `more` says whether any passing punch follows the last one given.
  std::vector<FigurePunch> list(const PunchFilter& filter, std::optional<PunchPosition> after,
                                size_t limit, bool& more) const;

 private:
  struct Names {
    std::vector<std::string> names;
    std::unordered_map<std::string, uint32_t> keys;
    uint32_t intern(std::string_view name);
    std::optional<uint32_t> find(std::string_view name) const;
  };
  struct Terminal {
    std::map<int32_t, int64_t> perDay;  // local day -> live punches
    std::optional<int64_t> lastPunch;
    std::optional<int64_t> lastSync;
  };
  // Rowid -> punch time, in blocks of kBlock rowids allocated on first use.
  static constexpr int64_t kBlock = 4096;
  static constexpr int64_t kAbsent = INT64_MIN;
  using Block = std::unique_ptr<int64_t[]>;

  int64_t* slotOf(int64_t id, bool create);
  const int64_t* slotOf(int64_t id) const;
  std::vector<FigurePunch>& bucketOf(int64_t time) { return byBucket_[bucketKey(time)]; }
  static int64_t bucketKey(int64_t time);
  static int64_t blockOf(int64_t id);
  // The latest live punch of a terminal, found again after its last one went.
  std::optional<int64_t> latestOf(uint32_t serial) const;
  Terminal& terminal(uint32_t serial);

  Names serials_, employees_;
  std::vector<Terminal> terminals_;  // by serial key
  // Punches by a quarter of an hour (time / 900, rounded down), each in (time, id) order: a
  // late delivery moves the punches of its quarter of an hour, not of one long array (at 10M
  // punches over 60 days, about 1,700 of them; a day's bucket moved 60 times as many).
  static constexpr int64_t kBucketSeconds = 900;
  std::map<int64_t, std::vector<FigurePunch>> byBucket_;
  std::unordered_map<int64_t, Block> byRowid_;
  size_t count_ = 0;
};

}  // namespace velto::web
