/*
 * Checks how a command is repeated until it is answered, and how a speed change builds on that.
 * Each test scripts the port's answers or a stop first, makes the call, then reads what the port
 * and the operator recorded. The seconds given are split into tries of 250 ms, and the first good
 * answer ends them. A speed change sends its code at the current speed and switches the port only
 * after a good answer.
 */
#include <gtest/gtest.h>

#include "link/Message.h"
#include "LinkFixture.h"

namespace korvane::test {
namespace {

using SendRetryMsgTest = LinkTest;

// The tests count the packets that carry this payload and do not look at its content.
const Bytes kCheck{0x01};

TEST_F(SendRetryMsgTest, ZeroSecondsMakesNoTryAndReports) {
  EXPECT_FALSE(SendRetryMsg(session, package->Params.RX_ADD, kCheck.data(), 1, 0, "Device not in boot mode!"));
  EXPECT_TRUE(port.Writes.empty());
  EXPECT_EQ(op.Reports, (std::vector<Report>{{"Device not in boot mode!", true, Source::Port}}));
}

TEST_F(SendRetryMsgTest, NegativeSecondsFailLikeZero) {
  // Taken as a count, -2 s would be -8 tries; it must act as none.
  EXPECT_FALSE(SendRetryMsg(session, package->Params.RX_ADD, kCheck.data(), 1, -2, "No answer"));
  EXPECT_TRUE(port.Writes.empty());
  EXPECT_EQ(op.LastError(), "No answer");
}

TEST_F(SendRetryMsgTest, ThreeSecondsMakeTwelveTriesOf250Ms) {
  EXPECT_FALSE(SendRetryMsg(session, package->Params.RX_ADD, kCheck.data(), 1, 3, "No answer"));
  EXPECT_EQ(port.Packets.size(), 12u);
  // An unanswered try of 250 ms makes 250 / 5 + 1 = 51 polls, so twelve make 612.
  EXPECT_EQ(port.Polls, 12 * 51);
  EXPECT_EQ(op.Bars[static_cast<int>(Bar::Answer)].Max, 250);
  // One report for the whole call, not one for each try.
  EXPECT_EQ(op.Reports, (std::vector<Report>{{"No answer", true, Source::Port}}));
}

TEST_F(SendRetryMsgTest, StopsTryingAtTheFirstGoodAnswer) {
  // The answer comes with the third packet, so two tries run out first.
  AnswerEveryPacket(kStatusOk, 3);
  EXPECT_TRUE(SendRetryMsg(session, package->Params.RX_ADD, kCheck.data(), 1, 3, "No answer"));
  EXPECT_EQ(port.Packets.size(), 3u);
  EXPECT_TRUE(op.Reports.empty());

  port.Packets.clear();
  AnswerEveryPacket(kStatusOk);
  EXPECT_TRUE(SendRetryMsg(session, package->Params.RX_ADD, kCheck.data(), 1, 3, "No answer"));
  EXPECT_EQ(port.Packets.size(), 1u);
}

TEST_F(SendRetryMsgTest, AStopEndsTheTriesQuietlyWithNothingMoreSent) {
  op.Running = true;
  size_t sentAtStop = 0;
  // Raises the stop in the fifth round of events and notes how many packets had gone out by then.
  op.OnEvents = [&](RecordingOperator& o) {
    if (o.EventRounds == 5) {
      o.Stop = true;
      sentAtStop = port.Packets.size();
    }
  };
  EXPECT_FALSE(SendRetryMsg(session, package->Params.RX_ADD, kCheck.data(), 1, 3, "No answer"));
  // At most the frame whose send was already under way when the stop came.
  EXPECT_LE(port.Packets.size(), sentAtStop + 1);
  EXPECT_LT(port.Packets.size(), 12u);
  // Even a single full try would take 51 polls, so the stop also cuts short the wait under way.
  EXPECT_LT(port.Polls, 20);
  EXPECT_TRUE(op.Reports.empty());
}

TEST_F(SendRetryMsgTest, VanishedPortFailsWithoutWaiting) {
  port.Gone = true;
  EXPECT_FALSE(SendRetryMsg(session, package->Params.RX_ADD, kCheck.data(), 1, 3, "No answer"));
  // One poll for each of the twelve tries: a lost port ends a wait at once but does not end the
  // tries.
  EXPECT_EQ(port.Polls, 12);
  EXPECT_EQ(op.LastError(), "No answer");
}

using ChangeBaudRateTest = LinkTest;

TEST_F(ChangeBaudRateTest, EqualSpeedsNeedNoTraffic) {
  package->Params.PROG_BAUD = 9600;
  EXPECT_TRUE(ChangeBaudRate(session, true, package->Params.RX_ADD));
  EXPECT_TRUE(ChangeBaudRate(session, false, package->Params.RX_ADD));
  EXPECT_TRUE(port.Events.empty());
  EXPECT_EQ(port.Speed(), 9600);
}

TEST_F(ChangeBaudRateTest, UpSendsTheCodeAtTheOldSpeedThenSwitchesThePort) {
  int32_t speedAtSend = 0;
  // The speed has to be caught during the send, as after the call the port shows only the new one.
  port.OnSend = [&speedAtSend](MemoryPort& p, const Bytes&) { speedAtSend = p.Speed(); };
  AnswerEveryPacket(kStatusOk);
  EXPECT_TRUE(ChangeBaudRate(session, true, package->Params.RX_ADD));
  // Length 02, then the payload: command 05 with speed code 07 for 115200, and the CRC 1B.
  EXPECT_EQ(port.Sent(), (Bytes{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x05, 0x07, 0x1B}));
  EXPECT_EQ(speedAtSend, 9600);
  EXPECT_EQ(port.Speed(), 115200);
  EXPECT_TRUE(port.IsOpen);
  // The speed changes on the open port; closing and reopening it would show here.
  for (const PortEvent& e : port.Events) EXPECT_NE(e.What, PortEvent::Close);
}

TEST_F(ChangeBaudRateTest, DownSendsTheStartCodeAtTheProgrammingSpeed) {
  // Starts from the state that a successful change up leaves behind.
  port.ConfigurePort(115200);
  int32_t speedAtSend = 0;
  port.OnSend = [&speedAtSend](MemoryPort& p, const Bytes&) { speedAtSend = p.Speed(); };
  AnswerEveryPacket(kStatusOk);
  EXPECT_TRUE(ChangeBaudRate(session, false, package->Params.RX_ADD));
  // The same command 05, now with code 03 for 9600.
  EXPECT_EQ(port.Sent(), (Bytes{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x05, 0x03, 0x7A}));
  EXPECT_EQ(speedAtSend, 115200);
  EXPECT_EQ(port.Speed(), 9600);
}

TEST_F(ChangeBaudRateTest, UnansweredKeepsTheOldSpeed) {
  EXPECT_FALSE(ChangeBaudRate(session, true, package->Params.RX_ADD));
  EXPECT_EQ(port.Packets.size(), 12u);
  EXPECT_EQ(op.LastError(), "Changing baud rate to 115200 failed!");
  // Without an answer the device may still be at the old speed, so the port stays there too.
  EXPECT_EQ(port.Speed(), 9600);
}

TEST_F(ChangeBaudRateTest, RefusedSpeedIsReportedAndClosesThePort) {
  AnswerEveryPacket(kStatusOk);
  // The device accepts the change but the port cannot follow, so the error names the port and the
  // speed.
  port.RefusedSpeeds = {115200};
  EXPECT_FALSE(ChangeBaudRate(session, true, package->Params.RX_ADD));
  EXPECT_EQ(op.LastError(), "Error in COM port! @115200");
  EXPECT_FALSE(port.IsOpen);
}

TEST_F(ChangeBaudRateTest, StopAfterTheAnswerStillFails) {
  op.Running = true;
  AnswerEveryPacket(kStatusOk);
  // Raised in the events handled once the answer is complete, past the wait's last stop test.
  op.OnEvents = [this](RecordingOperator& o) {
    // At one byte a poll, the ninth poll brings the last of the answer's nine bytes.
    if (port.Polls == 9 && o.Bars[static_cast<int>(Bar::Answer)].Position == 0) o.Stop = true;
  };
  // False does not prove that the old speed still applies: here the change was made before the
  // stop was seen.
  EXPECT_FALSE(ChangeBaudRate(session, true, package->Params.RX_ADD));
  EXPECT_EQ(port.Speed(), 115200) << "the device answered and the port was switched";
  EXPECT_TRUE(op.Reports.empty());
}

}  // namespace
}  // namespace korvane::test
