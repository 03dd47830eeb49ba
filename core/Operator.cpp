/*
 * Turns the core's errors and progress steps into calls on the Operator that shows them;
 * ProgressBar changes its own state first, then sends the whole of it.
 */
#include "core/Operator.h"

#include <algorithm>

namespace korvane {

void SetErrorStatus(Operator& op, Source source, const std::string& message, const std::string& reason, bool runEnds) {
  // A plain status returns before the stop check below, so kUserStopped still shows once a stop is
  // requested.
  if (source == Source::None) {
    op.PutStatusString(message, false, Source::None);
    return;
  }
  if (op.StopRequested()) return;
  op.PutStatusString(message, true, source);
  if (!message.empty() && !reason.empty()) op.ShowReason(reason);
  if (op.InProgress() && runEnds) op.ShowProcessStopped();
}

void ProgressBar::Setup(int64_t min, int64_t max, int64_t position, int64_t step) {
  state_ = BarState{min, max, position, step};
  op_.ShowProgress(bar_, state_);
}

void ProgressBar::SetPosition(int64_t position) {
  state_.Position = position;
  op_.ShowProgress(bar_, state_);
}

void ProgressBar::StepIt() {
  state_.Position = std::min(state_.Position + state_.Step, state_.Max);
  op_.ShowProgress(bar_, state_);
}

}  // namespace korvane
