// Writing and reading the punch file of --save and --verify-only.
#include "punch_log.h"

#include <fstream>
#include <unordered_map>

#include "base/clock.h"
#include "base/strings.h"

namespace velto::sim {

// Stores punches as text and reads them back, so that a later process can verify what an earlier
// run made. Both functions rely on the same four columns and three state words, so they must
// change together. Loading groups lines by serial number, wherever they stand; a terminal without
// punches leaves no line and doesn't come back.
bool savePunches(const std::string& path, const std::vector<TerminalPunches>& terminals) {
  std::ofstream out(path, std::ios::trunc);
  if (!out) return false;
  out << "# serial\temployee\tunix\tstate\n";
  for (const auto& t : terminals) {
    for (const auto& p : t.punches) {
      out << t.serial << '\t' << p.employee << '\t' << p.unix << '\t'
          << (p.acked  ? "acked"
              : p.sent ? "sent"
                       : "unsent")
          << '\n';
    }
  }
  // Buffered output may fail only when written out, so the flush must come before the stream is
  // tested.
  out.flush();
  return static_cast<bool>(out);
}

std::optional<std::vector<TerminalPunches>> loadPunches(const std::string& path,
                                                        std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  std::vector<TerminalPunches> out;
  std::unordered_map<std::string, size_t> index;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = base::splitAll(line, '\t');
    const auto employee = f.size() == 4 ? base::parseDecimalInt64(f[1]) : std::nullopt;
    const auto unix = f.size() == 4 ? base::parseDecimalInt64(f[2]) : std::nullopt;
    const bool stateOk = f.size() == 4 && (f[3] == "acked" || f[3] == "sent" || f[3] == "unsent");
    if (!employee || !unix || !stateOk || *employee < 0 || *employee > INT32_MAX) {
      error = path + ":" + std::to_string(number) + ": malformed line";
      return std::nullopt;
    }
    const std::string serial(f[0]);
    // Maps a serial to a position, not a pointer, because `out` moves its elements as it grows. A
    // new serial gets the position that push_back fills next.
    auto [it, fresh] = index.try_emplace(serial, out.size());
    if (fresh) out.push_back(TerminalPunches{serial, {}});
    out[it->second].punches.push_back(
        Punch{static_cast<int>(*employee), *unix, f[3] != "unsent", f[3] == "acked"});
  }
  return out;
}

}  // namespace velto::sim
