// A production station's counters: boards passed, failed and refused (a serial that passed
// before: nothing was sent to the board), per slot and in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace korvane {

struct SlotCount {
  int Passed = 0;
  int Failed = 0;
  int Refused = 0;
  int Boards() const { return Passed + Failed + Refused; }
};
// Passed of the boards programmed (a refused board was not), in percent; 100 before the first.
inline double YieldPercent(const SlotCount& count) {
  const int programmed = count.Passed + count.Failed;
  return programmed == 0 ? 100.0 : 100.0 * count.Passed / programmed;
}
// "1 board", "5 boards".
inline std::string BoardsText(int boards) { return std::to_string(boards) + (boards == 1 ? " board" : " boards"); }
// ", yield 66.7 %" of the boards programmed; empty before the first, when there is none to tell.
inline std::string YieldText(const SlotCount& count) {
  if (count.Passed + count.Failed == 0) return {};
  char text[32];
  std::snprintf(text, sizeof text, "yield %.1f %%", YieldPercent(count));
  return text;
}
inline SlotCount operator+(const SlotCount& a, const SlotCount& b) {
  return {a.Passed + b.Passed, a.Failed + b.Failed, a.Refused + b.Refused};
}

// How far a board's run has come: its devices whose image is whole, and the packets of the
// one under way.
struct BoardProgress {
  size_t Devices = 0;
  size_t DevicesDone = 0;
  uint64_t Sent = 0;
  uint64_t Total = 0;
  // The share of the board's images done, 0 to 1.
  double Share() const {
    const double device =
        Total > 0 ? static_cast<double>(Sent < Total ? Sent : Total) / static_cast<double>(Total) : 0.0;
    return Devices > 0 ? (static_cast<double>(DevicesDone) + device) / static_cast<double>(Devices) : 0.0;
  }
  // The seconds left at the pace of the elapsed ones; negative while too little is done to tell.
  double SecondsLeft(double elapsed) const {
    const double done = Share();
    return done > 0.02 ? elapsed * (1 - done) / done : -1.0;
  }
};

}  // namespace korvane
