// Parsing of velto-sim's command line and its help text.
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string_view>

#include "base/clock.h"

namespace velto::sim {
namespace {

// Turns the command line into Options through a table that maps each option with a value to a
// function which checks the text and writes the field. parseOptions walks the arguments in order,
// sets the plain flags itself, looks up the rest, then tests the values that must not be zero and
// fills in the seed. The small parsers only return false on bad text; parseOptions prints the
// message and sets the exit status. The defaults named in this help text are plain words, so they
// must be changed together with those in Options.
constexpr const char* kHelp = R"(usage: velto-sim [options]

Plays a fleet of attendance terminals against a velto server over HTTP/1.1 keep-alive
connections, all driven by one thread.

Each terminal (serial PREFIX + zero-filled index) does the start-up handshake, polls every
--poll-interval seconds, answers a sync command by uploading all its punches of the asked
span, and pushes each new punch at once. A punch counts as acknowledged only when its upload
is answered 200 with "OK:<lines sent>"; anything else keeps it pending, and it is sent again
with the next push or after a back-off.

Punch times travel as local wall-clock texts, so run velto-sim in the same time zone (TZ)
as the server.

Run:
  --host H             server address (default 127.0.0.1)
  --port P             server port (default 8081)
  --terminals N        number of simulated terminals (default 10)
  --prefix TEXT        serial number prefix (default SIM-)
  --poll-interval S    seconds between two polls of one terminal (default 2)
  --push-rate R        new punches per terminal per minute (default 6; 0: none)
  --backlog N          punches each terminal already holds at start, dated in the hour
                       before; they go out only in answer to the first sync command
                       (default 3)
  --duration S         seconds of making punches (default 30)
  --punches N          stop as soon as N punches are acknowledged in all (default: no limit)
  --drain S            after the stop, seconds allowed to deliver pending punches (default 15)
  --timeout S          seconds allowed for one request, connecting included (default 10)
  --source A[,A...]    local addresses to connect from, one per terminal in turn (for a
                       proxy that limits each client address); default: the system's choice
  --seed N             random seed (default: from the clock)
  --save FILE          write every punch made (serial, employee, unix time, acknowledged)
  --quiet              no progress lines on standard error
  --version            print the version and exit

Verification:
  --verify             after the run, fetch /records of every terminal and check that each
                       acknowledged punch is stored exactly once
  --verify-only FILE   only verify, reading the punches from a file written by --save

Hold (memory per idle connection):
  --hold N             open N connections, send one GET on each, read the reply, keep them
                       open; prints "established N" on standard output once all are
  --path TARGET        request target of --hold (default /iclock/getrequest?SN=HOLD); a
                       "%d" in it becomes the connection's number, from 1
  --seconds S          how long to hold them (default 10)
  --parallel N         connections being opened at one time (default 16)

Output: progress about once a second on standard error; at the end a summary on standard
output: requests, errors and latency percentiles per route, errors by kind, punch counts and
the verification result.

Exit status: 0 when every acknowledged punch is stored exactly once (with --verify) and no
failure remained; 1 when a punch is missing or doubled, punches stayed unacknowledged, a
terminal never completed its handshake, or the server sent a reply that breaks the protocol;
2 on a bad command line.
)";

// Reads a finite number of 0 or more and leaves `out` untouched on failure. The copy into a string
// is needed because strtod wants a terminating null, which a string_view doesn't promise.
bool parseDouble(std::string_view text, double& out) {
  std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but doesn't clear it, so an old value would make a good
  // number fail.
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // The end pointer must reach the end of the text, which refuses "5s"; isfinite refuses "inf" and
  // "nan", which strtod accepts.
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v) || v < 0) return false;
  out = v;
  return true;
}

// Accepts 0 to `max`, both included: with the port's 65535, "65535" passes and "65536" fails. Zero
// passes even where an option needs more, as parseOptions tests that at the end.
bool parseCount(std::string_view text, int64_t max, int64_t& out) {
  const auto v = base::parseDecimalInt64(text);
  if (!v || *v < 0 || *v > max) return false;
  out = *v;
  return true;
}

// Starts from an empty list, so a repeated --source replaces the earlier one. An empty item fails
// as an address, so "A,,B" is refused, but a comma at the very end leaves no text and ends the
// loop, so "A," gives one address.
bool parseSources(std::string_view text, std::vector<boost::asio::ip::address>& out) {
  out.clear();
  while (!text.empty()) {
    const size_t comma = text.find(',');
    boost::system::error_code ec;
    out.push_back(boost::asio::ip::make_address(text.substr(0, comma), ec));
    if (ec) return false;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return !out.empty();
}

}  // namespace

// Wraps round the list: with three sources, indexes 0, 1, 2 and 3 get the first, second, third and
// again the first.
std::optional<boost::asio::ip::address> sourceFor(const Options& o, size_t index) {
  if (o.sources.empty()) return std::nullopt;
  return o.sources[index % o.sources.size()];
}

std::optional<Options> parseOptions(int argc, char** argv, int& exitCode) {
  Options o;
  exitCode = 2;
  auto count = [](auto& field, int64_t max) {
    return [&field, max](std::string_view v) {
      int64_t n = 0;
      if (!parseCount(v, max, n)) return false;
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      return true;
    };
  };
  auto seconds = [](double& field) {
    return [&field](std::string_view v) { return parseDouble(v, field); };
  };
  auto text = [](std::string& field) {
    return [&field](std::string_view v) {
      field = v;
      return !field.empty();
    };
  };
  const std::map<std::string_view, std::function<bool(std::string_view)>> valued = {
      {"--host", text(o.host)},
      {"--port", count(o.port, 65535)},
      {"--terminals", count(o.terminals, 1000000)},
      {"--prefix",
       [&o](std::string_view v) {
         o.prefix = v;  // may be empty; tabs and line feeds would break the --save file
         return v.find_first_of("\t\n") == std::string_view::npos;
       }},
      {"--poll-interval", seconds(o.pollInterval)},
      {"--push-rate", seconds(o.pushRate)},
      {"--backlog", count(o.backlog, 100000)},
      {"--duration", seconds(o.duration)},
      {"--punches", count(o.punches, INT64_MAX)},
      {"--drain", seconds(o.drain)},
      {"--timeout", seconds(o.timeout)},
      {"--seed", count(o.seed, UINT32_MAX)},
      {"--save", text(o.saveFile)},
      {"--source", [&o](std::string_view v) { return parseSources(v, o.sources); }},
      {"--verify-only",
       [&o](std::string_view v) {
         o.verifyOnly = true;
         o.loadFile = v;
         return !v.empty();
       }},
      {"--hold", count(o.hold, 1000000)},
      {"--path", text(o.holdPath)},
      {"--seconds", seconds(o.holdSeconds)},
      {"--parallel", count(o.holdParallel, 100000)},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      exitCode = 0;
      return std::nullopt;
    }
    if (arg == "--version") {
      std::printf("velto-sim %s\n", VELTO_VERSION);
      exitCode = 0;
      return std::nullopt;
    }
    if (arg == "--verify") {
      o.verify = true;
      continue;
    }
    if (arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    const auto it = valued.find(arg);
    if (it == valued.end()) {
      std::fprintf(stderr, "velto-sim: unknown option %s (see --help)\n", argv[i]);
      return std::nullopt;
    }
    if (i + 1 >= argc || !it->second(argv[i + 1])) {
      std::fprintf(stderr, "velto-sim: %s needs a valid value (see --help)\n", argv[i]);
      return std::nullopt;
    }
    ++i;
  }
  if (o.port == 0 || (o.terminals == 0 && o.hold == 0 && !o.verifyOnly) || o.pollInterval <= 0 ||
      o.holdParallel == 0 || o.timeout <= 0) {
    std::fputs(
        "velto-sim: --port, --terminals, --poll-interval, --parallel and --timeout must be above "
        "0\n",
        stderr);
    return std::nullopt;
  }
  if (o.seed == 0) o.seed = static_cast<uint32_t>(base::nowUnix());
  exitCode = 0;
  return o;
}

}  // namespace velto::sim
