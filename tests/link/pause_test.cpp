// The pauses around an answer (PACKET_DELAY, REPEATED_PACKET_DELAY) end at a stop, at once,
// and last their whole length without one; all on a clock of the test's that needs no time.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "LinkFixture.h"
#include "link/Message.h"
#include "link/Pause.h"

namespace korvane::test {
namespace {

using std::chrono::milliseconds;
using Duration = std::chrono::steady_clock::duration;

// Time passes only by the naps; each nap may wake late by Late.
class TestClock : public PauseClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void Nap(Duration length) override {
    Naps.push_back(length);
    now_ += length + Late;
    if (AfterNap) AfterNap();
  }
  Duration Elapsed() const { return now_ - std::chrono::steady_clock::time_point{}; }

  std::vector<Duration> Naps;
  Duration Late{};
  std::function<void()> AfterNap;

 private:
  std::chrono::steady_clock::time_point now_{};
};

TEST(PauseUnlessStopped, LastsItsWholeLengthInShortNapsAndEndsAtOnceAtAStop) {
  struct Case {
    const char* Name;
    int64_t Ms;
    int StopAfterNaps;  // -1: no stop
    bool Whole;
    Duration Elapsed;
    size_t Naps;
  };
  const Case cases[] = {
      {"a 5 s pause, no stop", 5000, -1, true, milliseconds(5000), 1000},
      {"the last nap is what is left", 12, -1, true, milliseconds(12), 3},
      {"none", 0, -1, true, Duration::zero(), 0},
      {"a negative length is none", -3, -1, true, Duration::zero(), 0},
      {"a stop already asked for", 5000, 0, false, Duration::zero(), 0},
      {"a stop half-way", 5000, 500, false, milliseconds(2500), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestClock clock;
    const bool whole = PauseUnlessStopped(
        c.Ms, [&] { return c.StopAfterNaps >= 0 && clock.Naps.size() >= static_cast<size_t>(c.StopAfterNaps); },
        &clock);
    EXPECT_EQ(whole, c.Whole);
    EXPECT_EQ(clock.Elapsed(), c.Elapsed);
    EXPECT_EQ(clock.Naps.size(), c.Naps);
    for (Duration nap : clock.Naps) EXPECT_LE(nap, milliseconds(kPauseNapMs));
  }
}

TEST(PauseUnlessStopped, LateWakeUpsDoNotAddUp) {
  // Every nap wakes 1 ms late: the pause still ends at its end, not 1 ms later per nap.
  TestClock clock;
  clock.Late = milliseconds(1);
  const auto never = [] { return false; };
  EXPECT_TRUE(PauseUnlessStopped(5000, never, &clock));
  EXPECT_GE(clock.Elapsed(), milliseconds(5000));
  EXPECT_LE(clock.Elapsed(), milliseconds(5001));
}

// A packet whose pauses last 5 s each, through the session as a front end runs it: the stop
// that the operator asks for in the first pause ends it at the next look, the answer is not
// waited for, and the second pause is not waited at all.
class PausedPacketTest : public LinkTest {
 protected:
  // One packet (08) with the pauses given, answered good, its pauses waited on clock; gives
  // SendMsg's result.
  int32_t SendWithPauses(int64_t packetDelay, int64_t repeatedDelay) {
    package->Params.PACKET_DELAY = packetDelay;
    package->Params.REPEAT_PACKETS = true;
    package->Params.REPEATED_PACKET_DELAY = repeatedDelay;
    AnswerEveryPacket(kStatusOk);
    op.PauseForReal = true;
    op.UsePauseClock(clock);
    op.Running = true;
    const Bytes data{0x08};
    return SendMsg(session.Bus, FormatOf(package->Params), package->Params.RX_ADD, data.data(), 1, false, 250);
  }
  TestClock clock;
};

TEST_F(PausedPacketTest, AStopInAPacketsPauseEndsItAndTheRestOfThePacket) {
  // The Stop button, pressed 100 ms into the first pause.
  op.OnEvents = [&](RecordingOperator& o) {
    if (clock.Elapsed() >= milliseconds(100)) o.Stop = true;
  };
  EXPECT_EQ(SendWithPauses(5000, 5000), 0);
  EXPECT_EQ(op.Pauses, (std::vector<int64_t>{5000, 5000})) << "both pauses were asked for";
  EXPECT_EQ(clock.Elapsed(), milliseconds(100)) << "and only the first 100 ms of them waited";
  EXPECT_LE(port.Polls, 1) << "the answer is not waited for after a stop";
}

TEST_F(PausedPacketTest, WithoutAStopAPacketsPausesAreWaitedWhole) {
  EXPECT_EQ(SendWithPauses(40, 25), 1);
  EXPECT_EQ(clock.Elapsed(), milliseconds(65));
}

}  // namespace
}  // namespace korvane::test
