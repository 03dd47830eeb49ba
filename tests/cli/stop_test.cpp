// A stop during a package's pause: korvane-cli ends at once, not when the pause would have.
#include <csignal>

#include "cli/CliFixture.h"

namespace korvane::test {
namespace {

using StopTest = CliTest;

TEST_F(StopTest, ASignalDuringAFiveSecondPacketDelayEndsTheRunAtOnce) {
  const std::string package = Package("PACKET_DELAY=5000\n", Plain(300));
  Simulator sim = StartSimulator({"--echo-log"});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  const std::string report = (dir / "run.jsonl").string();
  Child run(Cli({"-p", sim.Port, "--report", report, package}));
  // The speed change is on the bus: korvane-cli pauses 5 s before it listens for the answer.
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"accepted\"", "\"bytes\":\"05 07\""}, 30s))
      << (run.Wait(30s), run.Out + run.Err);
  const Clock::time_point signalled = Clock::now();
  kill(run.Pid(), SIGINT);
  ASSERT_EQ(run.Wait(30s), 130) << run.Out << run.Err;
  // The goal is 100 ms (bench/stop.sh measures it); the bound here only tells a stop that
  // ended the pause from one that waited it out.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
  EXPECT_LT(ms, 2000) << "ms from the signal to the exit";
  EXPECT_NE(run.Out.find("Status: User stopped process..\n"), std::string::npos) << run.Out;
  std::ifstream in(report);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  EXPECT_NE(last.find("\"result\":\"stopped\""), std::string::npos) << last;
  EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
}  // namespace korvane::test
