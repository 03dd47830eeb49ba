// The device model of korvane-devsim, fed with hand-written wire bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include <unistd.h>

#include "devsim/Frames.h"
#include "devsim/SimBus.h"

namespace korvane::devsim {
namespace {

using test::Bytes;
using test::Hex;
using test::Packet;

// The status answer of device 0x10 (family 01, protocol 00) with code 00.
const Bytes kOk10 = {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x67};
// The same answer from device 0x12. Behind the FF come protocol, family, address, the FC, a length
// of 02, the two data bytes and the CRC; only the address and so the CRC differ from kOk10.
const Bytes kOk12 = {0xFF, 0x00, 0x01, 0x12, 0xFC, 0x02, 0x00, 0x00, 0xE4};

// Two devices of one family and protocol on a bus at 9600. googletest builds a new fixture for
// each test, so packet counts, faults, images and the log start afresh every time and no test
// depends on another.
class SimBusTest : public ::testing::Test {
 protected:
  SimBusTest() : bus(9600) {
    bus.AddDevice({0x10, 0x01, 0x00});
    bus.AddDevice({0x12, 0x01, 0x00});
  }

  // baud is the speed the bytes are sent at, not the one the bus listens at. Once a test has
  // changed the speed, it must pass the new one here, or the bytes are logged as garbled.
  std::vector<Reply> Feed(const Bytes& bytes, int32_t baud = 9600, double now = 0) {
    return bus.Receive(bytes.data(), bytes.size(), baud, now);
  }
  // The answer bytes to one packet, or "" when none came.
  std::string Send(uint8_t addr, const Bytes& data, int32_t baud = 9600) {
    // The reply's time and speed are dropped here; a test that checks AtMs or Baud calls Feed
    // itself. A second reply would fail the test rather than pass unseen, since the caller gets
    // the bytes of the first one only.
    auto replies = Feed(Packet(addr, data), baud);
    EXPECT_LE(replies.size(), 1u);
    return replies.empty() ? "" : Hex(replies[0].Bytes);
  }
  // A failed ASSERT returns from this helper only: the test is marked as failed but runs on
  // without the fault. The ASSERT is also why the helper returns void.
  void AddFault(const std::string& text) {
    std::string error;
    auto fault = ParseFault(text, &error);
    ASSERT_TRUE(fault) << error;
    bus.AddFault(*fault);
  }
  // For the two addresses of the constructor: the result of FindDevice is dereferenced as it
  // comes.
  const Device& Dev(uint8_t addr) { return *bus.FindDevice(addr); }
  // One string per log entry, in log order, such as "in accepted" or "out answer", so that a
  // single comparison pins down direction, kind and order together.
  std::vector<std::string> Events() {
    std::vector<std::string> events;
    for (const auto& e : bus.Log()) events.push_back(std::string(e.Incoming ? "in " : "out ") + e.Event);
    return events;
  }

  Bus bus;
};

TEST_F(SimBusTest, AnswersTheBootModeCheckOfTheWorkedExample) {
  // The packet has one frame: length 01, the data byte 08 and the CRC C5. Commands then holds the
  // data of the packet alone, without header, length or CRC.
  auto replies = Feed({0xFF, 0x00, 0x01, 0x10, 0xFC, 0x01, 0x08, 0xC5});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Bytes, kOk10);
  EXPECT_EQ(replies[0].Address, 0x10);
  EXPECT_EQ(Dev(0x10).Commands, std::vector<Bytes>{{0x08}});
  EXPECT_TRUE(Dev(0x12).Commands.empty());
}

TEST_F(SimBusTest, ReassemblesMultiFramePacketsOfTheWorkedExamples) {
  // Erase for two image packets; the examples' frames then carry the image.
  ASSERT_EQ(Send(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x02}), Hex(kOk10));
  // Two frames in one read. 83 is a length of 3 with the high bit set, which says that another
  // frame follows; 03 is the last one. Its three bytes FE 01 44 hold two data bytes, as FE 01
  // stands for FF: lengths count the bytes on the wire, escapes included.
  auto first = Feed({0xFF, 0x00, 0x01, 0x10, 0xFC, 0x83, 0x11, 0x22, 0x33, 0x5D, 0x03, 0xFE, 0x01, 0x44, 0x12});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Bytes, kOk10);
  // Byte by byte this time: a packet may arrive in any number of reads.
  const Bytes second = {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x84, 0x01, 0x02, 0x03,
                        0x04, 0x97, 0x04, 0x05, 0x06, 0x07, 0x08, 0xE3};
  std::vector<Reply> replies;
  // The bus has to keep its half-read frame between calls. Of these 17 calls only the last, with
  // the CRC of the final frame, may bring an answer, so exactly one reply is collected.
  for (uint8_t b : second) {
    auto r = Feed({b});
    replies.insert(replies.end(), r.begin(), r.end());
  }
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Bytes, kOk10);
  EXPECT_EQ(Dev(0x10).Image, (Bytes{0x11, 0x22, 0x33, 0xFF, 0x44, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
  // The erase set this to 2 and each image packet took one off. At 0 the device reads commands
  // again; the image packets themselves are not among its Commands.
  EXPECT_EQ(Dev(0x10).ImagePacketsExpected, 0);
  EXPECT_EQ(Dev(0x10).Commands, (std::vector<Bytes>{{0x1B, 0x00, 0x6A, 0x00, 0x02}}));
}

TEST_F(SimBusTest, RunsTheProgrammingSequenceOfTwoDevices) {
  // FE and FF are in the image on purpose: they have to be escaped on the wire and come back
  // unchanged. The three pieces below, of 4, 4 and 2 bytes, join up to these ten.
  const Bytes image = {0x01, 0xFE, 0x02, 0xFF, 0x03, 0x04, 0x05, 0x06, 0x07, 0xFF};
  const Bytes pieces[] = {{0x01, 0xFE, 0x02, 0xFF}, {0x03, 0x04, 0x05, 0x06}, {0x07, 0xFF}};
  EXPECT_EQ(Send(0x10, {0x05, 0x07}), Hex(kOk10));  // to 115200
  for (uint8_t addr : {0x10, 0x12}) {
    const std::string ok = Hex(addr == 0x10 ? kOk10 : kOk12);
    EXPECT_EQ(Send(addr, {0x08}, 115200), ok);
    EXPECT_EQ(Send(addr, {0x0E, 0x00, 0x6A, 0x01}, 115200), ok);
    EXPECT_EQ(Send(addr, {0x0F, 0x11, 0x22, 0x33}, 115200), ok);
    // The last byte announces three image packets, one for each piece. With a smaller number the
    // last piece would be read as a command, with a larger one the later 1B 00 DD would be stored
    // as image data.
    EXPECT_EQ(Send(addr, {0x1B, 0x00, 0x6A, 0x00, 0x03}, 115200), ok);
    for (const Bytes& piece : pieces) EXPECT_EQ(Send(addr, piece, 115200), ok);
  }
  // The pass is the outer loop, so both devices get their first 1B 00 DD before either gets its
  // second. Each must keep its own state while the other is being addressed.
  for (int pass = 0; pass < 2; ++pass)
    for (uint8_t addr : {0x10, 0x12})
      EXPECT_EQ(Send(addr, {0x1B, 0x00, 0xDD}, 115200), Hex(addr == 0x10 ? kOk10 : kOk12));
  EXPECT_EQ(Send(0x12, {0x05, 0x03}, 115200), Hex(kOk12));  // back to 9600
  EXPECT_EQ(Send(0x10, {0x01}), Hex(kOk10));
  EXPECT_EQ(Send(0x12, {0x01}), Hex(kOk12));

  EXPECT_EQ(Dev(0x10).Image, image);
  EXPECT_EQ(Dev(0x12).Image, image);
  // A command is recorded by the device it was addressed to. The change to 115200 is listed here
  // and the change back to 9600 under 0x12, although each of them moved the whole bus.
  const std::vector<Bytes> first = {{0x05, 0x07},
                                    {0x08},
                                    {0x0E, 0x00, 0x6A, 0x01},
                                    {0x0F, 0x11, 0x22, 0x33},
                                    {0x1B, 0x00, 0x6A, 0x00, 0x03},
                                    {0x1B, 0x00, 0xDD},
                                    {0x1B, 0x00, 0xDD},
                                    {0x01}};
  EXPECT_EQ(Dev(0x10).Commands, first);
  const std::vector<Bytes> second = {{0x08},
                                     {0x0E, 0x00, 0x6A, 0x01},
                                     {0x0F, 0x11, 0x22, 0x33},
                                     {0x1B, 0x00, 0x6A, 0x00, 0x03},
                                     {0x1B, 0x00, 0xDD},
                                     {0x1B, 0x00, 0xDD},
                                     {0x05, 0x03},
                                     {0x01}};
  EXPECT_EQ(Dev(0x12).Commands, second);
}

TEST_F(SimBusTest, ImagePacketsAreRawBytesEvenWhenTheyLookLikeCommands) {
  ASSERT_EQ(Send(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x02}), Hex(kOk10));
  // 08 would be the boot-mode check and 01 the reboot, but while announced packets are outstanding
  // the device stores whatever comes. Two packets of one and two bytes use up the announced two,
  // and the image becomes 08 01 02.
  EXPECT_EQ(Send(0x10, {0x08}), Hex(kOk10));
  EXPECT_EQ(Send(0x10, {0x01, 0x02}), Hex(kOk10));
  EXPECT_EQ(Dev(0x10).Image, (Bytes{0x08, 0x01, 0x02}));
  EXPECT_EQ(Send(0x10, {0x08}), Hex(kOk10));  // after the announced packets: a command again
  // The erase and the last 08. The first 08 went into the image and is not counted.
  EXPECT_EQ(Dev(0x10).Commands.size(), 2u);
  // A new erase forgets the old image.
  ASSERT_EQ(Send(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x01}), Hex(kOk10));
  EXPECT_EQ(Send(0x10, {0x42}), Hex(kOk10));
  EXPECT_EQ(Dev(0x10).Image, Bytes{0x42});
}

TEST_F(SimBusTest, AnswersOnlyItsOwnAddressFamilyAndProtocol) {
  // Each case differs from device 0x10 in a single field, so it shows that this field alone is
  // enough for the packet to be passed over.
  struct Case {
    uint8_t addr, fam, prot;
  } cases[] = {{0x11, 0x01, 0x00}, {0x10, 0x02, 0x00}, {0x10, 0x01, 0x01}};
  for (const auto& c : cases) {
    // 125 is the frame capacity, given here only to reach the family and protocol parameters
    // behind it.
    EXPECT_TRUE(Feed(Packet(c.addr, {0x08}, 125, c.fam, c.prot)).empty());
    EXPECT_EQ(bus.Log().back().Event, "ignored");
  }
  EXPECT_TRUE(Dev(0x10).Commands.empty());
}

TEST_F(SimBusTest, RefusesCommandsItCannotCarryOut) {
  // The second data byte carries the code: 01 for a command the device does not know, 02 for a
  // known command whose argument it cannot use. The CRC changes with it.
  const Bytes refused01 = {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x01, 0x39};
  const Bytes refused02 = {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x02, 0xDB};
  EXPECT_EQ(Send(0x10, {0x77}), Hex(refused01));        // unknown command
  EXPECT_EQ(Send(0x10, {0x05, 0x09}), Hex(refused02));  // no such speed
  EXPECT_EQ(Send(0x10, {0x1B, 0x00, 0x11}), Hex(refused02));
  // A refused command leaves no trace in the device: it is not recorded, and the refused speed
  // change leaves the bus at 9600.
  EXPECT_TRUE(Dev(0x10).Commands.empty());
  EXPECT_EQ(bus.ListenBaud(), 9600);
}

// Bad traffic: each is logged and left unanswered, and the bus still hears the next packet.
TEST_F(SimBusTest, LeavesBadTrafficUnanswered) {
  // The first two cases are the packets of the worked examples with the last CRC raised by one, C5
  // to C6 and 12 to 13. The third stops after the length of its second frame; the FF of the next
  // packet arrives where data was due and shows the cut, since an FF in the data would travel as
  // FE 01.
  struct Case {
    const char* what;
    Bytes bytes;
    const char* event;
  } cases[] = {
      {"bad CRC", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x01, 0x08, 0xC6}, "bad-crc"},
      {"bad CRC in the second frame",
       {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x83, 0x11, 0x22, 0x33, 0x5D, 0x03, 0xFE, 0x01, 0x44, 0x13},
       "bad-crc"},
      {"cut by a new packet", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x83, 0x11, 0x22, 0x33, 0x5D, 0x03}, "broken"},
      {"header without FC", {0xFF, 0x00, 0x01, 0x10, 0xFD, 0x01, 0x08, 0x00}, "broken"},
      {"bad escape pair", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0xFE, 0x05, 0x00}, "broken"},
      {"noise without FF", {0x00, 0x13, 0x55, 0xFC, 0x10}, "noise"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = c.bytes;
    // A frame CRC must be right for the parser to get as far as the fault under test.
    if (std::string(c.what) == "bad escape pair")
      bytes.back() = test::TestCrc({0x00, 0x01, 0x10, 0xFC, 0x02, 0xFE, 0x05});
    // The log size before the case is the index of the first entry the case adds. Later entries,
    // from leftover bytes or from the good packet, do not matter to the check.
    const size_t before = bus.Log().size();
    auto bad = Feed(bytes);
    // The good packet follows at once, with no pause or flush between. It shows that the parser
    // has recovered, and for the cut packet it is also what brings the fault to light, so the log
    // is checked only afterwards.
    auto good = Feed({0xFF, 0x00, 0x01, 0x10, 0xFC, 0x01, 0x08, 0xC5});
    EXPECT_TRUE(bad.empty());
    ASSERT_EQ(good.size(), 1u);
    EXPECT_EQ(good[0].Bytes, kOk10);
    ASSERT_GT(bus.Log().size(), before);
    EXPECT_EQ(bus.Log()[before].Event, c.event);
  }
}

TEST_F(SimBusTest, EscapePairSplitAcrossFramesBreaksThePacket) {
  // First frame ends on FE, the second begins with 01: a program must never cut there.
  Bytes first = {0x00, 0x01, 0x10, 0xFC, 0x82, 0x11, 0xFE};
  // Length 02, then 01 44. Both frames get a right CRC, so the split pair is the only thing wrong:
  // FE at the end of one frame and 01 at the start of the next must not be joined to an FF.
  Bytes second = {0x02, 0x01, 0x44};
  Bytes wire = {0xFF};
  wire.insert(wire.end(), first.begin(), first.end());
  // The CRC covers a frame from the byte after the FF up to its last data byte. A following frame
  // has no header, so its CRC starts at the length byte.
  wire.push_back(test::TestCrc(first));
  wire.insert(wire.end(), second.begin(), second.end());
  wire.push_back(test::TestCrc(second));
  EXPECT_TRUE(Feed(wire).empty());
  ASSERT_FALSE(bus.Log().empty());
  EXPECT_EQ(bus.Log().front().Detail, "escape pair split across frames");  // the rest is noise
}

TEST_F(SimBusTest, SurvivesArbitraryBytes) {
  // A fixed seed makes the stream the same on each run, so a failure can be repeated. Unsigned
  // arithmetic wraps by definition, and bits 16 to 23 are taken because the low bits of such a
  // generator repeat after short periods.
  uint32_t seed = 12345;
  Bytes junk(20000);
  for (auto& b : junk) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  // Reads of seven bytes cut frames at ever different places. 20000 is 2857 times 7 plus 1, so the
  // last read holds a single byte and std::min keeps its end inside the buffer.
  for (size_t at = 0; at < junk.size(); at += 7)
    Feed(Bytes(junk.begin() + at, junk.begin() + std::min(at + 7, junk.size())));
  bus.Flush(0);
  // The random stream may have left a speed change or an erase behind; a packet still gets through.
  auto replies = Feed(Packet(0x12, {0x08}), bus.ListenBaud());
  // The answer is the same whatever state the junk left: 08 gets code 00 as a boot-mode check and
  // also as an awaited image packet.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Bytes, kOk12);
}

TEST_F(SimBusTest, SpeedChangeAnswersAtTheOldSpeedAndGarblesTrafficAtAWrongOne) {
  auto replies = Feed(Packet(0x10, {0x05, 0x07}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Bytes, kOk10);
  // The answer carries the old speed while the bus already listens at the new one. The sender can
  // change over only after it has read the answer, so an answer at 115200 would be lost on it.
  EXPECT_EQ(replies[0].Baud, 9600);
  EXPECT_EQ(bus.ListenBaud(), 115200);
  // Every device on the bus follows: they share one line.
  EXPECT_TRUE(Feed(Packet(0x12, {0x08}), 9600).empty());
  EXPECT_EQ(bus.Log().back().Event, "garbled");
  EXPECT_TRUE(Feed(Packet(0x12, {0x08}), -1).empty());  // a speed without a name
  EXPECT_EQ(bus.Log().back().Event, "garbled");
  EXPECT_EQ(Send(0x12, {0x08}, 115200), Hex(kOk12));
  // A speed of 0 is taken to match whatever the bus listens at, unlike -1, which matches nothing.
  EXPECT_EQ(Send(0x12, {0x08}, 0), Hex(kOk12));  // a caller that does not know the speed
  // A packet cut by garbled bytes is lost whole.
  const Bytes packet = Packet(0x10, {0x08});
  // The header is sent at the right speed, three bytes at the wrong one, then the true rest. The
  // garbled bytes end the open packet, so the rest finds no beginning to join, and only the speed
  // change is left in Commands.
  Feed(Bytes(packet.begin(), packet.begin() + 4), 115200);
  Feed({0x01, 0x08, 0xC5}, 9600);
  EXPECT_TRUE(Feed(Bytes(packet.begin() + 4, packet.end()), 115200).empty());
  EXPECT_EQ(Dev(0x10).Commands, (std::vector<Bytes>{{0x05, 0x07}}));
}

TEST_F(SimBusTest, NotInBootModeAnswersNothing) {
  AddFault("noboot@0x10");
  EXPECT_EQ(Send(0x10, {0x08}), "");
  EXPECT_EQ(Send(0x12, {0x08}), Hex(kOk12));
}

TEST_F(SimBusTest, RefuseFaultAnswersWithItsCode) {
  // The fields are the command and the code to answer with. The fault names no number of times, so
  // it holds for both sends of 0E; the one for image packets names no code and answers with 01.
  AddFault("refuse:0x0E:0x05@0x10");
  AddFault("refuse:image@0x12");
  EXPECT_EQ(Send(0x10, {0x08}), Hex(kOk10));
  EXPECT_EQ(Send(0x10, {0x0E, 0x00, 0x6A, 0x01}), "FF 00 01 10 FC 02 00 05 58");
  EXPECT_EQ(Send(0x10, {0x0E, 0x00, 0x6A, 0x01}), "FF 00 01 10 FC 02 00 05 58");
  EXPECT_EQ(Send(0x12, {0x0E, 0x00, 0x6A, 0x01}), Hex(kOk12));
  EXPECT_EQ(Send(0x12, {0x1B, 0x00, 0x6A, 0x00, 0x01}), Hex(kOk12));
  EXPECT_EQ(Send(0x12, {0x55}), "FF 00 01 12 FC 02 00 01 BA");
  // The refused 0E is not recorded, just as the refused image packet on 0x12 is not stored.
  EXPECT_EQ(Dev(0x10).Commands, std::vector<Bytes>{{0x08}});
  EXPECT_TRUE(Dev(0x12).Image.empty());
}

TEST_F(SimBusTest, DropLosesAPacketForItsFirstSends) {
  // Packet 3 is lost for its first two sends. The erase is packet 1, A1 is packet 2 and A2 packet
  // 3; a repeat of a lost packet keeps the number, so the third send of A2 gets through.
  AddFault("drop:3:2@0x10");
  ASSERT_EQ(Send(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x02}), Hex(kOk10));
  EXPECT_EQ(Send(0x10, {0xA1}), Hex(kOk10));
  EXPECT_EQ(Send(0x10, {0xA2}), "");
  EXPECT_EQ(Send(0x10, {0xA2}), "");
  EXPECT_EQ(Send(0x10, {0xA2}), Hex(kOk10));
  EXPECT_EQ(Dev(0x10).Image, (Bytes{0xA1, 0xA2}));  // the repeats stored once
}

TEST_F(SimBusTest, SpoiltAnswersAreRepeatedUnderTheSamePacketNumber) {
  // The number moves on only after a good answer. The five sends below are therefore two packets:
  // packet 1 with a CRC of 66 for 67 and then right, packet 2 oversized twice and then right.
  AddFault("badcrc:1@0x10");
  AddFault("oversize:2:2@0x10");
  EXPECT_EQ(Send(0x10, {0x08}), "FF 00 01 10 FC 02 00 00 66");
  EXPECT_EQ(Send(0x10, {0x08}), Hex(kOk10));
  for (int send = 0; send < 2; ++send) {
    auto replies = Feed(Packet(0x10, {0x08}));
    ASSERT_EQ(replies.size(), 1u);
    const Bytes& r = replies[0].Bytes;
    ASSERT_EQ(r.size(), 207u);
    // The usual header, but C8, which is 200, in the place of the length 02. That is beyond the
    // 125 data bytes a frame may hold.
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), (Bytes{0xFF, 0x00, 0x01, 0x10, 0xFC, 0xC8}));
    EXPECT_EQ(r.back(), 186);
  }
  EXPECT_EQ(Send(0x10, {0x08}), Hex(kOk10));
  // Five sends, two commands: a packet that is sent again because its answer was spoilt is not
  // recorded a second time.
  EXPECT_EQ(Dev(0x10).Commands.size(), 2u);
}

TEST_F(SimBusTest, DelayAndNoiseShapeTheAnswer) {
  // No address, so it holds for any device, here for its packet 2. The first check is answered at
  // the time it came, 100; the second, at 200, is answered 1500 ms later, at 1700.
  AddFault("delay:1500:2");
  AddFault("noise:3@0x12");
  auto first = Feed(Packet(0x10, {0x08}), 9600, 100);
  auto second = Feed(Packet(0x10, {0x08}), 9600, 200);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_DOUBLE_EQ(first[0].AtMs, 100);
  EXPECT_DOUBLE_EQ(second[0].AtMs, 1700);
  EXPECT_EQ(Send(0x12, {0x08}), "55 55 55 " + Hex(kOk12));
}

TEST_F(SimBusTest, APacketCutByGarbledBytesIsLoggedAtTheSpeedItCameAt) {
  // Four bytes of a packet at 9600 bit/s, then one byte at 2400 and one at a speed no device
  // can listen at: the packet's bytes keep their own speed and wire time.
  Feed({0xFF, 0x00, 0x01, 0x10}, 9600, 10);
  Feed({0x01}, 2400, 20);
  Feed({0xFF, 0x00}, 9600, 30);
  Feed({0x02}, -1, 40);
  const auto& log = bus.Log();
  // Each change of speed in mid-packet makes two entries: first the cut packet, with the speed and
  // wire time of its own bytes, then the bytes that cut it.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].Event, "broken");
  EXPECT_EQ(log[0].Bytes, (Bytes{0xFF, 0x00, 0x01, 0x10}));
  EXPECT_EQ(log[0].Baud, 9600);
  // A byte takes ten bits on the line, so four bytes at 9600 bit/s last 4.167 ms. Counted at the
  // 2400 of the byte that cut them, they would last four times as long.
  EXPECT_NEAR(log[0].WireMs, 4 * 10 * 1000.0 / 9600, 1e-9);
  EXPECT_EQ(log[1].Event, "garbled");
  EXPECT_EQ(log[1].Baud, 2400);
  EXPECT_EQ(log[2].Event, "broken");
  EXPECT_EQ(log[2].Baud, 9600);
  EXPECT_NEAR(log[2].WireMs, 2 * 10 * 1000.0 / 9600, 1e-9);
  EXPECT_EQ(log[3].Event, "garbled");
}

TEST_F(SimBusTest, JunkTakesThePlaceOfTheAnswerAndThePacketIsNotTaken) {
  // Seven bytes of the default pattern 00, on every packet as no number is given. The fault below
  // gives five bytes of the pattern 55 AA, which ends in mid-pattern, and for packet 2 only.
  AddFault("junk:7@0x10");
  AddFault("junk:5:55aa:2@0x12");
  EXPECT_EQ(Send(0x10, {0x08}), "00 00 00 00 00 00 00");
  EXPECT_EQ(Send(0x10, {0x77}), "00 00 00 00 00 00 00") << "a refusal is replaced too";
  EXPECT_TRUE(Dev(0x10).Commands.empty());
  EXPECT_EQ(Send(0x12, {0x08}), Hex(kOk12));
  EXPECT_EQ(Send(0x12, {0x0E, 0x00, 0x6A, 0xFF}), "55 AA 55 AA 55");
  // The spoilt packet was not taken, so the repeat is still packet 2 and meets the fault again.
  // The log calls it "spoilt" and not "accepted", and Commands keeps only the check.
  EXPECT_EQ(Send(0x12, {0x0E, 0x00, 0x6A, 0xFF}), "55 AA 55 AA 55") << "every send of packet 2";
  EXPECT_EQ(Dev(0x12).Commands, std::vector<Bytes>{{0x08}});
  const std::vector<std::string> events{"in spoilt",  "out junk",  "in spoilt", "out junk",  "in accepted",
                                        "out answer", "in spoilt", "out junk",  "in spoilt", "out junk"};
  EXPECT_EQ(Events(), events);
}

TEST_F(SimBusTest, EraseHangAndMuteSilenceTheDevice) {
  // The hang is tied to the erase: the check before it and the command after it are answered. The
  // mute goes by number: 0x12 answers two packets and then nothing, whatever the command.
  AddFault("erasehang@0x10");
  AddFault("mute:2@0x12");
  EXPECT_EQ(Send(0x10, {0x08}), Hex(kOk10));
  EXPECT_EQ(Send(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x01}), "");
  EXPECT_EQ(Send(0x10, {0x1B, 0x00, 0xDD}), Hex(kOk10));
  EXPECT_EQ(Send(0x12, {0x08}), Hex(kOk12));
  EXPECT_EQ(Send(0x12, {0x08}), Hex(kOk12));
  EXPECT_EQ(Send(0x12, {0x08}), "");
  EXPECT_EQ(Send(0x12, {0x01}), "");
}

// A packet is at most 30 frames and 125 x 30 data bytes; a longer one is broken, unanswered,
// and the device still takes the next packet.
TEST_F(SimBusTest, BreaksPacketsLongerThanThirtyFramesOr3750Bytes) {
  // The cases sit on both sides of the two limits. 30 and 31 bytes at one per frame make 30 and 31
  // frames; 3750 bytes fill 30 frames of 125; 3780 bytes in frames of 126 keep to 30 frames but
  // exceed the byte limit; 200000 bytes make 1600 frames.
  struct Case {
    size_t bytes, capacity;
    bool answered;
  } cases[] = {{30, 1, true}, {31, 1, false}, {3750, 125, true}, {3780, 126, false}, {200000, 125, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes in frames of " + std::to_string(c.capacity));
    // Each case starts with an erase for one packet, which also forgets the image of the case
    // before. The packet under test, or after a broken one the 42 below, uses up the announcement,
    // so the next erase is read as a command again.
    ASSERT_EQ(Send(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x01}), Hex(kOk10));
    Bytes data(c.bytes);
    // The values stop at EF, so no byte needs an escape and the bytes on the wire equal the bytes
    // of data. An FE or FF would take two bytes and shift the cases off the limits.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 0xF0);
    const size_t before = bus.Log().size();
    auto replies = Feed(Packet(0x10, data, c.capacity));
    EXPECT_EQ(replies.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(Dev(0x10).Image, data);
      continue;
    }
    ASSERT_GT(bus.Log().size(), before);
    EXPECT_EQ(bus.Log()[before].Event, "broken");
    // rfind with position 0 can match only at the very start, so this tests that the text begins
    // with "more than ", whichever of the two limits was broken.
    EXPECT_EQ(bus.Log()[before].Detail.rfind("more than ", 0), 0u) << bus.Log()[before].Detail;
    EXPECT_EQ(Send(0x10, {0x42}), Hex(kOk10));  // still the announced image packet
    EXPECT_EQ(Dev(0x10).Image, Bytes{0x42});
  }
}

TEST_F(SimBusTest, LogsTheBytesOfAnAnswerThatFoundTheLineFull) {
  Reply reply;
  reply.Address = 0x10;
  reply.Bytes = kOk10;
  reply.Baud = 9600;
  // Five of the nine answer bytes found room. The log is to show the other four, from index 5 on:
  // the length, both data bytes and the CRC.
  bus.Lost(reply, 5, 42.0);
  const LogEntry& e = bus.Log().back();
  EXPECT_EQ(e.Event, "lost");
  EXPECT_FALSE(e.Incoming);
  EXPECT_EQ(e.Address, 0x10);
  EXPECT_EQ(e.Bytes, (Bytes{0x02, 0x00, 0x00, 0x67}));
  EXPECT_DOUBLE_EQ(e.TimeMs, 42.0);
}

// The bus is moved to 115200 by a speed change; the devices then take their programming, and
// the bus is back at 9600 only once every moved device has reset itself.
struct ResetStep {
  uint8_t Address;
  Bytes Data;
  int32_t Baud;       // sent at
  int32_t BaudAfter;  // the bus listens at, once it is answered
};
struct ResetCase {
  const char* Name;
  AutoReset Rule;
  std::vector<std::pair<uint8_t, int>> Devices;  // address, passes
  std::vector<ResetStep> Steps;
  int Resets;  // "reset" entries in the log
};

// Not built on SimBusTest, since each case needs its own devices with their own reset rule and
// number of passes.
class SimBusReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(SimBusReset, ComesBackAtTheStartSpeed) {
  const ResetCase& c = GetParam();
  Bus bus(9600);
  for (const auto& [address, passes] : c.Devices) ASSERT_TRUE(bus.AddDevice({address, 0x01, 0x00}, c.Rule, passes));
  // One speed change to the first device is enough: the whole bus moves, so each device of the
  // case has to reset before the line may return to 9600.
  const Bytes speedUp = Packet(c.Devices[0].first, {0x05, 0x07});
  ASSERT_EQ(bus.Receive(speedUp.data(), speedUp.size(), 9600, 0).size(), 1u);
  ASSERT_EQ(bus.ListenBaud(), 115200);
  for (size_t i = 0; i < c.Steps.size(); ++i) {
    const ResetStep& s = c.Steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const Bytes packet = Packet(s.Address, s.Data);
    auto replies = bus.Receive(packet.data(), packet.size(), s.Baud, static_cast<double>(i));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Baud, s.Baud);  // the answer goes out before the reset
    EXPECT_EQ(bus.ListenBaud(), s.BaudAfter);
  }
  int resets = 0;
  // The comparison counts as 0 or 1. Devices that reset while another still holds the line at
  // 115200 are seen only in this count, as the listening speed does not show them.
  for (const auto& e : bus.Log()) resets += e.Event == "reset";
  EXPECT_EQ(resets, c.Resets);
}

const Bytes kErase1 = {0x1B, 0x00, 0x6A, 0x00, 0x01};
// Sent twice in a pass: the first one enters the write-flash state, the second leaves it, and only
// the leaving counts for the AfterWriteFlash rule.
const Bytes kWriteFlash = {0x1B, 0x00, 0xDD};

// With two devices the line comes back only at the step that finishes the second, though the log
// holds a reset for each. With two passes at one address the first completion resets nothing, so
// the case has one reset. Under Never only the speed command 05 03 brings the line back.
INSTANTIATE_TEST_SUITE_P(EachRule, SimBusReset,
                         ::testing::Values(ResetCase{"AfterImage",
                                                     AutoReset::AfterImage,
                                                     {{0x10, 1}, {0x12, 1}},
                                                     {{0x10, kErase1, 115200, 115200},
                                                      {0x10, {0xA1}, 115200, 115200},  // 0x12 still listens at 115200
                                                      {0x12, kErase1, 115200, 115200},
                                                      {0x12, {0xA2}, 115200, 9600},
                                                      {0x10, {0x08}, 9600, 9600}},
                                                     2},
                                           ResetCase{"AfterLeavingWriteFlash",
                                                     AutoReset::AfterWriteFlash,
                                                     {{0x10, 1}, {0x12, 1}},
                                                     {{0x10, kErase1, 115200, 115200},
                                                      {0x10, {0xA1}, 115200, 115200},
                                                      {0x12, kErase1, 115200, 115200},
                                                      {0x12, {0xA2}, 115200, 115200},
                                                      {0x10, kWriteFlash, 115200, 115200},
                                                      {0x12, kWriteFlash, 115200, 115200},
                                                      {0x10, kWriteFlash, 115200, 115200},
                                                      {0x12, kWriteFlash, 115200, 9600},
                                                      {0x12, {0x08}, 9600, 9600}},
                                                     2},
                                           ResetCase{"TwoPassesToOneAddress",
                                                     AutoReset::AfterImage,
                                                     {{0x10, 2}},
                                                     {{0x10, kErase1, 115200, 115200},
                                                      {0x10, {0xA1}, 115200, 115200},
                                                      {0x10, kErase1, 115200, 115200},
                                                      {0x10, {0xA1}, 115200, 9600},
                                                      {0x10, {0x08}, 9600, 9600}},
                                                     1},
                                           ResetCase{"TwoPassesOfWriteFlash",
                                                     AutoReset::AfterWriteFlash,
                                                     {{0x10, 2}},
                                                     {{0x10, kWriteFlash, 115200, 115200},
                                                      {0x10, kWriteFlash, 115200, 115200},
                                                      {0x10, kWriteFlash, 115200, 115200},
                                                      {0x10, kWriteFlash, 115200, 9600}},
                                                     1},
                                           ResetCase{"Never",
                                                     AutoReset::Never,
                                                     {{0x10, 1}},
                                                     {{0x10, kErase1, 115200, 115200},
                                                      {0x10, {0xA1}, 115200, 115200},
                                                      {0x10, kWriteFlash, 115200, 115200},
                                                      {0x10, kWriteFlash, 115200, 115200},
                                                      {0x10, {0x05, 0x03}, 115200, 9600},
                                                      {0x10, {0x01}, 9600, 9600}},
                                                     0}),
                         [](const auto& param) { return std::string(param.param.Name); });

TEST(SimBusTiming, LineRateAddsThinkEraseAndWireTime) {
  // 2 ms to think, 50 ms more for an erase, and the answer's own time on the line added. AtMs is
  // thus the moment the last answer byte is through: 10 + 2 + 9.375 = 21.375 for the check, and
  // 161.375 for the erase sent at 100.
  Bus bus(9600, Timing{2.0, 50.0, true});
  bus.AddDevice({0x10, 0x01, 0x00});
  const Bytes check = Packet(0x10, {0x08});
  auto r = bus.Receive(check.data(), check.size(), 9600, 10.0);
  ASSERT_EQ(r.size(), 1u);
  // 9 answer bytes of 10 bits at 9600 bit/s: 9.375 ms.
  EXPECT_DOUBLE_EQ(r[0].AtMs, 10.0 + 2.0 + 9.375);
  const Bytes erase = Packet(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x01});
  r = bus.Receive(erase.data(), erase.size(), 9600, 100.0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_DOUBLE_EQ(r[0].AtMs, 100.0 + 2.0 + 50.0 + 9.375);
  // The packet of the check is 8 bytes on the wire: 8.333 ms.
  EXPECT_NEAR(bus.Log()[0].WireMs, 8.333, 0.001);
}

TEST(SimBusSetup, RefusesASecondDeviceAtOneAddress) {
  Bus bus(9600);
  EXPECT_TRUE(bus.AddDevice({0x10, 0x01, 0x00}));
  // The family differs and the device is still refused: the address alone has to be unique,
  // because FindDevice and the log go by nothing else.
  EXPECT_FALSE(bus.AddDevice({0x10, 0x02, 0x00}));
  EXPECT_EQ(bus.Devices().size(), 1u);
}

TEST(SimBusOptions, ParsesDevicesAndFaults) {
  std::string error;
  auto id = ParseDeviceId("0x1A:7:0x02", &error);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Address, 0x1A);
  EXPECT_EQ(id->FamilyId, 7);
  EXPECT_EQ(id->ProtocolVersion, 2);
  // Family and protocol may be left out and are then 1 and 0. The number is decimal without 0x, so
  // this is address 0x10.
  id = ParseDeviceId("16", &error);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->FamilyId, 1);
  EXPECT_EQ(id->ProtocolVersion, 0);

  auto fault = ParseFault("drop:4:3@0x12", &error);
  ASSERT_TRUE(fault) << error;
  EXPECT_EQ(fault->Kind, FaultKind::Drop);
  EXPECT_EQ(fault->Packet, 4);
  EXPECT_EQ(fault->Times, 3);
  EXPECT_EQ(fault->Address, 0x12);
  fault = ParseFault("refuse:0x0F", &error);
  ASSERT_TRUE(fault) << error;
  EXPECT_EQ(fault->Command, 0x0F);
  EXPECT_EQ(fault->Code, 0x01);
  EXPECT_FALSE(fault->Address);

  // The fields are count, pattern and packet number. The 0x before the pattern is a prefix, not a
  // byte: 0x00FF gives the two bytes 00 and FF.
  fault = ParseFault("junk:9:0x00FF:3@0x11", &error);
  ASSERT_TRUE(fault) << error;
  EXPECT_EQ(fault->Kind, FaultKind::Junk);
  EXPECT_EQ(fault->Count, 9);
  EXPECT_EQ(fault->Bytes, (std::vector<uint8_t>{0x00, 0xFF}));
  EXPECT_EQ(fault->Packet, 3);
  EXPECT_EQ(fault->Address, 0x11);
  fault = ParseFault("junk:7", &error);
  ASSERT_TRUE(fault) << error;
  EXPECT_EQ(fault->Bytes, std::vector<uint8_t>{0x00}) << "a line held low by default";
  EXPECT_EQ(fault->Packet, 0);

  // The last two are 2^64 + 16, in hex and in decimal. A parser that let the value wrap would take
  // them for the valid address 16.
  for (const char* bad : {"0x100", "1:2:3:4", "-1", "", "1:", "0x10000000000000010", "18446744073709551632"})
    EXPECT_FALSE(ParseDeviceId(bad, &error)) << bad;
  for (const char* bad :
       {"",        "drop",          "drop:0",    "drop:x",       "refuse:0x0E:0", "refuse:0x0E:0xFF", "noboot:1",
        "mute",    "delay:5@0x100", "noise:0",   "explode@0x10", "junk",          "junk:0",           "junk:4097",
        "junk:7:", "junk:7:0",      "junk:7:0x", "junk:7:GG",    "junk:7:00:0",   "junk:7:00:1:2"}) {
    // The text of the case before would otherwise still be there, and the check that each refusal
    // explains itself would pass without one.
    error.clear();
    EXPECT_FALSE(ParseFault(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(SimBusOptions, JunkPatternHoldsAtMost64Bytes) {
  std::string error;
  // Two hex digits make a byte: 128 digits are the 64 bytes allowed, 130 are 65.
  EXPECT_TRUE(ParseFault("junk:1:" + std::string(128, 'A'), &error)) << error;
  EXPECT_FALSE(ParseFault("junk:1:" + std::string(130, 'A'), &error));
}

TEST(SimBusOptions, ParsesNumbersWithoutOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0x10", 16},
      {"0x00000000000000000010", 16},  // leading zeros are no overflow
      {"0x7FFFFFFFFFFFFFFF", kMax},
      {"9223372036854775807", kMax},
      {"0x8000000000000000", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"0x10000000000000010", std::nullopt},  // would wrap to 0x10
      {"0xFFFFFFFFFFFFFFFFFF", std::nullopt},
      {"0x", std::nullopt},
      {"1x", std::nullopt},
  };
  // The cases are the largest int64_t and the value one above it, in both notations: the first has
  // to come back exactly, the second as nothing rather than as a negative number. A bare 0x and
  // trailing letters give nothing either.
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseNumber(text), expected) << text;
}

TEST(SimBusOutput, WritesImagesAndOneJsonLinePerPacket) {
  Bus bus(9600);
  bus.AddDevice({0x0A, 0x01, 0x00});
  for (const Bytes& packet : {Packet(0x0A, {0x1B, 0x00, 0x6A, 0x00, 0x01}), Packet(0x0A, {0x01, 0xFF, 0x02})})
    bus.Receive(packet.data(), packet.size(), 9600, 1.5);
  // The process number keeps the folders of test runs that go on at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("devsim-out-" + std::to_string(::getpid()));
  std::string error;
  ASSERT_TRUE(WriteOutput(bus, dir.string(), &error)) << error;
  std::ifstream bin(dir / "device-0x0A.bin", std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(bin), {}), (Bytes{0x01, 0xFF, 0x02}));
  std::ifstream log(dir / "log.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  // Entries 0 and 1 are the erase and its answer. The bytes of an image entry are the decoded
  // data, but wire_ms counts the line: FF travels as FE 01, so the packet is 11 bytes long, 110
  // bits, 11.458 ms. An answer entry shows its raw bytes and, with nothing to add, has no detail.
  EXPECT_EQ(lines[2],
            "{\"time_ms\":1.500,\"dir\":\"in\",\"addr\":\"0x0A\",\"event\":\"image\",\"bytes\":\"01 FF 02\","
            "\"baud\":9600,\"wire_ms\":11.458,\"detail\":\"0 image packets to come\"}");
  EXPECT_EQ(lines[3],
            "{\"time_ms\":1.500,\"dir\":\"out\",\"addr\":\"0x0A\",\"event\":\"answer\","
            "\"bytes\":\"FF 00 01 0A FC 02 00 00 A6\",\"baud\":9600,\"wire_ms\":9.375}");
  std::filesystem::remove_all(dir);
}

// Boards: the bus as the fixture of a production line.

// The refusal of 0x10 with code 05, of a refuse:0x08:0x05@0x10 fault.
const std::string kRefused05 = "FF 00 01 10 FC 02 00 05 58";

TEST_F(SimBusTest, ABoardTakenOutHearsNothingAndLosesItsHalfPacket) {
  const Bytes check = Packet(0x10, {0x08});
  // The four bytes FF 00 01 10 leave a packet open. The removal has to close it, so that the log
  // shows it as broken before the board goes out and no later byte can complete it.
  Feed(Bytes(check.begin(), check.begin() + 4));
  bus.TakeOut(5);
  EXPECT_FALSE(bus.HasBoard());
  EXPECT_EQ(bus.BoardNumber(), 0);
  EXPECT_TRUE(Feed(check).empty());
  EXPECT_TRUE(Feed(Packet(0x12, {0x08}), 115200).empty());  // at any speed
  bus.PutIn(10);
  // The rest of the packet cut by the removal reaches the new board as stray bytes.
  EXPECT_TRUE(Feed(Bytes(check.begin() + 4, check.end())).empty());
  EXPECT_EQ(Send(0x10, {0x08}), Hex(kOk10));
  // With an empty fixture the speed is not looked at: the packet at 115200 is logged as "no-board"
  // and not as "garbled".
  const std::vector<std::string> events{"in broken",    "out board-out", "in no-board", "in no-board",
                                        "out board-in", "in noise",      "in accepted", "out answer"};
  EXPECT_EQ(Events(), events);
  EXPECT_EQ(bus.Log()[0].Bytes, Bytes(check.begin(), check.begin() + 4));
  EXPECT_EQ(bus.Log()[1].Detail, "board 1");  // the devices the bus started with
  EXPECT_EQ(bus.Log()[2].Bytes, check);
  EXPECT_EQ(bus.Log()[4].Detail, "board 2");
  EXPECT_EQ(bus.BoardNumber(), 2);
}

TEST_F(SimBusTest, ANewBoardIsIdleAtTheStartSpeedWithEmptyFlashAndItsOwnFaults) {
  // Here the first send to 0x12 is lost, and it is lost again on each later board, because the
  // packet numbers start over with the board. A fault given to PutIn instead holds for that board
  // only.
  AddFault("drop:1@0x12");  // the bus's: every board plays it afresh
  std::string error;
  const auto refuseCheck = ParseFault("refuse:0x08:0x05@0x10", &error);
  ASSERT_TRUE(refuseCheck) << error;
  // Board 1 is left moved to 115200, half-way through an image of two packets.
  EXPECT_EQ(Send(0x12, {0x08}), "");
  EXPECT_EQ(Send(0x12, {0x08}), Hex(kOk12));
  EXPECT_EQ(Send(0x10, {0x05, 0x07}), Hex(kOk10));
  EXPECT_EQ(Send(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x02}, 115200), Hex(kOk10));
  EXPECT_EQ(Send(0x10, {0x41}, 115200), Hex(kOk10));

  // Board 2 brings its own refusal and board 3 brings none, so a right answer from 0x10 on board 3
  // shows that the fault left with board 2.
  struct BoardCase {
    std::vector<Fault> Own;
    std::string Check10;  // the answer of 0x10 to the boot-mode check
  } boards[] = {{{*refuseCheck}, kRefused05}, {{}, Hex(kOk10)}};
  for (size_t i = 0; i < std::size(boards); ++i) {
    SCOPED_TRACE("board " + std::to_string(i + 2));
    bus.PutIn(100.0 * static_cast<double>(i + 1), boards[i].Own);  // board i + 1 goes out first
    EXPECT_EQ(bus.BoardNumber(), static_cast<int>(i + 2));
    EXPECT_EQ(bus.ListenBaud(), 9600);
    for (uint8_t addr : {0x10, 0x12}) {
      const Device& d = Dev(addr);
      EXPECT_TRUE(d.Commands.empty() && d.Image.empty());
      EXPECT_EQ(d.ImagePacketsExpected, 0);
      EXPECT_FALSE(d.Moved || d.Firmware);
      EXPECT_EQ(d.Resets, 0);
    }
    // At 9600 and as a command, not as the image packet board 1 still waited for.
    EXPECT_EQ(Send(0x10, {0x08}), boards[i].Check10);
    EXPECT_EQ(Send(0x12, {0x08}), "");
    EXPECT_EQ(Send(0x12, {0x08}), Hex(kOk12));
  }
  // PutIn takes out the board that is still in, so boards 1 and 2 are here and board 3 is not. The
  // records keep the devices as they were, including the half image 41 of board 1.
  const auto& out = bus.BoardsTakenOut();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Number, 1);
  EXPECT_EQ(out[1].Number, 2);
  ASSERT_EQ(out[0].Devices.size(), 2u);
  EXPECT_EQ(out[0].Devices[0].Image, Bytes{0x41});
  EXPECT_TRUE(out[1].Devices[0].Image.empty());
}

// A device that completes its programming: on a board it starts its firmware and answers no
// more, while outside board mode it is back in its boot loader as before.
struct FirmwareCase {
  const char* Name;
  AutoReset Rule;
  std::vector<Bytes> Programming;  // to 0x10, each answered
  int Resets;                      // outside board mode
};

// googletest finds this overload by the type of the argument and prints the name of the case.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << c.Name; }

class SimBusFirmware : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(SimBusFirmware, OnABoardTheFinishedDeviceAnswersNoMore) {
  const FirmwareCase& c = GetParam();
  for (bool boards : {false, true}) {
    SCOPED_TRACE(boards ? "on a board" : "outside board mode");
    Bus bus(9600);
    ASSERT_TRUE(bus.AddDevice({0x10, 0x01, 0x00}, c.Rule));
    ASSERT_TRUE(bus.AddDevice({0x12, 0x01, 0x00}));
    if (boards) {
      // UseBoards leaves the fixture empty, and the devices added so far come with each PutIn, the
      // first being board 1. Without it the added devices are in place from the start.
      bus.UseBoards();
      bus.PutIn(0);
    }
    auto send = [&](uint8_t addr, const Bytes& data) {
      const Bytes packet = Packet(addr, data);
      auto replies = bus.Receive(packet.data(), packet.size(), 9600, 1);
      return replies.empty() ? std::string() : Hex(replies[0].Bytes);
    };
    // Each step is answered with code 00 in both modes, the finishing one too: the firmware starts
    // only after the answer to the last packet has gone out.
    for (const Bytes& data : c.Programming) EXPECT_EQ(send(0x10, data), Hex(kOk10));
    EXPECT_EQ(send(0x10, {0x08}), boards ? "" : Hex(kOk10));
    EXPECT_EQ(send(0x12, {0x08}), Hex(kOk12));
    EXPECT_EQ(bus.FindDevice(0x10)->Firmware, boards);
    int firmware = 0, resets = 0;
    for (const auto& e : bus.Log()) {
      firmware += e.Event == "firmware" && e.Address == 0x10;
      resets += e.Event == "reset";
    }
    // On a board the start of the firmware takes the place of the reset, so the log never holds
    // both for one run.
    EXPECT_EQ(firmware, boards ? 1 : 0);
    EXPECT_EQ(resets, boards ? 0 : c.Resets);
  }
}

// Each case ends on the packet that finishes the device: the last image packet, the second 1B 00
// DD, or under Never the reboot 01. Outside board mode the reboot makes no "reset" entry, hence
// the 0.
INSTANTIATE_TEST_SUITE_P(EachEnd, SimBusFirmware,
                         ::testing::Values(FirmwareCase{"AfterImage", AutoReset::AfterImage, {kErase1, {0x41}}, 1},
                                           FirmwareCase{"AfterLeavingWriteFlash",
                                                        AutoReset::AfterWriteFlash,
                                                        {kErase1, {0x41}, kWriteFlash, kWriteFlash},
                                                        1},
                                           FirmwareCase{"OnTheReboot", AutoReset::Never, {kErase1, {0x41}, {0x01}}, 0}),
                         [](const auto& param) { return std::string(param.param.Name); });

// A device whose firmware starts no longer holds the line at the speed a speed change set: it
// follows the devices still moved, and comes back to the start speed after the last one.
TEST(SimBusBoards, TheLineFollowsTheDevicesStillInTheirBootLoader) {
  Bus bus(9600);
  ASSERT_TRUE(bus.AddDevice({0x10, 0x01, 0x00}, AutoReset::AfterImage));
  ASSERT_TRUE(bus.AddDevice({0x12, 0x01, 0x00}));
  bus.UseBoards();
  bus.PutIn(0);
  auto send = [&](uint8_t addr, const Bytes& data, int32_t baud) {
    const Bytes packet = Packet(addr, data);
    auto replies = bus.Receive(packet.data(), packet.size(), baud, 1);
    return replies.empty() ? std::string() : Hex(replies[0].Bytes);
  };
  EXPECT_EQ(send(0x10, {0x05, 0x07}, 9600), Hex(kOk10));
  EXPECT_EQ(send(0x10, kErase1, 115200), Hex(kOk10));
  // This finishes 0x10 and starts its firmware. 0x12 was moved by the same speed change and has
  // not been let go, so the line has to stay at 115200.
  EXPECT_EQ(send(0x10, {0x41}, 115200), Hex(kOk10));
  EXPECT_EQ(bus.ListenBaud(), 115200);  // 0x12 still listens there
  EXPECT_EQ(send(0x12, {0x08}, 115200), Hex(kOk12));
  EXPECT_EQ(send(0x12, {0x01}, 115200), Hex(kOk12));
  EXPECT_EQ(bus.ListenBaud(), 9600);
  // Sent at 9600, the speed the bus now listens at, so the silence comes from the running firmware
  // and not from a wrong speed. A new board then answers at both addresses.
  EXPECT_EQ(send(0x12, {0x08}, 9600), "");
  EXPECT_EQ(bus.Log().back().Detail, "the firmware runs; the boot loader answers no more");
  bus.PutIn(2);
  EXPECT_EQ(send(0x10, {0x08}, 9600), Hex(kOk10));
  EXPECT_EQ(send(0x12, {0x08}, 9600), Hex(kOk12));
}

// What holds a board in --boards: the last packet of its programming, or its answer.
TEST(SimBusBoards, LastActivityIsTheLastProgrammingPacketOrItsAnswer) {
  // Answers come 5 ms after their packet, and neither erase nor line time is added. A time of 25
  // for a packet sent at 20 therefore shows that the answer counts and not the packet.
  Bus bus(9600, Timing{5.0, 0.0, false});
  ASSERT_TRUE(bus.AddDevice({0x10, 0x01, 0x00}));
  ASSERT_TRUE(bus.AddDevice({0x12, 0x01, 0x00}));
  bus.UseBoards();
  EXPECT_FALSE(bus.LastActivityMs());
  bus.PutIn(0);
  // The steps run in order on one board and build on each other. The same 08 counts at 40, where
  // the erase made it an image packet, and not at 50, where it is a check. Last is the value
  // expected after the step, so a step that does not count repeats the one before.
  struct Step {
    const char* What;
    uint8_t Address;
    Bytes Data;
    double AtMs;
    std::optional<double> Last;
  } steps[] = {
      {"a boot-mode check", 0x10, {0x08}, 10, std::nullopt},
      {"an unknown command, as a station may probe with", 0x10, {0x00}, 12, std::nullopt},
      {"a packet for no device", 0x11, {0x0E, 0x00, 0x6A, 0x01}, 15, std::nullopt},
      {"a refused speed change", 0x10, {0x05, 0x7F}, 20, 25},
      {"an erase", 0x12, kErase1, 30, 35},
      {"its image packet, a check's code", 0x12, {0x08}, 40, 45},
      {"a check once more", 0x12, {0x08}, 50, 45},
      {"a reboot", 0x10, {0x01}, 60, 65},
      {"a command to the device whose firmware runs", 0x10, {0x0E, 0x00, 0x6A, 0x01}, 70, 65},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.What);
    const Bytes packet = Packet(s.Address, s.Data);
    bus.Receive(packet.data(), packet.size(), 9600, s.AtMs);
    EXPECT_EQ(bus.LastActivityMs(), s.Last);
  }
  bus.TakeOut(80);
  EXPECT_FALSE(bus.LastActivityMs());
}

TEST(SimBusBoards, TheScheduleBringsItsBoardsInTurnAndThenNoMore) {
  Bus bus(9600);
  ASSERT_TRUE(bus.AddDevice({0x10, 0x01, 0x00}));
  std::string error;
  const auto refuseCheck = ParseFault("refuse:0x08:0x05@0x10", &error);
  ASSERT_TRUE(refuseCheck) << error;
  // Two boards, 100 ms of empty fixture before each, 50 ms of hold after the last programming
  // activity, and a fault for board 2 alone.
  BoardSchedule schedule(2, 100, 50, {{2, {*refuseCheck}}});
  auto send = [&](const Bytes& data, double atMs) {
    const Bytes packet = Packet(0x10, data);
    auto replies = bus.Receive(packet.data(), packet.size(), 9600, atMs);
    return replies.empty() ? std::string() : Hex(replies[0].Bytes);
  };
  using Due = std::optional<double>;
  // Run does what is due at the given time and returns when it wants to be called next. It returns
  // nothing when no time is set, either because the board in the fixture has not been programmed
  // yet or because no board is left.
  EXPECT_EQ(schedule.Run(bus, 0), Due(100));
  EXPECT_FALSE(bus.HasBoard());
  EXPECT_EQ(schedule.Run(bus, 99), Due(100));
  EXPECT_EQ(schedule.Run(bus, 100), Due());
  EXPECT_EQ(bus.BoardNumber(), 1);
  // Checked but never programmed: it stays.
  EXPECT_EQ(send({0x08}, 200), Hex(kOk10));
  EXPECT_EQ(schedule.Run(bus, 100000), Due());
  EXPECT_EQ(bus.BoardNumber(), 1);
  EXPECT_EQ(send(kErase1, 100010), Hex(kOk10));
  // The erase and its answer both fall at 100010, as this bus has no delays, so the hold ends at
  // 100060. One millisecond earlier the board has to stay.
  EXPECT_EQ(schedule.Run(bus, 100059), Due(100060));
  EXPECT_EQ(bus.BoardNumber(), 1);
  EXPECT_EQ(schedule.Run(bus, 100070), Due(100170));  // out 10 ms late: the gap counts from then
  EXPECT_FALSE(bus.HasBoard());
  EXPECT_EQ(schedule.Run(bus, 100170), Due());
  EXPECT_EQ(bus.BoardNumber(), 2);
  EXPECT_EQ(send({0x08}, 100180), kRefused05);  // board 2's own fault
  EXPECT_EQ(send(kErase1, 100190), Hex(kOk10));
  // 100190 + 50: board 2 goes out exactly when its hold ends. Both boards have been in, so there
  // is no next time to return.
  EXPECT_EQ(schedule.Run(bus, 100240), Due());  // the last board out: none comes by time alone
  EXPECT_FALSE(bus.HasBoard());
  EXPECT_EQ(schedule.Run(bus, 1e9), Due());
  EXPECT_FALSE(bus.HasBoard());
  EXPECT_EQ(bus.Boards(), 2);
}

TEST(SimBusOutput, WritesTheImagesOfEveryBoardInAFolderOfItsOwn) {
  Bus bus(9600);
  bus.AddDevice({0x0A, 0x01, 0x00});
  bus.UseBoards();
  for (uint8_t image : {0xB1, 0xB2}) {
    // Each board gets a different image byte, so the folders could not be swapped or share one
    // image without the test failing.
    bus.PutIn(0);  // board 1 goes out as board 2 comes in
    for (const Bytes& packet : {Packet(0x0A, kErase1), Packet(0x0A, {image})})
      bus.Receive(packet.data(), packet.size(), 9600, 1);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("devsim-boards-" + std::to_string(::getpid()));
  std::string error;
  ASSERT_TRUE(WriteOutput(bus, dir.string(), &error)) << error;
  auto image = [&](const char* board) {
    std::ifstream bin(dir / board / "device-0x0A.bin", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(bin), {});
  };
  EXPECT_EQ(image("board-1"), Bytes{0xB1});
  EXPECT_EQ(image("board-2"), Bytes{0xB2});  // still in the fixture
  // In board mode the images are found in the board folders alone, while the one log for all
  // boards stays at the top.
  EXPECT_FALSE(std::filesystem::exists(dir / "device-0x0A.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir / "log.jsonl"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvane::devsim
