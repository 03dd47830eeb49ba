#include "protocol/Commands.h"

#include <stdexcept>

namespace korvane {

const std::vector<StepInfo>& StepTable() {
  static const std::vector<StepInfo> kTable = {
      {Step::SpeedChange, steps::kSpeedChange, "speed change to PROG_BAUD (05)", {0x05}, 1, 1, kRetryWaitMs, 3,
       "Changing baud rate to {} failed!"},
      // The search for the devices at both speeds: 00 at PROG_BAUD, the speed change at
      // START_BAUD, one try at each in turn.
      {Step::FindDevices, steps::kFindDevices, "look for the devices at both speeds (00, 05)", {0x00}, 1, 0,
       kRetryWaitMs, 0, ""},
      // A command that no boot loader knows: only a device half-way through an image answers it.
      {Step::ResumeSync, steps::kResumeSync, "wait for the end of an image left half-way (00)", {0x00}, 1, 0,
       kRetryWaitMs, 0, ""},
      {Step::BootCheck, steps::kBootCheck, "boot-mode check (08)", {0x08}, 1, 0, kRetryWaitMs, 3,
       "Device is not in boot mode!"},
      {Step::SavePermanent, steps::kSavePermanent, "saving of permanent parameters (0E)", {0x0E, 0x00, 0x6A}, 3, 1,
       kRetryWaitMs, 0, "Saving perm. param. failed!"},
      {Step::SaveTemporary, steps::kSaveTemporary, "saving of temporary parameters (0F)", {0x0F}, 1, 3, kRetryWaitMs,
       3, "Saving temp. param. failed!"},
      {Step::Erase, steps::kErase, "flash erase (1B 00 6A)", {0x1B, 0x00, 0x6A}, 3, 2, 20000, 0,
       "Erasing flash timeout!"},
      {Step::Image, steps::kImage, "image transfer", {}, 0, 0, 1000, 0, "Programming failed!"},
      {Step::WriteFlashEnter, steps::kWriteFlashEnter, "entering write flash (1B 00 DD)", {0x1B, 0x00, 0xDD}, 3, 0,
       kRetryWaitMs, 0, "No answer after entering write flash!"},
      {Step::WriteFlashExit, steps::kWriteFlashExit, "exiting write flash (1B 00 DD)", {0x1B, 0x00, 0xDD}, 3, 0,
       kWaitFromPackage, 0, "No answer after exiting write flash!"},
      {Step::SpeedBack, steps::kSpeedBack, "speed change back to START_BAUD (05)", {0x05}, 1, 1, kRetryWaitMs, 3,
       "Changing baud rate to {} failed!"},
      {Step::Reboot, steps::kReboot, "reboot (01)", {0x01}, 1, 0, kWaitFromPackage, 0, "Device is not rebooting!"},
  };
  return kTable;
}

const StepInfo& StepOf(Step step) {
  for (const StepInfo& info : StepTable())
    if (info.Id == step) return info;
  throw std::logic_error("a step without its row in the step table");
}

const StepInfo* FindStep(std::string_view name) {
  for (const StepInfo& info : StepTable())
    if (name == info.Name) return &info;
  return nullptr;
}

std::vector<uint8_t> CommandBytes(const StepInfo& step, std::initializer_list<uint8_t> operands) {
  if (operands.size() != step.Operands) throw std::logic_error(std::string("wrong operands for ") + step.Name);
  std::vector<uint8_t> bytes(step.Code, step.Code + step.CodeLength);
  bytes.insert(bytes.end(), operands.begin(), operands.end());
  return bytes;
}

std::string FailureText(const StepInfo& step, int64_t value) {
  std::string text = step.FailureText;
  const size_t at = text.find("{}");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(value));
  return text;
}

}  // namespace korvane
