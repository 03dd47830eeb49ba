// A board's serial and its row in the line's database while the server goes away (a real
// PostgreSQL 15 server of the test's own): the claim waits, nothing is claimed meanwhile; a
// row that could not be ended is kept, named until the server is back, then written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Ledger.h"
#include "core/Session.h"
#include "programming/BoardSerials.h"
#include "support/MemoryPort.h"
#include "support/PostgresServer.h"
#include "support/RecordingOperator.h"

namespace korvane {
namespace {

class BoardSerialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::PostgresServer::Available()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
    server_ = std::make_unique<test::PostgresServer>();
    std::string error;
    source_ = MakeLedgerSerialSource("counter:b=SN-000001", 1, "", server_->Conninfo(), &error);
    ASSERT_TRUE(source_) << error;
    plan_.Source = source_.get();
    plan_.LedgerPath = server_->Conninfo();
  }

  std::unique_ptr<test::PostgresServer> server_;
  std::unique_ptr<SerialSource> source_;
  SerialPlan plan_;
  test::RecordingOperator op_;
  test::MemoryPort port_;
};

TEST_F(BoardSerialsTest, ARowThatCouldNotBeEndedIsKeptAndWrittenOnceTheServerIsBack) {
  Session session(op_, port_);
  BoardSerials serials(plan_);
  std::vector<std::string> waits;
  serials.RetryWith([&](const std::string& text) {
    waits.push_back(text);
    return false;  // the station ends at the first wait
  });
  std::string error;
  ASSERT_TRUE(serials.Open(&error)) << error;
  ASSERT_EQ(serials.Ready([] { return false; }).Serial, "SN-000001");
  RunContext context;
  context.StationHost = "line-3";
  std::string text;
  ASSERT_EQ(serials.Claim(session, context, &text), LedgerClaim::Kind::Claimed) << text;
  EXPECT_EQ(context.Serial, "SN-000001");

  // The board passed while the server was away: its row waits, named.
  server_->Stop();
  EXPECT_TRUE(serials.Ended(RunResult::Succeeded, "", "", 4200, &error));
  EXPECT_EQ(error.rfind("Ledger unreachable: ", 0), 0u) << error;
  const std::vector<LedgerRun> unwritten = serials.Unwritten();
  ASSERT_EQ(unwritten.size(), 1u);
  EXPECT_EQ(unwritten[0].Serial, "SN-000001");
  EXPECT_EQ(unwritten[0].Result, "passed");

  // The next board's serial cannot be drawn: the slot waits (here: gives up at once), and
  // nothing is claimed.
  EXPECT_EQ(serials.Ready([] { return false; }).Outcome, SerialTake::Kind::Stopped);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].rfind("Ledger unreachable: " + LedgerDisplayName(server_->Conninfo()) + ": ", 0), 0u)
      << waits[0];

  server_->Start();
  EXPECT_TRUE(serials.Unwritten().empty());
  EXPECT_EQ(server_->Value("SELECT result || ' ' || ms FROM runs WHERE serial = 'SN-000001'"), "passed 4200");
  EXPECT_EQ(server_->Value("SELECT count(*) FROM runs"), "1");
}

// A failed board keeps its serial for the slot's next board; a serial still held when the
// slot ends goes back to the line's counter, and is the next one any station draws.
TEST_F(BoardSerialsTest, AFailedBoardsSerialGoesToTheNextBoardAndBackToTheLineAtTheEnd) {
  Session session(op_, port_);
  std::string error, text;
  RunContext context;
  {
    BoardSerials serials(plan_);
    ASSERT_TRUE(serials.Open(&error)) << error;
    ASSERT_EQ(serials.Ready([] { return false; }).Serial, "SN-000001");
    ASSERT_EQ(serials.Claim(session, context, &text), LedgerClaim::Kind::Claimed) << text;
    ASSERT_TRUE(serials.Ended(RunResult::Failed, "0x10 erase (0E): Erasing failed!", "erase", 900, &error)) << error;
    ASSERT_EQ(serials.Ready([] { return false; }).Serial, "SN-000001");
  }
  std::string more;
  auto other = MakeLedgerSerialSource("counter:b", 1, "", server_->Conninfo(), &more);
  ASSERT_TRUE(other) << more;
  EXPECT_EQ(other->Take(0, [] { return false; }).Serial, "SN-000001");
  EXPECT_EQ(other->Take(0, [] { return false; }).Serial, "SN-000002");
  EXPECT_EQ(server_->Value("SELECT result || ' ' || step FROM runs WHERE serial = 'SN-000001'"), "failed erase");
}

}  // namespace
}  // namespace korvane
