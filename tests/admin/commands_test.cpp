/*
 * Runs the admin program's entry function inside the test process and checks what a shell user
 * would see: exit status, output and error text. The helper builds an argument vector, gives the
 * function a memory stream for its output and captures stderr around the call. The statuses
 * expected here are 0 for success, 1 when silent terminals were found, 2 for wrong usage and 3 for
 * a store that cannot be used.
 */
#include "commands.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>

#include "admin_fixture.h"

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

class CommandsTest : public testing::StoreTest {};

TEST_F(CommandsTest, ErrorsAreOneLineWithTheDocumentedStatus) {
  std::ofstream(dir_.file("text.db")) << "not a database, just some text that is long enough\n";
  // A valid SQLite database without the expected tables, so it gets past the check that text.db
  // fails and must be refused for its schema.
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
       "velto-admin: archive: --before TIME is required (see velto-admin archive --help)\n"},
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
    // Comparing the whole text also proves that nothing else, such as a usage page, is printed
    // after the message.
    EXPECT_EQ(o.err, c.err);
  }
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
  // An exclusive lock keeps readers out as well, and it is held until the command has returned, so
  // the command's wait must run out.
  holder.exec("BEGIN EXCLUSIVE");
  const Outcome o = runCommand({"metrics", "--db", path_});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "velto-admin: " + path_ +
                       " is locked by another program (waited 5 s); try again\n");
  holder.exec("ROLLBACK");
}

}  // namespace
}  // namespace velto::admin
