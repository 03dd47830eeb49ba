// korvane-cli --station against korvane-devsim playing a production line: boards put into the
// fixture and taken out, by its automatic mode (--boards) or by commands on its standard
// input (--fixture). Each test waits for the programs' own lines, never for a fixed time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/CliFixture.h"

namespace korvane::test {
namespace {

using Json = nlohmann::json;

std::vector<Json> ReadReport(const std::filesystem::path& file) {
  std::vector<Json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// The boot-mode check (08) to 0x10 as the line carries it: FF, protocol 00, family 01,
// address 10, length FC (one byte, encoded), 01 08, CRC-8 C5.
const char* const kBootCheck = "\"bytes\":\"FF 00 01 10 FC 01 08 C5\"";

class StationTest : public CliTest {
 protected:
  // The image that every board takes: 5 packets of one device at 0x10.
  const Bytes image = Plain(300);

  void SetUp() override {
    CliTest::SetUp();
    Package("", image);
  }

  std::vector<std::string> Station(const std::vector<std::string>& ports, std::vector<std::string> more) {
    std::vector<std::string> args{KORVANE_CLI, "--station"};
    for (const std::string& port : ports) args.insert(args.end(), {"-p", port});
    args.insert(args.end(), more.begin(), more.end());
    args.push_back((dir / "fw.ini").string());
    return args;
  }

  // What board number board (from 1) of bus (from 1, 0 for a single bus) took as its image.
  Bytes BoardImage(int board, size_t bus = 0) const {
    std::filesystem::path folder = dir / "out";
    if (bus > 0) folder /= "bus-" + std::to_string(bus);
    std::ifstream file(folder / ("board-" + std::to_string(board)) / "device-0x10.bin", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
};

// Five boards come and go on one fixture; --count 5 ends the station once they have passed,
// each board whole, each one run of the report with its number, then the station's line.
TEST_F(StationTest, FiveBoardsOnOneSlotAreCounted) {
  Simulator sim = StartSimulator({"--boards", "5", "--board-gap", "1500", "--hold-ms", "200"});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Station({sim.Port}, {"--count", "5", "--report", (dir / "station.jsonl").string()}));
  ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  EXPECT_EQ(Count(cli.Out, ": PASS in "), 5u) << cli.Out;
  EXPECT_NE(cli.Out.find("board 5: PASS"), std::string::npos) << cli.Out;
  EXPECT_NE(cli.Out.find("Station: 5 boards, passed 5, failed 0, yield 100.0 %"), std::string::npos) << cli.Out;
  EXPECT_EQ(sim.Stop(), 0);
  for (int board = 1; board <= 5; ++board) EXPECT_EQ(BoardImage(board), image) << "board " << board;

  const std::vector<Json> report = ReadReport(dir / "station.jsonl");
  std::vector<int> boards;
  for (const Json& line : report)
    if (line["type"] == "start") {
      boards.push_back(line["board"].get<int>());
      EXPECT_FALSE(line["host"].get<std::string>().empty());
      EXPECT_EQ(line["port"], sim.Port);
    }
  EXPECT_EQ(boards, (std::vector<int>{1, 2, 3, 4, 5}));
  ASSERT_FALSE(report.empty());
  const Json& station = report.back();
  EXPECT_EQ(station["type"], "station");
  EXPECT_EQ(station["passed"], 5);
  EXPECT_EQ(station["failed"], 0);
  EXPECT_EQ(station["slots"][0]["end"], "counted");
}

// A failing board is counted, said with its device and step, and the next board is served:
// the station ends with exit code 1 and a yield of two in three.
TEST_F(StationTest, FailingBoardIsCountedAndTheNextServed) {
  Simulator sim = StartSimulator(
      {"--boards", "3", "--board-gap", "1500", "--hold-ms", "200", "--board-fault", "2:refuse:0x0E@0x10"});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Station({sim.Port}, {"--count", "2"}));
  ASSERT_EQ(cli.Wait(60s), 1) << cli.Out << cli.Err;
  EXPECT_NE(cli.Out.find("board 1: PASS"), std::string::npos) << cli.Out;
  EXPECT_NE(cli.Out.find("board 2: FAIL in "), std::string::npos) << cli.Out;
  EXPECT_NE(cli.Out.find("0x10 saving of permanent parameters (0E)"), std::string::npos) << cli.Out;
  EXPECT_NE(cli.Out.find("board 3: PASS"), std::string::npos) << cli.Out;
  EXPECT_NE(cli.Out.find("passed 2, failed 1, yield 66.7 %"), std::string::npos) << cli.Out;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(BoardImage(3), image);
}

// A board taken out in the middle of its image fails; the fixture, empty now, is only asked
// for a board with the boot-mode check, at most twice a second, until the next one is put in.
TEST_F(StationTest, BoardTakenOutMidImageFailsAndTheNextIsServed) {
  // A slow line, so that the image is still under way when the board goes.
  Package("PROG_BAUD=9600\n", Plain(3000));
  Simulator sim({"--package", (dir / "fw.ini").string(), "--out", (dir / "out").string(), "--fixture", "--echo-log",
                 "--line-rate"},
                {}, 1, true);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Station({sim.Port}, {"--count", "1"}));
  ASSERT_TRUE(sim.Send("insert"));
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"image\"", "\"dir\":\"in\""}, 20s));
  ASSERT_TRUE(sim.Send("remove"));
  ASSERT_TRUE(sim.WaitForLine("\"event\":\"board-out\"", 10s));
  // The board out: its FAIL is said, then the empty fixture is asked for a board.
  std::string out;
  ASSERT_TRUE(ReadUntil(cli.OutFd(), out, Clock::now() + 20s, [](const std::string& t) {
    return t.find("board 1: FAIL") != std::string::npos;
  })) << out;
  // The next board goes in once the station looks into the empty fixture, as an operator
  // waits for "Insert board": one put in before that is taken for the one that left.
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"no-board\"", kBootCheck}, 20s));
  ASSERT_TRUE(sim.Send("insert"));
  ASSERT_EQ(cli.Wait(60s), 1) << out << cli.Out << cli.Err;
  out += cli.Out;
  EXPECT_NE(out.find("board 2: PASS"), std::string::npos) << out;
  EXPECT_NE(out.find("passed 1, failed 1, yield 50.0 %"), std::string::npos) << out;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(BoardImage(2), Plain(3000));
  // Once the station looked for the next board, the empty fixture heard the boot-mode check
  // alone, at most twice a second, until the board was in.
  std::vector<double> looks;
  std::ifstream log(dir / "out" / "log.jsonl");
  for (std::string line; std::getline(log, line);) {
    const Json entry = Json::parse(line);
    if (entry["event"] == "board-in" && entry["detail"] == "board 2") break;
    if (entry["event"] != "no-board") continue;
    const std::string bytes = entry["bytes"];
    const std::string look = "FF 00 01 10 FC 01 08 C5";
    if (bytes == look)
      looks.push_back(entry["time_ms"].get<double>());
    else  // a look that the next board's arrival cut short is a look too
      EXPECT_TRUE(looks.empty() || look.rfind(bytes, 0) == 0) << "after a look for a board: " << line;
  }
  ASSERT_GE(looks.size(), 1u);
  for (size_t i = 1; i < looks.size(); ++i) EXPECT_GE(looks[i] - looks[i - 1], 450.0);
}

// Two fixtures at once: each slot counts its own boards, and both end at --count.
TEST_F(StationTest, TwoSlotsServeTheirBoardsSideBySide) {
  Simulator sim({"--package", (dir / "fw.ini").string(), "--boards", "2", "--board-gap", "1500", "--hold-ms", "200"},
                dir / "out", 2);
  ASSERT_EQ(sim.Ports.size(), 2u) << sim.Stderr();
  Child cli(Station(sim.Ports, {"--count", "2"}));
  ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  for (const std::string& port : sim.Ports) {
    EXPECT_NE(cli.Out.find("[" + port + "] board 2: PASS"), std::string::npos) << cli.Out;
    EXPECT_NE(cli.Out.find("[" + port + "] passed 2, failed 0, yield 100.0 % (counted)"), std::string::npos) << cli.Out;
  }
  EXPECT_NE(cli.Out.find("Station: 4 boards, passed 4"), std::string::npos) << cli.Out;
  EXPECT_EQ(sim.Stop(), 0);
  for (size_t bus = 1; bus <= 2; ++bus)
    for (int board = 1; board <= 2; ++board) EXPECT_EQ(BoardImage(board, bus), image) << bus << "/" << board;
}

// Ctrl-C in the middle of a board stops it as a stop does and ends the station with its
// summary: exit code 130, the board's run recorded as stopped, and not counted.
TEST_F(StationTest, InterruptInTheMiddleOfABoardEndsTheStation) {
  Package("PROG_BAUD=9600\n", Plain(3000));
  Simulator sim({"--package", (dir / "fw.ini").string(), "--out", (dir / "out").string(), "--fixture", "--echo-log",
                 "--line-rate"},
                {}, 1, true);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Station({sim.Port}, {"--report", (dir / "station.jsonl").string()}));
  ASSERT_TRUE(sim.Send("insert"));
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"image\"", "\"dir\":\"in\""}, 20s));
  kill(cli.Pid(), SIGINT);
  ASSERT_EQ(cli.Wait(20s), 130) << cli.Out << cli.Err;
  // No yield without a board, and the board in the fixture named as half-programmed.
  EXPECT_NE(cli.Out.find("passed 0, failed 0 (stopped-in-board): board 1 was stopped half-way: the board in the "
                         "fixture is half-programmed"),
            std::string::npos)
      << cli.Out;
  const std::vector<Json> report = ReadReport(dir / "station.jsonl");
  ASSERT_GE(report.size(), 2u);
  EXPECT_EQ(report[report.size() - 2]["type"], "end");
  EXPECT_EQ(report[report.size() - 2]["result"], "stopped");
  EXPECT_EQ(report.back()["type"], "station");
  EXPECT_EQ(report.back()["slots"][0]["end"], "stopped-in-board");
  EXPECT_EQ(sim.Stop(), 0);
}

// The next shift into the same report adds its boards after the last shift's, never in their
// place, and the banner says so.
TEST_F(StationTest, ASecondShiftAddsToTheReport) {
  const std::filesystem::path report = dir / "shift.jsonl";
  for (int shift = 1; shift <= 2; ++shift) {
    SCOPED_TRACE("shift " + std::to_string(shift));
    Simulator sim = StartSimulator({"--boards", "1", "--board-gap", "1500", "--hold-ms", "200"});
    ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
    Child cli(Station({sim.Port}, {"--count", "1", "--report", report.string()}));
    ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
    EXPECT_EQ(Count(cli.Err, report.string() + " holds earlier runs: this station's are added after them"),
              shift == 1 ? 0u : 1u)
        << cli.Err;
    EXPECT_EQ(sim.Stop(), 0);
  }
  std::vector<std::string> types;
  for (const Json& line : ReadReport(report))
    if (line["type"] == "start" || line["type"] == "station") types.push_back(line["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"start", "station", "start", "station"}));
}

// A board swapped in 0.2 s after a pass is a new board: the devices that passed run their
// firmware and answer nothing, so the station programs the one that answers at once and
// says so.
TEST_F(StationTest, ABoardSwappedInRightAfterAPassIsProgrammed) {
  Simulator sim({"--package", (dir / "fw.ini").string(), "--out", (dir / "out").string(), "--fixture"}, {}, 1, true);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Station({sim.Port}, {"--count", "2"}));
  ASSERT_TRUE(sim.Send("insert"));
  std::string out;
  ASSERT_TRUE(ReadUntil(cli.OutFd(), out, Clock::now() + 30s, [](const std::string& t) {
    return t.find("board 1: PASS") != std::string::npos;
  })) << out;
  ASSERT_TRUE(sim.Send("remove"));
  ASSERT_TRUE(sim.Send("wait 200"));
  ASSERT_TRUE(sim.Send("insert"));
  ASSERT_EQ(cli.Wait(60s), 0) << out << cli.Out << cli.Err;
  out += cli.Out;
  EXPECT_NE(out.find("[" + sim.Port + "] a new board is in (board 1 passed and is out): programming it"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("board 2: PASS"), std::string::npos) << out;
  EXPECT_NE(out.find("passed 2, failed 0, yield 100.0 % (counted)"), std::string::npos) << out;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(BoardImage(1), image);
  EXPECT_EQ(BoardImage(2), image);
}

// A board swapped in 0.3 s after a fail cannot be told from the one that failed: within 10 s
// of "take the board out" korvane-cli says a board is still in, on standard error written to
// a file, and never programs it under the old result.
TEST_F(StationTest, ABoardSwappedInRightAfterAFailIsNamedAsStillThere) {
  Simulator sim({"--package", (dir / "fw.ini").string(), "--out", (dir / "out").string(), "--fixture"}, {}, 1, true);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  const std::filesystem::path errors = dir / "station-errors.txt";
  const int errFd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(errFd, 0);
  Child cli(Station({sim.Port}, {}), errFd);
  close(errFd);
  ASSERT_TRUE(sim.Send("insert refuse:0x0E@0x10"));
  std::string out;
  ASSERT_TRUE(ReadUntil(cli.OutFd(), out, Clock::now() + 30s, [](const std::string& t) {
    return t.find("board 1: FAIL") != std::string::npos;
  })) << out;
  const Clock::time_point failed = Clock::now();
  ASSERT_TRUE(sim.Send("remove"));
  ASSERT_TRUE(sim.Send("wait 300"));
  ASSERT_TRUE(sim.Send("insert"));
  // The file is read as it grows, until the notice is in it (or the bound passes).
  const std::string notice = "[" + sim.Port +
                             "] korvane-cli: a board is still in the fixture 10 s after board 1 failed: take it out; "
                             "a board put in without the fixture empty for a moment is not programmed";
  std::string written;
  const auto read = [&] {
    std::ifstream file(errors);
    written.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return written.find(notice) != std::string::npos;
  };
  while (!read() && Clock::now() < failed + 30s) {
    pollfd none{-1, 0, 0};
    poll(&none, 0, 100);
  }
  EXPECT_NE(written.find(notice), std::string::npos) << written;
  EXPECT_LT(Clock::now() - failed, 15s);
  kill(cli.Pid(), SIGINT);
  ASSERT_EQ(cli.Wait(20s), 1) << out << cli.Out;
  out += cli.Out;
  EXPECT_EQ(out.find("board 2"), std::string::npos) << out;
  EXPECT_NE(out.find("passed 0, failed 1, yield 0.0 % (stopped)"), std::string::npos) << out;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_TRUE(BoardImage(2).empty());
}

// The adapter pulled out in the middle of a board and put back (a new pseudo-terminal behind
// the same link): the board fails for that reason, the slot says it waits for the port,
// takes it again when it comes back, and programs the next board whole, its counters kept.
TEST_F(StationTest, AnAdapterPulledOutAndPutBackMidShiftLetsTheStationGoOn) {
  Package("PROG_BAUD=9600\n", Plain(3000));
  const std::string link = (dir / "fixture").string();
  Simulator sim({"--package", (dir / "fw.ini").string(), "--out", (dir / "out").string(), "--fixture", "--echo-log",
                 "--line-rate", "--link", link},
                {}, 1, true);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Station({link}, {"--count", "1"}));
  ASSERT_TRUE(sim.Send("insert"));
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"image\"", "\"dir\":\"in\""}, 20s));
  ASSERT_TRUE(sim.Send("unplug 1 1000"));
  std::string err;
  ASSERT_TRUE(ReadUntil(cli.ErrFd(), err, Clock::now() + 20s, [&](const std::string& t) {
    return t.find("[" + link + "] korvane-cli: Adapter gone: waiting for " + link) != std::string::npos;
  })) << err;
  ASSERT_TRUE(sim.WaitForLine("\"event\":\"adapter-back\"", 10s));
  ASSERT_TRUE(ReadUntil(cli.ErrFd(), err, Clock::now() + 10s, [&](const std::string& t) {
    return t.find("[" + link + "] korvane-cli: the adapter is back at " + link + ": the slot goes on") !=
           std::string::npos;
  })) << err;
  // The board that failed goes out; the next goes in once the station looks for it.
  ASSERT_TRUE(sim.Send("remove"));
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"no-board\"", kBootCheck}, 20s));
  ASSERT_TRUE(sim.Send("insert"));
  ASSERT_EQ(cli.Wait(60s), 1) << cli.Out << err << cli.Err;
  EXPECT_NE(cli.Out.find("board 1: FAIL in "), std::string::npos) << cli.Out;
  EXPECT_NE(cli.Out.find(": Adapter gone during the board: "), std::string::npos) << cli.Out;
  EXPECT_NE(cli.Out.find("board 2: PASS"), std::string::npos) << cli.Out;
  EXPECT_NE(cli.Out.find("[" + link + "] passed 1, failed 1, yield 50.0 % (counted)"), std::string::npos) << cli.Out;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(BoardImage(2), Plain(3000));
}

#ifdef __linux__
// A station whose report cannot be written (/dev/full, as a full disk) programs its boards all
// the same, names the file once, says of each board that its record was not written, names
// the boards in its summary, and ends 5 though every board passed.
TEST_F(StationTest, BoardsWhoseRecordIsLostAreNamed) {
  Simulator sim = StartSimulator({"--boards", "2", "--board-gap", "1500", "--hold-ms", "200"});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Station({sim.Port}, {"--count", "2", "--report", "/dev/full"}));
  ASSERT_EQ(cli.Wait(60s), 5) << cli.Out << cli.Err;
  EXPECT_EQ(Count(cli.Err, "korvane-cli: the report cannot be written: /dev/full: No space left on device"), 1u)
      << cli.Err;
  EXPECT_EQ(Count(cli.Out, ": PASS in "), 2u) << cli.Out;
  EXPECT_EQ(Count(cli.Out, "; its record was not written"), 2u) << cli.Out;
  EXPECT_NE(
      cli.Out.find("[" + sim.Port + "] passed 2, failed 0, yield 100.0 % (counted); record not written of boards 1, 2"),
      std::string::npos)
      << cli.Out;
  EXPECT_EQ(sim.Stop(), 0);
  for (int board = 1; board <= 2; ++board) EXPECT_EQ(BoardImage(board), image) << "board " << board;
}
#endif

}  // namespace
}  // namespace korvane::test
