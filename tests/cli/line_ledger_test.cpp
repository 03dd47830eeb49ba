// Several korvane-cli stations on one ledger in the line's PostgreSQL database (a real
// PostgreSQL 15 server of the test's own), against korvane-devsim: they share the ledger and a
// counter, a serial passed at one is refused at another, and a server stopped and started
// again mid-shift loses no row of a board that passed.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/CliFixture.h"
#include "core/Ledger.h"
#include "support/PostgresServer.h"

namespace korvane::test {
namespace {

// The serials of the boards that passed, from a station's board lines ("board 2 (SN-000003):
// PASS in 1.2 s").
std::vector<std::string> PassedSerials(const std::string& out) {
  std::vector<std::string> serials;
  static const std::regex pass(R"(board \d+ \(([^)]+)\): PASS)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pass); it != std::sregex_iterator(); ++it)
    serials.push_back((*it)[1]);
  return serials;
}

class LineLedgerTest : public CliTest {
 protected:
  const Bytes image = Plain(300);
  std::unique_ptr<PostgresServer> server;
  std::string ledger;

  void SetUp() override {
    if (!PostgresServer::Available()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
    CliTest::SetUp();
    Package("", image);
    server = std::make_unique<PostgresServer>();
    ledger = server->Conninfo();
  }

  std::vector<std::string> Station(const std::vector<std::string>& ports, std::vector<std::string> more) const {
    std::vector<std::string> args{KORVANE_CLI, "--station", "--ledger", ledger};
    for (const std::string& port : ports) args.insert(args.end(), {"-p", port});
    args.insert(args.end(), more.begin(), more.end());
    args.push_back((dir / "fw.ini").string());
    return args;
  }
  std::vector<std::string> Boards(int boards) const {
    return {"--package", (dir / "fw.ini").string(), "--boards", std::to_string(boards), "--board-gap", "1200",
            "--hold-ms", "200"};
  }
};

// Two stations of two slots each draw their serials from the line's counter: eight boards,
// eight distinct values in a row, every one with its passed row; the line's sums count them.
TEST_F(LineLedgerTest, TwoStationsShareTheLedgerAndTheCounter) {
  Simulator sim(Boards(2), dir / "out", 4);
  ASSERT_EQ(sim.Ports.size(), 4u) << sim.Stderr();
  const std::vector<std::string> counter{"--count", "2", "--serial", "counter:line-1=SN-000001"};
  Child first(Station({sim.Ports[0], sim.Ports[1]}, counter));
  Child second(Station({sim.Ports[2], sim.Ports[3]}, counter));
  ASSERT_EQ(first.Wait(120s), 0) << first.Out << first.Err;
  ASSERT_EQ(second.Wait(120s), 0) << second.Out << second.Err;
  EXPECT_EQ(sim.Stop(), 0);

  std::vector<std::string> passed = PassedSerials(first.Out);
  const std::vector<std::string> more = PassedSerials(second.Out);
  EXPECT_EQ(passed.size(), 4u) << first.Out;
  EXPECT_EQ(more.size(), 4u) << second.Out;
  passed.insert(passed.end(), more.begin(), more.end());
  const std::set<std::string> distinct(passed.begin(), passed.end());
  EXPECT_EQ(distinct, (std::set<std::string>{"SN-000001", "SN-000002", "SN-000003", "SN-000004", "SN-000005",
                                             "SN-000006", "SN-000007", "SN-000008"}));
  EXPECT_EQ(server->Value("SELECT next FROM counters WHERE name = 'line-1'"), "SN-000009");
  EXPECT_EQ(server->Value("SELECT count(DISTINCT serial) || ' ' || count(*) FROM runs WHERE result = 'passed'"),
            "8 8");
  EXPECT_EQ(server->Value("SELECT count(*) FROM runs WHERE result <> 'passed'"), "0");
  for (int bus = 1; bus <= 4; ++bus)
    for (int board = 1; board <= 2; ++board) {
      const auto file = dir / "out" / ("bus-" + std::to_string(bus)) / ("board-" + std::to_string(board)) /
                        "device-0x10.bin";
      std::ifstream in(file, std::ios::binary);
      EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), image) << file;
    }

  // Both stations run on this machine: one station, eight boards, each passed at its first run.
  Child sums({KORVANE_CLI, "--ledger", ledger, "--history", "--since", "2000-01-01", "--by", "station"});
  ASSERT_EQ(sums.Wait(30s), 0) << sums.Err;
  const std::regex row(R"(\n\S+ +8 +8 +100\.0 % +\d+\.\d s +0  -\n)");
  EXPECT_TRUE(std::regex_search(sums.Out, row)) << sums.Out;
  EXPECT_EQ(sums.Out.rfind("station  boards  passed  first-pass yield  mean time a board  refused  steps that failed most",
                           0),
            0u)
      << sums.Out;
}

// A serial that passed at one station is refused at the other before anything reaches its
// board; the history through the URI form shows both runs.
TEST_F(LineLedgerTest, ASerialPassedAtOneStationIsRefusedAtTheOther) {
  {
    Simulator sim = StartSimulator({});
    ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
    Child one({KORVANE_CLI, "-p", sim.Port, "--ledger", ledger, "--serial", "value:SN-004711",
               (dir / "fw.ini").string()});
    ASSERT_EQ(one.Wait(60s), 0) << one.Out << one.Err;
    EXPECT_EQ(sim.Stop(), 0);
  }
  std::filesystem::remove_all(dir / "out");
  std::filesystem::create_directories(dir / "out");
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child other({KORVANE_CLI, "-p", sim.Port, "--ledger", server->Uri(), "--serial", "value:SN-004711",
               (dir / "fw.ini").string()});
  ASSERT_EQ(other.Wait(60s), 6) << other.Out << other.Err;
  EXPECT_NE(other.Err.find("SN-004711 passed on "), std::string::npos) << other.Err;
  EXPECT_NE(other.Err.find("--allow-repeat programs it again"), std::string::npos) << other.Err;
  EXPECT_EQ(sim.Stop(), 0);
  size_t received = 0;
  for (const LogEntry& e : sim.Log()) received += e.Dir == "in" ? 1 : 0;
  EXPECT_EQ(received, 0u) << "the refused board's devices heard the run";

  Child history({KORVANE_CLI, "--ledger", server->Uri(), "--history", "SN-004711"});
  ASSERT_EQ(history.Wait(30s), 0) << history.Err;
  const size_t refused = history.Out.find("  refused  SN-004711  ");
  const size_t passed = history.Out.find("  passed  SN-004711  ");
  ASSERT_NE(refused, std::string::npos) << history.Out;
  ASSERT_NE(passed, std::string::npos) << history.Out;
  EXPECT_LT(refused, passed) << history.Out;
}

// The server stopped mid-shift: the slots say "Ledger unreachable" and program nothing until
// it is back; the row of a board that passed meanwhile is written then. Every board that
// passed has its passed row, each serial once.
TEST_F(LineLedgerTest, AServerStoppedAndStartedAgainMidShiftLosesNoPassedRow) {
  Simulator sim(Boards(3), dir / "out", 2);
  ASSERT_EQ(sim.Ports.size(), 2u) << sim.Stderr();
  Child station(Station(sim.Ports, {"--count", "3", "--serial", "counter:mid=M-0001"}));
  std::string out, err;
  ASSERT_TRUE(ReadUntil(station.OutFd(), out, Clock::now() + 60s,
                        [](const std::string& t) { return t.find(": PASS") != std::string::npos; }))
      << out;
  server->Stop();
  ASSERT_TRUE(ReadUntil(station.ErrFd(), err, Clock::now() + 60s,
                        [](const std::string& t) { return t.find("Ledger unreachable: ") != std::string::npos; }))
      << err;
  EXPECT_NE(err.find("Ledger unreachable: " + LedgerDisplayName(ledger) + ": "), std::string::npos) << err;
  server->Start();
  ASSERT_EQ(station.Wait(120s), 0) << out << station.Out << err << station.Err;
  out += station.Out;
  err += station.Err;
  EXPECT_NE(err.find("the ledger answers again"), std::string::npos) << err;
  EXPECT_EQ(sim.Stop(), 0);

  const std::vector<std::string> passed = PassedSerials(out);
  ASSERT_EQ(passed.size(), 6u) << out;
  EXPECT_EQ(std::set<std::string>(passed.begin(), passed.end()).size(), 6u) << out;
  for (const std::string& serial : passed)
    EXPECT_EQ(server->Value("SELECT count(*) FROM runs WHERE result = 'passed' AND serial = '" + serial + "'"), "1")
        << serial;
  EXPECT_EQ(server->Value("SELECT count(*) FROM runs WHERE result = 'passed'"), "6");
}

// A plain run started while the server is down sends nothing to its board until the server
// is back, then programs it and writes its row.
TEST_F(LineLedgerTest, ARunStartedWhileTheServerIsDownWaitsForIt) {
  server->Stop();
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli({KORVANE_CLI, "-p", sim.Port, "--ledger", ledger, "--serial", "value:SN-000777",
             (dir / "fw.ini").string()});
  std::string err;
  ASSERT_TRUE(ReadUntil(cli.ErrFd(), err, Clock::now() + 60s,
                        [](const std::string& t) { return t.find("Ledger unreachable: ") != std::string::npos; }))
      << err;
  EXPECT_NE(err.find("trying again every 3 s"), std::string::npos) << err;
  server->Start();
  ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << err << cli.Err;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(sim.Image(0x10), image);
  EXPECT_EQ(server->Value("SELECT result FROM runs WHERE serial = 'SN-000777'"), "passed");
}

}  // namespace

// A password on the command line is refused as a wrong usage, before any connection, and the
// message never shows it.
TEST(LineLedgerUsageTest, APasswordInTheConnectionIsRefused) {
  for (const char* given : {"postgresql://station:s3cret@127.0.0.1:1/line", "host=127.0.0.1 port=1 password=s3cret"}) {
    Child cli({KORVANE_CLI, "--ledger", given, "--history", "SN-1"});
    ASSERT_EQ(cli.Wait(30s), 3) << cli.Out << cli.Err;
    EXPECT_EQ(cli.Err.find("s3cret"), std::string::npos) << cli.Err;
    EXPECT_EQ(cli.Out.find("s3cret"), std::string::npos) << cli.Out;
    EXPECT_NE(cli.Err.find("~/.pgpass"), std::string::npos) << cli.Err;
  }
}

}  // namespace korvane::test
