// Command-line handling of velto-admin (Boost.Program_options) and the commands' wiring.
#include "commands.h"

#include <boost/program_options.hpp>
#include <cstring>
#include <iostream>
#include <sstream>

#include "admin_time.h"
#include "archive.h"
#include "base/clock.h"
#include "export_punches.h"
#include "metrics.h"
#include "store_file.h"
#include "terminals.h"

namespace po = boost::program_options;

namespace velto::admin {
namespace {

// The exit statuses in the text are written by hand, so they have to be kept in step with the
// kExit constants the commands return.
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

// `db` has no default_value here: with one, count("db") would be 1 even when the option is not
// given, and dbPath could not fall back to defaultDbPath.
void addCommon(po::options_description& d) {
  d.add_options()("help,h", "show this help")(
      "db", po::value<std::string>()->value_name("PATH"),
      "the store (default ./adms.db if it exists, else /var/lib/velto/adms.db)");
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

// Checks the whole command line before the store is opened, so a mistyped option gives the usage
// status even where the store cannot be used. The other commands keep the same order: parse, help,
// option checks, store.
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
  // Safe to read without count(): default_value puts an entry in the map even when the option is
  // not given.
  const std::string& fmt = p.vm["format"].as<std::string>();
  TerminalsFormat format;
  if (fmt == "table") format = TerminalsFormat::kTable;
  else if (fmt == "csv") format = TerminalsFormat::kCsv;
  else if (fmt == "json") format = TerminalsFormat::kJson;
  else throw AdminError("terminals: --format must be table, csv or json", kExitUsage);
  // Kept optional because zero is a real choice: "--silent-for 0" still filters the list and can
  // change the exit status, while leaving the option out does neither.
  std::optional<int64_t> silentFor;
  if (p.vm.count("silent-for")) {
    silentFor = durationOption(p.vm["silent-for"].as<std::string>(), "silent-for", "terminals");
  }

  const std::string path = dbPath(p.vm);
  auto db = openStoreFile(path, Access::kReadOnly);
  // One `now` serves both the reading and the printing, so the silence test and the ages shown
  // refer to the same instant.
  const int64_t now = base::nowUnix();
  auto rows = readTerminals(db.get(), path, now, silentFor);
  // After this step the rows left are exactly the silent ones, which the exit status below relies
  // on.
  if (silentFor) std::erase_if(rows, [](const TerminalRow& r) { return !r.silent; });
  const std::string text = formatTerminals(rows, format, now);
  std::fwrite(text.data(), 1, text.size(), out);
  // `&&` binds tighter than `?:`, so kExitSilent needs both the option and at least one remaining
  // row. Without the option, a full list still returns kExitOk.
  return silentFor && !rows.empty() ? kExitSilent : kExitOk;
}

int runExport(const std::vector<std::string>& args, FILE* out) {
  po::options_description desc("Options");
  addCommon(desc);
  // --sn holds a vector, so repeating it adds serials: "--sn A --sn B" gives two. When it is
  // absent, `q.serials` stays empty, which stands for every terminal.
  desc.add_options()("from", po::value<std::string>()->value_name("TIME"),
                     "first instant of the span (included)")(
      "to", po::value<std::string>()->value_name("TIME"), "end of the span (excluded)")(
      "sn", po::value<std::vector<std::string>>()->value_name("SERIAL"),
      "only this terminal; repeat for several (default: all)")(
      "format", po::value<std::string>()->default_value("csv")->value_name("FORMAT"),
      "csv or jsonl");
  // The joined help text is a temporary whose c_str() stays valid until this full statement ends.
  // parse uses it within the call and keeps no pointer to it.
  const Parsed p = parse(
      args, desc, "export", "--from TIME --to TIME [--sn SERIAL]... [--format csv|jsonl]",
      (std::string("Writes every stored punch with FROM <= unix time < TO, oldest first, to\n"
                   "standard output: CSV (RFC 4180) with the header\n"
                   "serial_number,employee_number,unix_time,local_time, or JSON Lines with the\n"
                   "same keys. local_time is the terminal's own date and time text.\n") +
       kTimeHelp)
          .c_str(),
      out);
  if (p.help) return kExitOk;
  ExportQuery q;
  // Both ends are converted before the store is opened; the span includes `from` and excludes
  // `to`, so adjoining exports can share a boundary without writing a punch twice.
  q.from = timeOption(p.vm, "from", "export");
  q.to = timeOption(p.vm, "to", "export");
  if (p.vm.count("sn")) q.serials = p.vm["sn"].as<std::vector<std::string>>();
  const std::string& fmt = p.vm["format"].as<std::string>();
  if (fmt == "csv") q.format = ExportFormat::kCsv;
  else if (fmt == "jsonl") q.format = ExportFormat::kJsonLines;
  else throw AdminError("export: --format must be csv or jsonl", kExitUsage);

  const std::string path = dbPath(p.vm);
  auto db = openStoreFile(path, Access::kReadOnly);
  exportPunches(db.get(), path, q, out);
  return kExitOk;
}

// The one command here that opens the store for writing. The batches and their checks are left to
// archivePunches; this function validates the request and reports the totals.
int runArchive(const std::vector<std::string>& args, FILE* out) {
  po::options_description desc("Options");
  addCommon(desc);
  desc.add_options()("before", po::value<std::string>()->value_name("TIME"),
                     "move the punches whose unix time is before TIME")(
      "into", po::value<std::string>()->value_name("FILE"),
      "the archive: an SQLite file with velto's schema, created when missing")(
      "batch", po::value<int64_t>()->default_value(kDefaultArchiveBatch)->value_name("ROWS"),
      "rows per transaction");
  const Parsed p = parse(
      args, desc, "archive", "--before TIME --into FILE [--batch ROWS]",
      (std::string("Moves every punch (soft-deleted ones too) whose unix time is before TIME out\n"
                   "of the store into FILE, while velto runs. Each batch is copied, checked and\n"
                   "deleted in one transaction over both files: a kill loses and doubles\n"
                   "nothing, and running the command again finishes the job. velto reads its\n"
                   "index again after each transaction.\n") +
       kTimeHelp)
          .c_str(),
      out);
  if (p.help) return kExitOk;
  ArchiveRequest r;
  r.before = timeOption(p.vm, "before", "archive");
  if (!p.vm.count("into")) throw AdminError("archive: --into FILE is required", kExitUsage);
  r.archivePath = p.vm["into"].as<std::string>();
  r.batchRows = p.vm["batch"].as<int64_t>();
  // batchEnds divides its row count by this number (`count % batchRows`), so zero must not get
  // through.
  if (r.batchRows < 1) throw AdminError("archive: --batch must be at least 1", kExitUsage);

  const std::string path = dbPath(p.vm);
  auto db = openStoreFile(path, Access::kReadWrite);
  // The empty braces pass no progress callback, which archivePunches tests for before calling. If
  // it throws, the summary below is not printed, although batches committed earlier stay moved.
  const ArchiveResult res = archivePunches(db.get(), path, r, {});
  // With the default batch of 100,000, moving 250,000 rows reports 3 transactions: two full ones
  // and one of 50,000. The time is shown in the local zone, even if --before was given with
  // another offset. The casts match %lld, since int64_t may be plain long.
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
  // The default "10m" goes through the same parser as a typed value and becomes 600 seconds.
  const int64_t silentAfter =
      durationOption(p.vm["silent-after"].as<std::string>(), "silent-after", "metrics");
  const std::string path = dbPath(p.vm);
  auto db = openStoreFile(path, Access::kReadOnly);
  // The text is complete before anything is written, so a store that cannot be read leaves an
  // earlier output file as it was.
  const std::string text = formatMetrics(readMetrics(db.get(), path), base::nowUnix(), silentAfter);
  if (p.vm.count("output")) {
    writeFileAtomically(p.vm["output"].as<std::string>(), text);
  } else {
    std::fwrite(text.data(), 1, text.size(), out);
  }
  return kExitOk;
}

// Picks the command from argv[1] and turns an AdminError into a message and an exit status.
// Exceptions of other types pass through to the caller, so commands should report expected
// failures as AdminError.
int runAdmin(int argc, char** argv, FILE* out) {
  // The argc test must stay first, as it keeps argv[1] from being read when there is none. A bare
  // call is a usage error and prints to stderr; a request for help prints to `out` and succeeds.
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : out);
    return argc < 2 ? kExitUsage : kExitOk;
  }
  const std::string command = argv[1];
  // Leaves out the program name and the command, since Boost's parser takes each element of a
  // vector as an argument. For "velto-admin metrics" both iterators are equal and the list is
  // empty.
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (command == "terminals") return runTerminals(args, out);
    if (command == "export") return runExport(args, out);
    if (command == "archive") return runArchive(args, out);
    if (command == "metrics") return runMetrics(args, out);
    throw AdminError("unknown command '" + command + "' (see velto-admin --help)", kExitUsage);
  } catch (const AdminError& e) {
    // Flushed first so that output already produced, such as the start of an export, comes before
    // the error message when both streams go to the same place.
    std::fflush(out);
    std::fprintf(stderr, "velto-admin: %s\n", e.what());
    // The status travels in the exception: command-line errors set kExitUsage where they are
    // thrown.
    return e.status();
  }
}

}  // namespace velto::admin
