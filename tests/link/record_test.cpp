// What the link tells the session's record: the kind of each answer (for the reason lines),
// the traffic (for the log), and how the log reads a frame.
#include <gtest/gtest.h>

#include "LinkFixture.h"
#include "core/RunFiles.h"
#include "link/Bus485.h"
#include "link/Message.h"

namespace korvane::test {
namespace {

// Keeps the kinds and bytes of the traffic.
struct TrafficTaker : RunObserver {
  std::vector<std::pair<LinkEvent, Bytes>> Seen;
  void OnTraffic(const Traffic& t) override { Seen.emplace_back(t.Event, Bytes(t.Bytes, t.Bytes + t.Count)); }
};

class AnswerRecordTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    session.Record.Attach(taker);
  }
  TrafficTaker taker;
};

TEST_F(AnswerRecordTest, EachKindOfAnswerIsTold) {
  struct Case {
    const char* Name;
    Bytes Arriving;
    Answer Kind;
    uint8_t Code;
    std::vector<std::pair<LinkEvent, Bytes>> Traffic;
  };
  const Bytes badCrc{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x66};
  // C8: 200 payload bytes announced, more than any answer frame holds.
  const Bytes oversize{0xFF, 0x00, 0x01, 0x10, 0xFC, 0xC8, 0x00, 0x00};
  const std::vector<Case> cases{
      {"good", kStatusOk, Answer::Good, 0, {{LinkEvent::Received, kStatusOk}}},
      {"refused with 01", kStatusRefused, Answer::Refusal, 0x01, {{LinkEvent::Received, kStatusRefused}}},
      {"bad CRC", badCrc, Answer::BadCrc, 0, {{LinkEvent::Received, badCrc}}},
      {"nothing", {}, Answer::Nothing, 0, {{LinkEvent::Timeout, {}}}},
      {"bytes that never make a frame",
       {0x12, 0x34},
       Answer::Garbage,
       0,
       {{LinkEvent::Skipped, {0x12, 0x34}}, {LinkEvent::Timeout, {}}}},
      {"noise before a good answer",
       {0x55, 0x55, 0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x67},
       Answer::Good,
       0,
       {{LinkEvent::Skipped, {0x55, 0x55}}, {LinkEvent::Received, kStatusOk}}},
      {"oversized", oversize, Answer::Oversize, 0, {{LinkEvent::Skipped, oversize}, {LinkEvent::Timeout, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    taker.Seen.clear();
    if (!c.Arriving.empty()) port.Arrive(c.Arriving);
    EXPECT_EQ(Bus485Receive(session.Bus, 100), c.Kind == Answer::Good);
    EXPECT_EQ(session.Record.LastAnswer(), c.Kind);
    EXPECT_EQ(session.Record.LastCode(), c.Code);
    EXPECT_EQ(taker.Seen, c.Traffic);
  }
}

TEST_F(AnswerRecordTest, TheReasonNamesDeviceStepTriesAndWhatCameBack) {
  AnswerEveryPacket(kStatusRefused);
  session.Record.BeginStep(0x11, steps::kBootCheck);
  package->Params.RX_ADD = 0x11;
  const Bytes check{0x08};
  EXPECT_FALSE(SendRetryMsg(session, package->Params.RX_ADD, check.data(), 1, 1, "Device is not in boot mode!"));
  EXPECT_EQ(session.Record.Tries(), 4) << "1 s of 250 ms tries";
  EXPECT_EQ(op.LastError(), "Device is not in boot mode!");
  EXPECT_EQ(session.Record.Reason(),
            "0x11, boot-mode check (08): the device refused it with code 0x01 (4 tries). The device does "
            "not accept this command: check that the package is meant for it.");
}

TEST_F(AnswerRecordTest, TheFirstSpeedChangeWithoutAnswerPointsAtResume) {
  EXPECT_FALSE(ChangeBaudRate(session, true, package->Params.RX_ADD));
  EXPECT_EQ(op.LastError(), "Changing baud rate to 115200 failed!");
  EXPECT_EQ(session.Record.Reason(),
            "0x10, speed change to PROG_BAUD (05): no answer in 12 tries. Check that the device is powered, "
            "wired to the bus and in its boot loader. Devices left at 115200 bit/s (PROG_BAUD) by a stopped "
            "or failed run answer only at that speed: run again, or power-cycle them.");
}

TEST(TrafficLogTest, ReadsAFrame) {
  struct Case {
    FrameKind Kind;
    Bytes Frame;
    const char* Reading;
  };
  const std::vector<Case> cases{
      {FrameKind::Answer, kStatusOk, "addr 0x10, fam 01, prot 00, len 2, crc ok, status 00"},
      {FrameKind::Answer, kStatusRefused, "addr 0x10, fam 01, prot 00, len 2, crc ok, status 01 (refusal)"},
      {FrameKind::Answer,
       {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x66},
       "addr 0x10, fam 01, prot 00, len 2, crc bad, status 00"},
      {FrameKind::Payload,
       {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x82, 0x00, 0x00, 0x66},
       "addr 0x10, fam 01, prot 00, len 2 and more, crc bad"},
      // A sent packet of the two bytes 00 01 has the bytes of a refusal (the CRC of
      // 00 01 10 FC 02 00 01 is 39), but only an answer carries a status.
      {FrameKind::Payload,
       {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x01, 0x39},
       "addr 0x10, fam 01, prot 00, len 2, crc ok"},
      // A frame after the first: its CRC runs from its length byte. "123456789" read as one
      // has the published CRC-8/MAXIM check value A1, and announces 0x31 = 49 data bytes.
      {FrameKind::Payload,
       {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xA1},
       "continued frame, len 49, 10 bytes where 51 belong, crc ok"},
      {FrameKind::Answer, {0xFF, 0x00, 0x01}, "a cut-off frame header"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrafficLog::ReadFrame(c.Kind, c.Frame.data(), c.Frame.size()), c.Reading);
}

}  // namespace
}  // namespace korvane::test
