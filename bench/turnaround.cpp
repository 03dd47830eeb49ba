// The bus turnaround after a frame, on a simulated UART whose output queue empties at the
// line's speed in real time: how long after the last stop bit the link switches to
// listening (RTS off), through the same drain as the termios backend.
//
//   korvane-turnaround [FRAMES]   prints one line per speed and frame size, for the drain
//                                 and, for comparison, for plain naps of 100 us between
//                                 two queries of the queue; then how late a plain sleep
//                                 of 1 ms wakes on this machine
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/Operator.h"
#include "core/Session.h"
#include "link/Bus485.h"
#include "link/OutputDrain.h"
#include "link/SerialPort.h"

namespace {

using korvane::MonotonicNs;

class QuietOperator : public korvane::Operator {
 public:
  bool InProgress() const override { return true; }
  bool StopRequested() const override { return false; }
  void PutStatusString(const std::string&, bool, korvane::Source) override {}
  void ProcessEvents() override {}
  void ShowProgress(korvane::Bar, const korvane::BarState&) override {}
  void SetAddressText(const std::string&) override {}
  void Pause(int64_t) override {}
};

// A UART without a FIFO that the queue count leaves out: what is written leaves at ten bits
// a byte from the moment it is written (or from when the bytes before it have left).
class SimulatedUart : public korvane::SerialPort {
 public:
  // 0: the drain of the termios backend; otherwise a plain nap of this many microseconds.
  explicit SimulatedUart(int64_t plainNapUs) : plainNapUs_(plainNapUs) {}

  int64_t LastStopBitNs() const { return endNs_; }
  int64_t ListeningAtNs() const { return listeningNs_; }

  void OpenPort(const std::string&) override {}
  void ConfigurePort(int32_t speed) override { speed_ = speed; }
  void SetRts(bool on) override {
    if (!on && listeningNs_ == 0) listeningNs_ = MonotonicNs();
  }
  void SetDtr(bool) override {}
  void SendBytes(const uint8_t*, size_t count) override {
    const int64_t now = MonotonicNs();
    endNs_ = std::max(endNs_, now) + static_cast<int64_t>(count) * korvane::CharacterNs(speed_);
    drain_.Sent(count, speed_);
    listeningNs_ = 0;
  }
  int OutputPending() override {
    const int64_t left = endNs_ - MonotonicNs();
    const int64_t character = korvane::CharacterNs(speed_);
    pending_ = left <= 0 ? 0 : static_cast<int>((left + character - 1) / character);
    return pending_;
  }
  int64_t NapForOutput() override {
    if (plainNapUs_ == 0) return drain_.Nap(pending_, speed_);
    timespec nap{0, static_cast<long>(plainNapUs_ * 1000)};
    nanosleep(&nap, nullptr);
    return plainNapUs_;
  }
  int ReceiveBytes(uint8_t*, int, int) override { return 0; }
  void ClosePort() override { drain_.Reset(); }
  int LastErrorCode() const override { return korvane::kSerialOk; }
  int32_t Speed() const override { return speed_; }

 private:
  int32_t speed_ = 0;
  int64_t endNs_ = 0;
  int64_t listeningNs_ = 0;
  int pending_ = 0;
  int64_t plainNapUs_;
  korvane::OutputDrain drain_;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Measure(int32_t speed, int frameBytes, int frames, int64_t plainNapUs) {
  QuietOperator op;
  SimulatedUart uart(plainNapUs);
  korvane::Session session(op, uart);
  uart.ConfigurePort(speed);
  const std::vector<uint8_t> frame(static_cast<size_t>(frameBytes), 0x5A);
  std::vector<double> lateUs;
  lateUs.reserve(static_cast<size_t>(frames));
  const double cpuBefore = CpuSeconds();
  const int64_t startNs = MonotonicNs();
  for (int i = 0; i < frames; ++i) {
    korvane::Bus485Transmit(session.Bus, frame.data(), frameBytes);
    lateUs.push_back((uart.ListeningAtNs() - uart.LastStopBitNs()) / 1000.0);
  }
  const double wallSeconds = (MonotonicNs() - startNs) / 1e9;
  const double cpu = CpuSeconds() - cpuBefore;
  uart.ClosePort();
  std::sort(lateUs.begin(), lateUs.end());
  const auto at = [&](double q) { return lateUs[static_cast<size_t>(q * (lateUs.size() - 1))]; };
  std::printf(
      "%-15s %6d bit/s, frames of %3d bytes: median %6.1f us, p99 %6.1f us, "
      "max %7.1f us, early %d; CPU %4.1f %% of a core\n",
      plainNapUs == 0 ? "drain" : "naps of 100 us", speed, frameBytes, at(0.5), at(0.99), lateUs.back(),
      static_cast<int>(std::count_if(lateUs.begin(), lateUs.end(), [](double v) { return v < 0; })),
      100.0 * cpu / wallSeconds);
}

// The machine's own floor: how late a plain sleep of 1 ms wakes (with the drain's timer
// slack of 1 us). On a virtual machine this, not the drain, sets the 99th percentile.
void MeasureTimer(int sleeps) {
#ifdef __linux__
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
#endif
  std::vector<double> lateUs;
  for (int i = 0; i < sleeps; ++i) {
    const int64_t due = MonotonicNs() + 1000000;
    timespec at{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    lateUs.push_back((MonotonicNs() - due) / 1000.0);
  }
  std::sort(lateUs.begin(), lateUs.end());
  std::printf("timer alone: a sleep of 1 ms wakes late by median %.1f us, p99 %.1f us, max %.1f us\n",
              lateUs[lateUs.size() / 2], lateUs[static_cast<size_t>(0.99 * (lateUs.size() - 1))], lateUs.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  // A 16-byte payload frame (23 bytes on the wire) and the largest, 125 bytes (132).
  for (int64_t plainNapUs : {0, 100})
    for (int32_t speed : {115200, 230400})
      for (int bytes : {23, 132}) Measure(speed, bytes, frames, plainNapUs);
  MeasureTimer(frames);
  return 0;
}
