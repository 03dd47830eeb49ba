// An adapter that hears its own transmission hands back every byte sent, before any answer.
// A payload frame has the shape of an answer frame, so the echo alone once passed for a good
// answer: here it never does, whatever the packet.
#include <gtest/gtest.h>

#include "LinkFixture.h"
#include "link/Bus485.h"
#include "link/Message.h"
#include "support/TrafficRecorder.h"

namespace korvane::test {
namespace {

// The frames of the framing examples (PROT_VER 00, FAM_ID 01, RX_ADD 10).
const Bytes kBootCheckFrame{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x01, 0x08, 0xC5};
const Bytes kTenBytesFirstFrame{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x84, 0x01, 0x02, 0x03, 0x04, 0x97};
const Bytes kTenBytesSecondFrame{0x04, 0x05, 0x06, 0x07, 0x08, 0xE3};

class EchoTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    session.Record.Attach(traffic);
  }
  void TearDown() override { session.Record.Detach(traffic); }

  // The adapter hands back every write; corruptAt: the byte (counted over the whole packet's
  // echo) that comes back changed, as in a collision.
  void Echoing(size_t corruptAt = SIZE_MAX) {
    port.OnSend = [corruptAt, echoed = size_t{0}](MemoryPort& p, const Bytes& bytes) mutable {
      Bytes back = bytes;
      for (uint8_t& b : back)
        if (echoed++ == corruptAt) b ^= 0x40;
      p.Arrive(back);
    };
  }

  int32_t Send(const Bytes& data, int32_t timeout = 250) {
    return SendMsg(session.Bus, FormatOf(package->Params), 0x10, data.data(), static_cast<int32_t>(data.size()),
                   false, timeout);
  }

  TrafficRecorder traffic;
};

TEST_F(EchoTest, TheEchoAloneIsNoAnswer) {
  Echoing();
  // 08 as a payload: an answer frame with a one-byte payload, good by its CRC.
  EXPECT_EQ(Send({0x08}), 0);
  EXPECT_EQ(session.Record.LastAnswer(), Answer::Echo);
  EXPECT_EQ(session.Bus.Echo, EchoState::Echoes);
  EXPECT_EQ(traffic.Of(LinkEvent::Echoed), std::vector<Bytes>{kBootCheckFrame});
  EXPECT_TRUE(traffic.Of(LinkEvent::Received).empty());
  EXPECT_NE(session.Record.DeviceReason().find("echo"), std::string::npos) << session.Record.DeviceReason();
}

TEST_F(EchoTest, NoiseBeforeTheEchoDoesNotMakeItAnAnswer) {
  // Noise during the turn of the bus, then an FF that is noise too, then the echo.
  port.OnSend = [](MemoryPort& p, const Bytes& bytes) {
    p.Arrive({0x12, 0x00, 0xFF, 0x34});
    p.Arrive(bytes);
  };
  EXPECT_EQ(Send({0x05, 0x07}), 0);
  EXPECT_EQ(session.Record.LastAnswer(), Answer::Echo);
  EXPECT_EQ(traffic.Of(LinkEvent::Skipped), (std::vector<Bytes>{{0x12, 0x00}, {0xFF, 0x34}}));
  const Bytes speedChange{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x05, 0x07, 0x1B};
  EXPECT_EQ(traffic.Of(LinkEvent::Echoed), std::vector<Bytes>{speedChange});
}

TEST_F(EchoTest, TheAnswerAfterTheEchoIsJudged) {
  Echoing();
  AnswerEveryPacket(kStatusOk);
  EXPECT_EQ(Send({0x08}), 1);
  EXPECT_EQ(traffic.Of(LinkEvent::Echoed), std::vector<Bytes>{kBootCheckFrame});
  EXPECT_EQ(traffic.Of(LinkEvent::Received), std::vector<Bytes>{kStatusOk});
  // Once known, every send reads its echo first: a refusal after it is still a refusal.
  AnswerEveryPacket(kStatusRefused);
  EXPECT_EQ(Send({0x08}), 0);
  EXPECT_EQ(session.Record.LastAnswer(), Answer::Refusal);
}

TEST_F(EchoTest, TheEchoOfEveryFrameOfAPacketComesBeforeTheAnswer) {
  package->Params.BYTE_x_PAYL = 4;
  package->Params.PAYL_x_PCK = 2;
  Echoing();
  AnswerEveryPacket(kStatusOk);
  EXPECT_EQ(Send({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}), 8);
  Bytes both = kTenBytesFirstFrame;
  both.insert(both.end(), kTenBytesSecondFrame.begin(), kTenBytesSecondFrame.end());
  EXPECT_EQ(traffic.Of(LinkEvent::Echoed), std::vector<Bytes>{both});
}

TEST_F(EchoTest, ALongEchoLeavesTheDeviceItsWholeWait) {
  // 30 frames of 16 bytes come back before the answer; the wait has nine polls, one for each
  // byte of the answer, as without an echo.
  package->Params.PAYL_x_PCK = 30;
  Echoing();
  AnswerEveryPacket(kStatusOk);
  Bytes data(480);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 200);
  EXPECT_EQ(Send(data, 40), 480);
  EXPECT_EQ(Send(data, 35), 0) << "eight polls are one short";
}

TEST_F(EchoTest, AnEchoThatDiffersFailsTheAttempt) {
  struct Case {
    const char* Name;
    size_t CorruptAt;
  };
  for (const Case& c : {Case{"header", 3}, Case{"data", 6}, Case{"crc", 7}}) {
    SCOPED_TRACE(c.Name);
    traffic.Events.clear();
    Echoing();
    AnswerEveryPacket(kStatusOk);
    ASSERT_EQ(Send({0x08}), 1) << "the first exchange shows the echo";
    // Now the echo comes back changed, and the device's good answer follows: a collision
    // spoils what the device heard, so its answer does not count.
    Echoing(c.CorruptAt);
    EXPECT_EQ(Send({0x08}), 0);
    EXPECT_EQ(session.Record.LastAnswer(), Answer::EchoDiffers);
    EXPECT_EQ(traffic.Of(LinkEvent::Received).size(), 1u) << "only the first exchange's answer";
    EXPECT_EQ(port.Unread(), 0u) << "the line was let fall quiet";
  }
}

TEST_F(EchoTest, AnEchoCutShortFailsTheAttempt) {
  Echoing();
  AnswerEveryPacket(kStatusOk);
  ASSERT_EQ(Send({0x08}), 1);
  port.OnSend = [](MemoryPort& p, const Bytes& bytes) { p.Arrive(Bytes(bytes.begin(), bytes.begin() + 4)); };
  port.OnPacket = nullptr;
  EXPECT_EQ(Send({0x08}), 0);
  EXPECT_EQ(session.Record.LastAnswer(), Answer::EchoDiffers);
}

TEST_F(EchoTest, AnAdapterWithoutEchoTakesAnAnswerThatLooksLikeTheFrameSent) {
  AnswerEveryPacket(kStatusOk);
  ASSERT_EQ(Send({0x08}), 1);
  EXPECT_EQ(session.Bus.Echo, EchoState::NoEcho);
  // A device may answer with the very bytes it was sent: without an echo they are its answer.
  AnswerEveryPacket(kBootCheckFrame);
  EXPECT_EQ(Send({0x08}), 1);
  EXPECT_EQ(traffic.Of(LinkEvent::Received).back(), kBootCheckFrame);
  EXPECT_TRUE(traffic.Of(LinkEvent::Echoed).empty());
}

TEST_F(EchoTest, AnAnswerThatBeginsLikeTheFrameSentIsNoEcho) {
  // Unknown adapter, no echo: the answer shares the sent frame's first six bytes (FF, the
  // header, a length of 2) and is held back until it differs, then judged whole.
  AnswerEveryPacket(kStatusOk);
  EXPECT_EQ(Send({0x05, 0x07}), 2);
  EXPECT_EQ(traffic.Of(LinkEvent::Received), std::vector<Bytes>{kStatusOk});
  EXPECT_TRUE(traffic.Of(LinkEvent::Skipped).empty());
}

TEST_F(EchoTest, AFrameThatHeldBackBytesMakeByThemselvesIsRecordedAlone) {
  // Two frames went out before one wait, so an echo would be both. What comes back is the
  // first frame, an FF and then 55 where the second frame has 00: not the echo. Released, the
  // first eight bytes are a whole frame (length 01: 8 bytes), judged as the answer; the FF and
  // the 55 after it are skipped, not part of what was received.
  Bus485Transmit(session.Bus, kBootCheckFrame.data(), static_cast<int32_t>(kBootCheckFrame.size()));
  Bus485Transmit(session.Bus, kBootCheckFrame.data(), static_cast<int32_t>(kBootCheckFrame.size()));
  Bytes line = kBootCheckFrame;
  line.insert(line.end(), {0xFF, 0x55});
  port.Arrive(line);
  EXPECT_TRUE(Bus485Receive(session.Bus, 250));
  EXPECT_EQ(traffic.Of(LinkEvent::Received), std::vector<Bytes>{kBootCheckFrame});
  EXPECT_EQ(traffic.Of(LinkEvent::Skipped), std::vector<Bytes>{Bytes({0xFF, 0x55})});
  EXPECT_TRUE(traffic.Of(LinkEvent::Echoed).empty());
}

TEST_F(EchoTest, ANewOpenForgetsTheAdapter) {
  Echoing();
  ASSERT_EQ(Send({0x08}), 0);
  ASSERT_EQ(session.Bus.Echo, EchoState::Echoes);
  Bus485Disconnect(session.Bus);
  Bus485Connect(session.Bus, "COM3", 9600);
  EXPECT_EQ(session.Bus.Echo, EchoState::Unknown);
}

}  // namespace
}  // namespace korvane::test
