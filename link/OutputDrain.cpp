#ifndef _WIN32

#include "link/OutputDrain.h"

#include <errno.h>
#include <time.h>

#include <algorithm>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace korvane {

namespace {

constexpr int64_t kLongSleepNs = 2000000;

void SleepUntil(int64_t wakeNs) {
  timespec at{static_cast<time_t>(wakeNs / 1000000000), static_cast<long>(wakeNs % 1000000000)};
  // One try only: a signal ends the sleep and the caller's loop handles it.
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

}  // namespace

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

int64_t CharacterNs(int32_t speed) {
  const int64_t bitsPerSecond = speed > 0 ? speed : 1200;
  return int64_t{10} * 1000000000 / bitsPerSecond;
}

void OutputDrain::Sent(size_t count, int32_t speed) {
  const int64_t now = MonotonicNs();
  expectedEndNs_ = std::max(expectedEndNs_, now) + static_cast<int64_t>(count) * CharacterNs(speed);
  pollingSinceNs_ = 0;
}

int64_t OutputDrain::Nap(int pending, int32_t speed) {
  const int64_t now = MonotonicNs();
  const int64_t character = CharacterNs(speed);
  // The bytes still queued cannot be out before the ones ahead of the last have left.
  const int64_t earliestEnd = std::max(expectedEndNs_, now + int64_t{std::max(pending, 1) - 1} * character);
  const int64_t wake = earliestEnd - std::min(character, kDrainWakeMarginNs);
  if (wake > now) {
#ifdef __linux__
    // The default slack of 50 us would make every wake that much late.
    if (savedSlackNs_ < 0) {
      savedSlackNs_ = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
      if (savedSlackNs_ >= 0) prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    }
#endif
    pollingSinceNs_ = 0;
    // A long sleep wakes later than a short one (the processor has gone idle): it stops a
    // little early and the next round sleeps the rest.
    const int64_t until = wake - now > kLongSleepNs ? wake - kLongSleepNs / 2 : wake;
    SleepUntil(until);
    return (until - now) / 1000;
  }
  // Due: the last character is leaving. Ask again at once, for one character time at most.
  if (pollingSinceNs_ == 0) pollingSinceNs_ = now;
  if (now - pollingSinceNs_ < character) return 0;
  // Still not out a character time after the estimate: the queue holds more than it says.
  const int64_t nap = std::max<int64_t>(character / 2, 10000);
  SleepUntil(now + nap);
  return nap / 1000;
}

void OutputDrain::Reset() {
  expectedEndNs_ = 0;
  pollingSinceNs_ = 0;
#ifdef __linux__
  if (savedSlackNs_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(savedSlackNs_), 0, 0, 0);
#endif
  savedSlackNs_ = -1;
}

}  // namespace korvane

#endif  // _WIN32
