/*
 * Gives polls back by lowering the used count, each at the cost of one unit of an allowance that
 * is never refilled, so give-backs stay bounded.
 */
#include "link/WaitPolls.h"

#include "protocol/AnswerWait.h"
#include "protocol/Frame.h"

namespace korvane {

WaitPolls::WaitPolls(int32_t answerTimeout, size_t echoLength)
    : polls_(AnswerPolls(answerTimeout)),
      echoLeft_(echoLength),
      oversizeLeft_(static_cast<size_t>(FrameSize(FrameKind::Answer, true, 0xFF))) {}

void WaitPolls::EchoByte() {
  if (echoLeft_ == 0) return;
  --echoLeft_;
  --used_;
}

void WaitPolls::OversizeBytes(size_t count) {
  for (; count > 0 && oversizeLeft_ > 0; --count) {
    --oversizeLeft_;
    --used_;
  }
}

}  // namespace korvane
