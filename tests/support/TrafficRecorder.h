// Records the link traffic of a session's run record: what was sent, received and skipped.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/RunRecord.h"

namespace korvane::test {

class TrafficRecorder : public RunObserver {
 public:
  std::vector<std::pair<LinkEvent, std::vector<uint8_t>>> Events;

  void OnTraffic(const Traffic& t) override {
    Events.emplace_back(t.Event, t.Bytes ? std::vector<uint8_t>(t.Bytes, t.Bytes + t.Count) : std::vector<uint8_t>{});
  }
  // The byte runs of one kind of event, in order.
  std::vector<std::vector<uint8_t>> Of(LinkEvent event) const {
    std::vector<std::vector<uint8_t>> runs;
    for (const auto& e : Events)
      if (e.first == event) runs.push_back(e.second);
    return runs;
  }
  // How many bytes the events of one kind carried.
  size_t BytesOf(LinkEvent event) const {
    size_t count = 0;
    for (const auto& e : Events)
      if (e.first == event) count += e.second.size();
    return count;
  }
};

}  // namespace korvane::test
