// The count-only pass cuts the image with FrameTakes, the sender with EncodePayloadFrame: the
// packet count that the erase announces is right only while both take the same bytes into
// every frame. Held together here for every frame capacity and for runs of data whose escape
// pairs (FE, FF) fall on each place a frame can end.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocol/Frame.h"

namespace korvane {
namespace {

TEST(FrameCostTest, CountingAndEncodingTakeTheSameBytesForEveryCapacity) {
  // Patterns of plain bytes and escapes: none, all, alternating, every third, runs of two.
  const auto byteAt = [](int pattern, int i) -> uint8_t {
    switch (pattern) {
      case 0: return static_cast<uint8_t>(i % 200);
      case 1: return i % 2 ? 0xFF : 0xFE;
      case 2: return i % 2 ? 0xFE : 0x41;
      case 3: return i % 3 == 2 ? 0xFF : 0x42;
      default: return (i / 2) % 2 ? 0xFE : 0x43;
    }
  };
  uint8_t frame[kFrameBufferSize];
  const FrameHeader header{0, 1, 0x10};
  for (int pattern = 0; pattern < 5; ++pattern) {
    for (int32_t capacity = 1; capacity <= kMaxFrameData; ++capacity) {
      // Shifting the run moves each escape across every place where a frame ends.
      for (int shift = 0; shift < 3; ++shift) {
        std::vector<uint8_t> data;
        for (int i = 0; i < 2 * kMaxFrameData + 3; ++i) data.push_back(byteAt(pattern, i + shift));
        for (int32_t remaining : {1, capacity - 1, capacity, capacity + 1, static_cast<int32_t>(data.size())}) {
          if (remaining < 1) continue;
          const int32_t available = std::min(remaining, capacity);
          const int32_t counted = FrameTakes(data.data(), available, capacity);
          const EncodedFrame sent = EncodePayloadFrame(header, true, false, data.data(), remaining, capacity, frame);
          ASSERT_EQ(counted, sent.Taken) << "pattern " << pattern << ", capacity " << capacity << ", shift " << shift
                                         << ", remaining " << remaining;
          // A frame holds at least one byte when one fits, and never more than its capacity.
          ASSERT_LE(sent.Length - 7, capacity);
        }
      }
    }
  }
}

}  // namespace
}  // namespace korvane
