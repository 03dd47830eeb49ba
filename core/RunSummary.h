// What a run knows of each device, gathered from the run record as it happens: the state a
// front end shows per device (the window's details view), the time of each step, and how the
// run ended. It is fed on the run's thread and read on any other through Snapshot().
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/RunRecord.h"

namespace korvane {

enum class DeviceState {
  Waiting,     // not yet served in this run
  BootCheck,   // its boot-mode check is under way
  Erasing,     // its flash is being erased
  Writing,     // its image is being sent (Packets of Total)
  Working,     // another of its steps (parameters, write flash, reboot): see Step
  Done,        // every step of it succeeded so far
  Failed,      // a step of it failed: see Step and Reason
  Stopped,     // the operator stopped the run during a step of it
  NotReached,  // the run ended before it was served
  Unfinished,  // every step sent to it was answered, but the run ended before its last one
};

struct DeviceSummary {
  uint8_t Address = 0;
  DeviceState State = DeviceState::Waiting;
  std::string Step;  // the step under way, or the one that failed or was stopped
  uint64_t Packets = 0;
  uint64_t Total = 0;
  uint64_t Bytes = 0;
  std::string Reason;  // why it failed (the run's reason when it is this device's failure)
  std::vector<StepEnd> Steps;
};

struct RunSummaryView {
  bool Started = false;  // the package was read and the devices are known
  bool Ended = false;
  std::string PortName;
  std::string PackagePath;
  std::string Signature;  // the package's signature as the operator reads it (SignatureText)
  uint64_t ImageBytes = 0;
  uint32_t PacketCount = 0;
  std::vector<DeviceSummary> Devices;
  std::vector<StepEnd> BusSteps;  // the steps that address every device at once
  std::string BusStep;            // such a step under way (the search for the devices), else empty
  RunEnd End;                     // valid once Ended
  std::string Adapter;            // the note that the adapter slows answers down, if any
};

// "writing 12 of 315", "failed", "not reached", ...
std::string DeviceStateText(const DeviceSummary& device);

class RunSummary : public RunObserver {
 public:
  RunSummaryView Snapshot() const;
  // Forgets the last run (a new Start on the same front end).
  void Clear();

  void RunStarted(const RunStart& start) override;
  void StepBegan(const StepStart& step) override;
  void StepEnded(const StepEnd& step) override;
  void PacketDone(uint8_t address, uint64_t packets, uint64_t total, uint64_t bytes) override;
  void DeviceEnded(const DeviceEnd& device) override;
  void AdapterNoted(const AdapterNote& note) override;
  void RunEnded(const RunEnd& end) override;

 private:
  // The device that the record says a step belongs to; nullptr for a step of the bus.
  DeviceSummary* DeviceAt(size_t position);

  mutable std::mutex mutex_;
  RunSummaryView view_;
  size_t current_ = kBus;  // the device whose step is under way
};

}  // namespace korvane
