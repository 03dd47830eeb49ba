// The pauses that a package asks for around an answer (PACKET_DELAY, REPEATED_PACKET_DELAY)
// may last seconds: a stop must end them at once, not when they pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "protocol/AnswerWait.h"

namespace korvane {

// The longest nap of a pause between two looks at the stop: the answer wait's poll, so that a
// stop is seen as soon in a pause as in a wait.
inline constexpr int64_t kPauseNapMs = kAnswerPollMs;

// The clock that a pause reads and naps on; the tests give one that needs no time.
class PauseClock {
 public:
  virtual ~PauseClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Nap(std::chrono::steady_clock::duration length) = 0;
};

// Waits milliseconds in naps of at most kPauseNapMs, asking stopped() before each: false as
// soon as it says true, true once the whole pause has passed. The end is fixed at the start,
// so late wake-ups do not add up: without a stop the pause lasts what a single sleep would.
// No clock: the steady clock, napping by a sleep of the calling thread.
bool PauseUnlessStopped(int64_t milliseconds, const std::function<bool()>& stopped, PauseClock* clock = nullptr);

}  // namespace korvane
