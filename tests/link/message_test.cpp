/*
 * Drives SendMsg through a session whose port lives in memory, and checks how data is split into
 * escaped frames, what is returned, and when it pauses, polls or looks for a stop. A scripted
 * device supplies answers, the port logs writes, line changes and polls, and the operator logs
 * pauses and event rounds. The table tests build a FreshLink per case so that the logs start
 * empty; the others share the fixture's session, whose logs grow from call to call within a test.
 */
#include <gtest/gtest.h>

#include "link/Message.h"
#include "LinkFixture.h"

namespace korvane::test {
namespace {

using SendMsgTest = LinkTest;

// A port and session of their own for one case, with the frame geometry set and a device
// that accepts every packet.
struct FreshLink {
  // Link is built on Port, and Package is fetched from Link, so the members must stay declared in
  // that order: C++ initialises them as declared, before this body runs.
  FreshLink(Operator& op, const PackageParameters& base, int64_t capacity, int32_t limit) : Link{op, Port} {
    Port.OpenPort("COM3");
    Port.ConfigurePort(9600);
    Package->Params = base;
    Package->Params.BYTE_x_PAYL = capacity;
    Package->Params.PAYL_x_PCK = limit;
    Port.OnPacket = [](MemoryPort& p, const Packet&) { p.Arrive(kStatusOk); };
  }
  MemoryPort Port;
  Session Link;
  std::shared_ptr<CheckedPackage> Package = EditablePackage(Link);
};

struct FramingCase {
  const char* Name;
  Bytes Data;
  int64_t Capacity;  // BYTE_x_PAYL
  int32_t Limit;     // PAYL_x_PCK
  // One entry per expected write. A first frame opens with FF 00 01 10 FC, a later one starts
  // straight at its length byte, whose bit 7 says that another frame follows: 83 is three payload
  // bytes with more to come, 03 is three and the end.
  std::vector<Bytes> Frames;
  // Counts data bytes before escaping, so a pair on the line counts as one; it is less than Data's
  // size when the packet is full.
  int32_t Result;
};

// FF travels as FE 01 and FE as FE 00, and a pair is not split over two frames. With room for 4,
// 11 22 33 FF 44 closes the first frame at three bytes and the second carries FE 01 44. With room
// for 1 no pair fits: after 05 come an empty frame marked 80 and an empty last one marked 00, and
// the result stays 1.
TEST_F(SendMsgTest, FramesComeOutByteForByte) {
  const FramingCase cases[] = {
      {"one byte", {0x08}, 16, 1, {{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x01, 0x08, 0xC5}}, 1},
      {"FF escaped in the second frame",
       {0x11, 0x22, 0x33, 0xFF, 0x44},
       4,
       2,
       {{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x83, 0x11, 0x22, 0x33, 0x5D}, {0x03, 0xFE, 0x01, 0x44, 0x12}},
       5},
      {"more than one packet carries",
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A},
       4,
       2,
       {{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x84, 0x01, 0x02, 0x03, 0x04, 0x97}, {0x04, 0x05, 0x06, 0x07, 0x08, 0xE3}},
       8},
      {"data ends on a full frame while more are allowed: bit 7 clear, no second frame",
       {0x01, 0x02, 0x03, 0x04},
       4,
       2,
       {{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x04, 0x01, 0x02, 0x03, 0x04, 0x5C}},
       4},
      {"FE with one byte of room opens the next frame",
       {0x11, 0x22, 0x33, 0xFE, 0x44},
       4,
       2,
       {{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x83, 0x11, 0x22, 0x33, 0x5D}, {0x03, 0xFE, 0x00, 0x44, 0xD6}},
       5},
      {"escape pair fills the frame's end",
       {0x11, 0x22, 0xFF, 0x33},
       4,
       2,
       {{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x84, 0x11, 0x22, 0xFE, 0x01, 0x14}, {0x01, 0x33, 0x98}},
       4},
      {"only FE: two per frame of four",
       {0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
       4,
       2,
       {{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x84, 0xFE, 0x00, 0xFE, 0x00, 0x42}, {0x04, 0xFE, 0x00, 0xFE, 0x00, 0x3E}},
       4},
      {"BYTE_x_PAYL 1: FE never fits",
       {0x05, 0xFE, 0x06},
       1,
       3,
       {{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x81, 0x05, 0x17}, {0x80, 0x8C}, {0x00, 0x00}},
       1},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    FreshLink link(op, package->Params, c.Capacity, c.Limit);
    MemoryPort& fresh = link.Port;
    Session& s = link.Link;

    const int32_t count = static_cast<int32_t>(c.Data.size());
    EXPECT_EQ(SendMsg(s.Bus, FormatOf(s.Package->Params), s.Package->Params.RX_ADD, c.Data.data(), count, true, 1000),
              c.Result)
        << "count-only";
    EXPECT_TRUE(fresh.Writes.empty());
    // The number counted and the number sent have to agree, also where the data does not fit, such
    // as 8 of 10 bytes.
    EXPECT_EQ(SendMsg(s.Bus, FormatOf(s.Package->Params), s.Package->Params.RX_ADD, c.Data.data(), count, false, 1000),
              c.Result);
    std::vector<Bytes> frames;
    for (const Write& w : fresh.Writes) frames.push_back(w.Bytes);
    EXPECT_EQ(frames, c.Frames);
  }
}

// Counting looks at eight bytes at a time: escapes on either side of a word's edge, and
// bytes next to FE and FF in value, must count as the frames carry them.
TEST_F(SendMsgTest, CountingTakesWhatTheFramesCarry) {
  struct Case {
    const char* Name;
    Bytes Data;
    int64_t Capacity;
    // In the first case eight plain bytes, FE as two and two more ones fill the 12, so 11 data
    // bytes are taken. In the second, the first word takes 9, FE takes 2 and five zeros fill the
    // rest of 16, which makes 14.
    int32_t Taken;
  } cases[] = {
      {"FE in the second word overflows by one", Bytes{1, 1, 1, 1, 1, 1, 1, 1, 0xFE, 1, 1, 1}, 12, 11},
      {"an escape in each word", Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0}, 16, 14},
      {"FD 7F EF FC FB F7 BF are plain", Bytes{0xFD, 0x7F, 0xEF, 0xFC, 0xFB, 0xF7, 0xBF, 0xFE}, 8, 7},
      {"sixteen plain high bytes", Bytes(16, 0xFD), 16, 16},
      {"escape pair ends the frame exactly", Bytes{1, 1, 1, 1, 1, 1, 1, 1, 1, 0xFF, 1}, 11, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FreshLink link(op, package->Params, c.Capacity, 1);
    Session& s = link.Link;
    const int32_t count = static_cast<int32_t>(c.Data.size());
    EXPECT_EQ(SendMsg(s.Bus, FormatOf(s.Package->Params), s.Package->Params.RX_ADD, c.Data.data(), count, true, 1000),
              c.Taken);
    EXPECT_EQ(SendMsg(s.Bus, FormatOf(s.Package->Params), s.Package->Params.RX_ADD, c.Data.data(), count, false, 1000),
              c.Taken);
  }
}

TEST_F(SendMsgTest, EachFrameIsATransmitOfItsOwnAndTheAnswerIsAwaitedAfterTheLast) {
  package->Params.BYTE_x_PAYL = 4;
  package->Params.PAYL_x_PCK = 2;
  AnswerEveryPacket(kStatusOk);
  // The window's events run before every frame, so a stop request is seen during a packet.
  std::vector<int> roundsAtWrite;
  // Keeps the number of event rounds at the moment of each write; 1 and then 2 means one new round
  // before each frame.
  port.OnSend = [this, &roundsAtWrite](MemoryPort&, const Bytes&) { roundsAtWrite.push_back(op.EventRounds); };
  const Bytes data{0x01, 0x02, 0x03, 0x04, 0x05};
  EXPECT_EQ(SendMsg(session.Bus, FormatOf(package->Params), package->Params.RX_ADD, data.data(), 5, false,
                    1000),
            5);
  ASSERT_EQ(port.Writes.size(), 2u);
  EXPECT_EQ(roundsAtWrite, (std::vector<int>{1, 2}));
  EXPECT_EQ(port.Writes[1].AtPoll, 0) << "no listening between the frames";
  // Between the frames the lines turn to listening and back to sending.
  std::vector<PortEvent::Kind> kinds;
  for (const PortEvent& e : port.Events) kinds.push_back(e.What);
  // Five events per frame: both lines set, the bytes sent, both lines set back.
  const std::vector<PortEvent::Kind> expected{PortEvent::Rts, PortEvent::Dtr, PortEvent::Send, PortEvent::Rts,
                                              PortEvent::Dtr, PortEvent::Rts, PortEvent::Dtr,  PortEvent::Send,
                                              PortEvent::Rts, PortEvent::Dtr};
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(port.Polls, 9);
}

TEST_F(SendMsgTest, EveryPacketStartsAfresh) {
  AnswerEveryPacket(kStatusOk);
  const Bytes data{0x08};
  EXPECT_EQ(
      SendMsg(session.Bus, FormatOf(package->Params), package->Params.RX_ADD, data.data(), 1, false, 250),
      1);
  EXPECT_EQ(
      SendMsg(session.Bus, FormatOf(package->Params), package->Params.RX_ADD, data.data(), 1, false, 250),
      1);
  ASSERT_EQ(port.Writes.size(), 2u);
  EXPECT_EQ(port.Writes[0].Bytes, port.Writes[1].Bytes);
}

// With a count of 0 the null data pointer must not be read. The result is 0 although the answer is
// good, so here it cannot tell success from failure.
TEST_F(SendMsgTest, CountZeroSendsNothingButStillPausesAndWaits) {
  package->Params.PACKET_DELAY = 7;
  // Placed by hand, because an answer tied to a packet would not come when none is written.
  port.Arrive(kStatusOk);
  EXPECT_EQ(
      SendMsg(session.Bus, FormatOf(package->Params), package->Params.RX_ADD, nullptr, 0, false, 250), 0);
  EXPECT_TRUE(port.Writes.empty());
  EXPECT_EQ(op.Pauses, (std::vector<int64_t>{7}));
  EXPECT_EQ(port.Polls, 9) << "the answer was listened for";

  EXPECT_EQ(
      SendMsg(session.Bus, FormatOf(package->Params), package->Params.RX_ADD, nullptr, 0, true, 250), 0);
  EXPECT_EQ(port.Polls, 9);
}

// Both delays are set so that a pause taken by mistake would be recorded. The 40 bytes of 55 need
// no escapes, so 16 is the plain room the fixture's settings give one packet.
TEST_F(SendMsgTest, CountOnlyTouchesNeitherLineNorPausesNorBars) {
  package->Params.PACKET_DELAY = 7;
  package->Params.REPEAT_PACKETS = true;
  package->Params.REPEATED_PACKET_DELAY = 9;
  const Bytes data(40, 0x55);
  EXPECT_EQ(SendMsg(session.Bus, FormatOf(package->Params), package->Params.RX_ADD, data.data(), 40, true,
                    1000),
            16);
  EXPECT_TRUE(port.Events.empty());
  EXPECT_TRUE(op.Pauses.empty());
  EXPECT_EQ(port.Polls, 0);
  EXPECT_EQ(op.EventRounds, 0);
}

// The first call gets no answer and gives 0, yet both pauses are asked for, 7 and then 9. In the
// second REPEAT_PACKETS is off, so the 9 stays set but is not used.
TEST_F(SendMsgTest, PausesFollowGoodAndFailedAnswersAlike) {
  package->Params.PACKET_DELAY = 7;
  package->Params.REPEAT_PACKETS = true;
  package->Params.REPEATED_PACKET_DELAY = 9;
  const Bytes data{0x08};
  EXPECT_EQ(
      SendMsg(session.Bus, FormatOf(package->Params), package->Params.RX_ADD, data.data(), 1, false, 100),
      0);
  EXPECT_EQ(op.Pauses, (std::vector<int64_t>{7, 9}));

  op.Pauses.clear();
  package->Params.REPEAT_PACKETS = false;
  AnswerEveryPacket(kStatusOk);
  EXPECT_EQ(
      SendMsg(session.Bus, FormatOf(package->Params), package->Params.RX_ADD, data.data(), 1, false, 100),
      1);
  EXPECT_EQ(op.Pauses, (std::vector<int64_t>{7}));
}

TEST_F(SendMsgTest, RefusingStatusAnswerGivesZero) {
  AnswerEveryPacket(kStatusRefused);
  const Bytes data{0x02, 0x10};
  EXPECT_EQ(SendMsg(session.Bus, FormatOf(package->Params), package->Params.RX_ADD, data.data(), 2, false,
                    1000),
            0);
  EXPECT_EQ(port.Polls, 9) << "judged at once, not waited out";
}

// The packet holds one frame of two bytes, so 12 is left out and 2 comes back for a count of 3. A
// good answer does not prove that the whole command went out; the caller has to compare the result
// with its count.
TEST_F(SendMsgTest, CommandCutToWhatFitsStillCountsAsAnswered) {
  package->Params.BYTE_x_PAYL = 2;
  package->Params.PAYL_x_PCK = 1;
  AnswerEveryPacket(kStatusOk);
  const Bytes data{0x04, 0x00, 0x12};
  EXPECT_EQ(
      SendMsg(session.Bus, FormatOf(package->Params), package->Params.RX_ADD, data.data(), 3, false, 250),
      2);
  ASSERT_EQ(port.Packets.size(), 1u);
  EXPECT_EQ(port.Packets[0].Data, (Bytes{0x04, 0x00}));
}

// The answer is set to come after the stop, so the 0 is the stop's doing. The stop is raised in
// the event round that finds two polls done, and no third may follow, however much of the wait is
// left.
TEST_F(SendMsgTest, StopDuringTheWaitGivesZero) {
  op.Running = true;
  port.Arrive(kStatusOk, 50);
  op.OnEvents = [this](RecordingOperator& o) {
    if (port.Polls == 2) o.Stop = true;
  };
  const Bytes data{0x08};
  EXPECT_EQ(SendMsg(session.Bus, FormatOf(package->Params), package->Params.RX_ADD, data.data(), 1, false,
                    20000),
            0);
  EXPECT_EQ(port.Polls, 2);
}

}  // namespace
}  // namespace korvane::test
