// The facts of one run as they happen: each step's result per device, each image transfer,
// the bytes on the wire and why the run failed. The programming sequence and the link feed
// the Session's record; observers (the run report, the traffic log, a front end's progress)
// attach to it. A record belongs to one Session and is fed on that Session's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/AdapterLatency.h"
#include "core/Operator.h"
#include "core/RunResult.h"
#include "link/LinkSink.h"
#include "protocol/Commands.h"

namespace korvane {

enum class StepResult { Ok, Failed, Stopped };
const char* StepResultName(StepResult result);  // "ok", "failed", "stopped"

// Why the run failed, for the exit code: a port that could not be opened or configured is a
// problem of the station, a device address that the package does not have (Choice) one of
// the command line, anything else of the devices or the line.
enum class FailureKind { None, Port, Device, Package, Choice };

struct RunStart {
  std::string PortName;
  std::string PortDevice;  // the device node that PortName led to (a stable name resolved)
  std::string PackagePath;
  int64_t PackageVersion = 0;
  int32_t StartBaud = 0;
  int32_t ProgBaud = 0;
  bool Resume = false;
  uint64_t ImageBytes = 0;
  uint32_t PacketCount = 0;
  std::vector<uint8_t> Devices;         // the devices this run serves, in the order served
  std::vector<uint8_t> PackageDevices;  // every device of the package (Devices, or more with a choice)
  std::string PackageSha256;            // of the package file as it was read
  std::string ImageSha256;              // of the image's bytes: what every device is sent
  // The package's signature: "verified" (by a trusted key), "not-verified" (signed, but no key
  // is trusted here), "unsigned", or "allowed-unsigned" (unsigned where keys are trusted, run
  // by the engineer's choice); the signing key's id and the signature's trusted comment.
  std::string Signature = "unsigned";
  std::string Signer;
  std::string TrustedComment;
  bool KeepGoing = false;  // a failed device does not end the run
  // A production station's board: its number on its slot (0 outside a station), the
  // station's host name, and the slot's port under a name that survives a replug.
  int Board = 0;
  std::string Host;
  std::string StableName;
  // The board's serial and where it came from ("scan", "counter", "list", "value"); empty
  // when boards have none.
  std::string Serial;
  std::string SerialSource;
  // The board's own bytes, where the package declares a slot for them: the slot, its format,
  // the value written (as text and as the bytes sent) and the SHA-256 of the whole image as
  // this board was sent it (ImageSha256 stays the released image's).
  bool HasUnitData = false;
  uint64_t UnitOffset = 0;
  uint32_t UnitLength = 0;
  std::string UnitFormat;
  std::string UnitValue;
  std::vector<uint8_t> UnitBytes;
  std::string SentImageSha256;
  // When the run started (the record sets now when these are unset): every observer counts
  // from the same moment.
  std::chrono::system_clock::time_point Time;
  std::chrono::steady_clock::time_point Steady;
};

// Which device of the run a step, an image or an end belongs to: its position in
// RunStart::Devices, decided once by the record, or kBus for the steps of the whole bus (the
// speed changes, the search for the devices).
inline constexpr size_t kBus = static_cast<size_t>(-1);

struct StepStart {
  uint8_t Address = 0;
  std::string Step;
  size_t Device = kBus;
};

struct StepEnd {
  uint8_t Address = 0;
  std::string Step;  // the step table's name
  StepResult Result = StepResult::Ok;
  int64_t Tries = 0;
  int64_t Milliseconds = 0;
  int32_t Speed = 0;  // find-devices: the speed at which the devices answered; else 0
  size_t Device = kBus;
};

struct ImageEnd {
  uint8_t Address = 0;
  StepResult Result = StepResult::Ok;
  uint64_t Packets = 0;  // packets answered
  uint64_t Bytes = 0;    // image bytes those packets carried
  uint64_t Repeats = 0;  // sends beyond the first of a packet
  int64_t Milliseconds = 0;
  size_t Device = kBus;
};

// What became of one device of the run, once the run has ended.
enum class DeviceResult {
  Ok,          // every step of the run for it was answered, its last one included
  Failed,      // a step for it failed
  Stopped,     // the run was stopped during one of its steps
  NotReached,  // the run ended before its first step
  Unfinished,  // every step sent to it was answered, but the run ended before its last one
};
// "ok", "failed", "stopped", "not-reached", "unfinished"
const char* DeviceResultName(DeviceResult result);

struct DeviceEnd {
  uint8_t Address = 0;
  DeviceResult Result = DeviceResult::NotReached;
  std::string Step;    // Failed or Stopped: the step (StepNames below)
  std::string Error;   // Failed: the first error shown for it
  std::string Reason;  // and its reason
  size_t Device = kBus;
};

struct RunEnd {
  int ExitCode = 0;
  std::string Result;  // "ok", "failed", "refused", "wrong-port", "port-failed", "stopped"
  std::string Error;   // the first error text shown, empty when none
  std::string Reason;  // its reason, empty when none
  int64_t Milliseconds = 0;
};

// What the serial adapter adds to each answer, noted once a run where it slows the run down,
// with the words the run showed (the figure, its cost, the fix).
struct AdapterNote {
  double AddedMs = 0;
  std::string Text;
};

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void RunStarted(const RunStart&) {}
  // A step began (steps:: below); StepEnded follows.
  virtual void StepBegan(const StepStart&) {}
  virtual void StepEnded(const StepEnd&) {}
  // One more packet of address's image was answered: packets of total, image bytes so far.
  virtual void PacketDone(uint8_t /*address*/, uint64_t /*packets*/, uint64_t /*total*/, uint64_t /*bytes*/) {}
  virtual void ImageEnded(const ImageEnd&) {}
  // Each device of a started run, in order, right before RunEnded.
  virtual void DeviceEnded(const DeviceEnd&) {}
  virtual void RunEnded(const RunEnd&) {}
  virtual void OnTraffic(const Traffic&) {}
  virtual void AdapterNoted(const AdapterNote&) {}
};

// The package's signature as the operator reads it: "signed by key 8B2CE0E0B3D2F3C7
// (verified): "fw 1.2, 2026-12-01"", "... (not verified: no key is trusted here)", "unsigned,
// run by the engineer's choice (--allow-unsigned)"; empty for an unsigned package where no key
// is trusted.
std::string SignatureText(const RunStart& start);

// The step as the operator reads it (the step table's description): "boot-mode check (08)".
std::string DescribeStep(const std::string& step);

class RunRecord {
 public:
  RunRecord();

  void Attach(RunObserver& observer);
  void Detach(RunObserver& observer);

  // --- fed by the core ---
  // A new run on the same session (the window's next Start): the facts of the last one are
  // forgotten; restartClock also restarts the run's time.
  void Reset(bool restartClock);
  void Started(const RunStart& start);
  // The device (its position in RunStart::Devices) whose steps follow; kNoDevice for the
  // steps of the whole bus (the speed changes).
  static constexpr size_t kNoDevice = kBus;
  void ServeDevice(size_t position);
  // The device's last step of the run was answered: it ends "ok" unless a step failed.
  void DeviceCompleted(size_t position);
  void BeginStep(uint8_t address, const char* step);
  // The step under way turns out to be another: a speed change that nobody answered is the
  // start of the search for the devices. Its tries and time go on counting.
  void RetitleStep(const char* step);
  // The speed at which the step found the devices.
  void NoteStepSpeed(int32_t speed) { stepSpeed_ = speed; }
  // Words that narrow down the step for the reason: "packet 5 of 315".
  void NoteStepDetail(const std::string& detail) { detail_ = detail; }
  void EndStep(StepResult result);
  // One send of a packet or command (each SendMsg that goes on the wire).
  void CountTry() { ++tries_; }
  void NoteAnswer(Answer answer, uint8_t code = 0);
  void BeginImage(uint8_t address, uint64_t total);
  void NotePacket(uint64_t bytes, int64_t repeats);
  // Sends beyond the first of a packet that was never answered.
  void NoteRepeats(int64_t repeats);
  void EndImage(StepResult result);
  void Link(Traffic traffic);
  // The adapter's latency, said once a run.
  void NoteAdapter(const AdapterNote& note);
  // The first error shown in the run and why; the later ones are consequences.
  void NoteError(const std::string& message, const std::string& reason);
  void NoteFailure(FailureKind kind);
  void Ended(int exitCode, const std::string& result);

  // --- read by the core and the front ends ---
  FailureKind Failure() const { return failure_; }
  const std::string& Error() const { return error_; }
  const std::string& Reason() const { return reason_; }
  Answer LastAnswer() const { return answer_; }
  uint8_t LastCode() const { return code_; }
  int64_t Tries() const { return tries_; }
  const std::string& Step() const { return step_; }
  uint8_t StepAddress() const { return stepAddress_; }
  bool InStep() const { return inStep_; }
  // Steps of one device are under way (ServeDevice).
  bool ServingDevice() const { return serving_ != kNoDevice; }
  // The result that the device at position would end with now.
  DeviceResult DeviceResultOf(size_t position) const;
  // The answers' times so far, as the link's traffic showed them.
  const LatencyGauge& Latency() const { return latency_; }
  bool AdapterNoted() const { return adapterNoted_; }
  // Why the current step got no good answer, and what to do: "0x11, boot-mode check (08): no
  // answer in 12 tries. ..."
  // tries: the count to name, when not the step's own (a packet's sends within a transfer).
  std::string DeviceReason(int64_t tries = -1) const;

 private:
  using Clock = std::chrono::steady_clock;
  static int64_t MsSince(Clock::time_point t);

  std::vector<RunObserver*> observers_;
  Clock::time_point runStart_;
  Clock::time_point stepStart_;
  Clock::time_point imageStart_;
  std::string step_;
  std::string detail_;
  uint8_t stepAddress_ = 0;
  int32_t stepSpeed_ = 0;
  size_t stepDevice_ = kBus;  // the device the step under way belongs to
  bool inStep_ = false;
  int64_t tries_ = 0;
  Answer answer_ = Answer::None;
  uint8_t code_ = 0;

  bool inImage_ = false;
  uint8_t imageAddress_ = 0;
  uint64_t imageTotal_ = 0;
  uint64_t imagePackets_ = 0;
  uint64_t imageBytes_ = 0;
  uint64_t imageRepeats_ = 0;

  LatencyGauge latency_;
  bool adapterNoted_ = false;

  FailureKind failure_ = FailureKind::None;
  std::string error_;
  std::string reason_;

  struct DeviceState {
    uint8_t Address = 0;
    bool Reached = false;
    bool Completed = false;
    StepResult Result = StepResult::Ok;  // of its first step that did not end ok
    std::string Step;
    std::string Error;
    std::string Reason;
  };
  std::vector<DeviceState> devices_;
  size_t serving_ = kNoDevice;
  bool started_ = false;
};

// The operator's address notation: "0x0A".
std::string AddressText(uint8_t address);

}  // namespace korvane
