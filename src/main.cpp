// velto: collects attendance punches from time-clock terminals into adms.db and serves them
// as JSON. Takes no arguments; listens on port 8081 in the working directory.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/adms.h"
#include "base/format.h"
#include "base/log.h"
#include "http/router.h"
#include "http/server.h"
#include "store/record_store.h"

namespace {

// Constants of the program; fixed, do not change.
constexpr int port = 8081;
constexpr const char* filename = "adms.db";
constexpr const char* kLogPrefix = "system";

[[noreturn]] void panic(const char* message) {
  std::fprintf(stderr, "panic: %s\n\nstartup:\n\tmain() opening %s\n", message, filename);
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace

int main() {
  using namespace velto;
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
  if (server->listen().isOk()) server->run();
  std::fflush(stdout);
  std::_Exit(0);
}
