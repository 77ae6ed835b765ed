// velto: collects attendance punches from time-clock terminals into adms.db and serves them
// as JSON. Takes no arguments; listens on port 8081 in the working directory.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/adms.h"
#include "base/format.h"
#include "base/log.h"
#include "base/memory_return.h"
#include "http/router.h"
#include "http/server.h"
#include "store/record_store.h"

namespace {

// Constants of the program; fixed, do not change.
constexpr int port = 8081;
constexpr const char* filename = "adms.db";
constexpr const char* kLogPrefix = "system";
// The exit status when the listener cannot be opened or accepting fails for good.
constexpr int kServingFailed = 1;

[[noreturn]] void panic(const char* message) {
  std::fprintf(stderr, "panic: %s\n\nstartup:\n\tmain() opening %s\n", message, filename);
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace

int main() {
  using namespace velto;
  // Blocks of 128 KiB and more (head buffers of large requests, upload bodies, download
  // spools) are mapped and unmapped on their own. By default the allocator raises this
  // threshold to the largest block freed so far, after which such blocks come from the heap,
  // and the small long-lived allocations between them keep the freed space from ever going
  // back: under hostile traffic resident memory grew from 6 MiB to 47 MiB and stayed there;
  // with the threshold fixed it returns to within a few MiB (docs/performance.md).
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Smaller blocks freed after a burst go back to the system from a thread of its own.
  static const base::FreedMemoryReturner memoryReturner;
  base::logf(kLogPrefix, "Starting ADMS API");
  const std::string addr = base::formatText(":%d", {port});

  std::unique_ptr<store::Store> db = store::Store::openStore(filename);
  if (!db) panic("failed to connect database");
  // Start-up goes on whatever the upgrades give; the store reports its own failures.
  (void)db->upgradeSchema(store::RecordType::kRecord);
  (void)db->upgradeSchema(store::RecordType::kLastSync);
  // The index of live records is built in the background; requests are served meanwhile.
  db->startIndexing();

  // Both live until the process ends; nothing is closed on the way out.
  auto* adms = new app::ADMS(*db.release());
  auto* router = new http::Router();
  adms->registerRoutes(*router);

  base::logf(kLogPrefix, "Ready on %s", {addr});
  auto* server = new http::Server(*router, http::ServerOptions{.port = port});
  base::Status served = server->listen();
  if (served.isOk()) served = server->run();
  // Serving ends only when it fails: say why in one line, and end with a status that a
  // supervisor reads as a failure (a port already taken, accepting failed for good).
  base::logLine(served.message());
  std::fflush(stdout);
  std::_Exit(kServingFailed);
}
