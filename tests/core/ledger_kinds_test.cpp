// Both kinds of ledger behind one interface: the SQLite file and the line's PostgreSQL database
// (a real PostgreSQL 15 server of the test's own) keep the same rows, refuse alike and sum the
// line up alike. Then what only the database does: one station at a time programs a serial, the
// line's counters, a server out of reach, and no password on the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Ledger.h"
#include "support/PostgresServer.h"
#include "support/TestFolder.h"

namespace korvane::test {
namespace {

LedgerRun Board(const std::string& serial, const std::string& start, const std::string& host = "line-3") {
  LedgerRun run;
  run.Serial = serial;
  run.Package = "/lines/3/fw.ini";
  run.ImageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  run.Signer = "8B2CE0E0B3D2F3C7";
  run.Host = host;
  run.Port = "/dev/ttyUSB0";
  run.StableName = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
  run.Slot = 2;
  run.Board = 4;
  run.Start = start;
  run.RecordFile = "/var/log/korvane/station.jsonl";
  return run;
}

// A board through the ledger as a slot takes it: claimed, then ended.
int64_t Programmed(Ledger& ledger, LedgerRun run, const std::string& result, int64_t ms, const std::string& step = "",
                   bool allowRepeat = false) {
  const LedgerClaim claim = ledger.Begin(run, allowRepeat);
  EXPECT_EQ(claim.Outcome, LedgerClaim::Kind::Claimed) << claim.Error;
  run.Id = claim.Id;
  run.Result = result;
  run.Reason = result == "passed" ? "" : "0x10 " + step + ": failed";
  run.Step = step;
  run.End = run.Start;
  run.Milliseconds = ms;
  std::string error;
  EXPECT_TRUE(ledger.Finish(run, &error)) << error;
  return claim.Id;
}

class LedgerKindsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    UseUtc();
    if (GetParam()) {
      if (!PostgresServer::Available()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
      server_ = std::make_unique<PostgresServer>();
      where_ = server_->Conninfo();
    } else {
      dir_ = TestFolder("ledger-kinds");
      where_ = (dir_ / "ledger.sqlite").string();
    }
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<Ledger> OpenOk() {
    std::string error;
    std::unique_ptr<Ledger> ledger = Ledger::Open(where_, &error);
    EXPECT_TRUE(ledger) << error;
    return ledger;
  }

  std::unique_ptr<PostgresServer> server_;
  std::filesystem::path dir_;
  std::string where_;
};

// Every field of a row comes back as written; a repeat is refused with where and what it got,
// and the refusal is a row of its own.
TEST_P(LedgerKindsTest, TheSameRowsAndRefusals) {
  auto ledger = OpenOk();
  ASSERT_TRUE(ledger);
  Programmed(*ledger, Board("SN-004711", "2026-12-18T08:12:03.120Z"), "failed", 1500, "erase");
  Programmed(*ledger, Board("SN-004711", "2026-12-18T08:12:40.000Z"), "passed", 3200);
  const LedgerClaim again = ledger->Begin(Board("SN-004711", "2026-12-18T09:00:00.000Z"), false);
  ASSERT_EQ(again.Outcome, LedgerClaim::Kind::Repeat) << again.Error;
  const std::string refusal =
      "SN-004711 passed on 2026-12-18 08:12 at station line-3 with fw.ini (sha256 "
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08); --allow-repeat programs it again";
  EXPECT_EQ(again.Refusal, refusal);

  std::string error;
  const auto history = ledger->History("SN-004711", &error);
  ASSERT_TRUE(history) << error;
  ASSERT_EQ(history->size(), 3u);
  const LedgerRun& refused = (*history)[0];
  EXPECT_EQ(refused.Result, "refused");
  EXPECT_EQ(refused.Reason, refusal);
  EXPECT_EQ(refused.End, "2026-12-18T09:00:00.000Z");
  const LedgerRun& passed = (*history)[1];
  EXPECT_EQ(passed.Result, "passed");
  EXPECT_EQ(passed.Package, "/lines/3/fw.ini");
  EXPECT_EQ(passed.ImageSha256, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  EXPECT_EQ(passed.Signer, "8B2CE0E0B3D2F3C7");
  EXPECT_EQ(passed.Host, "line-3");
  EXPECT_EQ(passed.Port, "/dev/ttyUSB0");
  EXPECT_EQ(passed.StableName, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
  EXPECT_EQ(passed.Slot, 2);
  EXPECT_EQ(passed.Board, 4);
  EXPECT_EQ(passed.Start, "2026-12-18T08:12:40.000Z");
  EXPECT_EQ(passed.Milliseconds, 3200);
  EXPECT_EQ(passed.RecordFile, "/var/log/korvane/station.jsonl");
  EXPECT_FALSE(passed.Repeat);
  EXPECT_EQ(passed.Step, "");
  const LedgerRun& failed = (*history)[2];
  EXPECT_EQ(failed.Result, "failed");
  EXPECT_EQ(failed.Step, "erase");
  EXPECT_EQ(failed.Reason, "0x10 erase: failed");

  // --allow-repeat programs it, marked; the CSV of the day holds every run.
  Programmed(*ledger, Board("SN-004711", "2026-12-18T10:00:00.000Z"), "passed", 3100, "", true);
  const auto day = ledger->Between("2026-12-18T00:00:00.000Z", "2026-12-19T00:00:00.000Z", &error);
  ASSERT_TRUE(day) << error;
  ASSERT_EQ(day->size(), 4u);
  EXPECT_TRUE(day->back().Repeat);
  EXPECT_EQ(day->back().Result, "passed");
}

// The sums of a span, worked out by hand from the rows below:
//   line-1: SN-1 failed (erase, 1000 ms) then passed (2000 ms), SN-2 passed (3000 ms), SN-3
//           failed (verify, 500 ms), SN-2 refused: boards 3, passed 2, first pass 1 (SN-2),
//           runs 4, refused 1, 6500 ms, steps erase 1 and verify 1.
//   line-2: SN-4 passed (4000 ms), SN-5 failed twice (erase, 1000 ms each), SN-6 still under
//           way: boards 2, passed 1, first pass 1, runs 3, refused 0, 6000 ms, erase 2.
//   line-3 ran the day before: outside the span.
//   By step: erase 3 runs of 2 boards (SN-1, SN-5), verify 1 run of 1 board, of 7 runs.
TEST_P(LedgerKindsTest, TheLineSummedUpByStationAndByStep) {
  auto ledger = OpenOk();
  ASSERT_TRUE(ledger);
  Programmed(*ledger, Board("SN-1", "2026-12-18T08:00:00.000Z", "line-1"), "failed", 1000, "erase");
  Programmed(*ledger, Board("SN-1", "2026-12-18T08:01:00.000Z", "line-1"), "passed", 2000);
  Programmed(*ledger, Board("SN-2", "2026-12-18T08:02:00.000Z", "line-1"), "passed", 3000);
  Programmed(*ledger, Board("SN-3", "2026-12-18T08:03:00.000Z", "line-1"), "failed", 500, "verify");
  EXPECT_EQ(ledger->Begin(Board("SN-2", "2026-12-18T08:04:00.000Z", "line-1"), false).Outcome,
            LedgerClaim::Kind::Repeat);
  Programmed(*ledger, Board("SN-4", "2026-12-18T09:00:00.000Z", "line-2"), "passed", 4000);
  Programmed(*ledger, Board("SN-5", "2026-12-18T09:01:00.000Z", "line-2"), "failed", 1000, "erase");
  Programmed(*ledger, Board("SN-5", "2026-12-18T09:02:00.000Z", "line-2"), "failed", 1000, "erase");
  EXPECT_EQ(ledger->Begin(Board("SN-6", "2026-12-18T09:03:00.000Z", "line-2"), false).Outcome,
            LedgerClaim::Kind::Claimed);
  Programmed(*ledger, Board("SN-7", "2026-12-17T23:59:59.999Z", "line-3"), "failed", 9000, "verify");

  std::string error;
  std::string reader;  // --history reads the ledger without writing
  auto readOnly = Ledger::Open(where_, &reader, 5000, true);
  ASSERT_TRUE(readOnly) << reader;
  const auto stations =
      readOnly->Summary(LedgerBy::Station, "2026-12-18T00:00:00.000Z", "2026-12-19T00:00:00.000Z", &error);
  ASSERT_TRUE(stations) << error;
  ASSERT_EQ(stations->size(), 2u);
  const LedgerSum& one = (*stations)[0];
  EXPECT_EQ(one.Key, "line-1");
  EXPECT_EQ(one.Boards, 3);
  EXPECT_EQ(one.Passed, 2);
  EXPECT_EQ(one.FirstPass, 1);
  EXPECT_EQ(one.Runs, 4);
  EXPECT_EQ(one.Refused, 1);
  EXPECT_EQ(one.Milliseconds, 6500);
  EXPECT_EQ(one.FailedSteps, (std::vector<std::pair<std::string, int64_t>>{{"erase", 1}, {"verify", 1}}));
  const LedgerSum& two = (*stations)[1];
  EXPECT_EQ(two.Key, "line-2");
  EXPECT_EQ(two.Boards, 2);
  EXPECT_EQ(two.Passed, 1);
  EXPECT_EQ(two.FirstPass, 1);
  EXPECT_EQ(two.Runs, 3);
  EXPECT_EQ(two.Refused, 0);
  EXPECT_EQ(two.Milliseconds, 6000);
  EXPECT_EQ(two.FailedSteps, (std::vector<std::pair<std::string, int64_t>>{{"erase", 2}}));

  const auto steps = readOnly->Summary(LedgerBy::Step, "2026-12-18T00:00:00.000Z", "", &error);
  ASSERT_TRUE(steps) << error;
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[0].Key, "erase");
  EXPECT_EQ((*steps)[0].Runs, 3);
  EXPECT_EQ((*steps)[0].Boards, 2);
  EXPECT_EQ((*steps)[0].AllRuns, 7);
  EXPECT_EQ((*steps)[1].Key, "verify");
  EXPECT_EQ((*steps)[1].Runs, 1);
  EXPECT_EQ((*steps)[1].Boards, 1);

  // Without bounds the day before counts too; by package every run is of one package.
  const auto packages = readOnly->Summary(LedgerBy::Package, "", "", &error);
  ASSERT_TRUE(packages) << error;
  ASSERT_EQ(packages->size(), 1u);
  EXPECT_EQ((*packages)[0].Key, "/lines/3/fw.ini");
  EXPECT_EQ((*packages)[0].Boards, 6);
  EXPECT_EQ((*packages)[0].Runs, 8);
  EXPECT_EQ((*packages)[0].FailedSteps,
            (std::vector<std::pair<std::string, int64_t>>{{"erase", 3}, {"verify", 2}}));
}

// The table itself holds one pass a serial: a second pass written past Korvane's claim (two
// slots that held the serial at once) is kept as a repeat, never as a second first pass.
TEST_P(LedgerKindsTest, ASecondPassOfOneSerialIsKeptAsARepeat) {
  auto first = OpenOk();
  auto second = OpenOk();
  ASSERT_TRUE(first && second);
  LedgerRun a = Board("SN-9", "2026-12-18T08:00:00.000Z");
  LedgerRun b = Board("SN-9", "2026-12-18T08:00:01.000Z", "line-4");
  const LedgerClaim claimA = first->Begin(a, false);
  ASSERT_EQ(claimA.Outcome, LedgerClaim::Kind::Claimed) << claimA.Error;
  if (GetParam()) {
    // The database lets one station at a time hold a serial: the second is refused at once,
    // naming who programs it.
    const LedgerClaim claimB = second->Begin(b, false);
    ASSERT_EQ(claimB.Outcome, LedgerClaim::Kind::Repeat) << claimB.Error;
    EXPECT_EQ(claimB.Refusal,
              "SN-9 is being programmed at station line-3 /dev/ttyUSB0 slot 2 since 2026-12-18 08:00: a serial is "
              "programmed at one station at a time");
    // Past the claim, as a station whose connection was lost mid-board would write it.
    b.Result = "unfinished";
    std::string added;
    ASSERT_TRUE(second->Add(b, &added)) << added;
    std::string id;
    ASSERT_TRUE(server_->Psql("SELECT max(id) FROM runs", &id, "line"));
    b.Id = std::stoll(id);
  } else {
    const LedgerClaim claimB = second->Begin(b, false);
    ASSERT_EQ(claimB.Outcome, LedgerClaim::Kind::Claimed) << claimB.Error;
    b.Id = claimB.Id;
  }
  std::string error;
  a.Id = claimA.Id;
  a.Result = b.Result = "passed";
  b.Reason.clear();
  ASSERT_TRUE(first->Finish(a, &error)) << error;
  ASSERT_TRUE(second->Finish(b, &error)) << error;
  const auto history = first->History("SN-9", &error);
  ASSERT_TRUE(history) << error;
  int firstPasses = 0;
  for (const LedgerRun& run : *history) {
    if (run.Result == "passed" && !run.Repeat) ++firstPasses;
    if (run.Host == "line-4" && run.Result == "passed") {
      EXPECT_TRUE(run.Repeat);
      EXPECT_EQ(run.Reason, "its serial passed at another slot or station while this board ran: kept as a repeat");
    }
  }
  EXPECT_EQ(firstPasses, 1);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, LedgerKindsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "PostgreSql" : "Sqlite");
                         });

// What only the line's database does, against a server of the test's own.
class DatabaseLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseUtc();
    if (!PostgresServer::Available()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
    server_ = std::make_unique<PostgresServer>();
    where_ = server_->Conninfo();
  }
  std::unique_ptr<Ledger> OpenOk() {
    std::string error;
    std::unique_ptr<Ledger> ledger = Ledger::Open(where_, &error);
    EXPECT_TRUE(ledger) << error;
    return ledger;
  }
  std::unique_ptr<SerialSource> Counter(const std::string& source) {
    std::string error;
    std::unique_ptr<SerialSource> counter = MakeLedgerSerialSource(source, 4, "", where_, &error);
    EXPECT_TRUE(counter) << error;
    return counter;
  }
  static std::string Take(SerialSource& source) {
    const SerialTake take = source.Take(0, [] { return false; });
    EXPECT_EQ(take.Outcome, SerialTake::Kind::Serial) << take.Error;
    return take.Serial;
  }

  std::unique_ptr<PostgresServer> server_;
  std::string where_;
};

// Eight stations claim one serial at the same moment, each through its own connection: exactly
// one programs it; once it passed, every later claim is a repeat.
TEST_F(DatabaseLedgerTest, OfStationsClaimingOneSerialAtOnceExactlyOneProgramsIt) {
  constexpr int kStations = 8;
  std::vector<std::unique_ptr<Ledger>> stations;
  for (int i = 0; i < kStations; ++i) stations.push_back(OpenOk());
  std::mutex mutex;
  std::condition_variable go;
  int ready = 0;
  std::vector<LedgerClaim> claims(kStations);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStations; ++i)
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        if (++ready == kStations) go.notify_all();
        go.wait(lock, [&] { return ready == kStations; });
      }
      claims[i] = stations[i]->Begin(Board("SN-1", "2026-12-18T08:00:00.000Z", "line-" + std::to_string(i)), false);
    });
  for (std::thread& t : threads) t.join();
  int claimed = -1, refused = 0;
  for (int i = 0; i < kStations; ++i) {
    ASSERT_NE(claims[i].Outcome, LedgerClaim::Kind::Failed) << claims[i].Error;
    if (claims[i].Outcome == LedgerClaim::Kind::Claimed) {
      EXPECT_EQ(claimed, -1) << "two stations claimed SN-1";
      claimed = i;
    } else {
      ++refused;
    }
  }
  ASSERT_NE(claimed, -1);
  EXPECT_EQ(refused, kStations - 1);
  LedgerRun end = Board("SN-1", "2026-12-18T08:00:00.000Z");
  end.Id = claims[claimed].Id;
  end.Result = "passed";
  std::string error;
  ASSERT_TRUE(stations[claimed]->Finish(end, &error)) << error;
  const LedgerClaim later = stations[(claimed + 1) % kStations]->Begin(Board("SN-1", "2026-12-18T08:01:00.000Z"), false);
  EXPECT_EQ(later.Outcome, LedgerClaim::Kind::Repeat);
  EXPECT_NE(later.Refusal.find("SN-1 passed on 2026-12-18 08:00 at station line-" + std::to_string(claimed)),
            std::string::npos)
      << later.Refusal;
  EXPECT_EQ(server_->Value("SELECT count(*) FROM runs WHERE serial = 'SN-1' AND result = 'refused'"),
            std::to_string(kStations));
}

// The tables, their version row and the one-pass index are the database's own: a second pass
// written by hand is refused by the server itself. A newer schema is refused by version.
TEST_F(DatabaseLedgerTest, TheSchemaIsMadeOnceWithItsVersionAndHoldsTheOnePass) {
  std::vector<std::thread> openers;
  std::atomic<int> opened{0};
  for (int i = 0; i < 4; ++i)
    openers.emplace_back([&] {
      std::string error;
      if (Ledger::Open(where_, &error)) ++opened;
    });
  for (std::thread& t : openers) t.join();
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(server_->Value("SELECT version FROM schema"), "3");
  EXPECT_TRUE(server_->Psql("INSERT INTO runs(serial, result, start_time) VALUES ('X-1', 'passed', 'a')", nullptr, "line"));
  EXPECT_FALSE(server_->Psql("INSERT INTO runs(serial, result, start_time) VALUES ('X-1', 'passed', 'b')", nullptr, "line"));
  EXPECT_TRUE(server_->Psql("INSERT INTO runs(serial, result, start_time, repeat) VALUES ('X-1', 'passed', 'c', 1)",
                            nullptr, "line"));

  ASSERT_TRUE(server_->Psql("UPDATE schema SET version = 4", nullptr, "line"));
  std::string error;
  EXPECT_FALSE(Ledger::Open(where_, &error));
  EXPECT_EQ(error, "the ledger " + LedgerDisplayName(where_) +
                       " has schema version 4, newer than this program's 3: use the Korvane that wrote it, or another "
                       "--ledger");

  // --history on a database without the ledger's tables makes none.
  ASSERT_TRUE(server_->Psql("CREATE DATABASE empty"));
  EXPECT_FALSE(Ledger::Open(server_->Conninfo("empty"), &error, 5000, true));
  EXPECT_EQ(error, "the ledger " + LedgerDisplayName(server_->Conninfo("empty")) +
                       " holds no Korvane ledger yet: a station's run with --serial makes it");
  std::string tables;
  ASSERT_TRUE(server_->Psql("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'", &tables,
                            "empty"));
  EXPECT_EQ(tables, "0");
}

// Two stations draw from one counter: every value once, in order; a value given back (a
// station that ended holding a failed board's serial) is the next one drawn anywhere.
TEST_F(DatabaseLedgerTest, StationsShareACounterAndAValueGivenBackIsDrawnNext) {
  OpenOk();
  std::string error;
  auto unknown = MakeLedgerSerialSource("counter:line-7", 1, "", where_, &error);
  ASSERT_TRUE(unknown) << error;
  const SerialTake none = unknown->Take(0, [] { return false; });
  EXPECT_EQ(none.Outcome, SerialTake::Kind::Failed);
  EXPECT_EQ(none.Error, "the counter line-7 is not in the ledger " + LedgerDisplayName(where_) +
                            ": start it with --serial counter:line-7=SN-000001 (its first serial)");

  auto a = Counter("counter:line-7=SN-000998");
  auto b = Counter("counter:line-7=SN-500000");  // started already: its first value is not taken
  EXPECT_EQ(Take(*a), "SN-000998");
  EXPECT_EQ(Take(*b), "SN-000999");
  EXPECT_EQ(Take(*a), "SN-001000");
  a->GiveBack("SN-000999");
  EXPECT_EQ(Take(*b), "SN-000999");
  EXPECT_EQ(Take(*a), "SN-001001");
  EXPECT_EQ(server_->Value("SELECT next FROM counters WHERE name = 'line-7'"), "SN-001002");

  // Four slots at once: every value exactly once.
  auto shared = Counter("counter:line-8=B-0001");
  std::vector<std::thread> slots;
  std::mutex mutex;
  std::multiset<std::string> drawn;
  for (int slot = 0; slot < 4; ++slot)
    slots.emplace_back([&] {
      auto own = Counter("counter:line-8=B-0001");  // started by whichever slot comes first
      for (int i = 0; i < 25; ++i) {
        const std::string value = Take(i % 2 == 0 ? *own : *shared);
        std::lock_guard<std::mutex> lock(mutex);
        drawn.insert(value);
      }
    });
  for (std::thread& t : slots) t.join();
  std::multiset<std::string> expected;
  for (int i = 1; i <= 100; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "B-%04d", i);
    expected.insert(text);
  }
  EXPECT_EQ(drawn, expected);
}

// A server stopped: Open, a claim, a row's end and a counter all say "Ledger unreachable"
// (which a slot waits out) rather than failing; once it is back, the same ledger writes on.
TEST_F(DatabaseLedgerTest, AServerOutOfReachIsUnreachableUntilItIsBack) {
  auto ledger = OpenOk();
  auto counter = Counter("counter:n=SN-1");
  ASSERT_TRUE(ledger && counter);
  EXPECT_EQ(Take(*counter), "SN-1");
  LedgerRun run = Board("SN-1", "2026-12-18T08:00:00.000Z");
  const LedgerClaim claim = ledger->Begin(run, false);
  ASSERT_EQ(claim.Outcome, LedgerClaim::Kind::Claimed) << claim.Error;

  server_->Stop();
  std::string error;
  bool unreachable = false;
  EXPECT_FALSE(Ledger::Open(where_, &error, 5000, false, &unreachable));
  EXPECT_TRUE(unreachable);
  EXPECT_EQ(error.rfind("Ledger unreachable: " + LedgerDisplayName(where_) + ": ", 0), 0u) << error;
  run.Id = claim.Id;
  run.Result = "passed";
  EXPECT_FALSE(ledger->Finish(run, &error));
  EXPECT_TRUE(ledger->Unreachable());
  EXPECT_EQ(error.rfind("Ledger unreachable: ", 0), 0u) << error;
  EXPECT_EQ(ledger->Begin(Board("SN-2", "2026-12-18T08:01:00.000Z"), false).Outcome,
            LedgerClaim::Kind::Unreachable);
  EXPECT_EQ(counter->Take(0, [] { return false; }).Outcome, SerialTake::Kind::Unreachable);

  server_->Start();
  ASSERT_TRUE(ledger->Finish(run, &error)) << error;
  EXPECT_FALSE(ledger->Unreachable());
  EXPECT_EQ(Take(*counter), "SN-2");
  EXPECT_EQ(server_->Value("SELECT result FROM runs WHERE serial = 'SN-1'"), "passed");
}

// A wrong database or role is no outage: it is named at once, not waited out.
TEST_F(DatabaseLedgerTest, ADatabaseThatIsNotThereIsNoOutage) {
  std::string error;
  bool unreachable = true;
  EXPECT_FALSE(Ledger::Open(server_->Conninfo("nowhere"), &error, 5000, false, &unreachable));
  EXPECT_FALSE(unreachable);
  EXPECT_NE(error.find("cannot be opened: "), std::string::npos) << error;
  EXPECT_NE(error.find("\"nowhere\" does not exist"), std::string::npos) << error;
}

// No password on the command line: a connection that carries one is refused with the places
// where it belongs, and no message shows it.
TEST(LedgerConnectionTest, APasswordIsRefusedAndNeverShown) {
  struct Case {
    const char* Given;
    bool Refused;
    const char* Shown;  // the ledger's name in messages
  };
  const Case cases[] = {
      {"postgresql://station:s3cret@db1:5433/line", true, "postgresql://station@db1:5433/line"},
      {"postgres://station:s3cret@db1/line?sslmode=verify-full", true, "postgresql://station@db1/line"},
      {"postgresql://db1/line?password=s3cret", true, "postgresql://db1/line"},
      {"host=db1 dbname=line user=station password=s3cret", true, "postgresql://station@db1/line"},
      {"host=db1 dbname=line user=station password='s3cret'", true, "postgresql://station@db1/line"},
      {"postgresql://station@db1/line", false, "postgresql://station@db1/line"},
      {"host=db1 port=6432 dbname=line sslmode=verify-full sslrootcert=/etc/korvane/line-ca.pem", false,
       "postgresql://db1:6432/line"},
      {"service=line", false, "postgresql:///?service=line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Given);
    const std::string refusal = LedgerRefusal(c.Given);
    EXPECT_EQ(LedgerDisplayName(c.Given), c.Shown);
    EXPECT_EQ(refusal.find("s3cret"), std::string::npos) << refusal;
    if (c.Refused) {
      EXPECT_EQ(refusal, std::string("the ledger ") + c.Shown +
                             " is given with a password, which never goes on the command line: put it into ~/.pgpass "
                             "(or the file that PGPASSFILE names), or name a service of pg_service.conf "
                             "(service=NAME, PGSERVICEFILE), and give the connection without it");
      std::string error;
      EXPECT_FALSE(Ledger::Open(c.Given, &error));
      EXPECT_EQ(error, refusal);
    } else {
      EXPECT_EQ(refusal, "");
    }
  }
  // A text libpq cannot read is refused without quoting it where it may hold a password.
  const std::string unreadable = LedgerRefusal("host=db1 password=s3cret dbname");
  EXPECT_EQ(unreadable,
            "the ledger's connection string cannot be read; give a postgresql:// URI or key=value pairs as libpq "
            "takes them");
}

TEST(LedgerConnectionTest, ALedgerIsADatabaseByItsConnectionString) {
  const std::pair<const char*, bool> cases[] = {
      {"postgresql://db1/line", true},
      {"postgres://db1/line", true},
      {"host=db1 dbname=line", true},
      {"  dbname = line", true},
      {"service=line", true},
      {"/var/lib/korvane/ledger.sqlite", false},
      {"ledger.sqlite", false},
      {"./a=b.sqlite", false},
      {"Ledger=1.sqlite", false},
      {"C:\\Korvane\\ledger.sqlite", false},
      {"", false},
  };
  for (const auto& [given, database] : cases) EXPECT_EQ(IsDatabaseLedger(given), database) << given;
}

}  // namespace
}  // namespace korvane::test
