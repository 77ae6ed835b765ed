// The 64-bit finaliser that the store's hashes (serial numbers in the index, pages in the
// fingerprint) mix their words with: every input bit reaches every output bit.
#pragma once

#include <cstdint>

namespace velto::store {

inline uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace velto::store
