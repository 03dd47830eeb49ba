// The wait for a UART's output to leave, shared by the termios backend and the turnaround
// benchmark's simulated UART.
//
// The bus must turn to listening as soon as the last stop bit has left, not a nap later: the
// drain sleeps until just before the bytes' wire time is over (counted from the write, and
// never shorter than what the queue still reports), then asks without sleeping for at most
// one character time, then in short naps (for a queue whose count leaves out the UART's own
// FIFO, so the estimate was short).
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane {

// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNs();

// A character of 10 bits at speed, in nanoseconds (speed 0 or less: the slowest, 1200).
int64_t CharacterNs(int32_t speed);

// How early the drain's sleep aims before the bytes are out: about what a sleep overshoots
// (with a timer slack of 1 us), never more than one character time.
constexpr int64_t kDrainWakeMarginNs = 60000;

class OutputDrain {
 public:
  OutputDrain() = default;
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;
  ~OutputDrain() { Reset(); }

  // count bytes were just written at speed: they leave after what was still queued.
  void Sent(size_t count, int32_t speed);

  // The queue still reports pending bytes (at least 1): sleeps until just before they should
  // have left, or not at all once they should have (the caller asks again at once), or a
  // short nap once that has gone on for a character time. Returns the microseconds the
  // nap stands for. A signal ends the sleep early.
  int64_t Nap(int pending, int32_t speed);

  // Forgets the queue and gives the thread back its timer slack (the port closed).
  void Reset();

 private:
  int64_t expectedEndNs_ = 0;   // when the bytes written so far leave the UART
  int64_t pollingSinceNs_ = 0;  // polls without sleeping since then; 0: not polling
  long savedSlackNs_ = -1;      // the thread's timer slack before the first sleep
};

}  // namespace korvane
