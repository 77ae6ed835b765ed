// The archive's count file: one line "punches_moved N".
#include "archive_count.h"

#include <sys/stat.h>

#include <fstream>

#include "base/clock.h"
#include "metrics.h"

namespace velto::admin {
namespace {

constexpr std::string_view kKey = "punches_moved ";

}  // namespace

std::string archiveCountPath(const std::string& storePath) { return storePath + ".archived"; }

std::optional<int64_t> readArchiveCount(const std::string& storePath) {
  const std::string path = archiveCountPath(storePath);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line) || !line.starts_with(kKey)) return std::nullopt;
  const auto n = base::parseDecimalInt64(std::string_view(line).substr(kKey.size()));
  if (!n || *n < 0) return std::nullopt;
  return n;
}

void writeArchiveCount(const std::string& storePath, int64_t total) {
  writeFileAtomically(archiveCountPath(storePath), std::string(kKey) + std::to_string(total) + "\n");
}

}  // namespace velto::admin
