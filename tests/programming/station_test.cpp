// What a station makes of its slots' ends and its boards' records: the exit code, the
// failure in a few words, the yield.
#include <gtest/gtest.h>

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

TEST(StationTest, YieldIsOfTheBoardsCounted) {
  EXPECT_DOUBLE_EQ(YieldPercent({0, 0}), 100.0);
  EXPECT_DOUBLE_EQ(YieldPercent({2, 1}), 200.0 / 3);
  EXPECT_DOUBLE_EQ(YieldPercent({0, 4}), 0.0);
}

// An adapter pulled out while the slot looks into an empty fixture ends the slot with the
// port's reason; it is not asked for a board for ever. The looks take no time on the clock.
TEST(StationTest, AnAdapterPulledOutWhileWaitingEndsTheSlot) {
  test::RecordingOperator op;
  test::MemoryPort port;
  Session session(op, port);
  session.PortName = "COM7";
  const std::shared_ptr<CheckedPackage> package = test::EditablePackage(session);
  package->Params.RX_ADD = 0x10;
  package->Params.NUM_DEV = 2;
  package->Params.ADD_INCR = 1;
  package->Params.BYTE_x_PAYL = 125;
  package->Params.PAYL_x_PCK = 1;
  port.OnPacket = [](test::MemoryPort& p, const test::Packet&) {
    if (p.Packets.size() == 3) p.Gone = true;  // nobody answers; the third look finds no port
  };
  class FrontEnd : public StationFrontEnd {
   public:
    // A bound, so that a slot that never notices the loss ends the test as stopped.
    bool StationStopped() override { return ++asked > 10000; }
    int asked = 0;
  } frontEnd;
  SlotPlan plan;
  plan.ArrivalPeriodMs = 0;
  const SlotEnd end = ServeSlot(session, frontEnd, plan, {});
  EXPECT_EQ(end.Kind, SlotEndKind::PortFailed);
  EXPECT_NE(end.Error.find("Error in COM port!"), std::string::npos) << end.Error;
  EXPECT_EQ(port.Packets.size(), 3u);
  EXPECT_EQ(end.Count.Boards(), 0);
}

}  // namespace
}  // namespace korvane
