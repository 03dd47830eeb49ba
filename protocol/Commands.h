// The steps of a run and the boot-loader command of each, in one table: what goes on the
// wire, how long its answer may take, how often it is tried, what the operator is shown when
// it fails, and the step's name in the run record. The sequence, the record's step texts and
// korvane-cli's per-device summary all read it. A new command is a value of Step and its row
// in kSteps (the build fails without it), then its handling in programming/ and in the
// simulator's own command switch.
#pragma once

#include <cstddef>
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
  Count,  // not a step: how many there are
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

// Every step, in the order of a run and of its enum: row i is the step Step(i).
inline constexpr StepInfo kSteps[] = {
    {Step::SpeedChange,
     "speed-change",
     "speed change to PROG_BAUD (05)",
     {0x05},
     1,
     1,
     kRetryWaitMs,
     3,
     "Changing baud rate to {} failed!"},
    // The search for the devices at both speeds: 00 at PROG_BAUD, the speed change at
    // START_BAUD, one try at each in turn.
    {Step::FindDevices,
     "find-devices",
     "look for the devices at both speeds (00, 05)",
     {0x00},
     1,
     0,
     kRetryWaitMs,
     0,
     ""},
    // A command that no boot loader knows: only a device half-way through an image answers it.
    {Step::ResumeSync,
     "resume-sync",
     "wait for the end of an image left half-way (00)",
     {0x00},
     1,
     0,
     kRetryWaitMs,
     0,
     ""},
    {Step::BootCheck,
     "boot-check",
     "boot-mode check (08)",
     {0x08},
     1,
     0,
     kRetryWaitMs,
     3,
     "Device is not in boot mode!"},
    {Step::SavePermanent,
     "save-permanent",
     "saving of permanent parameters (0E)",
     {0x0E, 0x00, 0x6A},
     3,
     1,
     kRetryWaitMs,
     0,
     "Saving perm. param. failed!"},
    {Step::SaveTemporary,
     "save-temporary",
     "saving of temporary parameters (0F)",
     {0x0F},
     1,
     3,
     kRetryWaitMs,
     3,
     "Saving temp. param. failed!"},
    {Step::Erase, "erase", "flash erase (1B 00 6A)", {0x1B, 0x00, 0x6A}, 3, 2, 20000, 0, "Erasing flash timeout!"},
    {Step::Image, "image", "image transfer", {}, 0, 0, 1000, 0, "Programming failed!"},
    {Step::WriteFlashEnter,
     "write-flash-enter",
     "entering write flash (1B 00 DD)",
     {0x1B, 0x00, 0xDD},
     3,
     0,
     kRetryWaitMs,
     0,
     "No answer after entering write flash!"},
    {Step::WriteFlashExit,
     "write-flash-exit",
     "exiting write flash (1B 00 DD)",
     {0x1B, 0x00, 0xDD},
     3,
     0,
     kWaitFromPackage,
     0,
     "No answer after exiting write flash!"},
    {Step::SpeedBack,
     "speed-back",
     "speed change back to START_BAUD (05)",
     {0x05},
     1,
     1,
     kRetryWaitMs,
     3,
     "Changing baud rate to {} failed!"},
    {Step::Reboot, "reboot", "reboot (01)", {0x01}, 1, 0, kWaitFromPackage, 0, "Device is not rebooting!"},
};
inline constexpr size_t kStepCount = sizeof kSteps / sizeof kSteps[0];

constexpr const StepInfo& StepOf(Step step) { return kSteps[static_cast<size_t>(step)]; }

// A step added to the enum without its row, or rows out of the enum's order, fail the build.
constexpr bool StepRowsInOrder() {
  for (size_t i = 0; i < kStepCount; ++i)
    if (kSteps[i].Id != static_cast<Step>(i)) return false;
  return true;
}
static_assert(kStepCount == static_cast<size_t>(Step::Count), "every step has its row in kSteps");
static_assert(StepRowsInOrder(), "kSteps lists the steps in the order of their enum");

// The step of a record's name, or nullptr.
const StepInfo* FindStep(std::string_view name);

// The bytes of a step's command: its code, then the operands (as many as the table says).
std::vector<uint8_t> CommandBytes(const StepInfo& step, std::initializer_list<uint8_t> operands = {});

// The step's failure text with "{}" replaced by value.
std::string FailureText(const StepInfo& step, int64_t value = 0);

// The steps' names as the run record writes them, from the table.
namespace steps {
inline constexpr const char* kSpeedChange = StepOf(Step::SpeedChange).Name;
inline constexpr const char* kFindDevices = StepOf(Step::FindDevices).Name;
inline constexpr const char* kResumeSync = StepOf(Step::ResumeSync).Name;
inline constexpr const char* kBootCheck = StepOf(Step::BootCheck).Name;
inline constexpr const char* kSavePermanent = StepOf(Step::SavePermanent).Name;
inline constexpr const char* kSaveTemporary = StepOf(Step::SaveTemporary).Name;
inline constexpr const char* kErase = StepOf(Step::Erase).Name;
inline constexpr const char* kImage = StepOf(Step::Image).Name;
inline constexpr const char* kWriteFlashEnter = StepOf(Step::WriteFlashEnter).Name;
inline constexpr const char* kWriteFlashExit = StepOf(Step::WriteFlashExit).Name;
inline constexpr const char* kSpeedBack = StepOf(Step::SpeedBack).Name;
inline constexpr const char* kReboot = StepOf(Step::Reboot).Name;
}  // namespace steps

}  // namespace korvane
