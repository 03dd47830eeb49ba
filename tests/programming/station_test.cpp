// What a station makes of its slots' ends and its boards' records: the exit code, the
// failure in a few words, the yield; and a slot's waits between its boards, against the
// boards of korvane-devsim's bus behind the in-memory port, on a clock that needs no time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ProgrammingFixture.h"
#include "devsim/SimBus.h"
#include "programming/Station.h"
#include "support/EditablePackage.h"
#include "support/MemoryPort.h"
#include "support/RecordingOperator.h"

namespace korvane {
namespace {

SlotEnd End(SlotEndKind kind, int passed, int failed, std::vector<int> recordsLost = {}) {
  SlotEnd end;
  end.Kind = kind;
  end.Count = {passed, failed};
  end.RecordsLost = std::move(recordsLost);
  return end;
}

// The slot with one board refused for a serial that passed before.
SlotEnd Refusing(SlotEnd end) {
  end.Count.Refused = 1;
  return end;
}

TEST(StationTest, ExitCodeOfTheSlots) {
  struct Case {
    const char* What;
    std::vector<SlotEnd> Slots;
    int Code;
  };
  const Case cases[] = {
      {"every board passed, ended by Ctrl-C", {End(SlotEndKind::Stopped, 3, 0), End(SlotEndKind::Counted, 2, 0)}, 0},
      {"no board at all", {End(SlotEndKind::Stopped, 0, 0)}, 0},
      {"a board failed on one slot", {End(SlotEndKind::Counted, 5, 0), End(SlotEndKind::Counted, 5, 1)}, 1},
      {"a failed board outweighs a stop in a board",
       {End(SlotEndKind::StoppedInBoard, 0, 1), End(SlotEndKind::Stopped, 1, 0)},
       1},
      {"a port that failed", {End(SlotEndKind::PortFailed, 2, 0), End(SlotEndKind::StoppedInBoard, 1, 0)}, 4},
      {"the package refused at a board", {End(SlotEndKind::Refused, 0, 0), End(SlotEndKind::StoppedInBoard, 0, 0)}, 2},
      {"a board stopped half-way", {End(SlotEndKind::StoppedInBoard, 4, 0)}, 130},
      {"every board passed, one record lost",
       {End(SlotEndKind::Counted, 3, 0), End(SlotEndKind::Stopped, 2, 0, {2})},
       5},
      {"a failed board outweighs a lost record", {End(SlotEndKind::Counted, 3, 1, {1, 2, 3, 4})}, 1},
      {"a stop in a board outweighs a lost record", {End(SlotEndKind::StoppedInBoard, 1, 0, {1})}, 130},
      {"a port that failed outweighs a lost record",
       {End(SlotEndKind::PortFailed, 0, 0), End(SlotEndKind::Counted, 1, 0, {1})},
       4},
      {"a slot ended for its serials", {End(SlotEndKind::SerialFailed, 2, 0), End(SlotEndKind::Counted, 2, 0)}, 6},
      {"a serial refused as a repeat", {Refusing(End(SlotEndKind::Counted, 2, 0))}, 6},
      {"a failed board outweighs a serial refused", {Refusing(End(SlotEndKind::Counted, 2, 1))}, 1},
      {"the package refused outweighs a slot's serials",
       {End(SlotEndKind::Refused, 0, 0), End(SlotEndKind::SerialFailed, 0, 0)},
       2},
      {"a slot's serials outweigh a stop in a board",
       {End(SlotEndKind::SerialFailed, 0, 0), End(SlotEndKind::StoppedInBoard, 1, 0, {1})},
       6},
  };
  for (const Case& c : cases) EXPECT_EQ(StationExitCode(c.Slots), c.Code) << c.What;
}

TEST(StationTest, FailureTextNamesEachFailedDeviceElseTheRunsError) {
  BoardEnd end;
  end.Result = RunResult::Failed;
  end.Error = "Downloading failed for 2 of 3 devices!";
  DeviceEnd erase;
  erase.Address = 0x11;
  erase.Result = DeviceResult::Failed;
  erase.Step = "erase";
  erase.Error = "Erasing flash timeout!";
  DeviceEnd unreached;  // not reached: no step of its own failed
  unreached.Address = 0x12;
  unreached.Result = DeviceResult::NotReached;
  DeviceEnd boot = erase;
  boot.Address = 0x13;
  boot.Step = "boot-check";
  boot.Error = "Device is not in boot mode!";
  end.Devices = {erase, unreached, boot};
  EXPECT_EQ(
      BoardFailureText(end),
      "0x11 flash erase (1B 00 6A): Erasing flash timeout!; 0x13 boot-mode check (08): Device is not in boot mode!");
  end.Devices = {unreached};
  EXPECT_EQ(BoardFailureText(end), "Downloading failed for 2 of 3 devices!");
}

TEST(StationTest, BoardNumbersRunTogetherIntoRanges) {
  const std::pair<std::vector<int>, std::string> cases[] = {
      {{}, ""},
      {{4}, "4"},
      {{2, 3}, "2, 3"},
      {{3, 4, 5, 6}, "3-6"},
      {{1, 3, 4, 5, 9, 10}, "1, 3-5, 9, 10"},
      {{7, 12, 13, 14, 15, 600}, "7, 12-15, 600"},
  };
  for (const auto& [numbers, text] : cases) EXPECT_EQ(BoardNumbersText(numbers), text) << text;
}

TEST(StationTest, BoardStillInIsSaidAtTenThirtyThenEachMinute) {
  const std::pair<int, int64_t> cases[] = {{0, 10}, {1, 30}, {2, 60}, {3, 120}, {4, 180}, {10, 540}};
  for (const auto& [notice, seconds] : cases) EXPECT_EQ(StillInNoticeAt(notice), seconds) << notice;
  BoardEnd failed;
  failed.Number = 3;
  EXPECT_EQ(BoardStillInText(failed, 10),
            "a board is still in the fixture 10 s after board 3 failed: take it out; a board put in without the "
            "fixture empty for a moment is not programmed");
  failed.Result = RunResult::SerialRefused;
  EXPECT_EQ(BoardStillInText(failed, 185),
            "BOARD STILL IN THE FIXTURE for 3 min after board 3 was refused: take it out now; the board in the "
            "fixture is NOT programmed");
  EXPECT_EQ(AdapterGoneText("/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"),
            "Adapter gone: waiting for /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
}

TEST(StationTest, YieldIsOfTheBoardsCounted) {
  EXPECT_DOUBLE_EQ(YieldPercent({0, 0}), 100.0);
  EXPECT_DOUBLE_EQ(YieldPercent({2, 1}), 200.0 / 3);
  EXPECT_DOUBLE_EQ(YieldPercent({0, 4}), 0.0);
}

}  // namespace

namespace test {
namespace {

// The waits' clock of a slot under test: the port's reads that timed out and the slot's naps
// move it on, nothing else; OnTime runs at each reading, so a test acts at a moment of it.
class TestClock : public PauseClock {
 public:
  explicit TestClock(MemoryPort& port) : port_(port) {}
  std::chrono::steady_clock::time_point Now() override {
    const auto now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(port_.ElapsedMs) + napped_;
    if (OnTime) OnTime(Ms(now));
    return now;
  }
  void Nap(std::chrono::steady_clock::duration length) override { napped_ += length; }
  int64_t Ms() { return Ms(std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(port_.ElapsedMs) + napped_); }
  std::function<void(int64_t ms)> OnTime;

 private:
  static int64_t Ms(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  MemoryPort& port_;
  std::chrono::steady_clock::duration napped_{};
};

// What a slot told its front end, one word a hook, in order: "waiting", "found 2",
// "PASS 1", "FAIL 1: why", "removal", "new board after 1", "still in 10", "adapter gone COM7",
// "adapter back COM7". On every hook, Then may act as the operator.
class TellingFrontEnd : public StationFrontEnd {
 public:
  explicit TellingFrontEnd(TestClock& clock) : clock_(clock) {}
  bool StationStopped() override {
    // A bound of virtual time, so that a slot that waits for ever ends the test as stopped.
    return Stop || clock_.Ms() > 30 * 60 * 1000;
  }
  void WaitingForBoard(const SlotCount&) override { Tell("waiting"); }
  void BoardFound(int number) override { Tell("found " + std::to_string(number)); }
  void BoardEnded(const BoardEnd& end, const SlotCount&) override {
    Tell((end.Passed() ? "PASS " : "FAIL ") + std::to_string(end.Number) +
         (end.Passed() ? std::string() : ": " + BoardFailureText(end)));
  }
  void WaitingForRemoval(const BoardEnd&) override { Tell("removal"); }
  void NewBoardIn(const BoardEnd& last) override { Tell("new board after " + std::to_string(last.Number)); }
  void BoardStillIn(const BoardEnd&, int64_t seconds) override { Tell("still in " + std::to_string(seconds)); }
  void AdapterGone(const std::string& port) override { Tell("adapter gone " + port); }
  void AdapterBack(const std::string& port) override { Tell("adapter back " + port); }

  std::vector<std::string> Told;
  std::vector<int64_t> At;  // the clock's ms at each
  bool Stop = false;
  std::function<void(const std::string&)> Then;

 private:
  void Tell(const std::string& what) {
    Told.push_back(what);
    At.push_back(clock_.Ms());
    if (Then) Then(what);
  }
  TestClock& clock_;
};

// A slot on COM7 whose fixture is a board-mode bus of one device at 0x10 (9600, then 115200),
// empty at the start; the package reboots its devices into their firmware at the end.
class SlotTest : public ProgrammingTest {
 protected:
  devsim::Bus bus{9600};
  TestClock clock{port};
  TellingFrontEnd frontEnd{clock};
  SlotPlan plan;
  const Bytes image = Plain(1500);

  void SetUp() override {
    ProgrammingTest::SetUp();
    ASSERT_TRUE(bus.AddDevice({0x10, 1, 0}));
    bus.UseBoards();
    port.OnPacket = nullptr;
    port.OnSend = [this](MemoryPort& p, const Bytes& bytes) {
      for (const devsim::Reply& reply : bus.Receive(bytes.data(), bytes.size(), p.Speed(), Now())) p.Arrive(reply.Bytes);
    };
    plan.Clock = &clock;
    ASSERT_EQ(Load("AUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=250\n", image), RunResult::Succeeded) << op.LastError();
  }

  double Now() { return static_cast<double>(clock.Ms()); }
  SlotEnd Serve(const StationFacts& facts = {}) { return ServeSlot(session, frontEnd, plan, facts); }
};

// The quick swap after a pass: the board that passed runs its firmware and answers nothing, so
// the device that answers the look for its removal is a new board, programmed at once rather
// than waited on as the old one.
TEST_F(SlotTest, AfterAPassABoardThatAnswersIsNewAndProgrammedAtOnce) {
  bus.PutIn(Now());
  frontEnd.Then = [this](const std::string& what) {
    if (what != "PASS 1") return;
    bus.TakeOut(Now());
    bus.PutIn(Now());
  };
  plan.Count = 2;
  const SlotEnd end = Serve();
  EXPECT_EQ(end.Kind, SlotEndKind::Counted);
  EXPECT_EQ(end.Count.Passed, 2);
  EXPECT_EQ(frontEnd.Told, (std::vector<std::string>{"waiting", "found 1", "PASS 1", "removal", "new board after 1",
                                                      "found 2", "PASS 2"}));
  ASSERT_EQ(bus.BoardsTakenOut().size(), 1u);
  EXPECT_EQ(bus.BoardsTakenOut()[0].Devices.at(0).Image, image);
  ASSERT_EQ(bus.Devices().size(), 1u);
  EXPECT_EQ(bus.Devices()[0].Image, image);
  EXPECT_TRUE(bus.Devices()[0].Firmware);
}

// After a fail the bus cannot tell the board from one swapped in: while something answers,
// the slot says a board is still in at 10 s, 30 s, then each minute after "take the board
// out", and a board taken out before that is never named.
struct StillInCase {
  const char* What;
  int64_t OutAfterMs;             // after "take the board out"; -1: never
  bool SwapIn;                    // a new board goes in at once
  std::vector<std::string> Then;  // what the slot tells after "removal"
};
void PrintTo(const StillInCase& c, std::ostream* os) { *os << c.What; }

class StillInTest : public SlotTest, public testing::WithParamInterface<StillInCase> {};

TEST_P(StillInTest, AfterAFailABoardStillInIsNamedEverMorePlainly) {
  const StillInCase& c = GetParam();
  std::string error;
  bus.PutIn(Now(), {*devsim::ParseFault("refuse:0x0E@0x10", &error)});
  int64_t removalAt = -1;
  int notices = 0;
  frontEnd.Then = [&](const std::string& what) {
    if (what == "removal") removalAt = clock.Ms();
    if (what.rfind("still in", 0) == 0 && ++notices == 4) frontEnd.Stop = true;
    if (what == "waiting" && removalAt >= 0) frontEnd.Stop = true;
  };
  clock.OnTime = [&](int64_t ms) {
    if (removalAt < 0 || c.OutAfterMs < 0 || ms < removalAt + c.OutAfterMs || bus.BoardNumber() != 1) return;
    bus.TakeOut(static_cast<double>(ms));
    if (c.SwapIn) bus.PutIn(static_cast<double>(ms));
  };
  const SlotEnd end = Serve();
  EXPECT_EQ(end.Kind, SlotEndKind::Stopped);
  EXPECT_EQ(end.Count.Failed, 1);
  std::vector<std::string> expected{
      "waiting", "found 1", "FAIL 1: 0x10 saving of permanent parameters (0E): Saving perm. param. failed!", "removal"};
  expected.insert(expected.end(), c.Then.begin(), c.Then.end());
  EXPECT_EQ(frontEnd.Told, expected);
  // Each notice within a second of its time.
  for (size_t i = 4; i < frontEnd.Told.size(); ++i) {
    if (frontEnd.Told[i].rfind("still in", 0) == 0) {
      EXPECT_LT(frontEnd.At[i] - removalAt, StillInNoticeAt(static_cast<int>(i - 4)) * 1000 + 1000) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StillInTest,
    testing::Values(StillInCase{"left in", -1, false, {"still in 10", "still in 30", "still in 60", "still in 120"}},
                    StillInCase{"swapped for a new board at 5 s",
                                5000,
                                true,
                                {"still in 10", "still in 30", "still in 60", "still in 120"}},
                    StillInCase{"taken out at 5 s", 5000, false, {"waiting"}},
                    StillInCase{"taken out at 15 s", 15000, false, {"still in 10", "waiting"}}));

// A port that cannot be opened when the slot starts ends it: there is no adapter to wait for.
TEST_F(SlotTest, APortThatCannotBeOpenedAtTheStartEndsTheSlot) {
  port.AbsentNames = {"COM7"};
  const SlotEnd end = Serve();
  EXPECT_EQ(end.Kind, SlotEndKind::PortFailed);
  EXPECT_EQ(end.Error.rfind("Error in COM port! @9600: ", 0), 0u) << end.Error;
  EXPECT_EQ(frontEnd.Told, std::vector<std::string>{"waiting"});
}

// An adapter pulled out while the slot looks into the empty fixture is waited for, without a
// look into the dead port, and taken again within 2 s of its return; the slot then goes on.
TEST_F(SlotTest, AnAdapterPulledOutWhileWaitingIsTakenAgainOnItsReturn) {
  int64_t goneAt = -1, backAt = -1;
  port.OnSend = [&](MemoryPort& p, const Bytes&) {
    if (p.Packets.size() == 2) {  // the third look finds no port
      p.Gone = true;
      goneAt = clock.Ms();
    }
  };
  const auto sends = [this] {
    return std::count_if(port.Events.begin(), port.Events.end(),
                         [](const PortEvent& e) { return e.What == PortEvent::Send; });
  };
  std::ptrdiff_t sendsWhenGone = -1, sendsWhenBack = -1;
  clock.OnTime = [&](int64_t ms) {
    if (goneAt < 0 || backAt >= 0) return;
    if (sendsWhenGone < 0) sendsWhenGone = sends();
    if (ms < goneAt + 3000) return;
    port.Gone = false;
    backAt = ms;
    sendsWhenBack = sends();
    port.OnSend = [this](MemoryPort& p, const Bytes& bytes) {
      for (const devsim::Reply& reply : bus.Receive(bytes.data(), bytes.size(), p.Speed(), Now()))
        p.Arrive(reply.Bytes);
    };
  };
  frontEnd.Then = [this](const std::string& what) {
    if (what == "adapter back COM7") bus.PutIn(Now());
  };
  plan.Count = 1;
  const SlotEnd end = Serve();
  EXPECT_EQ(end.Kind, SlotEndKind::Counted);
  EXPECT_EQ(frontEnd.Told, (std::vector<std::string>{"waiting", "adapter gone COM7", "adapter back COM7", "waiting",
                                                      "found 1", "PASS 1"}));
  ASSERT_GE(backAt, 0);
  EXPECT_LE(frontEnd.At[2] - backAt, 2000);
  EXPECT_EQ(sendsWhenBack, sendsWhenGone) << "a look went into the dead port";
  EXPECT_EQ(bus.Devices().at(0).Image, image);
}

// An adapter pulled out under a board fails that board for that reason; the slot waits for
// the port, takes it again on its return, and goes on with its counters: the failed board is
// waited out and the next one programmed whole.
TEST_F(SlotTest, AnAdapterPulledOutUnderABoardFailsItAndTheSlotGoesOn) {
  bus.PutIn(Now());
  int64_t goneAt = -1, backAt = -1;
  const auto serve = port.OnSend;
  port.OnSend = [&](MemoryPort& p, const Bytes& bytes) {
    serve(p, bytes);
    if (goneAt < 0 && bus.HasBoard() && bus.Devices().at(0).PacketsTaken == 2) {
      p.Gone = true;
      goneAt = clock.Ms();
    }
  };
  clock.OnTime = [&](int64_t ms) {
    if (goneAt >= 0 && backAt < 0 && ms >= goneAt + 3000) {
      port.Gone = false;
      backAt = ms;
    }
  };
  frontEnd.Then = [this, back = false](const std::string& what) mutable {
    if (what == "adapter back COM7") {
      bus.TakeOut(Now());
      back = true;
    }
    if (what == "waiting" && back) bus.PutIn(Now());
  };
  plan.Count = 1;
  const SlotEnd end = Serve();
  EXPECT_EQ(end.Kind, SlotEndKind::Counted);
  EXPECT_EQ(end.Count.Passed, 1);
  EXPECT_EQ(end.Count.Failed, 1);
  ASSERT_EQ(frontEnd.Told.size(), 10u) << testing::PrintToString(frontEnd.Told);
  EXPECT_EQ(frontEnd.Told[2].rfind("FAIL 1: Adapter gone during the board: ", 0), 0u) << frontEnd.Told[2];
  frontEnd.Told[2] = "FAIL 1";
  EXPECT_EQ(frontEnd.Told, (std::vector<std::string>{"waiting", "found 1", "FAIL 1", "removal", "adapter gone COM7",
                                                      "adapter back COM7", "removal", "waiting", "found 2", "PASS 2"}));
  ASSERT_GE(backAt, 0);
  EXPECT_LE(frontEnd.At[5] - backAt, 2000);
  ASSERT_EQ(bus.BoardsTakenOut().size(), 1u);
  EXPECT_NE(bus.BoardsTakenOut()[0].Devices.at(0).Image, image);
  EXPECT_EQ(bus.Devices().at(0).Image, image);
}

// An adapter that comes back as another device node is found under its stable name (by-path),
// and the slot opens that name from then on; the name given leads nowhere now.
TEST_F(SlotTest, AnAdapterBackUnderAnotherNodeIsTakenUnderItsStableName) {
  const std::string stable = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
  int64_t goneAt = -1;
  port.OnSend = [&](MemoryPort& p, const Bytes&) {
    if (p.Packets.size() == 2) {
      p.Gone = true;
      p.AbsentNames.insert("COM7");
      goneAt = clock.Ms();
    }
  };
  clock.OnTime = [&](int64_t ms) {
    if (goneAt < 0 || !port.Gone || ms < goneAt + 1000) return;
    port.Gone = false;
    port.OnSend = [this](MemoryPort& p, const Bytes& bytes) {
      for (const devsim::Reply& reply : bus.Receive(bytes.data(), bytes.size(), p.Speed(), Now()))
        p.Arrive(reply.Bytes);
    };
  };
  frontEnd.Then = [&](const std::string& what) {
    if (what == "adapter back " + stable) bus.PutIn(Now());
  };
  plan.Count = 1;
  const SlotEnd end = Serve({"", stable});
  EXPECT_EQ(end.Kind, SlotEndKind::Counted);
  EXPECT_EQ(frontEnd.Told, (std::vector<std::string>{"waiting", "adapter gone " + stable, "adapter back " + stable,
                                                      "waiting", "found 1", "PASS 1"}));
  const auto lastOpen = std::find_if(port.Events.rbegin(), port.Events.rend(),
                                     [](const PortEvent& e) { return e.What == PortEvent::Open; });
  ASSERT_NE(lastOpen, port.Events.rend());
  EXPECT_EQ(lastOpen->Name, stable);
  EXPECT_EQ(session.PortName, stable);
  EXPECT_EQ(bus.Devices().at(0).Image, image);
}

}  // namespace
}  // namespace test
}  // namespace korvane
