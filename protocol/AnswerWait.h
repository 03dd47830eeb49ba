// How long an answer may take, and what that time can hold.
//
// An answer wait is counted in polls, not by a clock: a wait of t ms is (t div 5) + 1 polls
// (none below -4 ms), each a read of at most one byte that waits at most 5 ms, and every
// poll counts, the ones that bring a byte too. So the time-out a package or a step gives is
// a nominal time, and a wait of p polls can take a frame of at most p bytes however early
// they all arrived: a status answer (nine bytes) needs at least 40 ms. The port still reads
// whatever has arrived in one system call; only the handing out goes one byte a poll.
//
// The link counts its waits with this rule, and the lint warns of a package's answer wait
// that it makes too short.
#pragma once

#include <cstdint>

namespace korvane {

// One poll's read time-out, and the step by which a wait's progress moves.
inline constexpr int32_t kAnswerPollMs = 5;

// FF, four header bytes, the length byte, two payload bytes and the CRC.
inline constexpr int64_t kStatusAnswerBytes = 9;

// The polls of a wait of answerTimeout ms.
constexpr int64_t AnswerPolls(int64_t answerTimeout) {
  const int64_t polls = answerTimeout / kAnswerPollMs + 1;  // truncates towards zero
  return polls > 0 ? polls : 0;
}

// Whether a wait of answerTimeout ms can take a frame of frameBytes bytes: one byte a poll.
constexpr bool AnswerFits(int64_t answerTimeout, int64_t frameBytes) {
  return AnswerPolls(answerTimeout) >= frameBytes;
}

// The shortest wait that can take a frame of frameBytes bytes (at least one).
constexpr int64_t ShortestWaitFor(int64_t frameBytes) { return (frameBytes - 1) * kAnswerPollMs; }

}  // namespace korvane
