// Walking a table's b-tree page by page and hashing its leaves. The page layout below is
// the file format's, fixed: do not change.
#include "store/file/table_fingerprint.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "store/file/file_state.h"
#include "store/file/hash_mix.h"
#include "store/sqlite/sqlite.h"

namespace velto::store {
namespace {

uint32_t be16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A varint of the file format (1 to 9 bytes, big-endian, 7 bits each but 8 in the ninth)
// starting at `p`, not reading at or past `end`. False when it runs past `end`.
bool readVarint(const unsigned char*& p, const unsigned char* end, uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (p >= end) return false;
    const unsigned char b = *p++;
    if (i == 8) {
      out = (v << 8) | b;
      return true;
    }
    v = (v << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

// Page types of the file format.
constexpr unsigned char kInteriorTable = 0x05;
constexpr unsigned char kLeafTable = 0x0d;
// Deeper than any table b-tree of up to 2^32 pages can be; a deeper walk is a cycle.
constexpr int kMaxDepth = 40;
// Neighbouring pages read at once: 256 KiB of 4 KiB pages.
constexpr uint32_t kRunPages = 64;

// What one take of leaves gave (Walker::scan).
struct LeafPart {
  std::vector<LeafPrint> leaves;
  uint64_t rows = 0;
  int64_t firstRowid = 0;
  int64_t maxRowid = 0;
  std::vector<uint32_t> overflow;  // the overflow pages read, checked once the parts are joined
  bool ok = true;
};

// A thread's buffers for reading leaves, kept across takes: a run of pages is larger than
// the allocator's threshold for a mapping of its own, and mapping and unmapping one per take
// costs more than reading it, the more so with many threads.
struct ScanPages {
  std::vector<unsigned char> run;
  std::vector<unsigned char> overflow;
};

// The walk has two stages. First the interior pages, from the root down to the level above
// the leaves (every leaf of a table b-tree is at the same depth), give the leaves in rowid
// order; they are a few hundredth of the pages. Then the leaves, nearly all the bytes, are
// read and hashed in takes of neighbouring leaves, which the walk's thread and its helpers
// draw from one counter until the piece is over; the takes' parts are joined in order, so
// the result does not depend on how many threads read or which read what.
class Walker {
 public:
  Walker(const PageReader& read, const PageGeometry& g, const PageHasher& hasher,
         const WalkPacing& pacing, const WalkHelpers& helpers)
      : read_(read),
        g_(g),
        hasher_(hasher),
        pacing_(pacing),
        helpers_(helpers),
        pieceEnd_(endAfter(pacing.first)),
        seen_(size_t{g.pageCount} + 1, false),
        runs_(kMaxDepth + 1) {}

  bool walkFrom(uint32_t root) {
    int leafDepth = 0;
    if (!findLeafDepth(root, leafDepth) || !take(root, 1)) return false;
    if (leafDepth == 0) {
      leafPages_.push_back(root);
    } else {
      std::vector<unsigned char> page(g_.pageSize);
      if (!read_(root, 1, page.data()) || !interior(root, page.data(), 0, leafDepth)) return false;
    }
    return readLeaves();
  }

  TableFingerprint done() { return std::move(print_); }

 private:
  // Marks pages first..first+count-1 as walked; false when one is out of range or was
  // walked already (a page reached twice is a broken tree).
  bool take(uint32_t first, uint32_t count) {
    if (first == 0 || count > g_.pageCount || first > g_.pageCount - count + 1) return false;
    for (uint32_t p = first; p < first + count; ++p) {
      if (seen_[p]) return false;
      seen_[p] = true;
    }
    return true;
  }

  uint32_t headerStart(uint32_t page) const { return page == 1 ? 100 : 0; }  // the file header

  // The depth of the leaves, down the right-most children.
  bool findLeafDepth(uint32_t page, int& depth) {
    std::vector<unsigned char> data(g_.pageSize);
    for (depth = 0; depth <= kMaxDepth; ++depth) {
      if (page == 0 || page > g_.pageCount || !read_(page, 1, data.data())) return false;
      const uint32_t start = headerStart(page);
      if (start + 12 > g_.usableSize) return false;
      const unsigned char* h = data.data() + start;
      if (h[0] == kLeafTable) return true;
      if (h[0] != kInteriorTable) return false;
      page = be32(h + 8);
    }
    return false;
  }

  // An interior page at `depth`: its children are walked in turn, or listed when they are
  // the leaves. `data` is valid until this returns; the children are read into the run
  // buffer of `depth`.
  bool interior(uint32_t page, const unsigned char* data, int depth, int leafDepth) {
    if (depth > kMaxDepth) return false;
    const uint32_t start = headerStart(page);
    if (start + 12 > g_.usableSize) return false;
    const unsigned char* h = data + start;
    if (h[0] != kInteriorTable) return false;  // a leaf above the others is a broken tree
    const uint32_t cells = be16(h + 3);
    const uint32_t pointers = start + 12;
    if (pointers + 2 * cells > g_.usableSize) return false;
    const unsigned char* end = data + g_.usableSize;
    std::vector<uint32_t> children;
    children.reserve(cells + 1);
    for (uint32_t i = 0; i < cells; ++i) {
      const uint32_t at = be16(data + pointers + 2 * i);
      if (at < pointers + 2 * cells || at + 4 > g_.usableSize) return false;
      const unsigned char* p = data + at + 4;
      uint64_t key;
      if (!readVarint(p, end, key)) return false;
      children.push_back(be32(data + at));
    }
    children.push_back(be32(h + 8));
    if (depth + 1 == leafDepth) {
      for (uint32_t child : children) {
        if (!take(child, 1)) return false;
        leafPages_.push_back(child);
      }
      return true;
    }
    std::vector<unsigned char>& run = runs_[depth];
    for (size_t c = 0; c < children.size();) {
      const uint32_t n = runLength(children, c);
      if (!take(children[c], n)) return false;
      if (!paced()) return false;
      run.resize(size_t{n} * g_.pageSize);
      if (!read_(children[c], n, run.data())) return false;
      for (uint32_t k = 0; k < n; ++k) {
        if (!interior(children[c + k], run.data() + size_t{k} * g_.pageSize, depth + 1, leafDepth)) {
          return false;
        }
      }
      c += n;
    }
    return true;
  }

  // How many pages from pages[at] on are neighbours in the file (at most kRunPages).
  static uint32_t runLength(const std::vector<uint32_t>& pages, size_t at) {
    uint32_t n = 1;
    while (n < kRunPages && at + n < pages.size() && pages[at + n] == pages[at] + n) ++n;
    return n;
  }

  // The leaves in rounds of takes; a round ends when the piece is over, and the walk pauses
  // between rounds, when no helper is in a transaction.
  bool readLeaves() {
    const size_t take = std::max<size_t>(helpers_.take, 1);
    const size_t takes = (leafPages_.size() + take - 1) / take;
    const unsigned helpers = helpers_.begin && takes > 1
                                 ? static_cast<unsigned>(std::min<size_t>(helpers_.count, takes - 1))
                                 : 0;
    std::vector<LeafPart> parts(takes);
    Round round{take, parts};
    Team crew(*this, helpers, round);
    size_t joined = 0;
    while (joined < takes) {
      if (!paced()) return false;
      round.over = false;
      round.next = joined;
      crew.start();
      round.drain(*this, read_, pages_, [this] { return pieceOver(); });
      crew.wait();
      const size_t taken = std::min(round.next.load(), takes);
      for (; joined < taken; ++joined) {
        if (!join(parts[joined])) return false;
        parts[joined] = LeafPart{};
      }
    }
    return true;
  }

  // The takes of one round, shared by the threads.
  struct Round {
    const size_t take;
    std::vector<LeafPart>& parts;
    std::atomic<size_t> next{0};
    std::atomic<bool> over{false};

    // Reads takes until none is left or the round is over (`pieceOver`, asked after each
    // take, so that every thread that draws reads one at least). A take drawn is always read.
    template <typename PieceOver>
    void drain(const Walker& walker, const PageReader& read, ScanPages& pages,
               PieceOver&& pieceOver) {
      while (!over.load(std::memory_order_relaxed)) {
        const size_t t = next.fetch_add(1);
        if (t >= parts.size()) return;
        const size_t first = t * take;
        walker.scan({first, std::min(walker.leafPages_.size(), first + take)}, read, pages,
                    parts[t]);
        if (!parts[t].ok || pieceOver()) over = true;  // a broken take: the join gives up there
      }
    }
  };

  // The helpers' threads, idle between rounds.
  class Team {
   public:
    Team(Walker& walker, unsigned count, Round& round) : sync_(count + 1) {
      for (unsigned i = 0; i < count; ++i) {
        threads_.emplace_back([this, &walker, &round, i] {
          ScanPages pages;
          for (;;) {
            sync_.arrive_and_wait();  // a round starts, or the walk is over
            if (stop_) return;
            if (const PageReader* read = walker.helpers_.begin(i)) {
              round.drain(walker, *read, pages, [&walker] { return walker.pieceOver(); });
            }
            if (walker.helpers_.end) walker.helpers_.end(i);
            sync_.arrive_and_wait();  // the round is done
          }
        });
      }
    }
    ~Team() {
      if (threads_.empty()) return;
      stop_ = true;
      sync_.arrive_and_wait();
      for (std::thread& t : threads_) t.join();
    }
    void start() {
      if (!threads_.empty()) sync_.arrive_and_wait();
    }
    void wait() {
      if (!threads_.empty()) sync_.arrive_and_wait();
    }

   private:
    std::barrier<> sync_;
    bool stop_ = false;  // written between rounds only; the barrier orders it
    std::vector<std::thread> threads_;
  };

  // Reads and hashes the leaves of `range` with `read` into `part`. Runs on any thread:
  // touches nothing of the walker's but constants and the list of leaves.
  void scan(std::pair<size_t, size_t> range, const PageReader& read, ScanPages& pages,
            LeafPart& part) const {
    std::vector<unsigned char>& run = pages.run;
    std::vector<unsigned char>& overflowPage = pages.overflow;
    for (size_t i = range.first; i < range.second && part.ok;) {
      const uint32_t n = runLength(leafPages_, i);
      run.resize(size_t{std::min<size_t>(n, range.second - i)} * g_.pageSize);
      const uint32_t count = static_cast<uint32_t>(run.size() / g_.pageSize);
      if (!read(leafPages_[i], count, run.data())) {
        part.ok = false;
        return;
      }
      for (uint32_t k = 0; k < count && part.ok; ++k) {
        part.ok = leaf(leafPages_[i + k], run.data() + size_t{k} * g_.pageSize, read, overflowPage,
                       part);
      }
      i += count;
    }
  }

  bool leaf(uint32_t page, const unsigned char* data, const PageReader& read,
            std::vector<unsigned char>& overflowPage, LeafPart& part) const {
    const uint32_t start = headerStart(page);
    if (start + 8 > g_.usableSize) return false;
    const unsigned char* h = data + start;
    if (h[0] != kLeafTable) return false;
    const uint32_t cells = be16(h + 3);
    const uint32_t pointers = start + 8;
    if (pointers + 2 * cells > g_.usableSize) return false;
    if (cells == 0) return true;  // only an empty table's root leaf is empty
    uint64_t hash = hasher_.hash(data, g_.pageSize);
    const unsigned char* end = data + g_.usableSize;
    const uint64_t u = g_.usableSize;
    const uint64_t maxLocal = u - 35;
    const uint64_t minLocal = (u - 12) * 32 / 255 - 23;
    int64_t first = 0;
    for (uint32_t i = 0; i < cells; ++i) {
      const uint32_t at = be16(data + pointers + 2 * i);
      if (at < pointers + 2 * cells || at >= g_.usableSize) return false;
      const unsigned char* p = data + at;
      uint64_t payload, key;
      if (!readVarint(p, end, payload) || !readVarint(p, end, key)) return false;
      const auto rowid = static_cast<int64_t>(key);
      if (part.rows > 0 && rowid <= part.maxRowid) return false;  // out of order
      if (part.rows == 0) part.firstRowid = rowid;
      if (i == 0) first = rowid;
      part.maxRowid = rowid;
      ++part.rows;
      if (payload <= maxLocal) {
        if (payload > static_cast<uint64_t>(end - p)) return false;
        continue;
      }
      const uint64_t k = minLocal + (payload - minLocal) % (u - 4);
      const uint64_t local = k <= maxLocal ? k : minLocal;
      if (local + 4 > static_cast<uint64_t>(end - p)) return false;
      if (!overflow(be32(p + local), (payload - local + u - 5) / (u - 4), read, overflowPage,
                    hash, part)) {
        return false;
      }
    }
    part.leaves.push_back({first, hash});
    return true;
  }

  // Hashes the chain of `count` overflow pages from `page` into `hash`. A page may be read
  // twice here (the join finds it); the budget of one read per page of the file keeps a
  // cycle from running on.
  bool overflow(uint32_t page, uint64_t count, const PageReader& read,
                std::vector<unsigned char>& buffer, uint64_t& hash, LeafPart& part) const {
    if (count > g_.pageCount - part.overflow.size()) return false;
    buffer.resize(g_.pageSize);
    for (uint64_t i = 0; i < count; ++i) {
      if (page == 0 || page > g_.pageCount || !read(page, 1, buffer.data())) return false;
      part.overflow.push_back(page);
      hash = mix(hash ^ hasher_.hash(buffer.data(), g_.pageSize) ^ (i + 1));
      page = be32(buffer.data());
    }
    return true;
  }

  // Adds the next part: its overflow pages are taken, its rowids follow the ones before.
  bool join(LeafPart& part) {
    if (!part.ok) return false;
    for (uint32_t page : part.overflow) {
      if (!take(page, 1)) return false;
    }
    if (part.rows == 0) return true;
    if (print_.rows > 0 && part.firstRowid <= print_.maxRowid) return false;
    print_.leaves.insert(print_.leaves.end(), part.leaves.begin(), part.leaves.end());
    print_.rows += part.rows;
    print_.maxRowid = part.maxRowid;
    return true;
  }

  static WalkPacing::Clock::time_point endAfter(WalkPacing::Clock::duration d) {
    const auto now = WalkPacing::Clock::now();
    return d >= WalkPacing::Clock::time_point::max() - now ? WalkPacing::Clock::time_point::max()
                                                            : now + d;
  }

  // Any thread may ask while a round runs: pieceEnd_ changes between rounds only.
  bool pieceOver() const { return WalkPacing::Clock::now() > pieceEnd_; }

  // Between two runs of pages: pauses when the piece is over. False when the walk must end.
  bool paced() {
    if (!pieceOver()) return true;
    if (!pacing_.pause || !pacing_.pause()) return false;
    pieceEnd_ = endAfter(pacing_.piece);
    return true;
  }

  const PageReader& read_;
  const PageGeometry g_;
  const PageHasher& hasher_;
  const WalkPacing& pacing_;
  const WalkHelpers& helpers_;
  WalkPacing::Clock::time_point pieceEnd_;
  std::vector<bool> seen_;
  std::vector<std::vector<unsigned char>>
      runs_;  // per depth: the children being walked, never resized
  std::vector<uint32_t> leafPages_;  // in rowid order
  ScanPages pages_;                  // the walk's own thread's
  TableFingerprint print_;
};

std::optional<uint32_t> rootPageOf(sqlite3* db, const char* table) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE type = 'table' AND name = ?",
                         -1, &raw, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  StmtPtr stmt(raw);
  sqlite3_bind_text(raw, 1, table, -1, SQLITE_STATIC);
  if (sqlite3_step(raw) != SQLITE_ROW || sqlite3_column_type(raw, 0) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  const int64_t root = sqlite3_column_int64(raw, 0);
  if (root <= 0 || root > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(root);
}

}  // namespace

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

std::optional<TableFingerprint> fingerprintTable(const PageReader& read,
                                                 const PageGeometry& geometry, uint32_t rootPage,
                                                 const PageHasher& hasher, const WalkPacing& pacing,
                                                 const WalkHelpers& helpers) {
  if (geometry.pageSize < 512 || geometry.pageSize > 65536 || geometry.pageSize % 64 != 0 ||
      geometry.usableSize < 480 || geometry.usableSize > geometry.pageSize) {
    return std::nullopt;
  }
  Walker walker(read, geometry, hasher, pacing, helpers);
  if (!walker.walkFrom(rootPage)) return std::nullopt;
  return walker.done();
}

namespace {

struct FileHeader {
  PageGeometry geometry;
  uint32_t schemaCookie = 0;
};

std::optional<FileHeader> readHeader(sqlite3_file* file, const FileState& state) {
  unsigned char header[100];
  if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return std::nullopt;
  FileHeader out;
  PageGeometry& g = out.geometry;
  g.pageSize = be16(header + 16) == 1 ? 65536 : be16(header + 16);
  g.usableSize = g.pageSize - header[20];
  // The page count in the header holds only when the file was last written by a library
  // that keeps it (then the "version valid for" field equals the change counter).
  sqlite3_int64 bytes = 0;
  if (be32(header + 92) == state.changeCounter && be32(header + 28) != 0) {
    g.pageCount = be32(header + 28);
  } else if (g.pageSize != 0 && file->pMethods->xFileSize(file, &bytes) == SQLITE_OK) {
    g.pageCount = static_cast<uint32_t>(bytes / g.pageSize);
  }
  out.schemaCookie = be32(header + 40);
  return out;
}

sqlite3_file* mainFile(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return nullptr;
  }
  return file;
}

PageReader readerOf(sqlite3_file* file, uint32_t pageSize) {
  return [file, pageSize](uint32_t first, uint32_t count, unsigned char* out) {
    return file->pMethods->xRead(file, out, static_cast<int>(pageSize * count),
                                 static_cast<sqlite3_int64>(first - 1) * pageSize) == SQLITE_OK;
  };
}

// The helpers of a walk over `db`'s snapshot: each reads in a transaction of its own per
// round, which must show the counter `db`'s shows (`expected`, read again after each pause).
class HelperReads {
 public:
  HelperReads(std::span<sqlite3* const> dbs, uint32_t pageSize, const uint32_t& expected)
      : expected_(expected) {
    for (sqlite3* db : dbs) {
      if (sqlite3_file* file = mainFile(db)) crew_.push_back({db, readerOf(file, pageSize)});
    }
  }

  WalkHelpers helpers() {
    WalkHelpers out;
    out.count = static_cast<unsigned>(crew_.size());
    out.begin = [this](unsigned i) -> const PageReader* {
      if (beginRead(crew_[i].db) != SQLITE_OK) return nullptr;
      const std::optional<FileState> seen = readFileState(crew_[i].db);
      return seen && !seen->wal && seen->changeCounter == expected_ ? &crew_[i].read : nullptr;
    };
    out.end = [this](unsigned i) { sqlite3_exec(crew_[i].db, "COMMIT", nullptr, nullptr, nullptr); };
    return out;
  }

 private:
  struct Helper {
    sqlite3* db;
    PageReader read;
  };
  const uint32_t& expected_;
  std::vector<Helper> crew_;
};

}  // namespace

std::optional<FileFingerprint> fingerprintFile(sqlite3* db, const PageHasher& hasher,
                                               const WalkPacing& pacing,
                                               std::span<sqlite3* const> helpers) {
  std::optional<FileState> state = readFileState(db);
  if (!state || state->wal) return std::nullopt;
  sqlite3_file* file = mainFile(db);
  if (file == nullptr) return std::nullopt;
  const std::optional<FileHeader> header = readHeader(file, *state);
  if (!header) return std::nullopt;
  const PageReader read = readerOf(file, header->geometry.pageSize);
  uint32_t counter = state->changeCounter;  // of the snapshot read now
  WalkPacing paced = pacing;
  if (pacing.pause) {
    paced.pause = [&] {
      if (!pacing.pause()) return false;
      const std::optional<FileState> now = readFileState(db);
      if (now) counter = now->changeCounter;
      return now.has_value();
    };
  }
  HelperReads crew(helpers, header->geometry.pageSize, counter);
  const std::optional<uint32_t> recordsRoot = rootPageOf(db, "records");
  if (!recordsRoot) return std::nullopt;
  std::optional<TableFingerprint> records =
      fingerprintTable(read, header->geometry, *recordsRoot, hasher, paced, crew.helpers());
  if (!records) return std::nullopt;
  // The rest as the transaction of the last piece holds it (the same as the first when the
  // walk never paused). The pauses vouched for the records' pages; the layout must be the
  // same all along.
  state = readFileState(db);
  if (!state || state->wal) return std::nullopt;
  const std::optional<FileHeader> last = readHeader(file, *state);
  if (!last || last->geometry.pageSize != header->geometry.pageSize ||
      last->geometry.usableSize != header->geometry.usableSize ||
      last->schemaCookie != header->schemaCookie) {
    return std::nullopt;
  }
  FileFingerprint out;
  out.changeCounter = state->changeCounter;
  out.schemaCookie = last->schemaCookie;
  out.pageSize = last->geometry.pageSize;
  out.usableSize = last->geometry.usableSize;
  out.records = std::move(*records);
  if (const std::optional<uint32_t> root = rootPageOf(db, "last_syncs")) {
    out.lastSyncs = fingerprintTable(read, last->geometry, *root, hasher);
    if (!out.lastSyncs) return std::nullopt;
  }
  return out;
}

}  // namespace velto::store
