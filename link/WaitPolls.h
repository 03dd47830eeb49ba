// The polls of one answer wait, counted by the rule of protocol/AnswerWait.h, and the bytes
// whose polls are given back: the echo of what was sent must not eat the device's time to
// answer (at most as many as were sent), and a frame turned away at its length byte
// (oversized) is still on the line, so its bytes must not end the wait after a poll's worth
// of them and have the next packet talk over the device (at most the longest frame that a
// length byte can announce).
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane {

class WaitPolls {
 public:
  WaitPolls(int32_t answerTimeout, size_t echoLength);

  bool Over() const { return used_ >= polls_; }
  // A poll was made; it counts unless given back.
  void Polled() { ++used_; }
  // The poll just made brought a byte of the echo.
  void EchoByte();
  // Of the polls just made, count brought bytes of an oversized frame after its length byte.
  void OversizeBytes(size_t count);

 private:
  int64_t polls_;
  int64_t used_ = 0;
  size_t echoLeft_;
  size_t oversizeLeft_;
};

}  // namespace korvane
