// The start-up pass over a store and what the index of live records costs in memory,
// against an anchor measured in the same run: one handshake look-up the plain way (the
// statement itself, reading and sorting the terminal's records).
// With a `last_syncs` table, also what is kept per terminal. Then the pass with one scan slot,
// in one part on one thread, against which the pass in two parts on the helper pool is timed.
// Usage: velto-index-bench STORE SERIAL   (the store is only read)
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "store/views/live_index.h"
#include "store/record_store.h"

namespace {

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velto::store;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s STORE SERIAL\n", argv[0]);
    return 2;
  }
  const std::string serial = argv[2];
  std::vector<double> plain, build, memory;
  long punches = 0;
  double indexBytes = 0, terminals = 0, lastSyncBytes = 0, residentPerTerminal = 0;
  for (int run = 0; run < 3; ++run) {
    auto store = Store::openStore(argv[1]);
    if (!store) return 1;
    // Anchor: the handshake's statement itself, as velto ran it for every handshake before.
    auto t0 = std::chrono::steady_clock::now();
    auto rows = store->findLatestRecord(serial);
    plain.push_back(seconds(std::chrono::steady_clock::now() - t0));
    if (!rows || rows->empty()) return 1;
    rows.reset();
    ::malloc_trim(0);
    const long before = residentKiB();
    t0 = std::chrono::steady_clock::now();
    store->startIndexing();
    if (!store->liveIndex().waitUntilIdle()) return 1;
    build.push_back(seconds(std::chrono::steady_clock::now() - t0));
    punches = static_cast<long>(store->liveIndex().punchCount());
    indexBytes = static_cast<double>(store->liveIndex().memoryBytes());
    terminals = static_cast<double>(store->liveIndex().lastSyncSerials());
    lastSyncBytes = static_cast<double>(store->liveIndex().lastSyncBytes());
    if (run == 0 && terminals > 0) {
      residentPerTerminal = ((residentKiB() - before) * 1024.0 - 20.0 * punches) / terminals;
    }
    // Resident growth counts only on the first run: later runs reuse the freed pages.
    if (run == 0) memory.push_back((residentKiB() - before) * 1024.0 / static_cast<double>(punches));
  }
  // The same pass with one scan slot: no second part for the upper half of the rowids, and
  // each terminal's punches sorted on one thread.
  std::vector<double> onePart;
  for (int run = 0; run < 3; ++run) {
    LiveIndexOptions options;
    options.scanSlots = 1;
    auto store = Store::openStore(argv[1], nullptr, &options);
    if (!store) return 1;
    const auto t0 = std::chrono::steady_clock::now();
    store->startIndexing();
    if (!store->liveIndex().waitUntilIdle()) return 1;
    onePart.push_back(seconds(std::chrono::steady_clock::now() - t0));
  }
  const double p = median(plain), b = median(build), one = median(onePart);
  std::printf("punches indexed          %ld\n", punches);
  std::printf("plain handshake look-up  %.3f s (anchor)\n", p);
  std::printf("start-up pass            %.3f s = %.1fx the anchor\n", b, b / p);
  std::printf("the pass in one part     %.3f s; the pass in two parts = %.2fx it\n", one, b / one);
  std::printf("resident memory          %.1f bytes per punch (first run)\n", memory[0]);
  std::printf("index by its own count   %.1f bytes per punch\n", indexBytes / static_cast<double>(punches));
  if (terminals > 0) {
    // What is kept per terminal: its last_syncs entry and the index's fixed cost of a serial
    // number (the index's bytes beyond 20 per punch, when every terminal has punches).
    std::printf("terminals in last_syncs  %.0f\n", terminals);
    std::printf("last_syncs in memory     %.1f bytes per terminal by its own count\n",
                lastSyncBytes / terminals);
    std::printf("index beyond its punches %.1f bytes per terminal by its own count\n",
                (indexBytes - 20.0 * static_cast<double>(punches)) / terminals);
    std::printf("resident beyond punches  %.1f bytes per terminal (first run)\n",
                residentPerTerminal);
  }
  return 0;
}
