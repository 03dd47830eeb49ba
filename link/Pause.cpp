/*
 * Sleeps through a pause in short naps measured against one fixed end time, and breaks off as soon
 * as the caller's stop callback says true.
 */
#include "link/Pause.h"

#include <algorithm>
#include <thread>

namespace korvane {
namespace {

class SteadyPauseClock : public PauseClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Nap(std::chrono::steady_clock::duration length) override { std::this_thread::sleep_for(length); }
};

}  // namespace

bool PauseUnlessStopped(int64_t milliseconds, const std::function<bool()>& stopped, PauseClock* given) {
  using Duration = std::chrono::steady_clock::duration;
  SteadyPauseClock steady;
  PauseClock& clock = given != nullptr ? *given : steady;
  const std::chrono::steady_clock::time_point end =
      clock.Now() + std::chrono::milliseconds(std::max<int64_t>(milliseconds, 0));
  const Duration longest = std::chrono::milliseconds(kPauseNapMs);
  for (;;) {
    // The stop is asked before the time, so a pause of zero or less still returns false when a
    // stop is already set.
    if (stopped()) return false;
    const Duration left = end - clock.Now();
    if (left <= Duration::zero()) return true;
    clock.Nap(std::min(left, longest));
  }
}

}  // namespace korvane
