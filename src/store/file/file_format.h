// The parts of SQLite's file format that velto reads itself, decoded here and nowhere else:
// the database header (the first 100 bytes of page 1) and the pages of a table b-tree.
// Offsets, page types and the payload arithmetic are the file format's, fixed: do not change.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>

namespace velto::store {

// Big-endian integers, as the file format writes them.
inline uint32_t be16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A varint of the file format (1 to 9 bytes, big-endian, 7 bits each but 8 in the ninth)
// starting at `p`, not reading at or past `end`; `p` moves past it. False when it runs past
// `end`.
bool readVarint(const unsigned char*& p, const unsigned char* end, uint64_t& out);

// The database header.
struct FileHeader {
  static constexpr size_t kSize = 100;

  uint32_t pageSize = 0;        // bytes per page (the field's 1 means 65536)
  uint32_t usableSize = 0;      // the page size less the bytes reserved at each page's end
  bool wal = false;             // write-ahead log: the counter does not move per transaction
  uint32_t changeCounter = 0;   // moves with every transaction that changes the file
  uint32_t pageCount = 0;       // pages in the file, as the header says (see pageCountHolds)
  uint32_t schemaCookie = 0;    // moves with every change of the schema
  uint32_t versionValidFor = 0; // the change counter when the page count was written

  // The page count field holds only when the file was last written by a library that keeps
  // it: then "version valid for" equals the change counter.
  bool pageCountHolds() const { return pageCount != 0 && versionValidFor == changeCounter; }

  static FileHeader decode(const unsigned char (&bytes)[kSize]);
};

// The header of an open file of SQLite's. Nothing when it cannot be read whole (an empty
// file, say).
std::optional<FileHeader> readHeader(sqlite3_file* file);

// SQLite's own handle of the main database file of `db`; null when it has none.
sqlite3_file* mainFile(sqlite3* db);

// Pages of a table b-tree.
namespace btree {

constexpr unsigned char kInteriorTable = 0x05;
constexpr unsigned char kLeafTable = 0x0d;
constexpr uint32_t kInteriorHeader = 12;  // bytes of an interior page's header
constexpr uint32_t kLeafHeader = 8;       // bytes of a leaf page's header

// Where a page's b-tree header starts: page 1 begins with the database header.
inline uint32_t headerStart(uint32_t pageNumber) {
  return pageNumber == 1 ? static_cast<uint32_t>(FileHeader::kSize) : 0;
}

// How a cell of a table leaf with `payload` bytes of payload is stored on pages of
// `usableSize` bytes: `local` bytes on the leaf, and when that is not all, the number of the
// first overflow page in the 4 bytes after them and `overflowPages` pages in the chain.
struct CellPayload {
  uint64_t local = 0;
  uint64_t overflowPages = 0;
};
CellPayload leafCellPayload(uint64_t payload, uint32_t usableSize);

}  // namespace btree

}  // namespace velto::store
