// The seeded hash of whole pages that fingerprints are made of (table_fingerprint.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto::store {

// A seeded hash of whole pages. Each 8-byte word of a page is mixed with a key word of its
// own position (so moving bytes within a page changes the hash), four pairs of words at a
// time in 32x32->64-bit products that the CPU does two or four at once; the sums are mixed
// into 64 bits at the end. About ten times the speed of a byte-serial hash, so reading
// the pages, not hashing them, sets the cost. Not thread-safe to share while constructing;
// const use is.
class PageHasher {
 public:
  explicit PageHasher(uint64_t seed);
  // `size`: a multiple of 64 up to 65536 (every page size of the file format).
  uint64_t hash(const unsigned char* bytes, size_t size) const;

 private:
  static constexpr size_t kStripes = 65536 / 64;
  std::vector<uint64_t> key_;  // kStripes + 7 words: stripe s uses words s..s+7
};

}  // namespace velto::store
