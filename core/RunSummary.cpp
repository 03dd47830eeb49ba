#include "core/RunSummary.h"

namespace korvane {
namespace {

// The steps that go to every device at once, not to the one addressed.
bool IsBusStep(const std::string& step) {
  return step == steps::kSpeedChange || step == steps::kFindDevices || step == steps::kSpeedBack;
}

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
  }
  return {};
}

RunSummaryView RunSummary::Snapshot() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return view_;
}

void RunSummary::Clear() {
  const std::lock_guard<std::mutex> lock(mutex_);
  view_ = RunSummaryView{};
  current_ = 0;
}

void RunSummary::RunStarted(const RunStart& start) {
  const std::lock_guard<std::mutex> lock(mutex_);
  view_ = RunSummaryView{};
  current_ = 0;
  view_.Started = true;
  view_.PortName = start.PortName;
  view_.PackagePath = start.PackagePath;
  view_.Signature = SignatureText(start);
  view_.ImageBytes = start.ImageBytes;
  view_.PacketCount = start.PacketCount;
  for (uint8_t address : start.Devices) {
    view_.Devices.emplace_back();
    view_.Devices.back().Address = address;
    view_.Devices.back().Total = start.PacketCount;
  }
}

DeviceSummary* RunSummary::DeviceOf(uint8_t address, const std::string& step) {
  std::vector<DeviceSummary>& devices = view_.Devices;
  // A device's pass begins with its boot check; the devices are served in their order.
  if (step == steps::kBootCheck || step == steps::kResumeSync) {
    for (size_t i = current_; i < devices.size(); ++i) {
      if (devices[i].Address == address && devices[i].State == DeviceState::Waiting) {
        current_ = i;
        return &devices[i];
      }
    }
  }
  if (current_ < devices.size() && devices[current_].Address == address &&
      devices[current_].State != DeviceState::Waiting)
    return &devices[current_];
  // Steps after every transfer (write flash, reboot) name their device by address.
  for (DeviceSummary& d : devices)
    if (d.Address == address && d.State != DeviceState::Waiting) return &d;
  return nullptr;
}

void RunSummary::StepBegan(uint8_t address, const std::string& step) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (IsBusStep(step)) return;
  DeviceSummary* device = DeviceOf(address, step);
  if (device == nullptr) return;
  device->Step = step;
  if (step == steps::kBootCheck)
    device->State = DeviceState::BootCheck;
  else if (step == steps::kErase)
    device->State = DeviceState::Erasing;
  else if (step == steps::kImage)
    device->State = DeviceState::Writing;
  else
    device->State = DeviceState::Working;
}

void RunSummary::StepEnded(const StepEnd& step) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (IsBusStep(step.Step)) {
    view_.BusSteps.push_back(step);
    return;
  }
  DeviceSummary* device = DeviceOf(step.Address, step.Step);
  if (device == nullptr) return;
  device->Steps.push_back(step);
  device->Step = step.Step;
  switch (step.Result) {
    case StepResult::Ok:
      // The image is the last step of a device's own pass; the steps after it come later.
      device->State = step.Step == steps::kImage || device->State == DeviceState::Working ||
                              device->State == DeviceState::Done
                          ? DeviceState::Done
                          : device->State;
      break;
    case StepResult::Failed: device->State = DeviceState::Failed; break;
    case StepResult::Stopped: device->State = DeviceState::Stopped; break;
  }
}

void RunSummary::PacketDone(uint8_t address, uint64_t packets, uint64_t total, uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  DeviceSummary* device = DeviceOf(address, steps::kImage);
  if (device == nullptr) return;
  device->State = DeviceState::Writing;
  device->Packets = packets;
  device->Total = total;
  device->Bytes = bytes;
}

void RunSummary::RunEnded(const RunEnd& end) {
  const std::lock_guard<std::mutex> lock(mutex_);
  view_.Ended = true;
  view_.End = end;
  const bool stopped = end.Result == "stopped";
  for (DeviceSummary& d : view_.Devices) {
    if (d.State == DeviceState::Waiting) {
      d.State = DeviceState::NotReached;
    } else if (InStep(d.State)) {
      // The run ended inside a step of this device without its end being recorded.
      d.State = stopped ? DeviceState::Stopped : DeviceState::Failed;
    }
    if (d.State == DeviceState::Failed && d.Reason.empty()) d.Reason = end.Reason.empty() ? end.Error : end.Reason;
  }
}

}  // namespace korvane
