/*
 * Feed() gathers one answer frame in held_, starting over at each FF, and stops at the frame's
 * last byte so that what follows stays with the caller. Verdict() judges held_ as it stands, so it
 * belongs after Whole().
 */
#include "link/AnswerAssembler.h"

#include "protocol/Frame.h"

namespace korvane {

AnswerAssembler::Fed AnswerAssembler::Feed(const uint8_t* bytes, size_t count) {
  Fed fed;
  while (fed.Used < count && !whole_) {
    const uint8_t byte = bytes[fed.Used++];
    if (byte == 0xFF) {
      // Drop() clears framing_, so it has to run before the flag is set.
      Drop();
      framing_ = true;
      held_.push_back(byte);
      continue;
    }
    held_.push_back(byte);
    if (!framing_) continue;
    // The bytes stay held for a later Drop(), but the size is no longer compared, so whole_ stays
    // false.
    if (oversize_) {
      ++fed.Oversize;
      continue;
    }
    if (held_.size() >= 6) {
      const auto expected = static_cast<size_t>(FrameSize(FrameKind::Answer, true, held_[5]));
      oversize_ = expected > static_cast<size_t>(kFrameBufferSize);
      whole_ = held_.size() == expected;
    }
  }
  return fed;
}

void AnswerAssembler::Drop() {
  if (!held_.empty() && dropped_) dropped_(held_.data(), held_.size());
  held_.clear();
  framing_ = false;
  oversize_ = false;
  whole_ = false;
}

AnswerVerdict AnswerAssembler::Verdict() const {
  const auto size = static_cast<int32_t>(held_.size());
  const FrameReading frame = ReadFrame(FrameKind::Answer, held_.data(), size);
  AnswerVerdict verdict;
  verdict.CrcGood = frame.CrcGood;
  if (CheckAnswer(held_.data(), size)) {
    verdict.Kind = Answer::Good;
  } else if (!frame.CutHeader && frame.CrcGood) {
    // A sound header and CRC that still fail CheckAnswer() make a refusal.
    verdict.Kind = Answer::Refusal;
    verdict.Code = frame.StatusCode;
  } else {
    verdict.Kind = frame.CutHeader ? Answer::Garbage : Answer::BadCrc;
  }
  return verdict;
}

}  // namespace korvane
