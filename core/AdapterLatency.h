// What a serial adapter adds to each exchange beyond the wire. USB adapters hold what they
// receive until a latency timer runs out (FTDI's is 16 ms unless set lower), so that a run of
// small packets crawls at a fraction of the line's rate with nothing to show why. The gauge
// takes the run's traffic as the record times it: for each request answered, the time from
// the request handed to the port to the whole answer taken, less both frames' wire time.
// The least of the samples is the adapter's (a device's own work only adds to some), taken at
// the fastest speed the run has used.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "link/LinkSink.h"

namespace korvane {

// Answers measured before the figure is known.
inline constexpr int kLatencySamples = 5;
// From this much added to each exchange on, a run names the adapter's latency.
inline constexpr double kLatencyNoticeMs = 4.0;

// The time count bytes take on the wire at speed bit/s, 8N1 (ten bits a byte), in ms.
double WireMs(size_t count, int32_t speed);

class LatencyGauge {
 public:
  // Every traffic event of the link, in order, with its time set.
  void Take(const Traffic& traffic);
  // The least added time over kLatencySamples answers at one speed, the fastest; nullopt until
  // that many were taken.
  std::optional<double> AddedMs() const;
  // What was measured so far (a probe ends before kLatencySamples), nullopt without an answer.
  std::optional<double> AddedMsSoFar() const;
  void Reset() { *this = LatencyGauge(); }

 private:
  bool asked_ = false;  // a request went out and no answer or time-out ended it yet
  std::chrono::steady_clock::time_point sentAt_;
  double sentWireMs_ = 0;
  int32_t speed_ = 0;  // of the samples
  int samples_ = 0;
  double least_ = 0;
};

// What the adapter's latency costs a package: the time of its image on the wire with and
// without addedMs for each packet's answer, for devices devices, in ms.
struct LatencyCost {
  double WithMs = 0;
  double WithoutMs = 0;
};
LatencyCost CostOfLatency(double addedMs, uint64_t imageBytes, uint32_t packets, int64_t bytesPerPayload,
                          int32_t progBaud, int64_t packetDelayMs, size_t devices);

// The note a run shows once: "The serial adapter adds 16 ms to each answer: this package takes
// about 42 s instead of 9 s. <fix>" (fix: what the port's driver says and how to change it).
std::string AdapterLatencyText(double addedMs, const std::optional<LatencyCost>& cost, const std::string& fix);

}  // namespace korvane
