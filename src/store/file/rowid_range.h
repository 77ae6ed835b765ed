// A range of rowids of a table, both ends included.
#pragma once

#include <cstdint>

namespace velto::store {

struct RowidRange {
  int64_t first = 0;
  int64_t last = 0;
  bool operator==(const RowidRange&) const = default;
};

}  // namespace velto::store
