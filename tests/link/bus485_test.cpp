#include <gtest/gtest.h>

#include <algorithm>

#include "link/Bus485.h"
#include "LinkFixture.h"
#include "support/TrafficRecorder.h"

namespace korvane::test {
namespace {

using Bus485ReceiveTest = LinkTest;

struct PollCase {
  int32_t Timeout;
  int64_t Polls;
};

TEST_F(Bus485ReceiveTest, PollCountFollowsTheTimeoutTruncatedTowardsZero) {
  const PollCase cases[] = {{0, 1}, {-1, 1}, {-4, 1}, {-5, 0}, {-12, 0}, {4, 1}, {5, 2}, {250, 51}, {20000, 4001}};
  for (const PollCase& c : cases) {
    SCOPED_TRACE(c.Timeout);
    port.Polls = 0;
    port.ElapsedMs = 0;
    EXPECT_FALSE(Bus485Receive(session.Bus, c.Timeout));
    EXPECT_EQ(port.Polls, c.Polls);
    EXPECT_EQ(port.ElapsedMs, c.Polls * 5) << "each poll waits one 5 ms slice";
    const BarState& bar = op.Bars[static_cast<int>(Bar::Answer)];
    EXPECT_EQ(bar.Min, 0);
    EXPECT_EQ(bar.Max, c.Timeout);
    EXPECT_EQ(bar.Step, 5);
    if (c.Polls > 0) {
      EXPECT_EQ(bar.Position, bar.Max) << "the bar stays full after a time-out";
    }
  }
}

TEST_F(Bus485ReceiveTest, EveryPollStepsTheBarAndLetsEventsRun) {
  EXPECT_FALSE(Bus485Receive(session.Bus, 50));
  EXPECT_EQ(port.Polls, 11);
  EXPECT_EQ(op.EventRounds, 11);
  EXPECT_EQ(port.ElapsedMs, 55);
}

TEST_F(Bus485ReceiveTest, GoodStatusAnswerEndsTheWaitAtItsLastByte) {
  port.Arrive(kStatusOk);
  port.Arrive({0x42});  // a byte after the frame must stay unread
  EXPECT_TRUE(Bus485Receive(session.Bus, 1000));
  EXPECT_EQ(port.Polls, 9);
  EXPECT_EQ(port.Unread(), 1u);
  EXPECT_EQ(op.Bars[static_cast<int>(Bar::Answer)].Position, 0);
}

struct FrameCase {
  const char* Name;
  Bytes Line;
  bool Good;
};

TEST_F(Bus485ReceiveTest, JudgesWhatArrives) {
  const FrameCase cases[] = {
      {"refusing status answer", kStatusRefused, false},
      {"CRC byte wrong", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x66}, false},
      {"two-byte payload, first byte not 00", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x01, 0x05, 0x9C}, true},
      {"stray bytes before FF", {0x12, 0x34, 0x56, 0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x67}, true},
      {"FF in the middle restarts the frame",
       {0xFF, 0x00, 0x01, 0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x67},
       true},
      {"cut-off answer", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00}, false},
      // An FF then six 00 bytes is a complete frame with an empty payload and the right CRC:
      // it begins as a frame must, so the CRC alone decides, as for any answer.
      {"FF then six 00 bytes", {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, true},
      {"junk, then the answer",
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x67},
       true},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoryPort fresh;
    fresh.OpenPort("COM3");
    Session s{op, fresh};
    fresh.Arrive(c.Line);
    EXPECT_EQ(Bus485Receive(s.Bus, 250), c.Good);
  }
}

// Line junk that once passed for an answer: without an FF nothing is an answer, so each of
// these waits out its time-out (250 ms: 51 polls) and fails.
TEST_F(Bus485ReceiveTest, BytesBeforeTheFirstFfAreNeverAnAnswer) {
  const FrameCase cases[] = {
      // A line held low or a break: seven 00 bytes announce an empty payload at offset 5,
      // and the CRC of zeros is 00, so collected as a frame they would be a good answer.
      {"seven 00 bytes", Bytes(7, 0x00), false},
      {"00 bytes through the whole wait", Bytes(300, 0x00), false},
      // The good status answer whose FF was hit: 55 stands in for it, and the rest of the
      // frame would check out (CRC 67 over 00 01 10 FC 02 00 00).
      {"answer that lost its FF", {0x55, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x67}, false},
      {"noise announcing an empty payload", {0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x09, 0x11, 0x12}, false},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoryPort fresh;
    fresh.OpenPort("COM3");
    Session s{op, fresh};
    fresh.Arrive(c.Line);
    EXPECT_EQ(Bus485Receive(s.Bus, 250), c.Good);
    EXPECT_EQ(fresh.Polls, 51) << "junk does not end the wait";
  }
}

TEST_F(Bus485ReceiveTest, AnswerAfterJunkIsHeardAndTheJunkRecordedAsSkipped) {
  TrafficRecorder traffic;
  session.Record.Attach(traffic);
  port.Arrive(Bytes(7, 0x00));
  port.Arrive(kStatusOk);
  EXPECT_TRUE(Bus485Receive(session.Bus, 1000));
  EXPECT_EQ(port.Polls, 16);
  EXPECT_EQ(traffic.Of(LinkEvent::Skipped), std::vector<Bytes>{Bytes(7, 0x00)});
  EXPECT_EQ(traffic.Of(LinkEvent::Received), std::vector<Bytes>{kStatusOk});
  session.Record.Detach(traffic);
}

TEST_F(Bus485ReceiveTest, JunkIsRecordedAsSkippedWhenTheWaitEnds) {
  TrafficRecorder traffic;
  session.Record.Attach(traffic);
  Bytes junk(150, 0x00);
  junk[0] = 0x11;
  junk[149] = 0x22;
  port.Arrive(junk);
  EXPECT_FALSE(Bus485Receive(session.Bus, 1000));
  EXPECT_EQ(traffic.Of(LinkEvent::Skipped), std::vector<Bytes>{junk});
  EXPECT_TRUE(traffic.Of(LinkEvent::Received).empty());
  EXPECT_EQ(traffic.Of(LinkEvent::Timeout).size(), 1u);
  EXPECT_EQ(session.Record.LastAnswer(), Answer::Garbage);
  session.Record.Detach(traffic);
}

TEST_F(Bus485ReceiveTest, FrameCompletedInTheLastPollIsAccepted) {
  // 40 ms gives nine polls, one byte each: the nine-byte answer ends in the last one.
  port.Arrive(kStatusOk);
  EXPECT_TRUE(Bus485Receive(session.Bus, 40));
  EXPECT_EQ(port.Polls, 9);

  MemoryPort shorter;
  shorter.OpenPort("COM3");
  Session s{op, shorter};
  shorter.Arrive(kStatusOk);
  EXPECT_FALSE(Bus485Receive(s.Bus, 35)) << "eight polls cannot hold nine bytes";
}

// How the answer reaches the port does not change what a poll means: one byte is handed
// to the link per poll, a poll without a byte counts its 5 ms, and the wait is bounded by
// the count of polls. Only the number of reads the system is asked for differs.
struct ArrivalCase {
  const char* Name;
  std::vector<int64_t> AtPoll;  // the poll at which each byte of the nine-byte answer arrives
  int32_t Timeout;
  bool Accepted;
  int64_t Polls;        // polls made
  int64_t SystemReads;  // reads that found bytes
  int64_t ElapsedMs;    // polls without a byte, 5 ms each
  size_t Unread;        // bytes not handed to the link
};

TEST_F(Bus485ReceiveTest, PollsKeepTheirMeaningHoweverTheBytesArrive) {
  const ArrivalCase cases[] = {
      // One byte every second poll: each found by its own read, the polls between time out.
      {"split over many reads", {0, 2, 4, 6, 8, 10, 12, 14, 16}, 1000, true, 17, 9, 40, 0},
      // All nine at poll 3: one read, then eight polls served from the buffer.
      {"one burst", {3, 3, 3, 3, 3, 3, 3, 3, 3}, 1000, true, 12, 1, 15, 0},
      // Two bursts of four and five.
      {"two bursts", {1, 1, 1, 1, 6, 6, 6, 6, 6}, 1000, true, 11, 2, 10, 0},
  };
  for (const ArrivalCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoryPort p;
    p.OpenPort("COM3");
    Session s{op, p};
    for (size_t i = 0; i < kStatusOk.size(); ++i) p.Arrive({kStatusOk[i]}, c.AtPoll[i]);
    EXPECT_EQ(Bus485Receive(s.Bus, c.Timeout), c.Accepted);
    EXPECT_EQ(p.Polls, c.Polls);
    EXPECT_EQ(p.SystemReads, c.SystemReads);
    EXPECT_EQ(p.ElapsedMs, c.ElapsedMs);
    EXPECT_EQ(p.Unread(), c.Unread);
  }
}

// The rule of every answer wait: it hands the collection one byte a poll, and it never
// outlasts its polls, (t div 5) + 1 for t ms, counted from its start, not from the answer's
// arrival. So an answer is taken only while the wait has a poll left for each of its bytes,
// however early they are all there, and what the wait could not take stays readable. A
// time-out under 40 ms can never take a status answer (the lint warns of one in a package).
struct RuleCase {
  const char* Name;
  std::vector<int64_t> AtPoll;  // the poll at which each byte of the nine-byte answer arrives
  int32_t Timeout;
  int64_t Polls;  // the wait's polls, (Timeout div 5) + 1
  bool Accepted;
};

TEST_F(Bus485ReceiveTest, AnAnswerNeedsAPollLeftForEachOfItsBytes) {
  const std::vector<int64_t> atOnce(9, 0);
  const std::vector<int64_t> atFourthPoll(9, 3);
  const std::vector<int64_t> everySecondPoll{0, 2, 4, 6, 8, 10, 12, 14, 16};
  const RuleCase cases[] = {
      {"all there at the start, 9 polls", atOnce, 40, 9, true},
      {"all there at the start, 8 polls", atOnce, 39, 8, false},
      {"all there at the start, 35 ms", atOnce, 35, 8, false},
      {"a burst at the fourth poll, 9 polls left", atFourthPoll, 55, 12, true},
      {"a burst at the fourth poll, 8 polls left", atFourthPoll, 50, 11, false},
      {"the last byte at the 17th poll, 17 polls", everySecondPoll, 80, 17, true},
      {"the last byte at the 17th poll, 16 polls", everySecondPoll, 75, 16, false},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoryPort p;
    p.OpenPort("COM3");
    Session s{op, p};
    for (size_t i = 0; i < kStatusOk.size(); ++i) p.Arrive({kStatusOk[i]}, c.AtPoll[i]);
    EXPECT_EQ(Bus485Receive(s.Bus, c.Timeout), c.Accepted);
    if (c.Accepted) {
      EXPECT_LE(p.Polls, c.Polls);
      EXPECT_EQ(p.Unread(), 0u);
    } else {
      EXPECT_EQ(p.Polls, c.Polls) << "the wait ends at its last poll";
      EXPECT_EQ(p.Unread(), 1u) << "the byte that found no poll is not lost";
    }
  }
}

TEST_F(Bus485ReceiveTest, BytesHeldFromOneWaitAreHandedToTheNext) {
  // Two answers in one burst: the first wait takes nine bytes, the second the rest, without
  // another read.
  Bytes both = kStatusOk;
  both.insert(both.end(), kStatusRefused.begin(), kStatusRefused.end());
  port.Arrive(both);
  EXPECT_TRUE(Bus485Receive(session.Bus, 1000));
  EXPECT_EQ(port.Unread(), 9u);
  EXPECT_FALSE(Bus485Receive(session.Bus, 1000)) << "the refusing answer";
  EXPECT_EQ(port.Polls, 18);
  EXPECT_EQ(port.SystemReads, 1);
  EXPECT_EQ(port.Unread(), 0u);
}

TEST_F(Bus485ReceiveTest, SignalDuringTheEraseWaitEndsItAtThatPoll) {
  // The erase wait of 20 s makes 4001 polls; a signal interrupts the wait of poll 40. The
  // front end turns the signal into the stop request at the event round after that poll.
  op.Running = true;
  bool signalled = false;
  port.InterruptedPolls = {40};
  port.OnPoll = [&signalled](MemoryPort& p) {
    if (p.Polls == 40) signalled = true;
  };
  op.OnEvents = [&signalled](RecordingOperator& o) {
    if (signalled) o.Stop = true;
  };
  port.Arrive(kStatusOk, 100);
  EXPECT_FALSE(Bus485Receive(session.Bus, 20000));
  EXPECT_EQ(port.Polls, 41);
  EXPECT_EQ(port.ElapsedMs, 200) << "forty polls timed out; the interrupted one took no time";
  EXPECT_EQ(op.Bars[static_cast<int>(Bar::Answer)].Position, 205);
}

TEST_F(Bus485ReceiveTest, LengthByteBeyondTheBufferIsNoAnswer) {
  // FF, header, length 7F (127 payload bytes: 134 in all), then more bytes than the buffer.
  Bytes oversize{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x7F};
  oversize.insert(oversize.end(), 300, 0x5A);
  port.Arrive(oversize);
  EXPECT_FALSE(Bus485Receive(session.Bus, 2000));
  // No answer, and the frame's bytes do not use up the wait: its 401 polls, and besides them
  // the bytes after the length byte, up to the longest frame a length byte announces (262).
  EXPECT_EQ(port.Polls, 401 + 262) << "treated as no answer: the wait runs out";

  // A device still sending the 200 payload bytes that it announced (length C8): the wait
  // lasts its whole time after them, as for a missing answer, so nothing is sent over them.
  MemoryPort talking;
  talking.OpenPort("COM3");
  Session t{op, talking};
  Bytes announced{0xFF, 0x00, 0x01, 0x10, 0xFC, 0xC8};
  announced.insert(announced.end(), 201, 0x00);
  talking.Arrive(announced);
  EXPECT_FALSE(Bus485Receive(t.Bus, 250));
  EXPECT_EQ(talking.Unread(), 0u);
  EXPECT_EQ(talking.ElapsedMs, (51 - 6) * 5) << "the six header bytes take a poll each, the rest none";

  // A real answer that follows the oversize frame is still heard.
  MemoryPort later;
  later.OpenPort("COM3");
  Session s{op, later};
  later.Arrive(oversize);
  later.Arrive(kStatusOk);
  EXPECT_TRUE(Bus485Receive(s.Bus, 2000));
}

TEST_F(Bus485ReceiveTest, LargestAnswerThatFitsIsAccepted) {
  // 126 payload bytes make the 133-byte frame that fills the buffer exactly.
  Bytes frame = MemoryPort::AnswerFrame({0x00, 0x01, 0x10, 0xFC}, Bytes(126, 0x33));
  ASSERT_EQ(frame.size(), 133u);
  ASSERT_EQ(frame[5], 0x7E);
  port.Arrive(frame);
  EXPECT_TRUE(Bus485Receive(session.Bus, 1000));
  EXPECT_EQ(port.Polls, 133);
}

TEST_F(Bus485ReceiveTest, StopRequestEndsTheWaitAtThatPoll) {
  op.Running = true;
  op.OnEvents = [](RecordingOperator& o) {
    if (o.EventRounds == 3) o.Stop = true;
  };
  port.Arrive(kStatusOk, 5);
  EXPECT_FALSE(Bus485Receive(session.Bus, 20000));
  EXPECT_EQ(port.Polls, 3);
  EXPECT_EQ(op.Bars[static_cast<int>(Bar::Answer)].Position, 15) << "the bar stays where it was";
}

TEST_F(Bus485ReceiveTest, VanishedPortEndsTheWaitAtOnce) {
  port.OnPoll = [](MemoryPort& p) {
    if (p.Polls == 2) p.Gone = true;
  };
  EXPECT_FALSE(Bus485Receive(session.Bus, 20000));
  EXPECT_EQ(port.Polls, 3);
}

using Bus485Test = LinkTest;

TEST_F(Bus485Test, ConnectLeavesTheSendingStateAndTransmitTheListeningState) {
  port.ClosePort();
  port.Events.clear();
  Bus485Connect(session.Bus, "COM3", 19200);
  EXPECT_EQ(port.LastErrorCode(), kSerialOk);
  const Bytes bytes{0x01, 0x02, 0x03};
  Bus485Transmit(session.Bus, bytes.data(), 3);
  const std::vector<PortEvent> expected{
      {PortEvent::Open, 0, "COM3", {}}, {PortEvent::Configure, 19200, {}, {}}, {PortEvent::Rts, 1, {}, {}},
      {PortEvent::Dtr, 0, {}, {}},      {PortEvent::Rts, 1, {}, {}},           {PortEvent::Dtr, 0, {}, {}},
      {PortEvent::Send, 0, {}, bytes},  {PortEvent::Rts, 0, {}, {}},           {PortEvent::Dtr, 1, {}, {}},
  };
  EXPECT_EQ(port.Events, expected);
  ASSERT_EQ(port.Writes.size(), 1u);
  EXPECT_TRUE(port.Writes[0].Rts);
  EXPECT_FALSE(port.Writes[0].Dtr);
  EXPECT_FALSE(port.RtsOn);
  EXPECT_TRUE(port.DtrOn);
}

TEST_F(Bus485Test, TransmitNapsBetweenQueriesUntilTheQueueDrains) {
  port.DrainQueries = 3;
  const Bytes bytes{0x01, 0x02};
  Bus485Transmit(session.Bus, bytes.data(), 2);
  EXPECT_EQ(port.PendingQueries, 4);
  EXPECT_EQ(port.Naps, 3);
  EXPECT_EQ(op.EventRounds, 3);
}

TEST_F(Bus485Test, PortThatNeverDrainsEndsTheTransmit) {
  port.NeverDrains = true;
  const Bytes bytes(132, 0x11);
  Bus485Transmit(session.Bus, bytes.data(), 132);
  // 132 bytes at 9600 bit/s take 137.5 ms; the bound adds a margin but stays within seconds.
  EXPECT_GT(port.Naps * port.NapMicroseconds, 137500);
  EXPECT_LT(port.Naps * port.NapMicroseconds, 2000000);
  EXPECT_LE(port.PendingQueries, port.Naps + 1) << "a nap between every two queries";
  EXPECT_FALSE(port.RtsOn);
  EXPECT_TRUE(port.DtrOn);
}

// RTS and DTR reach the port only when they change, and a port that refused them is not
// asked again until it is opened anew; the link still calls for both lines every time.
struct ModemCase {
  const char* Name;
  bool Refuses;
  int64_t AfterConnect;
  int64_t AfterThreeTransmits;
  int64_t AfterReopen;  // Disconnect, then Connect again
};

TEST_F(Bus485Test, ModemLinesAreSetOnlyWhenTheyChangeAndRefusedOnesAreAskedOnce) {
  const ModemCase cases[] = {
      // Connect: RTS on, DTR off (2). First transmit: already sending, then listening (2).
      // Two more transmits: sending and listening (4 each). Disconnect: already listening.
      // The reopened port is new: Connect asks both again (2).
      {"lines that follow", false, 2, 12, 14},
      // Each line asked once, refused, and never again until the port is opened anew.
      {"pseudo-terminal", true, 2, 2, 4},
  };
  const Bytes bytes{0x01, 0x02};
  for (const ModemCase& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoryPort p;
    p.RefusesModemLines = c.Refuses;
    Session s{op, p};
    s.PortName = "COM3";
    Bus485Connect(s.Bus, "COM3", 9600);
    EXPECT_EQ(p.LineRequests, c.AfterConnect);
    for (int i = 0; i < 3; ++i) Bus485Transmit(s.Bus, bytes.data(), 2);
    EXPECT_EQ(p.LineRequests, c.AfterThreeTransmits);
    EXPECT_EQ(p.RtsOn, false);
    EXPECT_EQ(p.DtrOn, !c.Refuses);
    Bus485Disconnect(s.Bus);
    Bus485Connect(s.Bus, "COM3", 9600);
    EXPECT_EQ(p.LineRequests, c.AfterReopen);
    // Every write still went out in the sending state where the lines follow.
    for (const Write& w : p.Writes) EXPECT_EQ(w.Rts, !c.Refuses);
    const auto calls = std::count_if(p.Events.begin(), p.Events.end(), [](const PortEvent& e) {
      return e.What == PortEvent::Rts || e.What == PortEvent::Dtr;
    });
    EXPECT_EQ(calls, 2 + 3 * 4 + 2 + 2) << "the link's calls are unchanged";
  }
}

TEST_F(Bus485Test, DrainRoundsThatDoNotSleepStillEndTheWait) {
  // A port whose naps all stand for no time (it polls while the last character leaves) and
  // whose queue never empties: each round counts 1 us against the 100 ms margin plus the
  // wire time of 2 bytes at 9600 bit/s (2083 us).
  port.NeverDrains = true;
  port.NapMicroseconds = 0;
  const Bytes bytes{0x01, 0x02};
  Bus485Transmit(session.Bus, bytes.data(), 2);
  EXPECT_EQ(port.Naps, 102084);
  EXPECT_FALSE(port.RtsOn);
  EXPECT_TRUE(port.DtrOn);
}

TEST_F(Bus485Test, TransmitOnAVanishedPortReturns) {
  port.Gone = true;
  const Bytes bytes{0x01};
  Bus485Transmit(session.Bus, bytes.data(), 1);
  EXPECT_EQ(port.Naps, 0);
}

TEST_F(Bus485Test, ConnectToComReportsAPortThatDoesNotOpen) {
  port.ClosePort();
  port.AbsentNames = {"COM7"};
  session.PortName = "COM7";
  EXPECT_FALSE(ConnectToCom(session, 57600));
  EXPECT_EQ(op.Reports, (std::vector<Report>{{"Error in COM port! @57600", true, Source::Port}}));
  EXPECT_FALSE(port.IsOpen);
  EXPECT_EQ(port.Events.back().What, PortEvent::Close);
}

TEST_F(Bus485Test, ConnectToComReportsARefusedSpeedAndClosesThePort) {
  port.RefusedSpeeds = {230400};
  EXPECT_FALSE(ConnectToCom(session, 230400));
  EXPECT_EQ(op.LastError(), "Error in COM port! @230400");
  EXPECT_FALSE(port.IsOpen);
}

TEST_F(Bus485Test, ConnectToComOnAnOpenPortChangesOnlyTheSpeed) {
  EXPECT_TRUE(ConnectToCom(session, 115200));
  EXPECT_TRUE(op.Reports.empty());
  EXPECT_TRUE(port.IsOpen);
  EXPECT_EQ(port.Speed(), 115200);
  for (const PortEvent& e : port.Events) EXPECT_NE(e.What, PortEvent::Close);
}

TEST_F(Bus485Test, DisconnectOnAClosedPortIsHarmless) {
  port.ClosePort();
  Bus485Disconnect(session.Bus);
  Bus485Disconnect(session.Bus);
  EXPECT_EQ(port.LastErrorCode(), kSerialOk);
  EXPECT_FALSE(port.IsOpen);
}

}  // namespace
}  // namespace korvane::test
