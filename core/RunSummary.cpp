/*
 * Folds the events of a run into one view that another thread can copy out. RunStarted lays down a
 * row per device, the step and packet calls move its state along, DeviceEnded puts the record's
 * verdict over it, and RunEnded settles the rows still open. The observer calls and Snapshot take
 * the same mutex, so a reader sees the view between two events. Packet reports are credited to the
 * device whose step began last, so StepBegan has to come before them.
 */
#include "core/RunSummary.h"

namespace korvane {
namespace {

// The states RunEnded may not leave standing. Working counts too, although a device also has it
// between two steps.
bool InStep(DeviceState state) {
  return state == DeviceState::BootCheck || state == DeviceState::Erasing || state == DeviceState::Writing ||
         state == DeviceState::Working;
}

}  // namespace

std::string DeviceStateText(const DeviceSummary& device) {
  switch (device.State) {
    case DeviceState::Waiting: return "waiting";
    case DeviceState::BootCheck: return "boot check";
    case DeviceState::Erasing: return "erasing";
    case DeviceState::Writing:
      return "writing " + std::to_string(device.Packets) + " of " + std::to_string(device.Total);
    case DeviceState::Working: return DescribeStep(device.Step);
    case DeviceState::Done: return "done";
    case DeviceState::Failed: return "failed at the " + DescribeStep(device.Step);
    case DeviceState::Stopped: return "stopped at the " + DescribeStep(device.Step);
    case DeviceState::NotReached: return "not reached";
    case DeviceState::Unfinished: return "unfinished (the run ended before its last step)";
  }
  // Reached only with a value outside the enum; without a default, compilers can warn when a new
  // state lacks its text.
  return {};
}

RunSummaryView RunSummary::Snapshot() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return view_;
}

void RunSummary::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  view_ = RunSummaryView{};
  // Reset along with the view: an index kept from the last run could point at a device of the
  // next.
  current_ = kBus;
}

void RunSummary::AdapterNoted(const AdapterNote& note) {
  const std::lock_guard<std::mutex> lock(mutex_);
  view_.Adapter = note.Text;
}

void RunSummary::RunStarted(const RunStart& start) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A fresh view drops what an earlier run left, even without Clear. The adapter note goes too, so
  // only one that comes after this call is shown.
  view_ = RunSummaryView{};
  current_ = kBus;
  view_.Started = true;
  view_.PortName = start.PortName;
  view_.PackagePath = start.PackagePath;
  view_.Signature = SignatureText(start);
  view_.ImageBytes = start.ImageBytes;
  view_.PacketCount = start.PacketCount;
  for (uint8_t address : start.Devices) {
    view_.Devices.emplace_back();
    view_.Devices.back().Address = address;
    // Known before the first packet report: with 315 packets, the start of the image step already
    // reads "writing 0 of 315".
    view_.Devices.back().Total = start.PacketCount;
  }
}

// The position is the index in RunStart's device order, not the bus address. The caller must hold
// mutex_ for as long as it uses the pointer.
DeviceSummary* RunSummary::DeviceAt(size_t position) {
  return position < view_.Devices.size() ? &view_.Devices[position] : nullptr;
}

void RunSummary::StepBegan(const StepStart& step) {
  const std::lock_guard<std::mutex> lock(mutex_);
  DeviceSummary* device = DeviceAt(step.Device);
  if (device == nullptr) {
    view_.BusStep = step.Step;
    return;
  }
  // A device's step shows that the bus step is over, even if its end was not recorded.
  view_.BusStep.clear();
  current_ = step.Device;
  device->Step = step.Step;
  if (step.Step == steps::kBootCheck)
    device->State = DeviceState::BootCheck;
  else if (step.Step == steps::kErase)
    device->State = DeviceState::Erasing;
  else if (step.Step == steps::kImage)
    device->State = DeviceState::Writing;
  else
    device->State = DeviceState::Working;
}

void RunSummary::StepEnded(const StepEnd& step) {
  const std::lock_guard<std::mutex> lock(mutex_);
  DeviceSummary* device = DeviceAt(step.Device);
  if (device == nullptr) {
    // A bus step changes no device's state, even when it failed; RunEnded sorts those devices out.
    view_.BusSteps.push_back(step);
    view_.BusStep.clear();
    return;
  }
  device->Steps.push_back(step);
  device->Step = step.Step;
  switch (step.Result) {
    // Between its steps a device shows the last one that ended; whether it is done is the
    // record's to say at the run's end (DeviceEnded).
    case StepResult::Ok: device->State = DeviceState::Working; break;
    case StepResult::Failed: device->State = DeviceState::Failed; break;
    case StepResult::Stopped: device->State = DeviceState::Stopped; break;
  }
}

void RunSummary::PacketDone(uint8_t /*address*/, uint64_t packets, uint64_t total, uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The address is ignored in favour of the step under way. Before any device step has begun there
  // is no row, and the report is dropped.
  DeviceSummary* device = DeviceAt(current_);
  if (device == nullptr) return;
  device->State = DeviceState::Writing;
  device->Packets = packets;
  device->Total = total;
  device->Bytes = bytes;
}

void RunSummary::DeviceEnded(const DeviceEnd& end) {
  const std::lock_guard<std::mutex> lock(mutex_);
  DeviceSummary* device = DeviceAt(end.Device);
  if (device == nullptr) return;
  switch (end.Result) {
    case DeviceResult::Ok: device->State = DeviceState::Done; break;
    case DeviceResult::Failed: device->State = DeviceState::Failed; break;
    case DeviceResult::Stopped: device->State = DeviceState::Stopped; break;
    case DeviceResult::NotReached: device->State = DeviceState::NotReached; break;
    case DeviceResult::Unfinished: device->State = DeviceState::Unfinished; break;
  }
  // An empty field keeps what the steps have already set.
  if (!end.Step.empty()) device->Step = end.Step;
  if (!end.Reason.empty()) device->Reason = end.Reason;
}

void RunSummary::RunEnded(const RunEnd& end) {
  const std::lock_guard<std::mutex> lock(mutex_);
  view_.Ended = true;
  view_.End = end;
  const bool stopped = end.ExitCode == static_cast<int>(RunResult::Stopped);
  for (DeviceSummary& d : view_.Devices) {
    if (d.State == DeviceState::Waiting) {
      d.State = DeviceState::NotReached;
    } else if (InStep(d.State)) {
      // The run ended inside a step of this device without its end being recorded.
      d.State = stopped ? DeviceState::Stopped : DeviceState::Failed;
    }
    // Comes after the state is settled, so a device turned to Failed just above gets a reason as
    // well; a device's own reason is kept.
    if (d.State == DeviceState::Failed && d.Reason.empty()) d.Reason = end.Reason.empty() ? end.Error : end.Reason;
  }
}

}  // namespace korvane
