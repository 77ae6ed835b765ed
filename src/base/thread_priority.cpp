// Per-thread nice values: on Linux setpriority() on a thread id changes that thread alone.
#include "base/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace velto::base {

bool lowerThreadPriority() {
  if (threadNice() >= kBackgroundNice) return true;  // already as low (velto run under nice)
  // Raising one's own nice value needs no privilege.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice) == 0;
}

int threadNice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

}  // namespace velto::base
