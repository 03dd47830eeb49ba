// The steps of a run and the boot-loader command of each, in one table: what goes on the
// wire, how long its answer may take, how often it is tried, what the operator is shown when
// it fails, and the step's name in the run record. The sequence, the record's step texts and
// korvane-cli's per-device summary all read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

enum class Step {
  SpeedChange,
  FindDevices,
  ResumeSync,
  BootCheck,
  SavePermanent,
  SaveTemporary,
  Erase,
  Image,
  WriteFlashEnter,
  WriteFlashExit,
  SpeedBack,
  Reboot,
};

// The answer wait that the package gives (WR_FLASH_TIME_OUT, AUTO_RESET_TIME_OUT).
inline constexpr int32_t kWaitFromPackage = -1;
// A retried command is sent with answer waits of this length, for RetrySeconds.
inline constexpr int32_t kRetryWaitMs = 250;

struct StepInfo {
  Step Id;
  const char* Name;         // in the run report and the traffic log: "boot-check"
  const char* Description;  // for the operator: "boot-mode check (08)"
  uint8_t Code[3];          // the command's leading bytes; its operands follow them
  uint8_t CodeLength;       // 0: no command of its own (the image goes as packets)
  uint8_t Operands;         // how many operand bytes follow the code
  int32_t AnswerWaitMs;     // for one send; kWaitFromPackage: the package's value
  int32_t RetrySeconds;     // 0: sent once; else sent again (kRetryWaitMs waits) for this long
  const char* FailureText;  // "{}" stands for the speed in the speed changes
};

// Every step, in the order of a run.
const std::vector<StepInfo>& StepTable();
const StepInfo& StepOf(Step step);
// The step of a record's name, or nullptr.
const StepInfo* FindStep(std::string_view name);

// The bytes of a step's command: its code, then the operands (as many as the table says).
std::vector<uint8_t> CommandBytes(const StepInfo& step, std::initializer_list<uint8_t> operands = {});

// The step's failure text with "{}" replaced by value.
std::string FailureText(const StepInfo& step, int64_t value = 0);

// The steps' names as the run record writes them.
namespace steps {
inline constexpr const char* kSpeedChange = "speed-change";
inline constexpr const char* kFindDevices = "find-devices";
inline constexpr const char* kResumeSync = "resume-sync";
inline constexpr const char* kBootCheck = "boot-check";
inline constexpr const char* kSavePermanent = "save-permanent";
inline constexpr const char* kSaveTemporary = "save-temporary";
inline constexpr const char* kErase = "erase";
inline constexpr const char* kImage = "image";
inline constexpr const char* kWriteFlashEnter = "write-flash-enter";
inline constexpr const char* kWriteFlashExit = "write-flash-exit";
inline constexpr const char* kSpeedBack = "speed-back";
inline constexpr const char* kReboot = "reboot";
}  // namespace steps

}  // namespace korvane
