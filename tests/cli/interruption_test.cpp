// A download into two devices cut short at each step, by a stop (SIGINT) or a kill (SIGKILL),
// with or without a power cycle of the devices afterwards: the next run, plain or with
// --resume, finds the devices as they were left and finishes, images whole, devices rebooted.
#include <csignal>

#include "cli/CliFixture.h"

namespace korvane::test {
namespace {

// Two devices, write flash, rebooted by the program; 640 plain bytes make 10 packets.
const char* const kTwoDevices =
    "NUM_DEV=2\nADD_INCR=1\nREPEAT_PACKETS=Y\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=500\n"
    "AUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=500\n";

// Where the first run is cut: the n-th echo-log line (from 1) that holds every needle.
struct Point {
  const char* Name;
  std::vector<std::string> Needles;
  int Nth = 1;
};

const Point kPoints[] = {
    {"SpeedChange", {"\"accepted\"", "\"bytes\":\"05 07\""}},
    {"BootCheck", {"\"addr\":\"0x10\"", "\"accepted\"", "\"bytes\":\"08\""}},
    {"SavePermanent", {"\"addr\":\"0x10\"", "\"bytes\":\"0E 00 6A"}},
    {"Erase", {"\"addr\":\"0x10\"", "\"bytes\":\"1B 00 6A"}},
    {"FirstPacket", {"\"addr\":\"0x10\"", "\"9 image packets to come\""}},
    {"MiddlePacket", {"\"addr\":\"0x10\"", "\"5 image packets to come\""}},
    {"LastPacket", {"\"addr\":\"0x10\"", "\"0 image packets to come\""}},
    {"SecondBootCheck", {"\"addr\":\"0x11\"", "\"accepted\"", "\"bytes\":\"08\""}},
    {"SecondImage", {"\"addr\":\"0x11\"", "\"5 image packets to come\""}},
    {"WriteFlashEnter", {"\"addr\":\"0x10\"", "\"bytes\":\"1B 00 DD\""}},
    {"WriteFlashExit", {"\"addr\":\"0x10\"", "\"bytes\":\"1B 00 DD\""}, 2},
    {"Reboot", {"\"addr\":\"0x10\"", "\"bytes\":\"01\""}},
};

// A power cycle leaves the devices alike whichever way the run ended: one with a kill stands
// for both.
enum class Cut { Stop, Kill, KillAndPowerCycle };
const char* CutName(Cut cut) {
  switch (cut) {
    case Cut::Stop: return "Stop";
    case Cut::Kill: return "Kill";
    case Cut::KillAndPowerCycle: return "KillAndPowerCycle";
  }
  return "";
}

using Case = std::tuple<size_t, Cut, bool>;  // point, cut, resume

class InterruptionTest : public CliTest, public ::testing::WithParamInterface<Case> {};

TEST_P(InterruptionTest, NextRunFinishes) {
  const auto [point, cut, resume] = GetParam();
  const Point& where = kPoints[point];
  const Bytes image = Plain(640);
  const std::string package = Package(kTwoDevices, image);
  Simulator sim = StartSimulator({"--echo-log"});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();

  {
    Child first(Cli({"-p", sim.Port, package}));
    for (int n = 0; n < where.Nth; ++n)
      ASSERT_TRUE(sim.WaitForLineWithAll(where.Needles, 30s)) << where.Name << ", the first run:\n"
                                                              << (first.Wait(30s), first.Out + first.Err);
    kill(first.Pid(), cut == Cut::Stop ? SIGINT : SIGKILL);
    // Cut late, the run may still end well; whatever it did, the next run must finish.
    ASSERT_NE(first.Wait(30s), -1);
  }
  if (cut == Cut::KillAndPowerCycle) kill(sim.Pid(), SIGUSR1);

  std::vector<std::string> args{"-p", sim.Port, package};
  if (resume) args.insert(args.begin(), "--resume");
  Child again(Cli(args));
  ASSERT_EQ(again.Wait(60s), 0) << again.Out << again.Err;
  EXPECT_TRUE(again.Out.size() >= 23 && again.Out.compare(again.Out.size() - 23, 23, "Status: Downloading OK\n") == 0)
      << again.Out;

  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(sim.Image(0x10), image);
  EXPECT_EQ(sim.Image(0x11), image);
  // Rebooted: the last command each device took is the reboot.
  std::string last10, last11;
  for (const auto& [addr, data] : sim.Incoming("accepted")) (addr == "0x10" ? last10 : last11) = data;
  EXPECT_EQ(last10, "01");
  EXPECT_EQ(last11, "01");
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  const auto [point, cut, resume] = info.param;
  return std::string(kPoints[point].Name) + "_" + CutName(cut) + (resume ? "_Resume" : "_Plain");
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, InterruptionTest,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kPoints)),
                                            ::testing::Values(Cut::Stop, Cut::Kill, Cut::KillAndPowerCycle),
                                            ::testing::Bool()),
                         CaseName);

}  // namespace
}  // namespace korvane::test
