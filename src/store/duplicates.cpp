// The duplicate decision of a batch of uploads.
#include "store/duplicates.h"

namespace velto::store {

// Mixing in the time spreads one employee's punches over the buckets.
size_t PunchKeyHash::operator()(const PunchKey& k) const {
  const size_t h = std::hash<std::string>{}(k.employee);
  return h ^ (std::hash<int64_t>{}(k.unixTime) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// `live` is taken by value because the loop adds the batch's own keys to it.
size_t decideDuplicates(const std::vector<PendingUpload*>& batch, KeysBySerial live) {
  size_t toStore = 0;
  for (PendingUpload* u : batch) {
    PunchKeys& known = live[u->serialNumber];
    const std::vector<Punch>& punches = *u->punches;
    u->duplicate->assign(punches.size(), false);
    for (size_t i = 0; i < punches.size(); ++i) {
      // One insert both tests and records the key: with (7, 100) live, punches (7, 100), (8, 100),
      // (8, 100) are flagged true, false, true.
      const bool isNew =
          known.insert(PunchKey{punches[i].RecordEmployeeNumber, punches[i].RecordUnixTime}).second;
      (*u->duplicate)[i] = !isNew;
      toStore += isNew ? 1 : 0;
    }
  }
  return toStore;
}

}  // namespace velto::store
