// Decoding the database header and the payload of a leaf's cell.
#include "store/file/file_format.h"

namespace velto::store {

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

FileHeader FileHeader::decode(const unsigned char (&bytes)[kSize]) {
  FileHeader h;
  h.pageSize = be16(bytes + 16) == 1 ? 65536 : be16(bytes + 16);
  h.usableSize = h.pageSize - bytes[20];
  // Bytes 18 and 19 are the write and read versions: 2 means write-ahead log.
  h.wal = bytes[18] == 2 || bytes[19] == 2;
  h.changeCounter = be32(bytes + 24);
  h.pageCount = be32(bytes + 28);
  h.schemaCookie = be32(bytes + 40);
  h.versionValidFor = be32(bytes + 92);
  return h;
}

std::optional<FileHeader> readHeader(sqlite3_file* file) {
  unsigned char bytes[FileHeader::kSize];
  if (file->pMethods->xRead(file, bytes, sizeof bytes, 0) != SQLITE_OK) return std::nullopt;
  return FileHeader::decode(bytes);
}

sqlite3_file* mainFile(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return nullptr;
  }
  return file;
}

namespace btree {

CellPayload leafCellPayload(uint64_t payload, uint32_t usableSize) {
  const uint64_t u = usableSize;
  const uint64_t maxLocal = u - 35;
  if (payload <= maxLocal) return {payload, 0};
  const uint64_t minLocal = (u - 12) * 32 / 255 - 23;
  const uint64_t k = minLocal + (payload - minLocal) % (u - 4);
  const uint64_t local = k <= maxLocal ? k : minLocal;
  return {local, (payload - local + u - 5) / (u - 4)};
}

}  // namespace btree

}  // namespace velto::store
