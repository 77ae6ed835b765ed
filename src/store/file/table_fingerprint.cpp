// Walking a table's b-tree page by page and hashing its leaves; the pages are decoded with
// file_format.h.
#include "store/file/table_fingerprint.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/helper_pool.h"
#include "store/file/file_format.h"
#include "store/file/hash_mix.h"

namespace velto::store {
namespace {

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

// A reader's buffers for leaves, kept across takes and rounds: a run of pages is larger than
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

  // The depth of the leaves, down the right-most children.
  bool findLeafDepth(uint32_t page, int& depth) {
    std::vector<unsigned char> data(g_.pageSize);
    for (depth = 0; depth <= kMaxDepth; ++depth) {
      if (page == 0 || page > g_.pageCount || !read_(page, 1, data.data())) return false;
      const uint32_t start = btree::headerStart(page);
      if (start + btree::kInteriorHeader > g_.usableSize) return false;
      const unsigned char* h = data.data() + start;
      if (h[0] == btree::kLeafTable) return true;
      if (h[0] != btree::kInteriorTable) return false;
      page = be32(h + 8);
    }
    return false;
  }

  // An interior page at `depth`: its children are walked in turn, or listed when they are
  // the leaves. `data` is valid until this returns; the children are read into the run
  // buffer of `depth`.
  bool interior(uint32_t page, const unsigned char* data, int depth, int leafDepth) {
    if (depth > kMaxDepth) return false;
    const uint32_t start = btree::headerStart(page);
    if (start + btree::kInteriorHeader > g_.usableSize) return false;
    const unsigned char* h = data + start;
    if (h[0] != btree::kInteriorTable) return false;  // a leaf above the others is a broken tree
    const uint32_t cells = be16(h + 3);
    const uint32_t pointers = start + btree::kInteriorHeader;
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
    std::vector<ScanPages> helperPages(helpers);  // each helper's, kept across rounds
    Round round{take, parts};
    size_t joined = 0;
    while (joined < takes) {
      if (!paced()) return false;
      round.over = false;
      round.next = joined;
      // Part 0 reads with the walk's own snapshot; part i+1 with helper i's, which begins
      // its transaction only when takes are left to read.
      base::HelperPool::shared().run(helpers + 1, [&](unsigned part) {
        const auto over = [this] { return pieceOver(); };
        if (part == 0) return round.drain(*this, read_, pages_, over);
        const unsigned i = part - 1;
        if (round.exhausted()) return;
        if (const PageReader* read = helpers_.begin(i)) {
          round.drain(*this, *read, helperPages[i], over);
        }
        if (helpers_.end) helpers_.end(i);
      });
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

    bool exhausted() const { return over.load() || next.load() >= parts.size(); }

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
    const uint32_t start = btree::headerStart(page);
    if (start + btree::kLeafHeader > g_.usableSize) return false;
    const unsigned char* h = data + start;
    if (h[0] != btree::kLeafTable) return false;
    const uint32_t cells = be16(h + 3);
    const uint32_t pointers = start + btree::kLeafHeader;
    if (pointers + 2 * cells > g_.usableSize) return false;
    if (cells == 0) return true;  // only an empty table's root leaf is empty
    uint64_t hash = hasher_.hash(data, g_.pageSize);
    const unsigned char* end = data + g_.usableSize;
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
      const btree::CellPayload cell = btree::leafCellPayload(payload, g_.usableSize);
      if (cell.overflowPages == 0) {
        if (cell.local > static_cast<uint64_t>(end - p)) return false;
        continue;
      }
      if (cell.local + 4 > static_cast<uint64_t>(end - p)) return false;
      if (!overflow(be32(p + cell.local), cell.overflowPages, read, overflowPage, hash, part)) {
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
  ScanPages pages_;                  // the walk's own reader's
  TableFingerprint print_;
};

}  // namespace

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

}  // namespace velto::store
