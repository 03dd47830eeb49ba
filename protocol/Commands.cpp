/*
 * Finds rows of the step table by name and builds command bytes and failure texts from them,
 * keeping no state.
 */
#include "protocol/Commands.h"

#include <stdexcept>

namespace korvane {

const StepInfo* FindStep(std::string_view name) {
  for (const StepInfo& info : kSteps)
    if (name == info.Name) return &info;
  return nullptr;
}

std::vector<uint8_t> CommandBytes(const StepInfo& step, std::initializer_list<uint8_t> operands) {
  // Erase has two operands, so only a list of two passes and gives five bytes.
  if (operands.size() != step.Operands) throw std::logic_error(std::string("wrong operands for ") + step.Name);
  std::vector<uint8_t> bytes(step.Code, step.Code + step.CodeLength);
  bytes.insert(bytes.end(), operands.begin(), operands.end());
  return bytes;
}

std::string FailureText(const StepInfo& step, int64_t value) {
  std::string text = step.FailureText;
  const size_t at = text.find("{}");
  // A text without "{}" comes back unchanged and value is ignored.
  if (at != std::string::npos) text.replace(at, 2, std::to_string(value));
  return text;
}

}  // namespace korvane
