// The programming sequence: the commands in their order, the passes over the devices, the
// failure table and the limits of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "ProgrammingFixture.h"
#include "programming/Programming.h"

namespace korvane::test {
namespace {

using Sequence = std::vector<std::pair<uint8_t, Bytes>>;
using SequenceTest = ProgrammingTest;

TEST_F(SequenceTest, OneDeviceGetsEveryCommandInOrder) {
  const Bytes image = Plain(1000);
  ASSERT_EQ(Run("FILE_TYP=7\nSYNC_TRIM=Y\nSYNC_TRIM_PRTY_H=1\nSYNC_TRIM_PRTY_L=2\nSYNC_TRIM_VAL=3\n"
                "SEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=300\nAUTO_SW_RESET=N\n",
                image),
            RunResult::Succeeded);
  const Sequence expected{
      {0x10, {0x05, 0x07}},
      {0x10, {0x08}},
      {0x10, {0x0E, 0x00, 0x6A, 0x07}},
      {0x10, {0x0F, 0x01, 0x02, 0x03}},
      {0x10, {0x1B, 0x00, 0x6A, 0x00, 0x02}},
      {0x10, Bytes(image.begin(), image.begin() + 500)},
      {0x10, Bytes(image.begin() + 500, image.end())},
      {0x10, {0x1B, 0x00, 0xDD}},
      {0x10, {0x1B, 0x00, 0xDD}},
      {0x10, {0x05, 0x03}},
      {0x10, {0x01}},
  };
  EXPECT_EQ(Sent(), expected);
  EXPECT_EQ(Speeds(), (std::vector<int64_t>{9600, 115200, 9600}));
  EXPECT_EQ(op.Addresses, (std::vector<std::string>{"0x10", ""}));
  EXPECT_EQ(op.Reports.back(), (Report{"Downloading OK", false, Source::None}));
  EXPECT_EQ(op.LastError(), "");
  EXPECT_EQ(port.Events.back().What, PortEvent::Close);
}

TEST_F(SequenceTest, EveryPassAddressesTheDevicesInTheirOrder) {
  struct Case {
    const char* Lines;
    std::vector<uint8_t> Addresses;
    std::vector<std::string> Shown;
  };
  const Case cases[] = {
      {"NUM_DEV=3\nADD_INCR=2\n", {0x10, 0x12, 0x14}, {"0x10", "0x12", "0x14", ""}},
      {"NUM_DEV=3\nADD_INCR=-6\nRX_ADD=0x0C\n", {0x0C, 0x06, 0x00}, {"0x0C", "0x06", "0x00", ""}},
      {"NUM_DEV=2\nADD_INCR=0\nRX_ADD=0xFC\n", {0xFC, 0xFC}, {"0xFC", "0xFC", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Lines);
    port.Packets.clear();
    port.Events.clear();
    op.Addresses.clear();
    const Bytes image = Plain(10);
    ASSERT_EQ(Run(std::string(c.Lines) + "SEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=300\nAUTO_SW_RESET=N\n", image),
              RunResult::Succeeded);
    const uint8_t first = c.Addresses.front();
    const uint8_t last = c.Addresses.back();
    Sequence expected{{first, {0x05, 0x07}}};
    for (uint8_t a : c.Addresses) {
      expected.push_back({a, {0x08}});
      expected.push_back({a, {0x0E, 0x00, 0x6A, 0xFF}});
      expected.push_back({a, {0x1B, 0x00, 0x6A, 0x00, 0x01}});
      expected.push_back({a, image});
    }
    for (int pass = 0; pass < 2; ++pass)
      for (uint8_t a : c.Addresses) expected.push_back({a, {0x1B, 0x00, 0xDD}});
    expected.push_back({last, {0x05, 0x03}});
    for (uint8_t a : c.Addresses) expected.push_back({a, {0x01}});
    EXPECT_EQ(Sent(), expected);
    EXPECT_EQ(op.Addresses, c.Shown);
  }
}

TEST_F(SequenceTest, NoDevicesIsRefusedBeforeThePortOpens) {
  // A run into no device would end "Downloading OK" with nothing programmed.
  EXPECT_EQ(Load("NUM_DEV=0\nAUTO_SW_RESET=N\nSEND_WRITE_FLASH_COMM=Y\n", Plain(10)), RunResult::Refused);
  EXPECT_EQ(op.LastError(), "No device to program!");
  EXPECT_FALSE(Opened());
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SequenceTest, EqualSpeedsSendNoSpeedCommand) {
  ASSERT_EQ(Run("PROG_BAUD=9600\nAUTO_SW_RESET=N\n", Plain(10)), RunResult::Succeeded);
  const Sequence expected{
      {0x10, {0x08}}, {0x10, {0x0E, 0x00, 0x6A, 0xFF}}, {0x10, {0x1B, 0x00, 0x6A, 0x00, 0x01}}, {0x10, Plain(10)},
      {0x10, {0x01}},
  };
  EXPECT_EQ(Sent(), expected);
  EXPECT_EQ(Speeds(), (std::vector<int64_t>{9600}));
}

TEST_F(SequenceTest, AutomaticResetEndsAfterTheTransfers) {
  ASSERT_EQ(Run("", Plain(10)), RunResult::Succeeded);
  const Sequence expected{
      {0x10, {0x05, 0x07}}, {0x10, {0x08}}, {0x10, {0x0E, 0x00, 0x6A, 0xFF}}, {0x10, {0x1B, 0x00, 0x6A, 0x00, 0x01}},
      {0x10, Plain(10)},
  };
  EXPECT_EQ(Sent(), expected);
  EXPECT_EQ(Speeds(), (std::vector<int64_t>{9600, 115200}));
}

TEST_F(SequenceTest, TheEraseAnnounces300PacketsHighByteFirst) {
  ASSERT_EQ(Run("BYTE_x_PAYL=5\nPAYL_x_PCK=1\n", Plain(1500)), RunResult::Succeeded);
  EXPECT_EQ(session.Package->PacketCount, 300);
  ASSERT_GE(port.Packets.size(), 4u);
  EXPECT_EQ(port.Packets[3].Data, (Bytes{0x1B, 0x00, 0x6A, 0x01, 0x2C}));
  EXPECT_EQ(port.Packets.size(), 4u + 300u);
}

TEST_F(SequenceTest, ASecondDeviceFailingItsEraseLeavesTheFirstWithoutClosingCommands) {
  Answers = [](const Packet& p, int) { return !(p.RxAdd == 0x11 && p.Data.size() == 5 && p.Data[0] == 0x1B); };
  EXPECT_EQ(Run("NUM_DEV=2\nADD_INCR=1\nSEND_WRITE_FLASH_COMM=Y\nAUTO_SW_RESET=N\n", Plain(10)), RunResult::Failed);
  const Sequence expected{
      {0x10, {0x05, 0x07}}, {0x10, {0x08}}, {0x10, {0x0E, 0x00, 0x6A, 0xFF}}, {0x10, {0x1B, 0x00, 0x6A, 0x00, 0x01}},
      {0x10, Plain(10)},    {0x11, {0x08}}, {0x11, {0x0E, 0x00, 0x6A, 0xFF}}, {0x11, {0x1B, 0x00, 0x6A, 0x00, 0x01}},
  };
  EXPECT_EQ(Sent(), expected);
  EXPECT_EQ(op.LastError(), "Erasing flash timeout!");
  EXPECT_FALSE(Reported("Downloading OK"));
}

// One row of the failure table: the device refuses the packets that start with Prefix (the
// Nth of them, or all when Nth is 0), and the run ends with Text on the port list.
struct Failure {
  const char* Text;
  Bytes Prefix;
  int Nth;
  size_t Sends;  // how often the failing packet went out
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.Text; }

class FailureTest : public ProgrammingTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailureTest, EndsTheRunWithItsTextOnThePortList) {
  const Failure& f = GetParam();
  Refuse = true;
  Answers = [&f](const Packet& p, int sends) {
    const bool matches =
        p.Data.size() >= f.Prefix.size() && std::equal(f.Prefix.begin(), f.Prefix.end(), p.Data.begin());
    return !(matches && (f.Nth == 0 || sends + 1 == f.Nth));
  };
  EXPECT_EQ(Run("SYNC_TRIM=Y\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=300\nAUTO_SW_RESET=N\n", Plain(10)),
            RunResult::Failed);
  ASSERT_GE(op.Reports.size(), 2u);
  EXPECT_EQ(op.Reports[op.Reports.size() - 2], (Report{f.Text, true, Source::Port}));
  EXPECT_EQ(op.Reports.back(), (Report{"Process stopped", false, Source::None}));
  EXPECT_FALSE(Reported("Downloading OK"));
  // Nothing follows the failing packet and its own repeats.
  ASSERT_GE(port.Packets.size(), f.Sends);
  for (size_t i = port.Packets.size() - f.Sends; i < port.Packets.size(); ++i)
    EXPECT_TRUE(std::equal(f.Prefix.begin(), f.Prefix.end(), port.Packets[i].Data.begin()));
  EXPECT_EQ(port.Events.back().What, PortEvent::Close);
}

INSTANTIATE_TEST_SUITE_P(Table, FailureTest,
                         ::testing::Values(
                             // The speed change to PROG_BAUD: a device that refuses it is looked for at PROG_BAUD
                             // too, which this fake line (one speed for all) cannot play; SimulatedBusTest has it.
                             Failure{"Device is not in boot mode!", {0x08}, 0, 12},
                             Failure{"Saving perm. param. failed!", {0x0E, 0x00, 0x6A}, 0, 1},
                             Failure{"Saving temp. param. failed!", {0x0F}, 0, 12},
                             Failure{"Erasing flash timeout!", {0x1B, 0x00, 0x6A}, 0, 1},
                             Failure{"Programming failed!", {0x00, 0x01, 0x02}, 0, 1},
                             Failure{"No answer after entering write flash!", {0x1B, 0x00, 0xDD}, 1, 1},
                             Failure{"No answer after exiting write flash!", {0x1B, 0x00, 0xDD}, 2, 1},
                             Failure{"Changing baud rate to 9600 failed!", {0x05, 0x03}, 0, 12},
                             Failure{"Device is not rebooting!", {0x01}, 0, 1}));

// Two devices through every step: speed up, per device 08, 0E, 0F, erase and two image
// packets, both write-flash passes, speed down and the reboots.
const char* const kEveryStep =
    "NUM_DEV=2\nADD_INCR=1\nSYNC_TRIM=Y\nSYNC_TRIM_PRTY_H=1\nSYNC_TRIM_PRTY_L=2\nSYNC_TRIM_VAL=3\n"
    "SEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=300\nAUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=400\n";

TEST_F(SequenceTest, AStopAfterAGoodAnswerEndsTheRunBeforeTheNextPacket) {
  const Bytes image = Plain(1000);
  const Bytes first(image.begin(), image.begin() + 500);
  const Bytes second(image.begin() + 500, image.end());
  Sequence all{{0x10, {0x05, 0x07}}};
  for (uint8_t a : {0x10, 0x11}) {
    all.push_back({a, {0x08}});
    all.push_back({a, {0x0E, 0x00, 0x6A, 0xFF}});
    all.push_back({a, {0x0F, 0x01, 0x02, 0x03}});
    all.push_back({a, {0x1B, 0x00, 0x6A, 0x00, 0x02}});
    all.push_back({a, first});
    all.push_back({a, second});
  }
  for (int pass = 0; pass < 2; ++pass)
    for (uint8_t a : {0x10, 0x11}) all.push_back({a, {0x1B, 0x00, 0xDD}});
  all.push_back({0x11, {0x05, 0x03}});
  for (uint8_t a : {0x10, 0x11}) all.push_back({a, {0x01}});
  ASSERT_EQ(Run(kEveryStep, image), RunResult::Succeeded);
  ASSERT_EQ(Sent(), all);

  struct Case {
    const char* Step;
    size_t Answered;  // the stop follows the good answer to this packet of all (from 1)
    int RoundsAfter;  // event rounds after the stop: the transfer ends its packet with one
  };
  const Case cases[] = {
      {"speed up", 1, 0},
      {"boot-mode check", 2, 0},
      {"permanent parameter", 3, 0},
      {"temporary parameter", 4, 0},
      {"erase", 5, 0},
      {"an image packet before the last", 6, 1},
      {"the first device's last image packet", 7, 1},
      {"the last device's last image packet", 13, 1},
      {"entering write flash, first device", 14, 0},
      {"entering write flash, last device", 15, 0},
      {"exiting write flash, first device", 16, 0},
      {"exiting write flash, last device", 17, 0},
      {"speed down", 18, 0},
      {"reboot, first device", 19, 0},
      {"reboot, last device", 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Step);
    port.Packets.clear();
    port.Events.clear();
    op.Stop = false;
    int roundsAtStop = -1;
    // Raised in the events once the answer is complete (bar 2 back at 0), past the wait's
    // own stop test: only the sequence's stop test can end the run there.
    op.OnEvents = [this, &c, &roundsAtStop](RecordingOperator& o) {
      if (!o.Stop && port.Packets.size() == c.Answered && port.Unread() == 0 &&
          o.Bars[static_cast<int>(Bar::Answer)].Position == 0) {
        o.Stop = true;
        roundsAtStop = o.EventRounds;
      }
    };
    EXPECT_EQ(Run(kEveryStep, image), RunResult::Stopped);
    op.OnEvents = nullptr;
    ASSERT_TRUE(op.Stop);
    // Tested right after the step: not even the next step's first event round runs.
    EXPECT_EQ(op.EventRounds - roundsAtStop, c.RoundsAfter);
    EXPECT_EQ(Sent(), Sequence(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.Answered)));
    EXPECT_FALSE(Reported("Downloading OK"));
    EXPECT_EQ(op.LastError(), "");
    EXPECT_EQ(port.Events.back().What, PortEvent::Close);
  }
}

// Every packet's answer wait: the time-out it was awaited with (bar 2's maximum as the wait
// begins), the polls it took and the first bytes of the packet.
struct Wait {
  Bytes Head;  // up to five bytes
  int64_t Timeout;
  int64_t Polls;
  bool operator==(const Wait& o) const { return Head == o.Head && Timeout == o.Timeout && Polls == o.Polls; }
};

void PrintTo(const Wait& w, std::ostream* os) {
  *os << "{";
  for (uint8_t b : w.Head) *os << std::hex << int{b} << " ";
  *os << std::dec << "| " << w.Timeout << " ms, " << w.Polls << " polls}";
}

class WaitTest : public ProgrammingTest {
 protected:
  std::vector<Wait> waits;

  void SetUp() override {
    ProgrammingTest::SetUp();
    port.OnPoll = [this](MemoryPort& p) {
      if (waits.size() < p.Packets.size()) {
        const Bytes& data = p.Packets.back().Data;
        waits.push_back({Bytes(data.begin(), data.begin() + std::min<size_t>(data.size(), 5)),
                         op.Bars[static_cast<int>(Bar::Answer)].Max, 0});
      }
      ++waits.back().Polls;
    };
  }
};

TEST_F(WaitTest, EveryCommandIsAwaitedForItsOwnTime) {
  // The first send of every retried packet goes unanswered and is waited out: 250 ms give
  // 51 polls, 1000 ms 201. An answered wait takes the 9 polls of the status answer.
  Answers = [](const Packet& p, int sends) {
    const uint8_t code = p.Data.at(0);
    const bool retried = code == 0x05 || code == 0x08 || code == 0x0F || (p.Data.size() == 500 && code == 0x00);
    return sends > 0 || !retried;
  };
  ASSERT_EQ(Run("SYNC_TRIM=Y\nSYNC_TRIM_PRTY_H=1\nSYNC_TRIM_PRTY_L=2\nSYNC_TRIM_VAL=3\n"
                "REPEAT_PACKETS=Y\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=300\n"
                "AUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=400\n",
                Plain(1000)),
            RunResult::Succeeded);
  const std::vector<Wait> expected{
      {{0x05, 0x07}, 250, 51},
      {{0x05, 0x07}, 250, 9},
      {{0x08}, 250, 51},
      {{0x08}, 250, 9},
      {{0x0E, 0x00, 0x6A, 0xFF}, 250, 9},
      {{0x0F, 0x01, 0x02, 0x03}, 250, 51},
      {{0x0F, 0x01, 0x02, 0x03}, 250, 9},
      {{0x1B, 0x00, 0x6A, 0x00, 0x02}, 20000, 9},
      {{0x00, 0x01, 0x02, 0x03, 0x04}, 1000, 201},
      {{0x00, 0x01, 0x02, 0x03, 0x04}, 1000, 9},
      {{0xF9, 0xFA, 0x00, 0x01, 0x02}, 1000, 9},
      {{0x1B, 0x00, 0xDD}, 250, 9},
      {{0x1B, 0x00, 0xDD}, 300, 9},
      {{0x05, 0x03}, 250, 51},
      {{0x05, 0x03}, 250, 9},
      {{0x01}, 400, 9},
  };
  EXPECT_EQ(waits, expected);
}

TEST_F(WaitTest, WriteFlashTimeOutZeroGivesTheExitOnePoll) {
  EXPECT_EQ(Run("SEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=0\n", Plain(10)), RunResult::Failed);
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.back(), (Wait{{0x1B, 0x00, 0xDD}, 0, 1}));
  EXPECT_EQ(port.Packets.size(), 7u) << "05 07, 08, 0E, erase, image, entering, exiting";
  EXPECT_EQ(op.LastError(), "No answer after exiting write flash!");
}

TEST_F(SequenceTest, APortThatCannotBeOpenedOrSetEndsTheRun) {
  port.AbsentNames = {"COM7"};
  EXPECT_EQ(Run("", Plain(10)), RunResult::PortFailed);
  EXPECT_EQ(op.LastError(), "Error in COM port! @9600");
  EXPECT_TRUE(port.Packets.empty());

  port.AbsentNames.clear();
  port.RefusedSpeeds = {115200};
  EXPECT_EQ(Run("", Plain(10)), RunResult::PortFailed);
  EXPECT_EQ(op.LastError(), "Error in COM port! @115200");
  EXPECT_EQ(Sent(), (Sequence{{0x10, {0x05, 0x07}}}));
}

TEST_F(SequenceTest, TheLimitsRefuseAPackageBeforeThePortOpens) {
  struct Case {
    const char* Lines;
    const char* Text;  // nullptr: accepted
  };
  const Case cases[] = {
      {"NUM_DEV=256\n", "NUM_DEV is out of range 0..255!"},
      {"NUM_DEV=-1\n", "NUM_DEV is out of range 0..255!"},
      {"NUM_DEV=255\nADD_INCR=0\n", nullptr},
      {"RX_ADD=250\nNUM_DEV=3\nADD_INCR=3\n", "Device address is out of range 0..255!"},
      {"RX_ADD=249\nNUM_DEV=3\nADD_INCR=3\n", nullptr},
      {"RX_ADD=2\nNUM_DEV=2\nADD_INCR=-3\n", "Device address is out of range 0..255!"},
      {"NUM_DEV=3\nADD_INCR=2147483647\n", "Device address is out of range 0..255!"},
      // One device: the increment never applies. (NUM_DEV 0 is refused by the run driver.)
      {"NUM_DEV=1\nADD_INCR=-100\n", nullptr},
      {"SEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=-1\n", "WR_FLASH_TIME_OUT is out of range 0..2147483647!"},
      {"SEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=2147483648\n", "WR_FLASH_TIME_OUT is out of range 0..2147483647!"},
      {"SEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=2147483647\n", nullptr},
      {"AUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=2147483648\n", "AUTO_RESET_TIME_OUT is out of range 0..2147483647!"},
      {"AUTO_SW_RESET=Y\nAUTO_RESET_TIME_OUT=2147483648\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Lines);
    op.Reports.clear();
    const RunResult result = Load(c.Lines, Plain(10));
    if (c.Text) {
      EXPECT_EQ(result, RunResult::Refused);
      EXPECT_EQ(op.Reports.back(), (Report{c.Text, true, Source::Package}));
      // A refused package leaves nothing to run: Programming sends nothing without one.
      EXPECT_EQ(session.Package, nullptr);
      op.Running = true;
      EXPECT_FALSE(Programming(session));
      op.Running = false;
      EXPECT_EQ(op.LastError(), "Extraction of packets failed!");
    } else {
      EXPECT_EQ(result, RunResult::Succeeded) << op.LastError();
    }
  }
  EXPECT_FALSE(Opened());
}

}  // namespace
}  // namespace korvane::test
