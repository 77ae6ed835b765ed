// Which punches of a batch of uploads are duplicates: a pure decision over the batch and the
// keys of the live records found for it, tested from a table; the statements that find the
// keys and insert the rest live in punches.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/upload_queue.h"

namespace velto::store {

// (employee number, unix time) of a live record of a terminal, or of a punch of the batch.
struct PunchKey {
  std::string employee;
  int64_t unixTime;
  bool operator==(const PunchKey&) const = default;
};

struct PunchKeyHash {
  size_t operator()(const PunchKey& k) const;
};

using PunchKeys = std::unordered_set<PunchKey, PunchKeyHash>;
// The keys per serial number; the views point into the batch.
using KeysBySerial = std::unordered_map<std::string_view, PunchKeys>;

// Sets each upload's duplicate flags: a punch is a duplicate when `live` holds its key for
// its terminal, or an earlier punch of the batch (of the same upload or another upload of
// the same terminal) has it. Gives the number of punches to store.
size_t decideDuplicates(const std::vector<PendingUpload*>& batch, KeysBySerial live);

}  // namespace velto::store
