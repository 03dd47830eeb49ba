// The ledger of boards on a temporary file: the repeat refused, the history, the schema's
// versions, and a ledger that is locked, damaged, read-only or newer.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "core/Ledger.h"
#include "support/TestFolder.h"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

// The refusal's time is local: the tests read it in UTC.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseUtc();
    dir_ = TestFolder("ledger");
    path_ = (dir_ / "ledger.sqlite").string();
  }

  std::unique_ptr<Ledger> OpenOk(int busyMs = 5000) {
    std::string error;
    std::unique_ptr<Ledger> ledger = Ledger::Open(path_, &error, busyMs);
    EXPECT_TRUE(ledger) << error;
    return ledger;
  }
  std::string OpenError() {
    std::string error;
    EXPECT_FALSE(Ledger::Open(path_, &error, 100));
    return error;
  }
  // Runs sql on the file directly, as another program would.
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  static LedgerRun Board(const std::string& serial, const std::string& start) {
    LedgerRun run;
    run.Serial = serial;
    run.Package = "/lines/3/fw.ini";
    run.ImageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    run.Host = "line-3";
    run.Port = "/dev/ttyUSB0";
    run.Slot = 1;
    run.Board = 4;
    run.Start = start;
    return run;
  }
  // A board through the ledger as a slot takes it: claimed, then ended with result.
  int64_t Programmed(Ledger& ledger, const std::string& serial, const std::string& start, const std::string& result,
                     bool allowRepeat = false) {
    LedgerClaim claim = ledger.Begin(Board(serial, start), allowRepeat);
    EXPECT_EQ(claim.Outcome, LedgerClaim::Kind::Claimed) << claim.Error;
    LedgerRun end;
    end.Id = claim.Id;
    end.Result = result;
    end.End = start;
    end.Milliseconds = 3200;
    std::string error;
    EXPECT_TRUE(ledger.Finish(end, &error)) << error;
    return claim.Id;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LedgerTest, ASerialThatPassedIsRefusedWithWhereAndWhatItGot) {
  auto ledger = OpenOk();
  Programmed(*ledger, "SN-004711", "2026-12-18T08:12:03.120Z", "failed");
  // A failed run leaves the serial free for the next board.
  Programmed(*ledger, "SN-004711", "2026-12-18T08:12:40.000Z", "passed");

  const LedgerClaim again = ledger->Begin(Board("SN-004711", "2026-12-18T09:00:00.000Z"), false);
  ASSERT_EQ(again.Outcome, LedgerClaim::Kind::Repeat) << again.Error;
  EXPECT_EQ(RepeatRefusal(again.Earlier),
            "SN-004711 passed on 2026-12-18 08:12 at station line-3 with fw.ini (sha256 "
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08); --allow-repeat programs it again");

  // The refusal is a row of its own; another serial is not touched by it.
  std::string error;
  const auto history = ledger->History("SN-004711", &error);
  ASSERT_TRUE(history) << error;
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].Result, "refused");
  EXPECT_EQ((*history)[0].Reason, RepeatRefusal(again.Earlier));
  EXPECT_EQ((*history)[1].Result, "passed");
  EXPECT_EQ((*history)[2].Result, "failed");
  EXPECT_EQ(ledger->Begin(Board("SN-004712", "2026-12-18T09:00:01.000Z"), false).Outcome,
            LedgerClaim::Kind::Claimed);
}

TEST_F(LedgerTest, AnAllowedRepeatIsProgrammedAndMarked) {
  auto ledger = OpenOk();
  Programmed(*ledger, "SN-1", "2026-12-18T08:00:00.000Z", "passed");
  Programmed(*ledger, "SN-1", "2026-12-18T08:05:00.000Z", "passed", true);
  std::string error;
  const auto history = ledger->History("SN-1", &error);
  ASSERT_TRUE(history) << error;
  ASSERT_EQ(history->size(), 2u);
  EXPECT_TRUE((*history)[0].Repeat);
  EXPECT_EQ((*history)[0].Start, "2026-12-18T08:05:00.000Z");
  EXPECT_FALSE((*history)[1].Repeat);
}

TEST_F(LedgerTest, ARowWrittenIsThereAfterReopeningAndHistoryIsNewestFirst) {
  {
    auto ledger = OpenOk();
    // Out of order on purpose: the newest by its start, not by when it was written.
    Programmed(*ledger, "SN-7", "2026-12-18T10:00:00.000Z", "failed");
    Programmed(*ledger, "SN-7", "2026-12-17T10:00:00.000Z", "stopped");
    Programmed(*ledger, "SN-7", "2026-12-19T10:00:00.000Z", "passed");
  }
  auto ledger = OpenOk();
  std::string error;
  const auto history = ledger->History("SN-7", &error);
  ASSERT_TRUE(history) << error;
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].Result, "passed");
  EXPECT_EQ((*history)[1].Result, "failed");
  EXPECT_EQ((*history)[2].Result, "stopped");
  EXPECT_EQ((*history)[0].Milliseconds, 3200);
  EXPECT_EQ((*history)[0].Host, "line-3");
  EXPECT_EQ((*history)[0].Board, 4);
}

TEST_F(LedgerTest, ADateRangeTakesWholeDaysAsCsv) {
  auto ledger = OpenOk();
  Programmed(*ledger, "A", "2026-12-16T23:59:59.999Z", "passed");
  Programmed(*ledger, "B", "2026-12-17T00:00:00.000Z", "passed");
  Programmed(*ledger, "C, \"the odd one\"", "2026-12-18T23:59:59.999Z", "failed");
  Programmed(*ledger, "D", "2026-12-19T00:00:00.000Z", "passed");

  const auto since = LedgerDateBound("2026-12-17", false);
  const auto until = LedgerDateBound("2026-12-18", true);
  ASSERT_TRUE(since && until);
  EXPECT_EQ(*since, "2026-12-17T00:00:00.000Z");
  EXPECT_EQ(*until, "2026-12-19T00:00:00.000Z");
  std::string error;
  const auto runs = ledger->Between(*since, *until, &error);
  ASSERT_TRUE(runs) << error;
  ASSERT_EQ(runs->size(), 2u);
  const std::string csv = LedgerCsv(*runs);
  const std::string header =
      "serial,result,reason,start,end,ms,package,image_sha256,signer,host,port,stable_name,slot,board,record,repeat\r\n";
  const std::string sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  EXPECT_EQ(csv, header + "B,passed,,2026-12-17T00:00:00.000Z,2026-12-17T00:00:00.000Z,3200,/lines/3/fw.ini," + sha +
                     ",,line-3,/dev/ttyUSB0,,1,4,,no\r\n" +
                     "\"C, \"\"the odd one\"\"\",failed,,2026-12-18T23:59:59.999Z,2026-12-18T23:59:59.999Z,3200,"
                     "/lines/3/fw.ini," +
                     sha + ",,line-3,/dev/ttyUSB0,,1,4,,no\r\n");
  // No bound: every row.
  EXPECT_EQ(ledger->Between("", "", &error)->size(), 4u);
}

TEST(LedgerDateBoundTest, TakesADayOrAFullTime) {
  const struct {
    const char* Text;
    bool UpToEnd;
    const char* Bound;  // nullptr: refused
  } cases[] = {
      {"2026-12-31", true, "2027-01-01T00:00:00.000Z"},
      {"2028-02-28", true, "2028-02-29T00:00:00.000Z"},
      {"2026-03-01", false, "2026-03-01T00:00:00.000Z"},
      {"2026-12-18T08:12:00.000Z", false, "2026-12-18T08:12:00.000Z"},
      {"2026-13-01", false, nullptr},
      {"yesterday", false, nullptr},
      {"2026-12-1", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    const auto bound = LedgerDateBound(c.Text, c.UpToEnd);
    if (c.Bound == nullptr) {
      EXPECT_FALSE(bound) << c.Text;
    } else {
      ASSERT_TRUE(bound) << c.Text;
      EXPECT_EQ(*bound, c.Bound) << c.Text;
    }
  }
}

TEST_F(LedgerTest, ALockedLedgerIsNamedWithTheWaitAndKeepsNoHalfRow) {
  auto ledger = OpenOk(200);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const LedgerClaim claim = ledger->Begin(Board("SN-9", "2026-12-18T08:00:00.000Z"), false);
  EXPECT_EQ(claim.Outcome, LedgerClaim::Kind::Failed);
  EXPECT_EQ(claim.Error, "the ledger " + path_ + " is locked by another program (waited 0.2 s): database is locked");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  std::string error;
  EXPECT_TRUE(ledger->History("SN-9", &error)->empty());
}

TEST_F(LedgerTest, ADamagedFileIsRefusedAndLeftAsItWas) {
  const std::string garbage(8192, 'x');
  std::ofstream(path_, std::ios::binary) << garbage;
  EXPECT_EQ(OpenError(), "the ledger " + path_ + " is damaged: file is not a database");
  std::ifstream in(path_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

TEST_F(LedgerTest, AnotherProgramsDatabaseIsNoLedger) {
  Sql("CREATE TABLE contacts(name TEXT)");
  EXPECT_EQ(OpenError(), "the ledger " + path_ + " is not a Korvane ledger: it holds other tables");
}

TEST_F(LedgerTest, AReadOnlyLedgerIsRefused) {
  OpenOk();
  fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Root writes any file, and so does Wine for root whatever a file's read-only mark says.
  if (std::ofstream(path_, std::ios::binary | std::ios::app)) GTEST_SKIP() << "this user writes a read-only file";
  EXPECT_EQ(OpenError(), "the ledger " + path_ + " is read-only: attempt to write a readonly database");
  fs::permissions(path_, fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(LedgerTest, ANewerSchemaIsRefusedWithItsVersion) {
  OpenOk();
  Sql("UPDATE schema SET version = 4");
  EXPECT_EQ(OpenError(), "the ledger " + path_ +
                             " has schema version 4, newer than this program's 3: use the Korvane that wrote it, or "
                             "another --ledger");
}

TEST_F(LedgerTest, AnOlderSchemaIsUpgradedInPlaceKeepingItsRows) {
  // A ledger of schema 1: no repeat column yet.
  Sql("CREATE TABLE schema(version INTEGER NOT NULL); INSERT INTO schema VALUES (1);"
      "CREATE TABLE runs(id INTEGER PRIMARY KEY, serial TEXT NOT NULL, result TEXT NOT NULL,"
      " reason TEXT NOT NULL DEFAULT '', package TEXT NOT NULL DEFAULT '', image_sha256 TEXT NOT NULL DEFAULT '',"
      " signer TEXT NOT NULL DEFAULT '', host TEXT NOT NULL DEFAULT '', port TEXT NOT NULL DEFAULT '',"
      " stable_name TEXT NOT NULL DEFAULT '', slot INTEGER NOT NULL DEFAULT 0, board INTEGER NOT NULL DEFAULT 0,"
      " start_time TEXT NOT NULL, end_time TEXT NOT NULL DEFAULT '', ms INTEGER NOT NULL DEFAULT 0,"
      " record TEXT NOT NULL DEFAULT '');"
      "INSERT INTO runs(serial, result, package, image_sha256, host, start_time)"
      " VALUES ('OLD-1', 'passed', '/fw/old.zip', 'ab', 'line-1', '2025-01-02T03:04:05.000Z');"
      // Two slots that scanned one label at once could pass it twice before schema 3: the later
      // pass becomes a repeat, so that the one-pass index holds.
      "INSERT INTO runs(serial, result, package, image_sha256, host, start_time)"
      " VALUES ('OLD-2', 'passed', '/fw/old.zip', 'ab', 'line-1', '2025-01-02T03:04:05.000Z'),"
      " ('OLD-2', 'passed', '/fw/old.zip', 'ab', 'line-2', '2025-01-02T03:04:06.000Z');");
  auto ledger = OpenOk();
  std::string error;
  const auto old2 = ledger->History("OLD-2", &error);
  ASSERT_TRUE(old2) << error;
  ASSERT_EQ(old2->size(), 2u);
  EXPECT_EQ((*old2)[0].Host, "line-2");
  EXPECT_TRUE((*old2)[0].Repeat);
  EXPECT_FALSE((*old2)[1].Repeat);
  const LedgerClaim claim = ledger->Begin(Board("OLD-1", "2026-12-18T08:00:00.000Z"), false);
  ASSERT_EQ(claim.Outcome, LedgerClaim::Kind::Repeat) << claim.Error;
  EXPECT_EQ(RepeatRefusal(claim.Earlier),
            "OLD-1 passed on 2025-01-02 03:04 at station line-1 with old.zip (sha256 ab); --allow-repeat programs it "
            "again");
  ledger.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT version FROM schema", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), kLedgerSchemaVersion);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// --history reads without changing anything: a ledger that is not there is not made, and one
// of another schema is named, not upgraded.
TEST_F(LedgerTest, ReadingAloneChangesNothing) {
  std::string error;
  EXPECT_FALSE(Ledger::Open(path_, &error, 100, true));
  EXPECT_EQ(error, "the ledger " + path_ + " cannot be opened: unable to open database file");
  EXPECT_FALSE(fs::exists(path_));
  {
    auto ledger = OpenOk();
    Programmed(*ledger, "R-1", "2026-12-18T08:00:00.000Z", "passed");
  }
  auto reader = Ledger::Open(path_, &error, 100, true);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->History("R-1", &error)->size(), 1u);
  EXPECT_EQ(reader->Begin(Board("R-2", "2026-12-18T08:00:00.000Z"), false).Outcome, LedgerClaim::Kind::Failed);
  reader.reset();
  Sql("UPDATE schema SET version = 1");
  EXPECT_FALSE(Ledger::Open(path_, &error, 100, true));
  EXPECT_EQ(error, "the ledger " + path_ + " has schema version 1: a run of this program with --serial upgrades it");
}

// Slots write at once, each through its own connection: no row is lost, and of several slots
// claiming one serial, one programs it.
TEST_F(LedgerTest, SeveralWritersLoseNoRow) {
  OpenOk();
  constexpr int kSlots = 4;
  constexpr int kBoards = 40;
  std::vector<std::thread> slots;
  std::vector<int> claimedShared(kSlots, 0);
  for (int slot = 0; slot < kSlots; ++slot)
    slots.emplace_back([&, slot] {
      std::string error;
      auto ledger = Ledger::Open(path_, &error);
      ASSERT_TRUE(ledger) << error;
      for (int board = 0; board < kBoards; ++board) {
        Programmed(*ledger, "S" + std::to_string(slot) + "-" + std::to_string(board), "2026-12-18T08:00:00.000Z",
                   "passed");
        LedgerRun shared = Board("SHARED", "2026-12-18T08:00:00.000Z");
        const LedgerClaim claim = ledger->Begin(shared, false);
        ASSERT_NE(claim.Outcome, LedgerClaim::Kind::Failed) << claim.Error;
        if (claim.Outcome == LedgerClaim::Kind::Claimed) {
          ++claimedShared[slot];
          LedgerRun end;
          end.Id = claim.Id;
          end.Result = "passed";
          ASSERT_TRUE(ledger->Finish(end, &error)) << error;
        }
      }
    });
  for (std::thread& t : slots) t.join();
  auto ledger = OpenOk();
  std::string error;
  const auto all = ledger->Between("", "", &error);
  ASSERT_TRUE(all) << error;
  std::set<std::string> serials;
  for (const LedgerRun& run : *all)
    if (run.Serial != "SHARED") serials.insert(run.Serial);
  EXPECT_EQ(serials.size(), static_cast<size_t>(kSlots * kBoards));
  int claimed = 0;
  for (int n : claimedShared) claimed += n;
  EXPECT_EQ(claimed, 1);
  EXPECT_EQ(ledger->History("SHARED", &error)->size(), static_cast<size_t>(kSlots * kBoards));
}

TEST(LedgerPathTest, TheUsersDataFolder) {
#ifndef _WIN32
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::string saved = data ? data : "";
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(DefaultLedgerPath(), "/srv/data/korvane/ledger.sqlite");
  // A relative XDG_DATA_HOME is to be ignored.
  setenv("XDG_DATA_HOME", "data", 1);
  setenv("HOME", "/home/op", 1);
  EXPECT_EQ(DefaultLedgerPath(), "/home/op/.local/share/korvane/ledger.sqlite");
  if (data)
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  setenv("HOME", home.c_str(), 1);
#endif
}

}  // namespace
}  // namespace korvane::test
