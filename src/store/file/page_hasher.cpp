// Hashing a page 64 bytes at a time.
#include "store/file/page_hasher.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "store/file/hash_mix.h"

namespace velto::store {

PageHasher::PageHasher(uint64_t seed) : key_(kStripes + 7) {
  for (uint64_t& k : key_) {
    seed += 0x9e3779b97f4a7c15ULL;  // splitmix64
    k = mix(seed);
  }
}

uint64_t PageHasher::hash(const unsigned char* bytes, size_t size) const {
  // Per 8-byte word w at position m of a 64-byte stripe: x = w ^ key, then
  // acc[m] += low32(x) * high32(x) and acc[m ^ 1] += w. The product spreads the key over
  // the word; the plain sum keeps every single-word change visible.
  uint64_t acc[8] = {};
  const size_t stripes = size / 64;
#if defined(__SSE2__)
  __m128i a[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                  _mm_setzero_si128()};
  for (size_t s = 0; s < stripes; ++s) {
    const unsigned char* p = bytes + s * 64;
    const uint64_t* k = key_.data() + s;
    for (int j = 0; j < 4; ++j) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
      const __m128i x =
          _mm_xor_si128(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + 2 * j)));
      a[j] = _mm_add_epi64(a[j], _mm_mul_epu32(x, _mm_srli_epi64(x, 32)));
      a[j] = _mm_add_epi64(a[j], _mm_shuffle_epi32(w, 0x4e));  // the neighbour word
    }
  }
  for (int j = 0; j < 4; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + 2 * j), a[j]);
#else
  for (size_t s = 0; s < stripes; ++s) {
    const unsigned char* p = bytes + s * 64;
    const uint64_t* k = key_.data() + s;
    for (int m = 0; m < 8; ++m) {
      uint64_t w;
      std::memcpy(&w, p + 8 * m, 8);
      const uint64_t x = w ^ k[m];
      acc[m] += (x & 0xffffffffu) * (x >> 32);
      acc[m ^ 1] += w;
    }
  }
#endif
  uint64_t h = mix(size ^ key_[0]);
  for (uint64_t v : acc) h = mix(h ^ v) + 0x9e3779b97f4a7c15ULL;
  return h;
}

}  // namespace velto::store
