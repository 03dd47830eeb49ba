// The pieces of a run over several ports that need no device: the exit code rule, the
// repeated-port check and the stop signal reaching every port's operator.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/DeviceList.h"
#include "cli/MultiRun.h"
#include "core/RunFiles.h"
#include "cli/TerminalOperator.h"
#include "support/TestFolder.h"

namespace korvane::cli {
namespace {

TEST(CombinedExitCode, FollowsTheRuleOfSeveralPorts) {
  using O = PortOutcome;
  struct Case {
    std::vector<PortOutcome> Outcomes;
    int Code;
  };
  const std::vector<Case> cases{
      {{O::Ok, O::Ok, O::Ok}, 0},
      {{O::Ok, O::Failed}, 1},
      {{O::Failed, O::Failed}, 1},
      {{O::Ok, O::NotOpened}, 4},
      {{O::NotOpened, O::Failed}, 4},
      {{O::Ok, O::Stopped}, 130},
      {{O::NotOpened, O::Stopped, O::Failed}, 130},
      {{O::Ok, O::FilesLost}, 5},  // every board programmed, a record missing
      {{O::FilesLost, O::Failed}, 1},
      {{O::FilesLost, O::NotOpened}, 4},
      {{O::FilesLost, O::Stopped}, 130},
      {{}, 1},  // no port ended well
  };
  for (const Case& c : cases) {
    std::string trace;
    for (O o : c.Outcomes) trace += std::to_string(static_cast<int>(o)) + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(CombinedExitCode(c.Outcomes), c.Code);
  }
}

TEST(RepeatedPort, NamesTheSecondNameOfOneDevice) {
  const std::filesystem::path dir = test::TestFolder("korvane-ports");
  std::ofstream(dir / "a");
  std::ofstream(dir / "b");
  std::filesystem::create_symlink(dir / "a", dir / "to-a");
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), toA = (dir / "to-a").string();
  struct Case {
    std::vector<std::string> Ports;
    std::string Repeated;
  };
  const std::vector<Case> cases{
      {{"COM3", "COM4"}, ""},
      {{"COM3", "COM4", "COM3"}, "COM3"},
      {{"COM1", "/dev/ttyS0"}, "/dev/ttyS0"},  // COM1 opens /dev/ttyS0
      {{a, b}, ""},
      {{a, b, toA}, toA},
      {{"/dev/korvane-no-such-port", "/dev/korvane-no-such-port-either"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Ports.back());
    EXPECT_EQ(RepeatedPort(c.Ports), c.Repeated);
  }
  std::filesystem::remove_all(dir);
}

TEST(PortFileName, PutsThePortsSafeNameForEachPlaceholder) {
  const struct {
    const char* Pattern;
    const char* Port;
    const char* Name;
  } cases[] = {
      {"trace-{port}.log", "/dev/ttyUSB1", "trace-dev_ttyUSB1.log"},
      {"trace-{port}.log", "COM3", "trace-COM3.log"},
      {"logs/{port}/{port}.jsonl", "/dev/serial/by-id/usb-FTDI_A:1",
       "logs/dev_serial_by-id_usb-FTDI_A_1/dev_serial_by-id_usb-FTDI_A_1.jsonl"},
      {"{port}", "/dev/pts/12", "dev_pts_12"},
      {"{port}.log", "/..", "port.log"},  // never a name that leaves the folder
      {"{port}.log", "/", "port.log"},
      {"one.log", "/dev/ttyUSB1", "one.log"},  // no placeholder: one file for every port
      {"{PORT}.log", "COM3", "{PORT}.log"},    // the placeholder is written in small letters
  };
  for (const auto& c : cases) EXPECT_EQ(PortFileName(c.Pattern, c.Port), c.Name) << c.Pattern << " " << c.Port;
}

TEST(ParseDeviceList, TakesAddressesAndRangesEachOnce) {
  const struct {
    const char* Text;
    std::vector<uint8_t> Addresses;
  } cases[] = {
      {"0x11", {0x11}},
      {"0x10-0x13", {0x10, 0x11, 0x12, 0x13}},
      {"17, 0X0a ,255", {0x11, 0x0A, 0xFF}},
      {"0x12,0x10-0x12,0x11", {0x12, 0x10, 0x11}},  // each once, in the order first named
      {"0-0", {0x00}},
      {" 0x20 - 0x21 ", {0x20, 0x21}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto addresses = ParseDeviceList(c.Text, &error);
    ASSERT_TRUE(addresses.has_value()) << c.Text << ": " << error;
    EXPECT_EQ(*addresses, c.Addresses) << c.Text;
  }
  for (const char* wrong : {"", ",", "0x", "-1", "0x100", "1e3", "0x10-", "-0x10", "0x10-0x11-0x12", "4294967312"}) {
    std::string error;
    EXPECT_FALSE(ParseDeviceList(wrong, &error).has_value()) << wrong;
    EXPECT_FALSE(error.empty()) << wrong;
  }
}

TEST(TimeFileName, PutsTheStartInUtcForEachPlaceholder) {
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 16;
  utc.tm_hour = 17;
  utc.tm_min = 36;
  utc.tm_sec = 55;
  const auto start = std::chrono::system_clock::from_time_t(timegm(&utc)) + std::chrono::milliseconds(999);
  EXPECT_EQ(TimeFileName("run-{time}.jsonl", start), "run-20261216T173655Z.jsonl");
  EXPECT_EQ(TimeFileName("{time}/{port}-{time}.log", start), "20261216T173655Z/{port}-20261216T173655Z.log");
  EXPECT_EQ(TimeFileName("bus.log", start), "bus.log");
  EXPECT_EQ(TimeFileName("{TIME}.log", start), "{TIME}.log");
}

// One operator of a port, its lines collected.
struct PortSide {
  PortSide() : op(stdout, nullptr, ErrStyle{}) {
    op.SetLineSinks([this](const std::string& line) { lines.push_back(line); }, [](const std::string&) {});
    op.SetRunning(true);
  }
  TerminalOperator op;
  std::vector<std::string> lines;
};

TEST(StopSignal, EverySignalReachesEveryOperatorOnce) {
  InstallStopSignals();
  std::vector<PortSide> ports(3);
  // Signals of earlier tests in this process are taken here, and their lines forgotten.
  for (PortSide& p : ports) p.op.ProcessEvents();
  for (PortSide& p : ports) p.lines.clear();

  ASSERT_EQ(raise(SIGINT), 0);
  // Each on its own thread, as the ports run.
  std::vector<std::thread> threads;
  for (PortSide& p : ports)
    threads.emplace_back([&p] {
      p.op.ProcessEvents();
      p.op.ProcessEvents();  // nothing new: no second line
    });
  for (std::thread& t : threads) t.join();
  for (const PortSide& p : ports) {
    EXPECT_TRUE(p.op.StopRequested());
    EXPECT_EQ(p.lines, std::vector<std::string>{"Status: User stopped process.."});
  }

  ASSERT_EQ(raise(SIGTERM), 0);
  for (PortSide& p : ports) p.op.ProcessEvents();
  for (const PortSide& p : ports)
    EXPECT_EQ(p.lines, (std::vector<std::string>{"Status: User stopped process..", "Status: User stopped process.."}))
        << "every request shows the status again";
}

// Time passes only by the naps of a pause.
class NapClock : public PauseClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now; }
  void Nap(std::chrono::steady_clock::duration length) override {
    now += length;
    if (++naps == SignalAtNap) raise(SIGINT);
  }
  std::chrono::steady_clock::time_point now{};
  int naps = 0;
  int SignalAtNap = -1;
};

TEST(StopSignal, EndsAPauseAtTheNextLook) {
  InstallStopSignals();
  PortSide port;
  // Signals of earlier tests are taken as if before the run, and stop nothing.
  port.op.SetRunning(false);
  port.op.ProcessEvents();
  port.op.SetRunning(true);
  ASSERT_FALSE(port.op.StopRequested());
  NapClock clock;
  port.op.UsePauseClock(clock);

  // A signal 1 s into a 5 s pause: the pause ends there, as the stop is noted.
  clock.SignalAtNap = 200;
  port.op.Pause(5000);
  EXPECT_EQ(clock.now - std::chrono::steady_clock::time_point{}, std::chrono::milliseconds(1000));
  EXPECT_TRUE(port.op.StopRequested());
  EXPECT_EQ(port.lines, std::vector<std::string>{"Status: User stopped process.."});

  // Once stopped, a pause is not waited at all.
  port.op.Pause(5000);
  EXPECT_EQ(clock.naps, 200);
}

TEST(StopSignal, BeforeTheRunItIsNotedAndStopsNothing) {
  InstallStopSignals();
  TerminalOperator op(stdout, nullptr, ErrStyle{});
  std::vector<std::string> lines;
  op.SetLineSinks([&](const std::string& line) { lines.push_back(line); }, [](const std::string&) {});
  ASSERT_EQ(raise(SIGINT), 0);
  op.ProcessEvents();
  EXPECT_TRUE(op.SignalledOutsideRun());
  EXPECT_FALSE(op.StopRequested());
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace korvane::cli
