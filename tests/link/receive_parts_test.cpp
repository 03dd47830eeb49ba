// The parts of an answer wait, each without a port: the answer's assembly from spans of
// bytes, the echo's matching byte by byte, and the count of the wait's polls.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "link/AnswerAssembler.h"
#include "link/EchoMatcher.h"
#include "link/WaitPolls.h"
#include "protocol/AnswerWait.h"

namespace korvane::test {
namespace {

using Bytes = std::vector<uint8_t>;

// The answer-frame example: a good status answer, CRC 67 over 00 01 10 FC 02 00 00; the same
// refusing with code 01 (CRC 39).
const Bytes kStatusOk{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x67};
const Bytes kStatusRefused{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x01, 0x39};
// The boot-mode check as sent (PROT_VER 00, FAM_ID 01, RX_ADD 10): FF 00 01 10 FC, length 01,
// 08, CRC C5.
const Bytes kBootCheckFrame{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x01, 0x08, 0xC5};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// An assembler fed spans, with what it dropped and what was left of the last span.
struct Assembly {
  std::vector<Bytes> Dropped;
  size_t Unused = 0;  // bytes of the spans not taken
  size_t Oversize = 0;
  bool Whole = false;
  Bytes Held;
  AnswerVerdict Verdict;
};

Assembly Assemble(const std::vector<Bytes>& spans) {
  Assembly a;
  AnswerAssembler assembler([&a](const uint8_t* bytes, size_t count) { a.Dropped.emplace_back(bytes, bytes + count); });
  for (const Bytes& span : spans) {
    const AnswerAssembler::Fed fed = assembler.Feed(span.data(), span.size());
    a.Unused += span.size() - fed.Used;
    a.Oversize += fed.Oversize;
  }
  a.Whole = assembler.Whole();
  a.Held = assembler.Held();
  if (a.Whole) a.Verdict = assembler.Verdict();
  return a;
}

struct AssemblyCase {
  const char* Name;
  std::vector<Bytes> Spans;
  bool Whole;
  Bytes Held;   // the frame when whole, else what is held
  Answer Kind;  // when whole
  uint8_t Code;
  std::vector<Bytes> Dropped;
  size_t Unused;
};

TEST(AnswerAssembler, FramesAndJudgesWhatItIsFed) {
  const Bytes badCrc{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x66};
  // A two-byte payload whose first byte is not 00 is no status answer: CRC 9C, good.
  const Bytes notStatus{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x01, 0x05, 0x9C};
  // An empty payload over a zero header: the CRC of five 00 bytes is 00.
  const Bytes zeros{0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const AssemblyCase cases[] = {
      {"whole answer in one span", {kStatusOk}, true, kStatusOk, Answer::Good, 0, {}, 0},
      {"refusing status answer", {kStatusRefused}, true, kStatusRefused, Answer::Refusal, 0x01, {}, 0},
      {"CRC byte wrong", {badCrc}, true, badCrc, Answer::BadCrc, 0, {}, 0},
      {"two-byte payload not a status answer", {notStatus}, true, notStatus, Answer::Good, 0, {}, 0},
      {"FF and six 00 bytes", {zeros}, true, zeros, Answer::Good, 0, {}, 0},
      {"junk before the FF, in the same span",
       {Join({{0x12, 0x34}, kStatusOk})},
       true,
       kStatusOk,
       Answer::Good,
       0,
       {{0x12, 0x34}},
       0},
      {"junk in spans of its own",
       {{0x12}, {0x00, 0x34}, kStatusOk},
       true,
       kStatusOk,
       Answer::Good,
       0,
       {{0x12, 0x00, 0x34}},
       0},
      {"an FF in the middle restarts the frame",
       {{0xFF, 0x00, 0x01}, kStatusOk},
       true,
       kStatusOk,
       Answer::Good,
       0,
       {{0xFF, 0x00, 0x01}},
       0},
      {"bytes after the frame are left in the span",
       {Join({kStatusOk, {0x42, 0xFF}})},
       true,
       kStatusOk,
       Answer::Good,
       0,
       {},
       2},
      {"a span after the whole frame is not taken", {kStatusOk, {0x42}}, true, kStatusOk, Answer::Good, 0, {}, 1},
      {"cut-off answer",
       {{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00}},
       false,
       {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00},
       Answer::Good,
       0,
       {},
       0},
      // Without an FF nothing is a frame, though seven 00 bytes would pass the CRC.
      {"seven 00 bytes", {Bytes(7, 0x00)}, false, Bytes(7, 0x00), Answer::Good, 0, {}, 0},
      {"an answer that lost its FF",
       {{0x55, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x67}},
       false,
       {0x55, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x67},
       Answer::Good,
       0,
       {},
       0},
  };
  for (const AssemblyCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const Assembly a = Assemble(c.Spans);
    EXPECT_EQ(a.Whole, c.Whole);
    EXPECT_EQ(a.Held, c.Held);
    EXPECT_EQ(a.Dropped, c.Dropped);
    EXPECT_EQ(a.Unused, c.Unused);
    if (c.Whole) {
      EXPECT_EQ(a.Verdict.Kind, c.Kind);
      EXPECT_EQ(a.Verdict.Code, c.Code);
    }
  }
}

TEST(AnswerAssembler, AnswerSplitAtEachByteIsTheSame) {
  const Bytes line = Join({{0x00, 0x12}, kStatusRefused});
  for (size_t cut = 1; cut < line.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Assembly a = Assemble({Bytes(line.begin(), line.begin() + cut), Bytes(line.begin() + cut, line.end())});
    EXPECT_TRUE(a.Whole);
    EXPECT_EQ(a.Held, kStatusRefused);
    EXPECT_EQ(a.Verdict.Kind, Answer::Refusal);
    EXPECT_EQ(a.Verdict.Code, 0x01);
    EXPECT_EQ(a.Dropped, std::vector<Bytes>{Bytes({0x00, 0x12})});
  }
  std::vector<Bytes> single;
  for (uint8_t b : line) single.push_back({b});
  const Assembly a = Assemble(single);
  EXPECT_TRUE(a.Whole);
  EXPECT_EQ(a.Held, kStatusRefused);
}

TEST(AnswerAssembler, OversizedFrameIsHeldUnjudgedUntilTheNextFf) {
  // Length 7F: 127 payload bytes, 134 in all, one more than the receive buffer.
  const Bytes head{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x7F};
  const Bytes body(200, 0x5A);
  const Assembly cut = Assemble({head, body});
  EXPECT_FALSE(cut.Whole);
  EXPECT_EQ(cut.Oversize, 200u) << "every byte after the length byte";
  EXPECT_EQ(cut.Held, Join({head, body}));

  const Assembly after = Assemble({head, body, kStatusOk});
  EXPECT_TRUE(after.Whole);
  EXPECT_EQ(after.Verdict.Kind, Answer::Good);
  EXPECT_EQ(after.Dropped, std::vector<Bytes>{Join({head, body})});
  EXPECT_EQ(after.Oversize, 200u) << "the answer's bytes are no longer the oversized frame's";

  // Length 7E: 126 payload bytes make 133, which the buffer holds.
  Bytes largest = {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x7E};
  largest.resize(132, 0x00);
  largest.push_back(0x00);  // the CRC of the header 00 01 10 FC 7E and zeros: not checked here
  const Assembly fits = Assemble({largest});
  EXPECT_TRUE(fits.Whole);
  EXPECT_EQ(fits.Oversize, 0u);
}

TEST(AnswerAssembler, DropHandsOverWhatIsHeldAndStartsAfresh) {
  std::vector<Bytes> dropped;
  AnswerAssembler assembler([&dropped](const uint8_t* b, size_t n) { dropped.emplace_back(b, b + n); });
  const Bytes begun{0x12, 0xFF, 0x00, 0x01, 0x10, 0xFC, 0x7F, 0x01};
  assembler.Feed(begun.data(), begun.size());
  ASSERT_TRUE(assembler.Oversize());
  assembler.Drop();
  EXPECT_EQ(dropped, (std::vector<Bytes>{{0x12}, {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x7F, 0x01}}));
  EXPECT_FALSE(assembler.Oversize());
  EXPECT_TRUE(assembler.Held().empty());
  // Bytes after the drop are junk until an FF.
  const Bytes tail{0x02, 0x00, 0x00, 0x67};
  assembler.Feed(tail.data(), tail.size());
  EXPECT_FALSE(assembler.Whole());
  assembler.Feed(kStatusOk.data(), kStatusOk.size());
  EXPECT_TRUE(assembler.Whole());
  EXPECT_EQ(dropped.back(), tail);
}

// What the echo matcher says of each byte: N not the echo, C continues it, R may restart it,
// W completes it, D differs from a known echo.
std::string Steps(EchoMatcher& m, const Bytes& line, std::vector<size_t>* released) {
  std::string steps;
  for (uint8_t b : line) {
    const EchoMatcher::Step s = m.Take(b);
    steps += "NCRWD"[static_cast<int>(s.What)];
    released->push_back(s.Released);
  }
  return steps;
}

struct EchoCase {
  const char* Name;
  Bytes Sent;
  EchoState Known;
  Bytes Line;
  const char* Steps;
  std::vector<size_t> Released;
  bool Seen;
  bool CutShort;
  size_t HeldBack;
};

TEST(EchoMatcher, SaysWhatEachByteIs) {
  const Bytes& s = kBootCheckFrame;
  const std::vector<size_t> none8(8, 0);
  const EchoCase cases[] = {
      {"the whole echo, adapter not known", s, EchoState::Unknown, s, "CCCCCCCW", none8, true, false, 0},
      {"the whole echo, adapter known to echo", s, EchoState::Echoes, s, "CCCCCCCW", none8, true, false, 0},
      {"noise before the echo is not held", s, EchoState::Unknown, Join({{0x12, 0x34}, s}), "NNCCCCCCCW",
       std::vector<size_t>(10, 0), true, false, 0},
      // The status answer shares FF 00 01 10 FC with the frame sent, then says 02 where the
      // frame has 01: the five are released before it, and it is the line's.
      {"an answer that begins like the frame sent",
       s,
       EchoState::Unknown,
       kStatusOk,
       "CCCCCNNNN",
       {0, 0, 0, 0, 0, 5, 0, 0, 0},
       false,
       false,
       0},
      // An FF after a partial match may begin the echo again: the three are released.
      {"partly matched, then an FF",
       s,
       EchoState::Unknown,
       {0xFF, 0x00, 0x01, 0xFF, 0x00},
       "CCCRC",
       {0, 0, 0, 3, 0},
       false,
       false,
       2},
      {"partly matched, then silence", s, EchoState::Unknown, {0xFF, 0x00, 0x01}, "CCC", {0, 0, 0}, false, false, 3},
      {"a known echo with a byte changed",
       s,
       EchoState::Echoes,
       {0xFF, 0x00, 0x01, 0x50},
       "CCCD",
       {0, 0, 0, 0},
       false,
       true,
       3},
      {"a known echo with noise first", s, EchoState::Echoes, {0x12}, "D", {0}, false, false, 0},
      {"a known echo cut short", s, EchoState::Echoes, {0xFF, 0x00, 0x01, 0x10}, "CCCC", {0, 0, 0, 0}, false, true, 4},
      {"an adapter known not to echo", s, EchoState::NoEcho, s, "NNNNNNNN", none8, false, false, 0},
      {"nothing sent", {}, EchoState::Unknown, kStatusOk, "NNNNNNNNN", std::vector<size_t>(9, 0), false, false, 0},
      {"after the echo, the same bytes are the line's", s, EchoState::Unknown, Join({s, s}), "CCCCCCCWNNNNNNNN",
       std::vector<size_t>(16, 0), true, false, 0},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EchoMatcher m(c.Sent, c.Known);
    std::vector<size_t> released;
    EXPECT_EQ(Steps(m, c.Line, &released), c.Steps);
    EXPECT_EQ(released, c.Released);
    EXPECT_EQ(m.Seen(), c.Seen);
    EXPECT_EQ(m.CutShort(), c.CutShort);
    EXPECT_EQ(m.HeldBack(), c.HeldBack);
  }
}

TEST(EchoMatcher, LearnsWhetherTheAdapterEchoes) {
  struct Case {
    const char* Name;
    Bytes Sent;
    EchoState Known;
    Bytes Line;
    bool Answered;  // a frame with a good CRC came
    EchoState After;
  };
  const Case cases[] = {
      {"an echo shows it", kBootCheckFrame, EchoState::Unknown, kBootCheckFrame, false, EchoState::Echoes},
      {"an answer with no echo before it", kBootCheckFrame, EchoState::Unknown, kStatusOk, true, EchoState::NoEcho},
      {"no answer shows nothing", kBootCheckFrame, EchoState::Unknown, {}, false, EchoState::Unknown},
      {"an answer to nothing sent shows nothing", {}, EchoState::Unknown, kStatusOk, true, EchoState::Unknown},
      {"a known echo stays known", kBootCheckFrame, EchoState::Echoes, {}, true, EchoState::Echoes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EchoMatcher m(c.Sent, c.Known);
    for (uint8_t b : c.Line) m.Take(b);
    EXPECT_EQ(m.After(c.Answered), c.After);
  }
}

TEST(AnswerWaitRule, AWaitTakesOneByteAPoll) {
  struct Case {
    int64_t Ms;
    int64_t Polls;
    bool StatusAnswerFits;  // nine bytes
  };
  // (ms div 5) + 1 polls, the division truncating towards zero; none below -4 ms.
  const Case cases[] = {{-6, 0, false}, {-5, 0, false}, {-4, 1, false},  {0, 1, false},
                        {4, 1, false},  {5, 2, false},  {35, 8, false},  {39, 8, false},
                        {40, 9, true},  {44, 9, true},  {250, 51, true}, {20000, 4001, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Ms);
    EXPECT_EQ(AnswerPolls(c.Ms), c.Polls);
    EXPECT_EQ(AnswerFits(c.Ms, kStatusAnswerBytes), c.StatusAnswerFits);
  }
  EXPECT_EQ(ShortestWaitFor(kStatusAnswerBytes), 40);
  EXPECT_EQ(ShortestWaitFor(7), 30) << "the shortest answer, an empty payload";
}

// Polls until the wait is over, each with what give(wait) says of it; how many were made.
template <typename Give>
int64_t PollsMade(WaitPolls wait, Give give) {
  int64_t polls = 0;
  for (; !wait.Over() && polls < 100000; ++polls) {
    wait.Polled();
    give(wait);
  }
  return polls;
}

TEST(WaitPolls, EchoAndOversizedBytesGiveTheirPollsBackWithinBounds) {
  // 0 ms: one poll. An echo of 8 bytes gives back 8 polls, no more.
  EXPECT_EQ(PollsMade(WaitPolls(0, 8), [](WaitPolls&) {}), 1);
  EXPECT_EQ(PollsMade(WaitPolls(0, 8), [](WaitPolls& w) { w.EchoByte(); }), 1 + 8);
  EXPECT_EQ(PollsMade(WaitPolls(40, 8), [](WaitPolls& w) { w.EchoByte(); }), 9 + 8);
  EXPECT_EQ(PollsMade(WaitPolls(-5, 8), [](WaitPolls& w) { w.EchoByte(); }), 0) << "no poll to begin with";
  // The bytes of an oversized frame: at most the longest frame a length byte announces,
  // 255 + 7 bytes, over the whole wait.
  EXPECT_EQ(PollsMade(WaitPolls(0, 0), [](WaitPolls& w) { w.OversizeBytes(1); }), 1 + 262);
  // The two bounds are apart: an echo of 8 bytes, then an oversized frame that runs on.
  int64_t made = 0;
  EXPECT_EQ(PollsMade(WaitPolls(0, 8),
                      [&made](WaitPolls& w) {
                        if (++made <= 8)
                          w.EchoByte();
                        else
                          w.OversizeBytes(1);
                      }),
            1 + 8 + 262);
}

}  // namespace
}  // namespace korvane::test
