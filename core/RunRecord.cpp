/*
 * Keeps the running state of one run and turns the calls that feed it into events for the attached
 * observers. Steps and image transfers are begin/end pairs whose counters gather in between and go
 * out with the end. Each device's outcome is worked out from what its steps left behind, and the
 * run's end reports it per device before the run's own result. The first failure wins throughout,
 * since later errors usually follow from it. Observers are called directly on the feeding thread,
 * in the order they were attached, with no lock.
 */
#include "core/RunRecord.h"

#include <algorithm>
#include <exception>
#include <cstdio>

namespace korvane {

const char* StepResultName(StepResult result) {
  switch (result) {
    case StepResult::Ok: return "ok";
    case StepResult::Failed: return "failed";
    case StepResult::Stopped: return "stopped";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new result lacks a case.
  return "failed";
}

const char* DeviceResultName(DeviceResult result) {
  switch (result) {
    case DeviceResult::Ok: return "ok";
    case DeviceResult::Failed: return "failed";
    case DeviceResult::Stopped: return "stopped";
    case DeviceResult::NotReached: return "not-reached";
    case DeviceResult::Unfinished: return "unfinished";
  }
  return "failed";
}

std::string DescribeStep(const std::string& step) {
  const StepInfo* info = FindStep(step);
  // A name that the step table does not have comes back unchanged, so the text is never empty for
  // a named step.
  return info ? info->Description : step;
}

std::string SignatureText(const RunStart& start) {
  // Tested before the signer, because an unsigned package has no key id and would otherwise leave
  // through the empty return below.
  if (start.Signature == "allowed-unsigned") return "unsigned, run by the engineer's choice (--allow-unsigned)";
  if (start.Signer.empty()) return {};
  const std::string how = start.Signature == "verified" ? "verified" : "not verified: no key is trusted here";
  return "signed by key " + start.Signer + " (" + how + "): \"" + start.TrustedComment + "\"";
}

std::string AddressText(uint8_t address) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(address));
  return text;
}

RunRecord::RunRecord() : runStart_(Clock::now()) {}

int64_t RunRecord::MsSince(Clock::time_point t) {
  // The steady clock keeps durations right when the system time is set during a run. The cast cuts
  // off fractions: 1.9 ms counts as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Observers stay attached across runs. The step's address, speed and device are not cleared here,
// as BeginStep sets them anew, and BeginImage does the same for the image counters.
void RunRecord::Reset(bool restartClock) {
  if (restartClock) runStart_ = Clock::now();
  step_.clear();
  detail_.clear();
  inStep_ = false;
  inImage_ = false;
  tries_ = 0;
  answer_ = Answer::None;
  code_ = 0;
  failure_ = FailureKind::None;
  error_.clear();
  reason_.clear();
  devices_.clear();
  serving_ = kNoDevice;
  started_ = false;
  latency_.Reset();
  adapterNoted_ = false;
}

// Only the pointer is kept: the observer must outlive its attachment, and one attached twice hears
// every event twice.
void RunRecord::Attach(RunObserver& observer) { observers_.push_back(&observer); }

void RunRecord::Detach(RunObserver& observer) {
  // Removes every entry of this observer; one that was never attached changes nothing.
  observers_.erase(std::remove(observers_.begin(), observers_.end(), &observer), observers_.end());
}

void RunRecord::Started(const RunStart& start) {
  started_ = true;
  devices_.clear();
  // One entry per position, so an address listed twice would still have two separate states.
  for (uint8_t address : start.Devices)
    devices_.push_back(DeviceState{address, false, false, StepResult::Ok, {}, {}, {}});
  serving_ = kNoDevice;
  RunStart stamped = start;
  // A time equal to the clock's epoch means unset. Both clocks are then read together, so that
  // wall time and steady time name the same moment for every observer.
  if (stamped.Time == std::chrono::system_clock::time_point{}) {
    stamped.Time = std::chrono::system_clock::now();
    stamped.Steady = Clock::now();
  }
  for (RunObserver* o : observers_) o->RunStarted(stamped);
}

// kNoDevice is the largest size_t and so never below the size: it and any position out of range
// both select the whole bus.
void RunRecord::ServeDevice(size_t position) { serving_ = position < devices_.size() ? position : kNoDevice; }

void RunRecord::DeviceCompleted(size_t position) {
  if (position < devices_.size()) devices_[position].Completed = true;
}

DeviceResult RunRecord::DeviceResultOf(size_t position) const {
  if (position >= devices_.size()) return DeviceResult::NotReached;
  const DeviceState& d = devices_[position];
  // A recorded step means one that did not end ok, and it outranks the rest: a device with a
  // failed step is Failed even if DeviceCompleted was called for it.
  if (!d.Step.empty()) return d.Result == StepResult::Stopped ? DeviceResult::Stopped : DeviceResult::Failed;
  if (!d.Reached) return DeviceResult::NotReached;
  return d.Completed ? DeviceResult::Ok : DeviceResult::Unfinished;
}

void RunRecord::BeginStep(uint8_t address, const char* step) {
  if (serving_ != kNoDevice) devices_[serving_].Reached = true;
  step_ = step;
  stepAddress_ = address;
  stepSpeed_ = 0;
  inStep_ = true;
  tries_ = 0;
  detail_.clear();
  answer_ = Answer::None;
  code_ = 0;
  stepStart_ = Clock::now();
  // Kept apart from serving_, so that the step's end names the device it began with even if
  // ServeDevice is called in between.
  stepDevice_ = serving_;
  const StepStart start{address, step_, serving_};
  for (RunObserver* o : observers_) o->StepBegan(start);
}

// Observers get a second StepBegan with no StepEnded before it; the one StepEnded that follows
// carries the new name with the tries and time since BeginStep.
void RunRecord::RetitleStep(const char* step) {
  step_ = step;
  // The observers hear of the step under its new name: the search is what goes on now.
  const StepStart start{stepAddress_, step_, stepDevice_};
  for (RunObserver* o : observers_) o->StepBegan(start);
}

void RunRecord::EndStep(StepResult result) {
  // A second call for the same step does nothing, so observers hear one end per step.
  if (!inStep_) return;
  inStep_ = false;
  // Only the first step that did not end ok is kept for the device; a later failure does not
  // replace it.
  if (serving_ != kNoDevice && result != StepResult::Ok && devices_[serving_].Step.empty()) {
    devices_[serving_].Step = step_;
    devices_[serving_].Result = result;
  }
  const StepEnd end{stepAddress_, step_, result, tries_, MsSince(stepStart_), stepSpeed_, stepDevice_};
  for (RunObserver* o : observers_) o->StepEnded(end);
}

void RunRecord::NoteAnswer(Answer answer, uint8_t code) {
  answer_ = answer;
  code_ = code;
}

void RunRecord::BeginImage(uint8_t address, uint64_t total) {
  inImage_ = true;
  imageAddress_ = address;
  imageTotal_ = total;
  imagePackets_ = imageBytes_ = imageRepeats_ = 0;
  imageStart_ = Clock::now();
}

// A negative count is taken as 0; cast to unsigned as it is, it would become a huge number.
void RunRecord::NoteRepeats(int64_t repeats) { imageRepeats_ += static_cast<uint64_t>(std::max<int64_t>(repeats, 0)); }

// The counters rise before the observers are called, so the first packet of 315 is reported as 1
// of 315.
void RunRecord::NotePacket(uint64_t bytes, int64_t repeats) {
  ++imagePackets_;
  imageBytes_ += bytes;
  imageRepeats_ += static_cast<uint64_t>(std::max<int64_t>(repeats, 0));
  for (RunObserver* o : observers_) o->PacketDone(imageAddress_, imagePackets_, imageTotal_, imageBytes_);
}

void RunRecord::EndImage(StepResult result) {
  if (!inImage_) return;
  inImage_ = false;
  const ImageEnd end{imageAddress_, result, imagePackets_, imageBytes_, imageRepeats_, MsSince(imageStart_), serving_};
  for (RunObserver* o : observers_) o->ImageEnded(end);
}

void RunRecord::Link(Traffic traffic) {
  traffic.At = Clock::now();
  // The gauge is fed before the check for observers, so latency is measured even when nobody
  // listens.
  latency_.Take(traffic);
  if (observers_.empty()) return;
  if (inStep_) traffic.Step = step_;
  for (RunObserver* o : observers_) o->OnTraffic(traffic);
}

void RunRecord::NoteAdapter(const AdapterNote& note) {
  if (adapterNoted_) return;
  adapterNoted_ = true;
  for (RunObserver* o : observers_) o->AdapterNoted(note);
}

// Must come before EndStep for the device to get the error, as it needs a step under way. The
// device's and the run's first errors are kept separately: when a second device fails, its own
// entry gets its message while the run keeps the first device's.
void RunRecord::NoteError(const std::string& message, const std::string& reason) {
  // A device's own first error, for its line at the end.
  if (serving_ != kNoDevice && inStep_ && devices_[serving_].Error.empty()) {
    devices_[serving_].Error = message;
    devices_[serving_].Reason = reason;
  }
  if (!error_.empty()) return;
  error_ = message;
  reason_ = reason;
}

void RunRecord::NoteFailure(FailureKind kind) {
  if (failure_ == FailureKind::None) failure_ = kind;
}

void RunRecord::Ended(int exitCode, const std::string& result) {
  // Without Started since the last Reset there are no devices to report, but RunEnded still goes
  // out below.
  if (started_) {
    for (size_t i = 0; i < devices_.size(); ++i) {
      const DeviceState& d = devices_[i];
      const DeviceResult outcome = DeviceResultOf(i);
      // An error noted during a step that was then stopped is stored for the device but left out
      // here, since only a failed device reports one.
      const bool failed = outcome == DeviceResult::Failed;
      const DeviceEnd end{
          d.Address, outcome, d.Step, failed ? d.Error : std::string(), failed ? d.Reason : std::string(), i};
      for (RunObserver* o : observers_) o->DeviceEnded(end);
    }
  }
  // Counted from construction or the last Reset that restarted the clock, not from Started, so
  // time spent before the start is included.
  RunEnd end{exitCode, result, error_, reason_, MsSince(runStart_)};
  // A stopped run is finished by the next one, which finds the devices as this one left them.
  if (exitCode == static_cast<int>(RunResult::Stopped) && end.Reason.empty())
    end.Reason = "Stopped: run again to finish; the next run takes each device up where this one left it.";
  for (RunObserver* o : observers_) o->RunEnded(end);
}

// Built from the latest step, detail and answer, which stay readable after EndStep until the next
// step or Reset. A negative count means the step's own tries: with 12 of them the text says "12
// tries", with a count of 1 "1 try".
std::string RunRecord::DeviceReason(int64_t count) const {
  const std::string who =
      AddressText(stepAddress_) + ", " + DescribeStep(step_) + (detail_.empty() ? "" : ", " + detail_) + ": ";
  if (count < 0) count = tries_;
  const std::string tries = std::to_string(count) + (count == 1 ? " try" : " tries");
  char code[8];
  std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(code_));
  switch (answer_) {
    case Answer::Refusal:
      return who + "the device refused it with code " + code + " (" + tries +
             "). The device does not accept this command: check that the package is meant for it.";
    case Answer::BadCrc:
      return who + "the answer had a bad CRC (" + tries +
             "). Check the wiring, the bus termination and that no other device talks at this address.";
    case Answer::Oversize:
      return who + "the answer announced more bytes than any answer holds (" + tries +
             "). Check that no other device talks at this address.";
    case Answer::Garbage:
      return who + "only garbled bytes came back (" + tries +
             "). Check the wiring, the bus termination and the line speed.";
    case Answer::PortGone: return who + "the serial port went away. Check the adapter and its cable, then run again.";
    case Answer::Echo:
      return who + "only the adapter's echo of what was sent came back, no device answered (" + tries +
             "). The adapter hears its own frames, which is no fault; check that the device is powered, "
             "wired to the bus and in its boot loader.";
    case Answer::EchoDiffers:
      return who + "the adapter's echo differed from what was sent (" + tries +
             "): another device talked at the same time, or the line is disturbed. Check that no other "
             "master is on the bus, the wiring and the bus termination.";
    // These share the text after the switch, which speaks of no answer at all.
    case Answer::Nothing:
    case Answer::None:
    case Answer::Good: break;
  }
  return who + "no answer in " + tries + ". Check that the device is powered, wired to the bus and in its boot loader.";
}

}  // namespace korvane
