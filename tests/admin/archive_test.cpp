#include "archive.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "admin_fixture.h"
#include "archive_count.h"
#include "metrics.h"
#include "move_plan.h"
#include "store_file.h"

namespace velto::admin {
namespace {

using testing::punchSql;

// One text per row for comparing content. NULL becomes '~', since joining a NULL with || would
// make the whole row NULL and hide its other columns. The id is left out because a clash in the
// archive may change it.
constexpr const char* kContent =
    "SELECT coalesce(created_at,'~') || '|' || coalesce(deleted_at,'~') || '|' || "
    "coalesce(serial_number,'~') || '|' || coalesce(record_employee_number,'~') || '|' || "
    "coalesce(record_unix_time,'~') FROM records";

class ArchiveTest : public testing::StoreTest {
 protected:
  std::string archivePath() const { return dir_.file("archive.db"); }
  ArchiveResult archive(int64_t before, int64_t batch = kDefaultArchiveBatch) {
    auto db = openStoreFile(path_, Access::kReadWrite);
    return archivePunches(db.get(), path_,
                          {.before = before, .archivePath = archivePath(), .batchRows = batch}, {});
  }
  // Every row of both files, id left out, sorted: what a move must keep as it was.
  std::vector<std::string> bothFiles() {
    auto all = db_.rows(kContent);
    if (std::filesystem::exists(archivePath())) {
      testing::RawDb archive(archivePath());
      for (auto& r : archive.rows(kContent)) all.push_back(r);
    }
    std::sort(all.begin(), all.end());
    return all;
  }
};

// The bound is exclusive: times 100, 999 and 500 move, while 1000 stays. The soft-deleted row
// moves with its deletion time, and the row without a time (id 6) stays because it cannot be
// placed before the bound.
TEST_F(ArchiveTest, MovesThePunchesBeforeTheTimeIntoANewFileOfVeltosSchema) {
  db_.exec(punchSql("A", "1", 100) + punchSql("A", "2", 999) +
           punchSql("B", "3", 500, "2026-11-02", "08:00:00", "'2026-11-03 00:00:00+00:00'") +
           punchSql("A", "4", 1000) + punchSql("B", "5", 2000) +
           "INSERT INTO records (serial_number) VALUES ('no time');"
           "INSERT INTO last_syncs VALUES ('A', 5);");
  const auto before = bothFiles();
  const ArchiveResult r = archive(1000);
  EXPECT_EQ(r.moved, 3);
  EXPECT_EQ(r.transactions, 1);
  testing::RawDb archive(archivePath());
  EXPECT_EQ(archive.rows("SELECT id, record_employee_number, deleted_at FROM records ORDER BY id"),
            (std::vector<std::string>{"1|1|NULL", "2|2|NULL", "3|3|2026-11-03 00:00:00+00:00"}));
  EXPECT_EQ(db_.rows("SELECT id, record_employee_number FROM records ORDER BY id"),
            (std::vector<std::string>{"4|4", "5|5", "6|NULL"}));
  EXPECT_EQ(bothFiles(), before);
  // Rowid order in sqlite_master is the order of creation, so this compares the tables and the
  // index, their SQL text and their sequence.
  EXPECT_EQ(archive.rows("SELECT sql FROM sqlite_master ORDER BY rowid"),
            db_.rows("SELECT sql FROM sqlite_master ORDER BY rowid"));
  EXPECT_EQ(archive.one("SELECT count(*) FROM last_syncs"), "0");  // only punches move
  // The class name is needed because the local variable named archive hides the method.
  EXPECT_EQ(ArchiveTest::archive(1000).moved, 0);  // nothing left to do
}

// The archive already holds ids 1 and 2 for other rows. Row 4 is free to keep its id, while the
// store's rows 1 and 2 get new ones above the largest, 5 and 6. Reusing an id must never overwrite
// the older row.
TEST_F(ArchiveTest, AppendsKeepingIdsUnlessTheArchiveHoldsThemForOtherRows) {
  {
    testing::RawDb archive(archivePath());
    archive.exec(testing::kVeltoSchema);
    archive.exec(punchSql("OLD", "x", 1) + punchSql("OLD", "y", 2));  // ids 1 and 2
  }
  // velto gave ids 1..4 again after an earlier archive took its largest rows.
  db_.exec(punchSql("A", "1", 10) + punchSql("A", "2", 11) + punchSql("A", "3", 12) +
           punchSql("A", "4", 13));
  db_.exec("DELETE FROM records WHERE id = 3");
  const auto before = bothFiles();
  EXPECT_EQ(archive(100).moved, 3);
  testing::RawDb archive(archivePath());
  EXPECT_EQ(archive.rows("SELECT id, serial_number, record_employee_number FROM records ORDER BY id"),
            (std::vector<std::string>{"1|OLD|x", "2|OLD|y", "4|A|4", "5|A|1", "6|A|2"}));
  EXPECT_EQ(bothFiles(), before);
  EXPECT_EQ(db_.one("SELECT count(*) FROM records"), "0");
}

// Times 0 to 6 lie before 7, and seven rows in batches of 3 make transactions of 3, 3 and 1.
TEST_F(ArchiveTest, BatchesAreTransactionsOfTheirOwnAndMoveTheSameRows) {
  for (int i = 0; i < 10; ++i) db_.exec(punchSql("A", std::to_string(i), i));
  const auto before = bothFiles();
  const ArchiveResult r = archive(7, 3);
  EXPECT_EQ(r.moved, 7);
  EXPECT_EQ(r.transactions, 3);
  EXPECT_EQ(bothFiles(), before);
  EXPECT_EQ(db_.one("SELECT group_concat(record_unix_time) FROM records"), "7,8,9");
}

TEST_F(ArchiveTest, RefusesFilesItCannotCommitTogetherOrThatAreNoStore) {
  db_.exec(punchSql("A", "1", 1));
  {
    testing::RawDb other(dir_.file("other.db"));
    other.exec("CREATE TABLE t (x)");
  }
  auto db = openStoreFile(path_, Access::kReadWrite);
  try {
    archivePunches(db.get(), path_,
                   {.before = 10, .archivePath = dir_.file("other.db"), .batchRows = 10}, {});
    ADD_FAILURE() << "no error";
  } catch (const AdminError& e) {
    EXPECT_NE(std::string(e.what()).find("is not a velto store"), std::string::npos) << e.what();
  }
  db.reset();
  db_.exec("PRAGMA journal_mode = WAL");
  db = openStoreFile(path_, Access::kReadWrite);
  try {
    archivePunches(db.get(), path_, {.before = 10, .archivePath = archivePath(), .batchRows = 10},
                   {});
    ADD_FAILURE() << "no error";
  } catch (const AdminError& e) {
    EXPECT_NE(std::string(e.what()).find("journal mode 'wal'"), std::string::npos) << e.what();
  }
  EXPECT_EQ(db_.one("SELECT count(*) FROM records"), "1");
}

// Pauses come between batches, never after the last, and are never shorter than asked.
TEST_F(ArchiveTest, PausesBetweenBatchesAndNotAfterTheLast) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < 100; ++i) sql += punchSql("A", std::to_string(i), i);
  db_.exec(sql + "COMMIT;");
  std::vector<double> pauses;
  std::vector<size_t> pausesBeforeBatch;
  const auto run = [&](int64_t before, double share, double minPause) {
    pauses.clear();
    pausesBeforeBatch.clear();
    auto db = openStoreFile(path_, Access::kReadWrite);
    const ArchiveRequest r{.before = before, .archivePath = archivePath(), .batchRows = 20,
                           .share = share, .minPause = minPause,
                           .pause = [&](double s) { pauses.push_back(s); }};
    return archivePunches(db.get(), path_, r, [&](const ArchiveResult& now) {
      if (now.transactions > 0) pausesBeforeBatch.push_back(pauses.size());
    });
  };
  EXPECT_EQ(run(50, 0.25, 0.125).transactions, 3);
  ASSERT_EQ(pauses.size(), 2u);
  for (double p : pauses) EXPECT_GE(p, 0.125);
  EXPECT_EQ(pausesBeforeBatch, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(run(100, 1, 0).transactions, 3);
  EXPECT_TRUE(pauses.empty());
}

// The count beside the store is what tells the alert on vanished punches an archive from a
// loss: it grows by what each run moves, and a count that cannot be read stops the archive
// before it moves anything.
TEST_F(ArchiveTest, CountsWhatItMovedBesideTheStoreForTheMetrics) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < 300; ++i) sql += punchSql("A", std::to_string(i), i);
  db_.exec(sql + "COMMIT;");
  const auto metrics = [&] {
    auto db = openStoreFile(path_, Access::kReadOnly);
    return readMetrics(db.get(), path_);
  };
  EXPECT_EQ(metrics().punchesArchived, 0);
  EXPECT_EQ(metrics().storeFreeBytes, 0);
  EXPECT_EQ(archive(100, 30).moved, 100);
  EXPECT_EQ(archive(250, 30).moved, 150);
  const MetricsSnapshot m = metrics();
  EXPECT_EQ(m.punchesStored, 50);
  EXPECT_EQ(m.punchesArchived, 250);
  EXPECT_GT(m.storeFreeBytes, 0);  // the moved rows' pages, until new punches fill them
  EXPECT_NE(formatMetrics(m, 0, 600).find("\nvelto_punches_archived_total 250\n"), std::string::npos);

  std::ofstream(archiveCountPath(path_)) << "garbage\n";
  EXPECT_EQ(metrics().punchesArchived, std::nullopt);
  EXPECT_EQ(formatMetrics(metrics(), 0, 600).find("velto_punches_archived_total"), std::string::npos);
  try {
    archive(300);
    ADD_FAILURE() << "archived with a count it could not read";
  } catch (const AdminError& e) {
    EXPECT_EQ(std::string(e.what()), archiveCountPath(path_) +
                                         " does not hold a count of archived punches; remove it "
                                         "to start at 0");
  }
  EXPECT_EQ(db_.one("SELECT count(*) FROM records"), "50");
}

// Mid-month noons: the month is the same in every zone the test may run in.
TEST_F(ArchiveTest, DryRunCountsWhatTheMoveThenMovesPerTerminalAndMonthAndChangesNothing) {
  const int64_t oct15 = 1760529600, nov15 = 1763208000, dec15 = 1765800000;
  db_.exec(punchSql("A", "1", oct15) + punchSql("A", "2", oct15 + 60) + punchSql("A", "3", nov15) +
           punchSql("B", "4", nov15, "2026-11-02", "08:00:00", "'2026-11-20 00:00:00+00:00'") +
           punchSql("B", "5", dec15) +
           "INSERT INTO records (record_unix_time) VALUES (" + std::to_string(oct15) + ");");
  const auto before = bothFiles();
  MovePlan plan;
  {
    auto db = openStoreFile(path_, Access::kReadOnly);
    plan = planMove(db.get(), path_, dec15);
  }
  EXPECT_EQ(formatMovePlan(plan),
            "SERIAL NUMBER  MONTH     PUNCHES\n"
            "               2025-10         1\n"
            "A              2025-10         2\n"
            "A              2025-11         1\n"
            "B              2025-11         1\n");
  EXPECT_EQ(plan.total, 5);
  EXPECT_EQ(bothFiles(), before);
  EXPECT_FALSE(std::filesystem::exists(archivePath()));
  EXPECT_EQ(archive(dec15, 2).moved, plan.total);
}

// The real program killed at random moments of a run: both files then hold every row exactly
// once, and a new run finishes the job. Each round starts again from the same two files.
TEST_F(ArchiveTest, KilledAtRandomMomentsLosesAndDoublesNothingAndARerunFinishes) {
  std::string sql = "BEGIN;";
  for (int i = 0; i < 600; ++i) {
    sql += punchSql("T" + std::to_string(i % 7), std::to_string(i), i, "2026-11-02", "08:00:00",
                    i % 50 == 0 ? "'2026-11-03 00:00:00+00:00'" : "NULL");
  }
  db_.exec(sql + "COMMIT;");
  {
    testing::RawDb archive(archivePath());
    archive.exec(testing::kVeltoSchema);
    archive.exec(punchSql("OLD", "x", 1) + punchSql("OLD", "y", 2));  // ids that clash
  }
  const auto before = bothFiles();
  namespace fs = std::filesystem;
  const std::string storeCopy = dir_.file("adms.orig"), archiveCopy = dir_.file("archive.orig");
  fs::copy_file(path_, storeCopy);
  fs::copy_file(archivePath(), archiveCopy);
  const auto restore = [&] {
    fs::copy_file(storeCopy, path_, fs::copy_options::overwrite_existing);
    fs::copy_file(archiveCopy, archivePath(), fs::copy_options::overwrite_existing);
  };
  using Clock = std::chrono::steady_clock;
  const auto runArchive = [&](std::optional<Clock::duration> killAfter) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int devNull = open("/dev/null", O_WRONLY);
      dup2(devNull, STDOUT_FILENO);
      execl(VELTO_ADMIN_BINARY, "velto-admin", "archive", "--db", path_.c_str(), "--before",
            "500", "--into", archivePath().c_str(), "--batch", "17", "--share", "100",
            "--min-pause", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (killAfter) {
      std::this_thread::sleep_for(*killAfter);
      kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  };
  const auto finished = [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; };
  const auto checkDone = [&] {
    EXPECT_EQ(bothFiles(), before);
    EXPECT_EQ(db_.one("SELECT count(*) || ' ' || min(record_unix_time) FROM records"), "100 500");
    testing::RawDb archive(archivePath());
    EXPECT_EQ(archive.one("SELECT count(*) FROM records"), "502");
    EXPECT_EQ(archive.one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db_.one("PRAGMA integrity_check"), "ok");
  };

  // One whole run gives the span in which the kills fall.
  const auto start = Clock::now();
  ASSERT_TRUE(finished(runArchive(std::nullopt)));
  const auto whole = Clock::now() - start;
  checkDone();

  std::mt19937 random(22);
  int partial = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    restore();
    const auto status = runArchive(whole * (random() % 1000) / 1000);
    ASSERT_TRUE(WIFSIGNALED(status) || finished(status)) << status;
    // Opening the files rolls back what the kill left half done.
    ASSERT_EQ(bothFiles(), before);
    const std::string left = db_.one("SELECT count(*) FROM records WHERE record_unix_time < 500");
    partial += left != "0" && left != "500";
    ASSERT_TRUE(finished(runArchive(std::nullopt)));
    checkDone();
  }
  RecordProperty("kills_that_left_a_partial_move", partial);
}

}  // namespace
}  // namespace velto::admin
