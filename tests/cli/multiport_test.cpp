// korvane-cli on several ports at once, against korvane-devsim buses on pseudo-terminals:
// every port's lines whole and in order, each port's outcome on its own, the exit code rule,
// and a stop that reaches every port.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/Processes.h"
#include "support/TestFolder.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// n image bytes without FE or FF.
Bytes Plain(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 % 251);
  return bytes;
}

// Devices from 0x10 at 115200 bit/s throughout, 64 image bytes a packet.
const char* const kBase =
    "PROT_VER=0\nFAM_ID=1\nRX_ADD=0x10\nSTART_BAUD=115200\nPROG_BAUD=115200\n"
    "BYTE_x_PAYL=32\nPAYL_x_PCK=2\nNUM_DEV=1\nBIN_FILE=fw.bin\n";

const Lines kOk{"Status: Downloading..", "Status: Downloading OK"};

std::vector<std::string> Cli(const std::vector<std::string>& ports, const std::string& package) {
  std::vector<std::string> args{KORVANE_CLI};
  for (const std::string& port : ports) args.insert(args.end(), {"--port", port});
  args.push_back(package);
  return args;
}

// stdout split by the port that starts each line; a line that starts with no given port
// lands under "".
std::map<std::string, Lines> ByPort(const std::string& out, const std::vector<std::string>& ports) {
  std::map<std::string, Lines> lines;
  size_t from = 0;
  for (size_t end; (end = out.find('\n', from)) != std::string::npos; from = end + 1) {
    const std::string line = out.substr(from, end - from);
    std::string owner;
    for (const std::string& port : ports)
      if (line.rfind("[" + port + "] ", 0) == 0) owner = port;
    lines[owner].push_back(owner.empty() ? line : line.substr(owner.size() + 3));
  }
  if (from < out.size()) lines[""].push_back(out.substr(from));  // an unfinished line
  return lines;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class MultiPortTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;

  void SetUp() override { dir = TestFolder("korvane-multi"); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Writes name.ini (the base, then lines over it) and fw.bin; the descriptor's path.
  std::string Package(const std::string& lines, const Bytes& image, const std::string& name = "fw") {
    const std::filesystem::path ini = dir / (name + ".ini");
    std::ofstream(ini) << kBase << lines;
    std::ofstream bin(dir / "fw.bin", std::ios::binary);
    bin.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return ini.string();
  }
};

TEST_F(MultiPortTest, ThreeBusesOfTwoDevicesEachTakeTheWholeImage) {
  const Bytes image = Plain(3000);
  const std::string package = Package("NUM_DEV=2\nADD_INCR=1\n", image);
  Simulator sim({"--package", package}, dir / "out", 3);
  ASSERT_EQ(sim.Ports.size(), 3u) << sim.Stderr();

  Child cli(Cli(sim.Ports, package));
  ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  const auto lines = ByPort(cli.Out, sim.Ports);
  for (const std::string& port : sim.Ports) EXPECT_EQ(lines.at(port), kOk) << port;
  EXPECT_EQ(lines.count(""), 0u) << cli.Out;

  for (const std::string& port : sim.Ports)
    EXPECT_TRUE(Has(cli.Err, "[" + port + "] OK: 2 of 2 devices ok, ")) << cli.Err;
  EXPECT_TRUE(Has(cli.Err, "\nTotal: 3 ports OK, 0 failed, 0 stopped; 6 of 6 devices ok, ")) << cli.Err;

  ASSERT_EQ(sim.Stop(), 0);
  for (size_t bus = 1; bus <= 3; ++bus)
    for (uint8_t address : {0x10, 0x11}) EXPECT_EQ(sim.Image(address, bus), image) << bus << " " << int(address);
}

TEST_F(MultiPortTest, ADeviceNotInBootModeFailsItsOwnPortOnly) {
  const Bytes image = Plain(640);
  const std::string package = Package("NUM_DEV=2\nADD_INCR=1\n", image);
  Simulator good({"--package", package}, dir / "good", 2);
  Simulator bad({"--package", package, "--fault", "noboot@0x11"}, dir / "bad");
  ASSERT_EQ(good.Ports.size(), 2u) << good.Stderr();
  ASSERT_FALSE(bad.Port.empty()) << bad.Stderr();

  const std::vector<std::string> ports{good.Ports[0], bad.Port, good.Ports[1]};
  Child cli(Cli(ports, package));
  ASSERT_EQ(cli.Wait(60s), 1) << cli.Out << cli.Err;
  const auto lines = ByPort(cli.Out, ports);
  EXPECT_EQ(lines.at(good.Ports[0]), kOk);
  EXPECT_EQ(lines.at(good.Ports[1]), kOk);
  EXPECT_EQ(lines.at(bad.Port),
            (Lines{"Status: Downloading..", "Error: Device is not in boot mode!", "Status: Process stopped"}));
  EXPECT_EQ(lines.count(""), 0u) << cli.Out;
  EXPECT_TRUE(
      Has(cli.Err, "[" + bad.Port + "] failed (Device is not in boot mode!): 1 of 2 devices ok (0x11 failed), "))
      << cli.Err;
  EXPECT_TRUE(Has(cli.Err, "\nTotal: 2 ports OK, 1 failed, 0 stopped; 5 of 6 devices ok, ")) << cli.Err;

  ASSERT_EQ(good.Stop(), 0);
  ASSERT_EQ(bad.Stop(), 0);
  for (size_t bus = 1; bus <= 2; ++bus)
    for (uint8_t address : {0x10, 0x11}) EXPECT_EQ(good.Image(address, bus), image) << bus << " " << int(address);
  EXPECT_EQ(bad.Image(0x10), image) << "the device before the failing one is served";
  EXPECT_TRUE(bad.Image(0x11).empty());
}

TEST_F(MultiPortTest, AMissingPortAmongGoodOnesEndsWithFourAndTheOthersDone) {
  const Bytes image = Plain(640);
  const std::string package = Package("", image);
  Simulator sim({"--package", package}, dir / "out", 2);
  ASSERT_EQ(sim.Ports.size(), 2u) << sim.Stderr();

  const std::string missing = (dir / "no-such-port").string();
  const std::vector<std::string> ports{sim.Ports[0], missing, sim.Ports[1]};
  Child cli(Cli(ports, package));
  ASSERT_EQ(cli.Wait(60s), 4) << cli.Out << cli.Err;
  const auto lines = ByPort(cli.Out, ports);
  EXPECT_EQ(lines.at(sim.Ports[0]), kOk);
  EXPECT_EQ(lines.at(sim.Ports[1]), kOk);
  EXPECT_EQ(lines.at(missing),
            (Lines{"Status: Downloading..", "Error: Error in COM port! @115200", "Status: Process stopped"}));
  EXPECT_TRUE(
      Has(cli.Err,
          "[" + missing + "] not opened (Error in COM port! @115200): 0 of 1 device ok (0x10 not-reached), 0 bytes, "))
      << cli.Err;

  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(sim.Image(0x10, 1), image);
  EXPECT_EQ(sim.Image(0x10, 2), image);
}

TEST_F(MultiPortTest, CtrlCStopsEveryPortReleasesItAndASecondRunSucceeds) {
  // 100 packets with a think time each: every transfer lasts well beyond the signal.
  const Bytes image = Plain(6400);
  const std::string package = Package("", image);
  // The second run serves the other device of each bus: the first is left waiting for the
  // rest of its image, as a stop leaves it.
  const std::string next = Package("RX_ADD=0x20\n", image, "next");
  Simulator sim({"--package", package, "--device", "0x20", "--think-ms", "5", "--echo-log"}, dir / "out", 3);
  ASSERT_EQ(sim.Ports.size(), 3u) << sim.Stderr();

  {
    Child cli(Cli(sim.Ports, package));
    for (int bus = 1; bus <= 3; ++bus)
      ASSERT_TRUE(sim.WaitForLineWithAll({"{\"bus\":" + std::to_string(bus) + ",", "\"event\":\"image\""}, 30s))
          << "bus " << bus << " began no transfer";
    kill(cli.Pid(), SIGINT);
    ASSERT_EQ(cli.Wait(30s), 130) << cli.Out << cli.Err;
    const auto lines = ByPort(cli.Out, sim.Ports);
    for (const std::string& port : sim.Ports)
      EXPECT_EQ(lines.at(port), (Lines{"Status: Downloading..", "Status: User stopped process.."})) << port;
    EXPECT_TRUE(Has(cli.Err, "\nTotal: 0 ports OK, 0 failed, 3 stopped; 0 of ")) << cli.Err;
  }

  Child again(Cli(sim.Ports, next));
  ASSERT_EQ(again.Wait(60s), 0) << again.Out << again.Err;
  const auto lines = ByPort(again.Out, sim.Ports);
  for (const std::string& port : sim.Ports) EXPECT_EQ(lines.at(port), kOk) << port;

  ASSERT_EQ(sim.Stop(), 0);
  for (size_t bus = 1; bus <= 3; ++bus) {
    const Bytes cut = sim.Image(0x10, bus);
    EXPECT_LT(cut.size(), image.size()) << "bus " << bus << ": the first transfer was cut short";
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), image.begin())) << bus;
    EXPECT_EQ(sim.Image(0x20, bus), image) << bus;
  }
}

TEST_F(MultiPortTest, RefusalsComeBeforeAnyPortIsOpened) {
  const std::string package = Package("", Plain(640));
  Simulator sim({"--package", package, "--link", (dir / "link").string()}, dir / "out");
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  const std::string link = (dir / "link").string();
  const std::string missingPackage = (dir / "no-such.ini").string();

  struct Case {
    const char* Name;
    std::vector<std::string> Ports;
    std::string Package;
    int Code;
    std::string Out;  // stdout, whole
    std::string Err;  // a part of stderr
  };
  const std::vector<Case> cases{
      {"the same port twice",
       {sim.Port, sim.Port},
       package,
       3,
       "",
       "the port " + sim.Port + " is given more than once"},
      {"a port and a link to it", {sim.Port, link}, package, 3, "", "the port " + link + " is given more than once"},
      {"COM1 and its device", {"COM1", "/dev/ttyS0", sim.Port}, package, 3, "", "/dev/ttyS0 is given more than once"},
      {"a wrong port text", {sim.Port, "com3"}, package, 3, "[com3] Error: Wrong COM port\n", ""},
      {"a missing package", {sim.Port, "COM1"}, missingPackage, 2, "Error: Select a correct file\n", ""},
      {"33 ports", std::vector<std::string>(33, sim.Port), package, 3, "", "at most 32 ports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Child cli(Cli(c.Ports, c.Package));
    EXPECT_EQ(cli.Wait(30s), c.Code) << cli.Out << cli.Err;
    EXPECT_EQ(cli.Out, c.Out);
    EXPECT_TRUE(Has(cli.Err, c.Err)) << cli.Err;
  }

  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_TRUE(sim.Log().empty()) << "nothing reached the bus";
}

TEST_F(MultiPortTest, OnATerminalABoardFollowsEveryPortAndGivesWayToTheSummary) {
  // Enough packets, each answered after a think time, for the board to be drawn mid-transfer.
  const Bytes image = Plain(3200);
  const std::string package = Package("", image);
  Simulator sim({"--package", package, "--think-ms", "10"}, dir / "out", 2);
  ASSERT_EQ(sim.Ports.size(), 2u) << sim.Stderr();

  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  Child cli(Cli(sim.Ports, package), slave);
  close(slave);
  std::string board;
  const bool summary = ReadUntil(master, board, Clock::now() + 60s, [](const std::string& t) {
    return t.find("Total: ") != std::string::npos && t.find('\n', t.find("Total: ")) != std::string::npos;
  });
  EXPECT_EQ(cli.Wait(60s), 0) << cli.Out << board;
  close(master);
  ASSERT_TRUE(summary) << board;
  for (const std::string& port : sim.Ports)
    EXPECT_TRUE(Has(board, "[" + port + "] 0x10 [")) << "a bar of " << port << " in\n" << board;
  EXPECT_TRUE(Has(board, "/50 packets")) << board;
  // The summary comes after the board has been taken away: no bar follows it.
  const std::string after = board.substr(board.find("Summary:"));
  EXPECT_FALSE(Has(after, " packets")) << after;
  EXPECT_TRUE(Has(after, "Total: 2 ports OK, 0 failed, 0 stopped; 2 of 2 devices ok, ")) << after;
  EXPECT_EQ(ByPort(cli.Out, sim.Ports).at(sim.Ports[1]), kOk);
}

// The lines of a file, in order.
Lines FileLines(const std::filesystem::path& file) {
  Lines lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(MultiPortTest, ReportsAndTrafficLogsNameThePortOnEveryLine) {
  const std::string package = Package("", Plain(640));
  Simulator sim({"--package", package}, dir / "out", 2);
  ASSERT_EQ(sim.Ports.size(), 2u) << sim.Stderr();
  // /dev/pts/7 is written to run-dev_pts_7.jsonl.
  const auto reportOf = [&](const std::string& port) {
    std::string safe = port.substr(1);
    std::replace(safe.begin(), safe.end(), '/', '_');
    return dir / ("run-" + safe + ".jsonl");
  };

  std::vector<std::string> args = Cli(sim.Ports, package);
  args.insert(args.end() - 1, {"--report", (dir / "run-{port}.jsonl").string(), "--log", (dir / "trace.log").string()});
  Child cli(args);
  ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;

  for (const std::string& port : sim.Ports) {
    const Lines report = FileLines(reportOf(port));
    ASSERT_GE(report.size(), 2u) << reportOf(port);
    for (const std::string& line : report) EXPECT_TRUE(Has(line, "\"port\":\"" + port + "\"")) << line;
    EXPECT_TRUE(Has(report.front(), "\"type\":\"start\"")) << report.front();
    EXPECT_TRUE(Has(report.back(), "\"type\":\"end\"") && Has(report.back(), "\"result\":\"ok\"")) << report.back();
  }
  // One traffic log for both: every line names one port, and each port opens and closes once.
  const Lines trace = FileLines(dir / "trace.log");
  std::map<std::string, int> opens, closes;
  for (const std::string& line : trace) {
    int ports = 0;
    for (const std::string& port : sim.Ports) {
      if (!Has(line, "  " + port + "  ")) continue;
      ++ports;
      opens[port] += Has(line, " OPEN ");
      closes[port] += Has(line, " CLOSE ");
    }
    EXPECT_EQ(ports, 1) << line;
  }
  for (const std::string& port : sim.Ports) {
    EXPECT_EQ(opens[port], 1) << port;
    EXPECT_EQ(closes[port], 1) << port;
  }

  // With one port, {port} gives the same name.
  std::filesystem::remove(reportOf(sim.Ports[0]));
  Child one({KORVANE_CLI, "-p", sim.Ports[0], "--report", (dir / "run-{port}.jsonl").string(), package});
  ASSERT_EQ(one.Wait(60s), 0) << one.Out << one.Err;
  EXPECT_TRUE(Has(FileLines(reportOf(sim.Ports[0])).back(), "\"result\":\"ok\"")) << reportOf(sim.Ports[0]);

  // A refused package is in every port's report, though no port was opened.
  args.back() = (dir / "no-such.ini").string();
  Child refused(args);
  ASSERT_EQ(refused.Wait(30s), 2) << refused.Out << refused.Err;
  for (const std::string& port : sim.Ports) {
    const Lines report = FileLines(reportOf(port));
    ASSERT_EQ(report.size(), 1u) << reportOf(port);
    EXPECT_TRUE(Has(report[0], "\"result\":\"refused\"") && Has(report[0], "\"port\":\"" + port + "\"")) << report[0];
  }
}

TEST_F(MultiPortTest, KeepGoingOnlyAndVerboseWorkOnEveryBus) {
  const Bytes image = Plain(640);
  const std::string package = Package("NUM_DEV=3\nADD_INCR=1\n", image);
  Simulator sim({"--package", package, "--fault", "refuse:image@0x10"}, dir / "out", 2);
  ASSERT_EQ(sim.Ports.size(), 2u) << sim.Stderr();

  std::vector<std::string> args = Cli(sim.Ports, package);
  args.insert(args.end() - 1,
              {"--keep-going", "--only", "0x10-0x11", "-vv", "--report", (dir / "run-{port}-{time}.jsonl").string()});
  Child cli(args);
  ASSERT_EQ(cli.Wait(60s), 1) << cli.Out << cli.Err;
  ASSERT_EQ(sim.Stop(), 0);

  const auto lines = ByPort(cli.Out, sim.Ports);
  for (const std::string& port : sim.Ports) {
    SCOPED_TRACE(port);
    EXPECT_EQ(lines.at(port),
              (Lines{"Status: Downloading..", "Error: Timeout repeated packets!", "Error: Programming failed!",
                     "Error: Downloading failed for 1 of 2 devices!", "Status: Process stopped"}));
    // -vv: the port's traffic on stderr, each line under its port.
    EXPECT_TRUE(Has(cli.Err, "[" + port + "] # ")) << cli.Err;
    EXPECT_TRUE(Has(cli.Err, "  SEND        115200  " + port + "  FF 00 01 11 FC 01 08 ")) << cli.Err;
  }
  EXPECT_FALSE(Has(cli.Err, "FF 00 01 12 ")) << "0x12 was not chosen";
  for (size_t bus = 1; bus <= 2; ++bus) {
    EXPECT_TRUE(sim.Image(0x10, bus).empty()) << bus;
    EXPECT_EQ(sim.Image(0x11, bus), image) << bus;
    EXPECT_TRUE(sim.Image(0x12, bus).empty()) << bus;
  }

  // One report a port, both named with the same start; each lists its two devices.
  std::vector<std::string> reports;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().extension() == ".jsonl") reports.push_back(entry.path().filename().string());
  std::sort(reports.begin(), reports.end());
  ASSERT_EQ(reports.size(), 2u);
  const std::string stamp = reports[0].substr(reports[0].size() - 22, 16);
  for (const std::string& name : reports) {
    EXPECT_EQ(name.substr(name.size() - 22), stamp + ".jsonl");
    const Lines report = FileLines(dir / name);
    Lines devices;
    for (const std::string& line : report)
      if (Has(line, "\"type\":\"device\"")) devices.push_back(line.substr(line.find("\"addr\"")));
    ASSERT_EQ(devices.size(), 2u) << name;
    EXPECT_EQ(devices[0].rfind("\"addr\":\"0x10\",\"result\":\"failed\",\"step\":\"image\"", 0), 0u) << devices[0];
    EXPECT_EQ(devices[1].rfind("\"addr\":\"0x11\",\"result\":\"ok\"", 0), 0u) << devices[1];
  }
}

TEST_F(MultiPortTest, ThirtyTwoPortsLoseNoLine) {
  const Bytes image = Plain(300);
  const std::string package = Package("", image);
  Simulator sim({"--package", package}, dir / "out", 32);
  ASSERT_EQ(sim.Ports.size(), 32u) << sim.Stderr();

  Child cli(Cli(sim.Ports, package));
  ASSERT_EQ(cli.Wait(120s), 0) << cli.Out << cli.Err;
  const auto lines = ByPort(cli.Out, sim.Ports);
  for (const std::string& port : sim.Ports) EXPECT_EQ(lines.at(port), kOk) << port;
  EXPECT_EQ(lines.count(""), 0u) << cli.Out;
  EXPECT_TRUE(Has(cli.Err, "\nTotal: 32 ports OK, 0 failed, 0 stopped; 32 of 32 devices ok, ")) << cli.Err;

  ASSERT_EQ(sim.Stop(), 0);
  for (size_t bus = 1; bus <= 32; ++bus) EXPECT_EQ(sim.Image(0x10, bus), image) << bus;
}

}  // namespace
}  // namespace korvane::test
