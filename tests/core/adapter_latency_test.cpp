#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "core/AdapterLatency.h"

namespace korvane {
namespace {

using std::chrono::microseconds;

struct Event {
  LinkEvent Kind;
  int32_t Speed;
  size_t Count;
  int64_t AtUs;  // from the start
};

LatencyGauge Fed(const std::vector<Event>& events) {
  LatencyGauge gauge;
  const std::chrono::steady_clock::time_point start{};
  for (const Event& e : events) {
    Traffic t{e.Kind, e.Speed};
    t.Count = e.Count;
    t.At = start + microseconds(e.AtUs);
    gauge.Take(t);
  }
  return gauge;
}

// A request of 6 bytes and its answer of 9 at 115200 bit/s, taken addedUs after the wire
// explains it: 6 bytes are 520.83 us on the wire, 9 bytes 781.25 us.
std::vector<Event> Exchange(int64_t atUs, int64_t addedUs) {
  return {{LinkEvent::Sent, 115200, 6, atUs}, {LinkEvent::Received, 115200, 9, atUs + 1302 + addedUs}};
}

std::vector<Event> Joined(std::initializer_list<std::vector<Event>> parts) {
  std::vector<Event> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(LatencyGauge, TakesTheLeastAddedTimeAtTheFastestSpeed) {
  struct Case {
    const char* Name;
    std::vector<Event> Events;
    std::optional<double> AddedMs;  // to 0.01 ms
    std::optional<double> SoFarMs;
  };
  // At 9600 bit/s 8 bytes take 8.333 ms and 9 bytes 9.375 ms: an answer 40 ms after its
  // request adds 22.29 ms.
  const std::vector<Event> slow{{LinkEvent::Sent, 9600, 8, 0}, {LinkEvent::Received, 9600, 9, 40000}};
  const Case cases[] = {
      {"five answers: the least of them",
       Joined({Exchange(100000, 15700), Exchange(200000, 30000), Exchange(300000, 16200), Exchange(400000, 15900),
               Exchange(500000, 40000)}),
       15.70, 15.70},
      {"an answer at a slower speed first does not count among the five",
       Joined({slow, Exchange(100000, 15700), Exchange(200000, 30000), Exchange(300000, 16200),
               Exchange(400000, 15900), Exchange(500000, 40000)}),
       15.70, 15.70},
      {"four answers: not yet known, but what there is", Joined({slow, Exchange(100000, 17000)}), std::nullopt,
       17.00},
      {"a slower speed after a faster one is left out",
       Joined({Exchange(100000, 16000), slow, Exchange(200000, 16500)}), std::nullopt, 16.00},
      {"only a slow answer", slow, std::nullopt, 22.29},
      {"a time-out ends the exchange: a late answer is not timed",
       {{LinkEvent::Sent, 115200, 6, 0}, {LinkEvent::Timeout, 115200, 0, 100000},
        {LinkEvent::Received, 115200, 9, 101000}},
       std::nullopt, std::nullopt},
      {"an answer with no request before it", {{LinkEvent::Received, 115200, 9, 1000}}, std::nullopt, std::nullopt},
      {"an answer sooner than the wire allows adds nothing",
       {{LinkEvent::Sent, 115200, 6, 0}, {LinkEvent::Received, 115200, 9, 500}}, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const LatencyGauge gauge = Fed(c.Events);
    ASSERT_EQ(gauge.AddedMs().has_value(), c.AddedMs.has_value());
    if (c.AddedMs) EXPECT_NEAR(*gauge.AddedMs(), *c.AddedMs, 0.01);
    ASSERT_EQ(gauge.AddedMsSoFar().has_value(), c.SoFarMs.has_value());
    if (c.SoFarMs) EXPECT_NEAR(*gauge.AddedMsSoFar(), *c.SoFarMs, 0.01);
  }
}

// 1000 image bytes in 10 packets of 100, two frames a packet (50 bytes a frame): each packet
// goes with 5 header bytes, 2 x 2 length and CRC bytes, and comes back as a 9-byte answer, so
// 1180 bytes are 102.43 ms at 115200 bit/s; two devices 204.86 ms; with 16 ms for each of
// their 20 answers, 524.86 ms.
TEST(LatencyGauge, NamesWhatTheLatencyCostsThePackage) {
  const LatencyCost cost = CostOfLatency(16.0, 1000, 10, 50, 115200, 0, 2);
  EXPECT_NEAR(cost.WithoutMs, 204.86, 0.01);
  EXPECT_NEAR(cost.WithMs, 524.86, 0.01);
  // A packet delay of 5 ms is 50 ms more for each device.
  EXPECT_NEAR(CostOfLatency(16.0, 1000, 10, 50, 115200, 5, 2).WithoutMs, 304.86, 0.01);
  EXPECT_EQ(AdapterLatencyText(16.4, cost, "Set it to 1 ms."),
            "The serial adapter adds 16 ms to each answer: this package takes about 0.5 s instead of 0.2 s. Set it "
            "to 1 ms.");
  EXPECT_EQ(AdapterLatencyText(9.6, LatencyCost{42000, 9000}, ""),
            "The serial adapter adds 10 ms to each answer: this package takes about 42 s instead of 9.0 s.");
  EXPECT_EQ(AdapterLatencyText(5, std::nullopt, ""), "The serial adapter adds 5 ms to each answer.");
}

}  // namespace
}  // namespace korvane
