#include "commands.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>

#include "admin_fixture.h"
#include "admin_time.h"

namespace velto::admin {
namespace {

using testing::punchSql;

struct Outcome {
  int status;
  std::string out, err;
};

// The arguments are taken by value because argv needs writable strings that outlive the call; the
// program name goes in first, as a shell would pass it.
Outcome runCommand(std::vector<std::string> args) {
  args.insert(args.begin(), "velto-admin");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  ::testing::internal::CaptureStderr();
  const int status = runAdmin(static_cast<int>(argv.size()), argv.data(), out);
  // The stream's buffer and size are only valid after a flush or close, so this must come before
  // they are read. The buffer then belongs to the caller, hence the free below.
  std::fclose(out);
  Outcome o{status, std::string(buf, size), ::testing::internal::GetCapturedStderr()};
  free(buf);
  return o;
}

// The last line of a command's standard error: the error, after the line naming the store.
std::string lastLine(const std::string& err) {
  const size_t end = err.empty() ? 0 : err.size() - 1;
  const size_t start = err.rfind('\n', end == 0 ? 0 : end - 1);
  return start == std::string::npos || end == 0 ? err : err.substr(start + 1);
}

class CommandsTest : public testing::StoreTest {};

TEST_F(CommandsTest, ErrorsAreOneLineWithTheDocumentedStatus) {
  std::ofstream(dir_.file("text.db")) << "not a database, just some text that is long enough\n";
  testing::RawDb(dir_.file("empty.db")).exec("CREATE TABLE other (x)");
  const std::string missing = dir_.file("missing.db");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } kCases[] = {
      {{"terminals", "--db", missing}, 3, "velto-admin: no such file: " + missing + "\n"},
      {{"export", "--db", dir_.file("text.db"), "--from", "0", "--to", "1"}, 3,
       "velto-admin: " + dir_.file("text.db") + " is not a velto store (not an SQLite database)\n"},
      {{"metrics", "--db", dir_.file("empty.db")}, 3,
       "velto-admin: " + dir_.file("empty.db") +
           " is not a velto store (no records and last_syncs tables with velto's columns)\n"},
      {{"archive", "--db", path_, "--into", dir_.file("a.db")}, 2,
       "velto-admin: archive: --before TIME or --older-than DURATION is required (see "
       "velto-admin archive --help)\n"},
      {{"export", "--db", path_, "--from", "last week", "--to", "1"}, 2,
       "velto-admin: export: --from 'last week' is not a TIME: give unix seconds or "
       "2026-11-01[T08:00[:00]][Z|+hh:mm]\n"},
      {{"terminals", "--db", path_, "--format", "xml"}, 2,
       "velto-admin: terminals: --format must be table, csv or json\n"},
      {{"terminals", "--bogus"}, 2,
       "velto-admin: terminals: unrecognised option '--bogus' (see velto-admin terminals --help)\n"},
      {{"purge"}, 2, "velto-admin: unknown command 'purge' (see velto-admin --help)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    const Outcome o = runCommand(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(lastLine(o.err), c.err);
  }
}

// Mistakes an operator makes on the command line: each refused with its reason, before any
// file is touched.
TEST_F(CommandsTest, MistakenSpansAndCutOffsAreRefusedWithTheirReason) {
  const std::string link = dir_.file("link.db");
  std::filesystem::create_symlink(path_, link);
  const struct {
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      {{"export", "--db", path_, "--from", "2027-01-01T00:00Z", "--to", "2026-12-01T00:00Z"},
       "velto-admin: export: the span is empty: --to " + localText(1796083200) +
           " is before --from " + localText(1798761600) + " (--from is included, --to excluded)\n"},
      {{"export", "--db", path_, "--from", "1000", "--to", "1000"},
       "velto-admin: export: the span is empty: --to " + localText(1000) +
           " is the same time as --from " + localText(1000) +
           " (--from is included, --to excluded)\n"},
      {{"export", "--db", path_, "--from", "0", "--to", "1", "--format", "xml"},
       "velto-admin: export: --format must be csv or json\n"},
      {{"archive", "--db", path_, "--before", "4102444800", "--into", dir_.file("a.db")},
       "velto-admin: archive: the cut-off " + localText(4102444800) + " is later than now ("},
      {{"archive", "--db", path_, "--older-than", "-1d", "--into", dir_.file("a.db")},
       "velto-admin: archive: --older-than '-1d' is not a DURATION such as 90s, 10m, 2h, 1d or "
       "1h30m\n"},
      {{"archive", "--db", path_, "--before", "5", "--older-than", "1d", "--into", dir_.file("a.db")},
       "velto-admin: archive: give --before TIME or --older-than DURATION, not both\n"},
      {{"archive", "--db", path_, "--before", "5", "--into", path_},
       "velto-admin: archive: --into " + path_ + " is the store itself (" + path_ +
           "): name another file\n"},
      {{"archive", "--db", path_, "--before", "5", "--into", link, "--dry-run"},
       "velto-admin: archive: --into " + link + " is the store itself (" + path_ +
           "): name another file\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[4]);
    const Outcome o = runCommand(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.substr(0, c.err.size()), c.err) << o.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("a.db")));
  }
  EXPECT_EQ(db_.one("PRAGMA integrity_check"), "ok");
}

TEST_F(CommandsTest, EachCommandNamesTheStoreItReadsUnlessQuiet) {
  const std::vector<std::vector<std::string>> kCommands = {
      {"terminals"},
      {"export", "--from", "0", "--to", "1"},
      {"metrics"},
      {"archive", "--before", "0", "--into", dir_.file("a.db"), "--dry-run"}};
  for (auto args : kCommands) {
    SCOPED_TRACE(args.front());
    args.insert(args.end(), {"--db", path_});
    const Outcome o = runCommand(args);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string line = o.err.substr(0, o.err.find('\n'));
    EXPECT_EQ(line.rfind("velto-admin: " + args.front() + ": ", 0), 0u) << line;
    EXPECT_NE(line.find(" " + path_), std::string::npos) << line;
    args.push_back("--quiet");
    EXPECT_EQ(runCommand(args).err, "");
  }
  // A relative --db is shown as the absolute path it resolved to.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  const Outcome o = runCommand({"terminals", "--db", "./adms.db"});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(o.err, "velto-admin: terminals: reading " + path_ + "\n");
}

TEST_F(CommandsTest, ASerialNoTerminalHasIsWarnedOfAndTheExportGoesOn) {
  db_.exec("INSERT INTO last_syncs VALUES ('SYNCED', 5);" + punchSql("PUNCHED", "1", 10) +
           punchSql("PUNCHED", "2", 5000));
  const Outcome o = runCommand({"export", "--db", path_, "--from", "0", "--to", "100", "--sn",
                                "NOPE", "--sn", "SYNCED", "--sn", "PUNCHED", "--sn", "NOPE",
                                "--format", "json", "--quiet"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "velto-admin: export: warning: no terminal has the serial number 'NOPE' (no "
                   "last sync in " + path_ + ", no punch in the span)\n");
  EXPECT_EQ(o.out.rfind("{\"serial_number\":\"PUNCHED\"", 0), 0u) << o.out;
  // Punches outside the span do not make a serial known: the warning says where it looked.
  EXPECT_NE(runCommand({"export", "--db", path_, "--from", "0", "--to", "5", "--sn", "PUNCHED"})
                .err.find("'PUNCHED'"),
            std::string::npos);
}

TEST_F(CommandsTest, JsonIsOneNameAcrossCommandsAndJsonlStaysAccepted) {
  db_.exec("INSERT INTO last_syncs VALUES ('A', 5);" + punchSql("A", "1", 10));
  const Outcome terminals = runCommand({"terminals", "--db", path_, "--format", "json"});
  EXPECT_EQ(terminals.out.rfind("[{\"serial_number\":\"A\"", 0), 0u) << terminals.out;
  const Outcome json = runCommand({"export", "--db", path_, "--from", "0", "--to", "100", "--format", "json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"serial_number\":\"A\",\"employee_number\":\"1\",\"unix_time\":10,"
                      "\"local_time\":\"2026-11-02 08:00:00\"}\n");
  EXPECT_EQ(runCommand({"export", "--db", path_, "--from", "0", "--to", "100", "--format", "jsonl"}).out,
            json.out);
}

// Help must work without a store, so no --db is given, and it belongs on the normal output with
// status 0.
TEST_F(CommandsTest, HelpOfEachCommandNamesItsOptions) {
  const struct {
    const char* command;
    const char* option;
  } kCases[] = {{"terminals", "--silent-for"}, {"export", "--sn"}, {"archive", "--into"},
                {"metrics", "--output"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    const Outcome o = runCommand({c.command, "--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find(c.option), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("--db"), std::string::npos);
  }
}

// QUIET last synced at 1000, in 1970, and BUSY just now. BUSY's punch at time 5 shows that an old
// punch does not make a terminal silent, and QUIET is listed without having any punch.
TEST_F(CommandsTest, SilentTerminalsAreTheOnlyOnesListedAndSetStatusOne) {
  db_.exec("INSERT INTO last_syncs VALUES ('QUIET', 1000), ('BUSY', strftime('%s', 'now'));" +
           punchSql("BUSY", "1", 5));
  const Outcome silent = runCommand({"terminals", "--db", path_, "--silent-for", "10m", "--format", "csv"});
  EXPECT_EQ(silent.status, 1);
  // The leading line end pins QUIET to the first column of a row after the header.
  EXPECT_NE(silent.out.find("\r\nQUIET,1000,"), std::string::npos) << silent.out;
  EXPECT_EQ(silent.out.find("BUSY"), std::string::npos);
  const Outcome all = runCommand({"terminals", "--db", path_, "--format", "csv"});
  EXPECT_EQ(all.status, 0);
  EXPECT_NE(all.out.find("BUSY"), std::string::npos);
  db_.exec("DELETE FROM last_syncs WHERE serial_number = 'QUIET'");
  // With QUIET gone nothing is silent, so the same option now gives 0.
  EXPECT_EQ(runCommand({"terminals", "--db", path_, "--silent-for", "10m"}).status, 0);
}

TEST_F(CommandsTest, AStoreLockedBeyondFiveSecondsIsSaidSo) {
  testing::RawDb holder(path_);
  holder.exec("BEGIN EXCLUSIVE");
  const Outcome o = runCommand({"metrics", "--db", path_});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(lastLine(o.err), "velto-admin: " + path_ +
                       " is locked by another program (waited 5 s); try again\n");
  holder.exec("ROLLBACK");
}

}  // namespace
}  // namespace velto::admin
