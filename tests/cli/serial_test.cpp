// korvane-cli --serial against korvane-devsim: every board's serial from a counter, a list, a
// scan or a value, kept in the ledger; a serial that passed before refused before anything
// reaches the board; a ledger that is locked or damaged stops the run before the board.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CliFixture.h"
#include "core/Ledger.h"

namespace korvane::test {
namespace {

using Json = nlohmann::json;

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Json> StartLines(const std::filesystem::path& report) {
  std::vector<Json> starts;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) {
    Json json = Json::parse(line);
    if (json["type"] == "start") starts.push_back(std::move(json));
  }
  return starts;
}

class SerialTest : public CliTest {
 protected:
  const Bytes image = Plain(300);
  std::string ledger;

  void SetUp() override {
    CliTest::SetUp();
    Package("", image);
    ledger = (dir / "ledger.sqlite").string();
  }

  std::vector<std::string> Station(const std::vector<std::string>& ports, std::vector<std::string> more) {
    std::vector<std::string> args{KORVANE_CLI, "--station", "--ledger", ledger};
    for (const std::string& port : ports) args.insert(args.end(), {"-p", port});
    args.insert(args.end(), more.begin(), more.end());
    args.push_back((dir / "fw.ini").string());
    return args;
  }
  std::vector<std::string> OnePort(const std::string& port, std::vector<std::string> more) {
    std::vector<std::string> args{KORVANE_CLI, "-p", port, "--ledger", ledger};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back((dir / "fw.ini").string());
    return args;
  }
  std::string History(const std::vector<std::string>& more) {
    std::vector<std::string> args{KORVANE_CLI, "--ledger", ledger, "--history"};
    args.insert(args.end(), more.begin(), more.end());
    Child history(args);
    EXPECT_EQ(history.Wait(30s), 0) << history.Out << history.Err;
    return history.Out;
  }
  // What board (from 1) of bus (from 1, 0 for one bus) took as its image: empty when nothing.
  Bytes BoardImage(int board, size_t bus = 0) const {
    std::filesystem::path folder = dir / "out";
    if (bus > 0) folder /= "bus-" + std::to_string(bus);
    std::ifstream file(folder / ("board-" + std::to_string(board)) / "device-0x10.bin", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  static void Type(Child& child, const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(child.InFd(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What reached the simulated devices: every packet it took in (after Stop).
  static size_t Received(const Simulator& sim) {
    size_t n = 0;
    for (const LogEntry& e : sim.Log()) n += e.Dir == "in" ? 1 : 0;
    return n;
  }
};

// Three boards from a counter, the second failing: it keeps its serial for the next board,
// and the counter ends at the value after the last pass. The report and the history name
// each board's serial.
TEST_F(SerialTest, ACounterGivesEachBoardTheNextValueAndAFailedBoardsSerialToTheNext) {
  const auto counter = dir / "next.txt";
  std::ofstream(counter) << "SN-000041\n";
  Simulator sim = StartSimulator(
      {"--boards", "3", "--board-gap", "1500", "--hold-ms", "200", "--board-fault", "2:refuse:0x0E@0x10"});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  const auto report = dir / "station.jsonl";
  Child cli(Station({sim.Port}, {"--count", "2", "--serial", "counter:" + counter.string(), "--report",
                                 report.string()}));
  ASSERT_EQ(cli.Wait(60s), 1) << cli.Out << cli.Err;
  EXPECT_NE(cli.Out.find("board 1 (SN-000041): PASS"), std::string::npos) << cli.Out;
  EXPECT_NE(cli.Out.find("board 2 (SN-000042): FAIL"), std::string::npos) << cli.Out;
  EXPECT_NE(cli.Out.find("board 3 (SN-000042): PASS"), std::string::npos) << cli.Out;
  EXPECT_EQ(ReadText(counter), "SN-000043\n");
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(BoardImage(3), image);

  std::vector<std::string> serials;
  for (const Json& start : StartLines(report)) {
    serials.push_back(start["serial"]);
    EXPECT_EQ(start["serial_source"], "counter");
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"SN-000041", "SN-000042", "SN-000042"}));

  // Newest first: the pass, then the failure with its reason.
  const std::string history = History({"SN-000042"});
  const size_t passed = history.find("  passed  SN-000042  ");
  const size_t failed = history.find("  failed  SN-000042  ");
  ASSERT_NE(passed, std::string::npos) << history;
  ASSERT_NE(failed, std::string::npos) << history;
  EXPECT_LT(passed, failed) << history;
  EXPECT_NE(history.find("slot 1 board 3"), std::string::npos) << history;
  EXPECT_NE(history.find("(0E)"), std::string::npos) << history;
}

// A serial that passed is refused before anything is sent: its board is counted as refused
// and gets no image; the next board takes the list's next line; the station ends with 6. The
// operator puts each board in and takes it out (the simulator's fixture).
TEST_F(SerialTest, AListedSerialThatPassedIsRefusedAndItsBoardGetsNothing) {
  const auto list = dir / "serials.txt";
  std::ofstream(list) << "L-1\nL-1\nL-2\n";
  Simulator sim({"--package", (dir / "fw.ini").string(), "--out", (dir / "out").string(), "--fixture", "--echo-log"},
                {}, 1, true);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Station({sim.Port}, {"--count", "2", "--serial", "list:" + list.string()}));
  std::string out;
  // Each board in once the station looks into the empty fixture, and out once it is said.
  const auto board = [&](const std::string& said) {
    ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"no-board\"", "FF 00 01 10 FC 01 08 C5"}, 20s));
    ASSERT_TRUE(sim.Send("insert"));
    ASSERT_TRUE(ReadUntil(cli.OutFd(), out, Clock::now() + 30s,
                          [&](const std::string& t) { return t.find(said) != std::string::npos; }))
        << out;
    ASSERT_TRUE(sim.Send("remove"));
    ASSERT_TRUE(sim.WaitForLine("\"event\":\"board-out\"", 10s));
  };
  board("board 1 (L-1): PASS");
  board("board 2 (L-1): REFUSED: L-1 passed on ");
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"no-board\"", "FF 00 01 10 FC 01 08 C5"}, 20s));
  ASSERT_TRUE(sim.Send("insert"));
  ASSERT_EQ(cli.Wait(60s), 6) << out << cli.Out << cli.Err;
  out += cli.Out;
  EXPECT_NE(out.find("; --allow-repeat programs it again"), std::string::npos) << out;
  EXPECT_NE(out.find("board 3 (L-2): PASS"), std::string::npos) << out;
  EXPECT_NE(out.find("passed 2, failed 0, refused 1, yield 100.0 % (counted)"), std::string::npos) << out;
  EXPECT_EQ(ReadText(list), "");
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(BoardImage(1), image);
  EXPECT_TRUE(BoardImage(2).empty());
  EXPECT_EQ(BoardImage(3), image);
  // Board 2 heard the station's looks alone: no command of a download reached it.
  bool inTwo = false;
  size_t heard = 0;
  std::ifstream log(dir / "out" / "log.jsonl");
  for (std::string line; std::getline(log, line);) {
    const Json entry = Json::parse(line);
    if (entry["event"] == "board-in") inTwo = entry["detail"] == "board 2";
    if (entry["event"] == "board-out") inTwo = false;
    if (!inTwo || entry["dir"] != "in") continue;
    // The boot-mode check (08) that found it, and the unknown command (00) that looks for its
    // removal: no speed change, erase or image.
    const std::string bytes = entry.value("bytes", "");
    EXPECT_TRUE(bytes == "08" || bytes == "00") << line;
    ++heard;
    EXPECT_NE(entry["event"], "image") << line;
  }
  EXPECT_GT(heard, 0u);
  EXPECT_NE(History({"L-1"}).find("  refused  L-1  "), std::string::npos);
}

TEST_F(SerialTest, AListThatRunsOutEndsTheSlot) {
  const auto list = dir / "serials.txt";
  std::ofstream(list) << "L-7\n";
  Simulator sim = StartSimulator({"--boards", "2", "--board-gap", "1500", "--hold-ms", "200"});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Station({sim.Port}, {"--serial", "list:" + list.string()}));
  ASSERT_EQ(cli.Wait(60s), 6) << cli.Out << cli.Err;
  EXPECT_NE(cli.Out.find("board 1 (L-7): PASS"), std::string::npos) << cli.Out;
  EXPECT_NE(cli.Out.find("(serial-failed): no serial left in " + list.string()), std::string::npos) << cli.Out;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_TRUE(BoardImage(2).empty());
}

// One slot: a line of standard input is the next board's serial; a scan off the pattern or a
// blank one is refused, and the slot waits for the next.
TEST_F(SerialTest, AScanOffThePatternIsRefusedAndTheNextScanTaken) {
  Simulator sim = StartSimulator({"--boards", "1", "--board-gap", "1500", "--hold-ms", "200"});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Station({sim.Port}, {"--count", "1", "--serial", "scan", "--serial-pattern", "SN-[0-9]{6}"}), -1, true);
  Type(cli, "SN-12");
  Type(cli, "");
  Type(cli, "SN-004711");
  ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  EXPECT_NE(cli.Err.find("the scan \"SN-12\" does not match --serial-pattern SN-[0-9]{6}; scan the board's label again"),
            std::string::npos)
      << cli.Err;
  EXPECT_NE(cli.Err.find("a blank scan is no serial"), std::string::npos) << cli.Err;
  EXPECT_NE(cli.Out.find("board 1 (SN-004711): PASS"), std::string::npos) << cli.Out;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_NE(History({"SN-004711"}).find("  passed  SN-004711  "), std::string::npos);
}

// Several slots: a line names its slot first; a slot without a scan sends nothing.
TEST_F(SerialTest, WithTwoSlotsEachScanNamesItsSlot) {
  Simulator sim({"--package", (dir / "fw.ini").string(), "--boards", "1", "--board-gap", "1500", "--hold-ms", "200"},
                dir / "out", 2);
  ASSERT_EQ(sim.Ports.size(), 2u) << sim.Stderr();
  Child cli(Station(sim.Ports, {"--count", "1", "--serial", "scan"}), -1, true);
  Type(cli, "2 SN-B");
  // Slot 2 passes its board while slot 1 has no serial and sends nothing.
  std::string seen;
  ReadUntil(cli.OutFd(), seen, Clock::now() + 30s,
            [](const std::string& t) { return t.find("(SN-B): PASS") != std::string::npos; });
  EXPECT_NE(seen.find("[" + sim.Ports[1] + "] board 1 (SN-B): PASS"), std::string::npos) << seen;
  EXPECT_TRUE(BoardImage(1, 1).empty());
  Type(cli, "1 SN-A");
  ASSERT_EQ(cli.Wait(60s), 0) << seen << cli.Out << cli.Err;
  cli.Out = seen + cli.Out;
  EXPECT_NE(cli.Out.find("[" + sim.Ports[0] + "] board 1 (SN-A): PASS"), std::string::npos) << cli.Out;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(BoardImage(1, 1), image);
  EXPECT_EQ(BoardImage(1, 2), image);
}

// A plain run with value:TEXT: the second run of the same serial is refused with where and
// what it passed, and nothing reaches the devices; --allow-repeat programs it and marks it.
TEST_F(SerialTest, APlainRunsRepeatIsRefusedUntilAllowed) {
  {
    Simulator sim = StartSimulator({});
    ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
    Child first(OnePort(sim.Port, {"--serial", "value:SN-7", "--report", (dir / "first.jsonl").string()}));
    ASSERT_EQ(first.Wait(60s), 0) << first.Out << first.Err;
    const std::vector<Json> starts = StartLines(dir / "first.jsonl");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["serial"], "SN-7");
    EXPECT_EQ(starts[0]["serial_source"], "value");
    EXPECT_EQ(sim.Stop(), 0);
  }
  {
    std::filesystem::remove_all(dir / "out");
    Simulator sim = StartSimulator({});
    ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
    Child again(OnePort(sim.Port, {"--serial", "value:SN-7", "--report", (dir / "again.jsonl").string()}));
    ASSERT_EQ(again.Wait(60s), 6) << again.Out << again.Err;
    EXPECT_NE(again.Out.find("Error: Serial refused!"), std::string::npos) << again.Out;
    EXPECT_NE(again.Err.find("korvane-cli: SN-7 passed on "), std::string::npos) << again.Err;
    EXPECT_NE(again.Err.find(" with fw.ini (sha256 "), std::string::npos) << again.Err;
    EXPECT_NE(again.Err.find("); --allow-repeat programs it again"), std::string::npos) << again.Err;
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_EQ(Received(sim), 0u);
    EXPECT_TRUE(StartLines(dir / "again.jsonl").empty());
  }
  {
    std::filesystem::remove_all(dir / "out");
    Simulator sim = StartSimulator({});
    ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
    Child allowed(OnePort(sim.Port, {"--serial", "value:SN-7", "--allow-repeat"}));
    ASSERT_EQ(allowed.Wait(60s), 0) << allowed.Out << allowed.Err;
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_EQ(sim.Image(0x10), image);
  }
  const std::string history = History({"SN-7"});
  EXPECT_EQ(Count(history, "  passed  SN-7  "), 2u) << history;
  EXPECT_EQ(Count(history, "  refused  SN-7  "), 1u) << history;
  // Newest first: the allowed repeat heads the list.
  EXPECT_EQ(history.find("passed  SN-7"), history.find("  passed  SN-7  ") + 2) << history;
  EXPECT_LT(history.find("(repeat, --allow-repeat)"), history.find("  refused  ")) << history;
  // The same rows as CSV, for a spreadsheet.
  const std::string csv = History({"--since", "2000-01-01", "--csv"});
  EXPECT_EQ(csv.rfind("serial,result,reason,start,end,ms,package,image_sha256,", 0), 0u) << csv;
  EXPECT_EQ(Count(csv, "\r\nSN-7,"), 3u) << csv;
}

// Plain runs from a counter: a counter set back by mistake gives a serial that passed; it is
// refused and used up, so the next run takes the value after it.
TEST_F(SerialTest, APlainRunsCounterSetBackIsRefusedOnceAndMovesOn) {
  const auto counter = dir / "next.txt";
  const auto run = [&](int expected) {
    std::filesystem::remove_all(dir / "out");
    Simulator sim = StartSimulator({});
    ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
    Child cli(OnePort(sim.Port, {"--serial", "counter:" + counter.string()}));
    ASSERT_EQ(cli.Wait(60s), expected) << cli.Out << cli.Err;
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_EQ(Received(sim) == 0, expected == 6);
  };
  std::ofstream(counter) << "P-0099\n";
  run(0);
  EXPECT_EQ(ReadText(counter), "P-0100\n");
  std::ofstream(counter) << "P-0099\n";
  run(6);
  EXPECT_EQ(ReadText(counter), "P-0100\n");
  run(0);
  EXPECT_EQ(ReadText(counter), "P-0101\n");
  const std::string history = History({"--since", "2000-01-01"});
  EXPECT_EQ(Count(history, "  passed  P-0099  "), 1u) << history;
  EXPECT_EQ(Count(history, "  refused  P-0099  "), 1u) << history;
  EXPECT_EQ(Count(history, "  passed  P-0100  "), 1u) << history;
}

// A ledger another program holds locked: the run waits its busy timeout, then names the
// ledger and the lock, and sends nothing.
TEST_F(SerialTest, ALockedLedgerStopsTheRunBeforeTheBoard) {
  {
    std::string error;
    ASSERT_TRUE(Ledger::Open(ledger, &error)) << error;
  }
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(ledger.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(OnePort(sim.Port, {"--serial", "value:SN-8"}));
  const int code = cli.Wait(60s);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_EQ(code, 6) << cli.Out << cli.Err;
  EXPECT_NE(cli.Err.find("the ledger " + ledger + " is locked by another program (waited 5.0 s)"), std::string::npos)
      << cli.Err;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(Received(sim), 0u);
}

// A damaged ledger ends a station's slot before its first board: nothing is sent to it.
TEST_F(SerialTest, ADamagedLedgerEndsTheSlotBeforeAnyBoard) {
  std::ofstream(ledger, std::ios::binary) << std::string(4096, 'x');
  const auto counter = dir / "next.txt";
  std::ofstream(counter) << "SN-000001\n";
  Simulator sim = StartSimulator({"--boards", "1", "--board-gap", "1500", "--hold-ms", "200"});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Station({sim.Port}, {"--serial", "counter:" + counter.string()}));
  ASSERT_EQ(cli.Wait(60s), 6) << cli.Out << cli.Err;
  EXPECT_NE(cli.Out.find("(serial-failed): the ledger " + ledger + " is damaged: file is not a database"),
            std::string::npos)
      << cli.Out;
  EXPECT_EQ(ReadText(counter), "SN-000001\n");
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(Received(sim), 0u);
}

}  // namespace
}  // namespace korvane::test
