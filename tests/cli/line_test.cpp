// What real lines do: an adapter that hears its own frames, a dead first device, a port
// list that must disturb nothing, an adapter known by its stable name.
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "cli/CliFixture.h"

namespace korvane::test {
namespace {

class LineTest : public CliTest {
 protected:
  std::string Read(const std::string& name) {
    std::ifstream file(dir / name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
};

// How a run ends behind an echoing adapter, with devices and without: both_programs_test.cpp.
// Here, what korvane-cli alone adds: the traffic log and the probe name the echo.
TEST_F(LineTest, AnEchoingAdapterWithNoDeviceIsMarkedInTheLogAndNamedByTheProbe) {
  // One frame of 64 a packet: every command and packet has the shape of an answer.
  const std::string package =
      Package("NUM_DEV=2\nADD_INCR=1\nPROG_BAUD=9600\nBYTE_x_PAYL=64\nPAYL_x_PCK=1\n", Plain(3000));
  Simulator sim({"--echo"}, dir / "out");
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Cli({"-p", sim.Port, "--log", (dir / "bus.log").string(), package}));
  EXPECT_EQ(cli.Wait(60s), 1) << cli.Out << cli.Err;
  EXPECT_NE(Read("bus.log").find("ECHO"), std::string::npos) << "the log marks the echo";

  Child probe(Cli({"-p", sim.Port, "--probe", package}));
  EXPECT_EQ(probe.Wait(60s), 1) << probe.Out << probe.Err;
  EXPECT_NE(probe.Out.find("0x10: no answer at 9600 bit/s\n"), std::string::npos) << probe.Out;
  EXPECT_NE(probe.Out.find("echo: the adapter hands back every frame it sends"), std::string::npos) << probe.Out;
  EXPECT_EQ(sim.Stop(), 0);
}

TEST_F(LineTest, TheProbeFindsDevicesBehindAnEchoingAdapter) {
  const std::string package = Package("NUM_DEV=2\nADD_INCR=1\nBYTE_x_PAYL=64\nPAYL_x_PCK=2\n", Plain(3000));
  Simulator sim = StartSimulator({"--echo"});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child probe(Cli({"-p", sim.Port, "--probe", package}));
  EXPECT_EQ(probe.Wait(60s), 0) << probe.Out << probe.Err;
  EXPECT_NE(probe.Out.find("echo: the adapter hands back every frame it sends"), std::string::npos) << probe.Out;
  EXPECT_EQ(sim.Stop(), 0);
}

// A probe times the adapter on a few more looks: with a 16 ms latency timer it names it, and
// with none it says nothing of latency.
TEST_F(LineTest, TheProbeNamesAnAdapterThatHoldsAnswers) {
  const std::string package = Package("", Plain(300));
  for (const bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "latency 16 ms" : "no latency");
    std::vector<std::string> options{"--line-rate"};
    if (slow) options.insert(options.end(), {"--latency", "16"});
    Simulator sim = StartSimulator(options);
    ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
    Child probe(Cli({"-p", sim.Port, "--probe", package}));
    EXPECT_EQ(probe.Wait(60s), 0) << probe.Out << probe.Err;
    EXPECT_EQ(probe.Out.find("latency: the adapter adds 1") != std::string::npos, slow) << probe.Out;
    EXPECT_EQ(probe.Err.find("korvane-cli: The serial adapter adds 1") != std::string::npos, slow) << probe.Err;
    EXPECT_EQ(sim.Stop(), 0);
  }
}

TEST_F(LineTest, ADeadFirstDeviceHidesNoOther) {
  const Bytes image = Plain(300);
  const std::string package = Package("NUM_DEV=2\nADD_INCR=1\n", image);
  Simulator sim = StartSimulator({"--fault", "noboot@0x10"});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Cli({"-p", sim.Port, "--keep-going", "--report", (dir / "run.jsonl").string(), package}));
  EXPECT_EQ(cli.Wait(60s), 1) << cli.Out << cli.Err;
  EXPECT_NE(cli.Err.find("korvane-cli: 0x10: failed at the boot-mode check (08)\n"), std::string::npos) << cli.Err;
  EXPECT_NE(cli.Err.find("korvane-cli: 0x11: ok, 300 bytes"), std::string::npos) << cli.Err;
  EXPECT_EQ(cli.Err.find("not found at either speed"), std::string::npos) << cli.Err;
  const std::string report = Read("run.jsonl");
  EXPECT_NE(report.find("\"step\":\"speed-change\",\"result\":\"ok\""), std::string::npos) << report;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(sim.Image(0x11), image);
  EXPECT_TRUE(sim.Image(0x10).empty());
}

TEST_F(LineTest, ARunAfterAKilledOneRecordsTheSearchItMadeAndNoFailure) {
  const Bytes image = Plain(6400);
  const std::string package = Package("", image);
  Simulator sim = StartSimulator({"--line-rate"});
  ASSERT_FALSE(sim.Port.empty());
  {
    // Killed half-way through the image: the device waits at 115200 bit/s.
    Child run(Cli({"-p", sim.Port, package}));
    std::string err;
    ASSERT_TRUE(ReadUntil(run.ErrFd(), err, Clock::now() + 30s,
                          [](const std::string& t) { return t.find("0x10: 20 %") != std::string::npos; }));
    kill(run.Pid(), SIGKILL);
    run.Wait(30s);
  }
  Child cli(Cli({"-p", sim.Port, "--report", (dir / "run.jsonl").string(), package}));
  EXPECT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  EXPECT_NE(cli.Err.find("korvane-cli: devices found at 115200 bit/s (PROG_BAUD), where an interrupted run left them"),
            std::string::npos)
      << cli.Err;
  const std::string report = Read("run.jsonl");
  EXPECT_NE(report.find("\"step\":\"find-devices\",\"result\":\"ok\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"speed\":115200"), std::string::npos) << report;
  EXPECT_EQ(report.find("\"result\":\"failed\""), std::string::npos) << report;
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_EQ(sim.Image(0x10), image);
}

TEST_F(LineTest, ListingThePortsOpensNone) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string trace = (dir / "trace").string();
  Child cli({"/usr/bin/strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace, KORVANE_CLI,
             "--list-ports", "--all"});
  ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  std::ifstream file(trace);
  size_t opens = 0;
  for (std::string line; std::getline(file, line);) {
    ++opens;
    if (line.find("O_DIRECTORY") != std::string::npos) continue;  // a folder read for the stable names
    for (const char* node : {"\"/dev/tty", "\"/dev/pts", "\"/dev/serial", "\"/dev/cu"})
      EXPECT_EQ(line.find(node), std::string::npos) << line;
  }
  EXPECT_GT(opens, 0u) << "the trace saw the program's own opens";
}

TEST_F(LineTest, TheRecordKeepsTheNameGivenAndTheNodeItLedTo) {
  const std::string package = Package("", Plain(300));
  const std::string link = (dir / "usb-FTDI_FT232R_A1B2C3-if00-port0").string();
  Simulator sim = StartSimulator({"--link", link});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  Child cli(Cli({"-p", link, "--report", (dir / "run.jsonl").string(), package}));
  EXPECT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  const std::string report = Read("run.jsonl");
  EXPECT_NE(report.find("\"port\":\"" + link + "\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"port_device\":\"" + sim.Port + "\""), std::string::npos) << report;
  EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
}  // namespace korvane::test
