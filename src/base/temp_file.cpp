/*
 * Creates a scratch file held by its descriptor alone, which is closed when the process runs
 * another program.
 */
#include "base/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace velto::base {

int openUnnamedTempFile(const char* prefix) {
  std::error_code ec;
  const std::string dir = std::filesystem::temp_directory_path(ec).string();
  const std::string base = ec ? std::string("/tmp") : dir;
  int fd = ::open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = base + "/" + prefix + "-XXXXXX";
  // mkostemp writes the chosen characters over the X's in name, so the unlink below removes the
  // right file.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace velto::base
