// Command-line handling of velto-admin (Boost.Program_options) and the commands' wiring.
#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include "admin_time.h"
#include "archive.h"
#include "archive_progress.h"
#include "base/clock.h"
#include "export_punches.h"
#include "metrics.h"
#include "move_plan.h"
#include "store_file.h"
#include "terminals.h"

namespace po = boost::program_options;

namespace velto::admin {
namespace {

constexpr const char* kUsage =
    "Usage: velto-admin COMMAND [OPTIONS]\n"
    "Reads and maintains velto's store adms.db, also while velto runs.\n"
    "\n"
    "Commands:\n"
    "  terminals   every terminal: last sync, last punch, punches today, 7 days, in all\n"
    "  export      every punch of a span of time as CSV or JSON Lines\n"
    "  archive     move the punches before a time into an archive file\n"
    "  metrics     figures to alert on, in the Prometheus text format\n"
    "\n"
    "velto-admin COMMAND --help describes a command; see also velto-admin(1).\n"
    "velto-admin --version prints the version.\n"
    "Exit status: 0 done, 1 silent terminals found (terminals --silent-for), 2 bad command\n"
    "line, 3 the store cannot be used.\n";

// Appended to the help of export and archive, the two commands that take a TIME.
constexpr const char* kTimeHelp =
    "TIME is unix seconds or ISO 8601: 2026-11-01, 2026-11-01T08:00, 2026-11-01T08:00:00, in\n"
    "the local zone unless followed by Z or an offset such as +01:00.\n";

// When `help` is set the help text has already been written, and the caller returns kExitOk before
// it looks at required options.
struct Parsed {
  po::variables_map vm;
  bool help = false;
};

void addCommon(po::options_description& d) {
  d.add_options()("help,h", "show this help")(
      "db", po::value<std::string>()->value_name("PATH"),
      "the store (default ./adms.db if it exists, else /var/lib/velto/adms.db)")(
      "quiet,q", "say nothing on standard error but errors and warnings (not the store read, "
                 "no progress)");
}

// Turns a command's arguments into values, with Boost's errors (an unknown option, a missing
// value, text where --batch needs a number) rethrown as AdminError with the usage status. Options
// a command cannot do without are not declared required to Boost; they are checked after parse
// returns, so that --help works on its own.
Parsed parse(const std::vector<std::string>& args, const po::options_description& desc,
             const char* command, const char* synopsis, const char* more, FILE* out) {
  Parsed p;
  try {
    po::store(po::command_line_parser(args).options(desc).run(), p.vm);
    po::notify(p.vm);
  } catch (const po::error& e) {
    throw AdminError(std::string(command) + ": " + e.what() + " (see velto-admin " + command +
                         " --help)",
                     kExitUsage);
  }
  // Help is looked at after parsing, so a wrong option beside --help is still reported as an
  // error. The text goes through a string stream because Boost prints its option table to a C++
  // stream, while `out` is a FILE*.
  if (p.vm.count("help")) {
    std::ostringstream text;
    text << "Usage: velto-admin " << command << ' ' << synopsis << "\n" << more << "\n" << desc;
    std::fputs(text.str().c_str(), out);
    p.help = true;
  }
  return p;
}

std::string dbPath(const po::variables_map& vm) {
  return vm.count("db") ? vm["db"].as<std::string>() : defaultDbPath();
}

// The path as the operator can find it again from anywhere: a default of ./adms.db is easy
// to take for the packaged store.
std::string shownPath(const std::string& path) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// Which file a command works on, before it reads it, so that a wrong default is seen at once.
void sayStore(const po::variables_map& vm, const char* command, const std::string& what) {
  if (!vm.count("quiet")) std::fprintf(stderr, "velto-admin: %s: %s\n", command, what.c_str());
}

void warn(const char* command, const std::string& what) {
  std::fprintf(stderr, "velto-admin: %s: warning: %s\n", command, what.c_str());
}

// Reads a mandatory TIME. A missing option and an unreadable one get different messages, both with
// the usage status and the command's name, so the user sees which option to correct.
int64_t timeOption(const po::variables_map& vm, const char* name, const char* command) {
  if (!vm.count(name)) {
    throw AdminError(std::string(command) + ": --" + name + " TIME is required (see velto-admin " +
                         command + " --help)",
                     kExitUsage);
  }
  const std::string& text = vm[name].as<std::string>();
  const auto t = parseTime(text);
  if (!t) {
    throw AdminError(std::string(command) + ": --" + name + " '" + text +
                         "' is not a TIME: give unix seconds or 2026-11-01[T08:00[:00]][Z|+hh:mm]",
                     kExitUsage);
  }
  return *t;
}

// Takes the text and not the variables map, because its callers differ: --silent-for may be
// absent, which terminals tests first, while --silent-after has a default and is always there.
int64_t durationOption(const std::string& text, const char* name, const char* command) {
  const auto d = parseDuration(text);
  if (!d) {
    throw AdminError(std::string(command) + ": --" + name + " '" + text +
                         "' is not a DURATION such as 90s, 10m, 2h, 1d or 1h30m",
                     kExitUsage);
  }
  return *d;
}

}  // namespace

int runTerminals(const std::vector<std::string>& args, FILE* out) {
  po::options_description desc("Options");
  addCommon(desc);
  desc.add_options()("silent-for", po::value<std::string>()->value_name("DURATION"),
                     "list only the terminals whose last sync is older than DURATION (or that "
                     "never synced); exit status 1 when there is any")(
      "format", po::value<std::string>()->default_value("table")->value_name("FORMAT"),
      "table, csv or json");
  const Parsed p = parse(args, desc, "terminals", "[--silent-for DURATION] [--format table|csv|json]",
                         "Lists every terminal known from last_syncs or records: last sync time and\n"
                         "its age, time of its last punch, punches today, in the last 7 days and in\n"
                         "all. DURATION: 90s, 10m, 2h, 1d, 1h30m, or seconds.\n",
                         out);
  if (p.help) return kExitOk;
  const std::string& fmt = p.vm["format"].as<std::string>();
  TerminalsFormat format;
  if (fmt == "table") format = TerminalsFormat::kTable;
  else if (fmt == "csv") format = TerminalsFormat::kCsv;
  else if (fmt == "json") format = TerminalsFormat::kJson;
  else throw AdminError("terminals: --format must be table, csv or json", kExitUsage);
  std::optional<int64_t> silentFor;
  if (p.vm.count("silent-for")) {
    silentFor = durationOption(p.vm["silent-for"].as<std::string>(), "silent-for", "terminals");
  }

  const std::string path = dbPath(p.vm);
  sayStore(p.vm, "terminals", "reading " + shownPath(path));
  auto db = openStoreFile(path, Access::kReadOnly);
  const int64_t now = base::nowUnix();
  auto rows = readTerminals(db.get(), path, now, silentFor);
  if (silentFor) std::erase_if(rows, [](const TerminalRow& r) { return !r.silent; });
  const std::string text = formatTerminals(rows, format, now);
  std::fwrite(text.data(), 1, text.size(), out);
  return silentFor && !rows.empty() ? kExitSilent : kExitOk;
}

int runExport(const std::vector<std::string>& args, FILE* out) {
  po::options_description desc("Options");
  addCommon(desc);
  desc.add_options()("from", po::value<std::string>()->value_name("TIME"),
                     "first instant of the span (included)")(
      "to", po::value<std::string>()->value_name("TIME"), "end of the span (excluded)")(
      "sn", po::value<std::vector<std::string>>()->value_name("SERIAL"),
      "only this terminal; repeat for several (default: all)")(
      "format", po::value<std::string>()->default_value("csv")->value_name("FORMAT"),
      "csv or json (one object per line; jsonl is the same)");
  const Parsed p = parse(
      args, desc, "export", "--from TIME --to TIME [--sn SERIAL]... [--format csv|json]",
      (std::string("Writes every stored punch with FROM <= unix time < TO, oldest first, to\n"
                   "standard output: CSV (RFC 4180) with the header\n"
                   "serial_number,employee_number,unix_time,local_time, or JSON, one object a\n"
                   "line with the same keys. local_time is the terminal's own date and time\n"
                   "text. A SERIAL that no terminal has is warned of on standard error.\n") +
       kTimeHelp)
          .c_str(),
      out);
  if (p.help) return kExitOk;
  ExportQuery q;
  q.from = timeOption(p.vm, "from", "export");
  q.to = timeOption(p.vm, "to", "export");
  if (q.to <= q.from) {
    throw AdminError("export: the span is empty: --to " + localText(q.to) +
                         (q.to < q.from ? " is before" : " is the same time as") + " --from " +
                         localText(q.from) + " (--from is included, --to excluded)",
                     kExitUsage);
  }
  if (p.vm.count("sn")) q.serials = p.vm["sn"].as<std::vector<std::string>>();
  const std::string& fmt = p.vm["format"].as<std::string>();
  if (fmt == "csv") q.format = ExportFormat::kCsv;
  else if (fmt == "json" || fmt == "jsonl") q.format = ExportFormat::kJsonLines;
  else throw AdminError("export: --format must be csv or json", kExitUsage);

  const std::string path = dbPath(p.vm);
  sayStore(p.vm, "export", "reading " + shownPath(path));
  auto db = openStoreFile(path, Access::kReadOnly);
  std::set<std::string> found;
  exportPunches(db.get(), path, q, out, &found);
  for (const auto& sn : unknownSerials(db.get(), path, q.serials, found)) {
    warn("export", "no terminal has the serial number '" + sn + "' (no last sync in " +
                       shownPath(path) + ", no punch in the span)");
  }
  return kExitOk;
}

// The cut-off of an archive, from --before or --older-than; refused when it lies after now:
// the terminals may still send such punches again, and velto would then store them again.
int64_t archiveCutOff(const po::variables_map& vm, int64_t now) {
  if (vm.count("before") && vm.count("older-than")) {
    throw AdminError("archive: give --before TIME or --older-than DURATION, not both", kExitUsage);
  }
  int64_t before;
  if (vm.count("older-than")) {
    const std::string& text = vm["older-than"].as<std::string>();
    before = now - durationOption(text, "older-than", "archive");
  } else if (vm.count("before")) {
    before = timeOption(vm, "before", "archive");
  } else {
    throw AdminError("archive: --before TIME or --older-than DURATION is required (see velto-admin "
                     "archive --help)",
                     kExitUsage);
  }
  if (before > now) {
    throw AdminError("archive: the cut-off " + localText(before) + " is later than now (" +
                         localText(now) + "): it would move punches the terminals still hold",
                     kExitUsage);
  }
  return before;
}

// The same file under two names (a link, "./", a symbolic link) is found by its inode.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

int runArchive(const std::vector<std::string>& args, FILE* out) {
  po::options_description desc("Options");
  addCommon(desc);
  desc.add_options()("before", po::value<std::string>()->value_name("TIME"),
                     "move the punches whose unix time is before TIME (not later than now)")(
      "older-than", po::value<std::string>()->value_name("DURATION"),
      "move the punches older than DURATION (400d: before now less 400 days)")(
      "into", po::value<std::string>()->value_name("FILE"),
      "the archive: an SQLite file with velto's schema, created when missing")(
      "dry-run,n", "change nothing: list what would move, per terminal and month")(
      "batch", po::value<int64_t>()->default_value(kDefaultArchiveBatch)->value_name("ROWS"),
      "rows per transaction")(
      "share", po::value<double>()->default_value(kDefaultArchiveShare * 100)->value_name("PERCENT"),
      "the part of the time the batches may hold the store; pauses between them fill the rest")(
      "min-pause", po::value<double>()->default_value(kDefaultArchiveMinPause)->value_name("SECONDS"),
      "the least pause between two batches");
  const Parsed p = parse(
      args, desc, "archive",
      "--before TIME|--older-than DURATION --into FILE [--dry-run] [--batch ROWS]",
      (std::string("Moves every punch (soft-deleted ones too) whose unix time is before TIME out\n"
                   "of the store into FILE, while velto runs. Each batch is copied, checked and\n"
                   "deleted in one transaction over both files: a kill loses and doubles\n"
                   "nothing, and running the command again finishes the job. velto reads its\n"
                   "index again after each transaction. Progress goes to standard error: a bar\n"
                   "on a terminal, else a line every few seconds.\n") +
       kTimeHelp)
          .c_str(),
      out);
  if (p.help) return kExitOk;
  ArchiveRequest r;
  r.before = archiveCutOff(p.vm, base::nowUnix());
  if (!p.vm.count("into")) throw AdminError("archive: --into FILE is required", kExitUsage);
  r.archivePath = p.vm["into"].as<std::string>();
  r.batchRows = p.vm["batch"].as<int64_t>();
  if (r.batchRows < 1) throw AdminError("archive: --batch must be at least 1", kExitUsage);
  const double share = p.vm["share"].as<double>();
  if (!(share > 0 && share <= 100)) {
    throw AdminError("archive: --share must be above 0 and at most 100", kExitUsage);
  }
  r.share = share / 100;
  r.minPause = p.vm["min-pause"].as<double>();
  if (!(r.minPause >= 0 && r.minPause <= 3600)) {
    throw AdminError("archive: --min-pause must be 0 to 3600 seconds", kExitUsage);
  }

  const std::string path = dbPath(p.vm);
  if (sameFile(path, r.archivePath)) {
    throw AdminError("archive: --into " + r.archivePath + " is the store itself (" +
                         shownPath(path) + "): name another file",
                     kExitUsage);
  }
  const bool dryRun = p.vm.count("dry-run") > 0;
  sayStore(p.vm, "archive",
           std::string(dryRun ? "would move" : "moving") + " the punches before " +
               localText(r.before) + " from " + shownPath(path) + " into " +
               shownPath(r.archivePath));
  if (dryRun) {
    auto db = openStoreFile(path, Access::kReadOnly);
    const MovePlan plan = planMove(db.get(), path, r.before);
    const std::string text = formatMovePlan(plan);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fprintf(out, "would move %lld punches before %s into %s\n",
                 static_cast<long long>(plan.total), localText(r.before).c_str(),
                 r.archivePath.c_str());
    return kExitOk;
  }
  auto db = openStoreFile(path, Access::kReadWrite);
  ArchiveProgress progress(stderr, ::isatty(STDERR_FILENO) == 1, p.vm.count("quiet") > 0);
  const ArchiveResult res = archivePunches(
      db.get(), path, r, [&progress](const ArchiveResult& now) { progress.update(now); });
  progress.finish(res);
  std::fprintf(out, "moved %lld punches before %s into %s in %lld transactions\n",
               static_cast<long long>(res.moved), localText(r.before).c_str(),
               r.archivePath.c_str(), static_cast<long long>(res.transactions));
  return kExitOk;
}

int runMetrics(const std::vector<std::string>& args, FILE* out) {
  po::options_description desc("Options");
  addCommon(desc);
  desc.add_options()("output,o", po::value<std::string>()->value_name("FILE"),
                     "write FILE as a whole (a temporary file renamed over it) instead of "
                     "standard output")(
      "silent-after", po::value<std::string>()->default_value("10m")->value_name("DURATION"),
      "last-sync age above which a terminal counts in velto_terminals_silent");
  const Parsed p = parse(args, desc, "metrics", "[--output FILE] [--silent-after DURATION]",
                         "Prints the figures to alert on in the Prometheus text format, for the\n"
                         "node exporter's textfile collector.\n",
                         out);
  if (p.help) return kExitOk;
  const int64_t silentAfter =
      durationOption(p.vm["silent-after"].as<std::string>(), "silent-after", "metrics");
  const std::string path = dbPath(p.vm);
  sayStore(p.vm, "metrics", "reading " + shownPath(path));
  auto db = openStoreFile(path, Access::kReadOnly);
  const std::string text = formatMetrics(readMetrics(db.get(), path), base::nowUnix(), silentAfter);
  if (p.vm.count("output")) {
    writeFileAtomically(p.vm["output"].as<std::string>(), text);
  } else {
    std::fwrite(text.data(), 1, text.size(), out);
  }
  return kExitOk;
}

int runAdmin(int argc, char** argv, FILE* out) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : out);
    return argc < 2 ? kExitUsage : kExitOk;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::fprintf(out, "velto-admin %s\n", VELTO_VERSION);
    return kExitOk;
  }
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "terminals") return runTerminals(args, out);
    if (command == "export") return runExport(args, out);
    if (command == "archive") return runArchive(args, out);
    if (command == "metrics") return runMetrics(args, out);
    throw AdminError("unknown command '" + command + "' (see velto-admin --help)", kExitUsage);
  } catch (const AdminError& e) {
    std::fflush(out);
    std::fprintf(stderr, "velto-admin: %s\n", e.what());
    return e.status();
  }
}

}  // namespace velto::admin
