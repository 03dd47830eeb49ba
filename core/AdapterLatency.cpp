#include "core/AdapterLatency.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "protocol/Frame.h"

namespace korvane {

double WireMs(size_t count, int32_t speed) {
  return speed > 0 ? static_cast<double>(count) * 10.0 * 1000.0 / speed : 0.0;
}

void LatencyGauge::Take(const Traffic& traffic) {
  switch (traffic.Event) {
    case LinkEvent::Sent:
      asked_ = true;
      sentAt_ = traffic.At;
      sentWireMs_ = WireMs(traffic.Count, traffic.Speed);
      break;
    case LinkEvent::Received: {
      if (!asked_) break;
      asked_ = false;
      // An adapter's timer runs from the answer's first byte, so at a slow speed part of it
      // hides behind the answer's own wire time: the fastest speed seen tells it best.
      if (traffic.Speed < speed_) break;
      if (traffic.Speed > speed_) {
        speed_ = traffic.Speed;
        samples_ = 0;
      }
      const double took = std::chrono::duration<double, std::milli>(traffic.At - sentAt_).count();
      const double added = std::max(0.0, took - sentWireMs_ - WireMs(traffic.Count, traffic.Speed));
      least_ = samples_ == 0 ? added : std::min(least_, added);
      ++samples_;
      break;
    }
    case LinkEvent::Timeout:
    case LinkEvent::Closed:
    case LinkEvent::Speed:
    case LinkEvent::LineFault:
      // No answer to time, or one whose time says nothing of the adapter.
      asked_ = false;
      break;
    default: break;
  }
}

std::optional<double> LatencyGauge::AddedMs() const {
  if (samples_ < kLatencySamples) return std::nullopt;
  return least_;
}

std::optional<double> LatencyGauge::AddedMsSoFar() const {
  if (samples_ == 0) return std::nullopt;
  return least_;
}

LatencyCost CostOfLatency(double addedMs, uint64_t imageBytes, uint32_t packets, int64_t bytesPerPayload,
                          int32_t progBaud, int64_t packetDelayMs, size_t devices) {
  LatencyCost cost;
  if (packets == 0 || progBaud <= 0) return cost;
  // A packet's frames each carry a length byte and a CRC, the first also FF and four header
  // bytes; the answer is a status frame of nine bytes. Escapes are left out: they are rare.
  const int64_t perFrame = std::max<int64_t>(1, std::min<int64_t>(bytesPerPayload, kMaxFrameData));
  const uint64_t perPacket = (imageBytes + packets - 1) / packets;
  const uint64_t frames = std::max<uint64_t>(1, (perPacket + perFrame - 1) / perFrame);
  const uint64_t wireBytes = imageBytes + uint64_t{packets} * (5 + 2 * frames + 9);
  const double oneDevice = WireMs(wireBytes, progBaud) + static_cast<double>(packets) * packetDelayMs;
  cost.WithoutMs = oneDevice * static_cast<double>(devices);
  cost.WithMs = cost.WithoutMs + addedMs * packets * static_cast<double>(devices);
  return cost;
}

namespace {
std::string Seconds(double ms) {
  const double s = ms / 1000.0;
  char text[32];
  std::snprintf(text, sizeof text, s < 10 ? "%.1f s" : "%.0f s", s);
  return text;
}
}  // namespace

std::string AdapterLatencyText(double addedMs, const std::optional<LatencyCost>& cost, const std::string& fix) {
  std::string text = "The serial adapter adds " + std::to_string(static_cast<int>(std::lround(addedMs))) +
                     " ms to each answer";
  if (cost && cost->WithMs > 0)
    text += ": this package takes about " + Seconds(cost->WithMs) + " instead of " + Seconds(cost->WithoutMs);
  text += ".";
  if (!fix.empty()) text += " " + fix;
  return text;
}

}  // namespace korvane
