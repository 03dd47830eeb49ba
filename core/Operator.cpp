#include "core/Operator.h"

#include <algorithm>
#include <exception>

namespace korvane {

void SetErrorStatus(Operator& op, Source source, const std::string& message) {
  if (source == Source::None) {
    op.PutStatusString(message, false, Source::None);
    return;
  }
  if (op.StopRequested()) return;
  op.PutStatusString(message, true, source);
  if (op.InProgress()) op.PutStatusString("Process stopped", false, Source::None);
}

void ReportUnexpected(Operator& op, Source source) {
  std::string text = "Unexpected error";
  try {
    throw;
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  try {
    SetErrorStatus(op, source, text + "!");
  } catch (...) {
    // Nothing sensible is left to do when even the report fails.
  }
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
