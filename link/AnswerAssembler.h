// The collection of one answer frame from the bytes that come off the line, and its verdict.
// Pure: it is fed spans of bytes and touches no port.
//
// A frame begins with its FF: a line held low, a break or a dead transceiver reads as 00
// bytes, and seven of them would pass the CRC (the CRC of zeros is 0), so bytes before the
// first FF are never the start of an answer. An FF always starts a frame afresh; what was
// held before it (junk, or a frame cut off) is dropped. The length byte at offset 5 gives
// the frame's size; a size beyond the receive buffer makes the frame oversized: its bytes are
// taken up to the next FF, never judged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "link/LinkSink.h"

namespace korvane {

// The verdict on a whole answer frame.
struct AnswerVerdict {
  Answer Kind = Answer::Good;  // Good, Refusal, BadCrc or Garbage
  uint8_t Code = 0;            // a refusal's status code
  bool CrcGood = false;
};

class AnswerAssembler {
 public:
  // dropped: a run of bytes that made no frame, in the order they came; called from Feed()
  // and Drop().
  using DroppedFn = std::function<void(const uint8_t* bytes, size_t count)>;
  explicit AnswerAssembler(DroppedFn dropped) : dropped_(std::move(dropped)) {}

  struct Fed {
    size_t Used = 0;      // bytes taken from the span: all of them, or up to the frame's last
    size_t Oversize = 0;  // of them, the bytes of an oversized frame after its length byte
  };
  // Takes bytes until the frame is whole; nothing once it is.
  Fed Feed(const uint8_t* bytes, size_t count);

  bool Whole() const { return whole_; }
  // The frame being collected was announced longer than the receive buffer holds.
  bool Oversize() const { return oversize_; }
  // What is held: the whole frame once Whole(), else the junk or the frame begun.
  const std::vector<uint8_t>& Held() const { return held_; }
  // Hands what is held to the dropped function and begins afresh (an echo took its place).
  void Drop();
  // The whole frame's verdict: its CRC, and the code of a status answer.
  AnswerVerdict Verdict() const;

 private:
  DroppedFn dropped_;
  std::vector<uint8_t> held_;  // junk before any FF, or the frame from its FF
  bool framing_ = false;       // held_ begins with an FF
  bool oversize_ = false;
  bool whole_ = false;
};

}  // namespace korvane
