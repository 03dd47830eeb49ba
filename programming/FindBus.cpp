#include "programming/FindBus.h"

#include <algorithm>
#include <string>
#include <vector>

#include "package/Package.h"
#include "programming/Exchange.h"
#include "protocol/Commands.h"
#include "protocol/Speeds.h"

namespace korvane {
namespace {

constexpr int32_t kTryTimeout = 250;
// As many tries as a retried exchange makes in its 3 s.
constexpr int kTries = 12;

std::vector<uint8_t> SpeedChangeTo(int32_t speed) {
  return CommandBytes(StepOf(Step::SpeedChange), {GetBaudSymbol(speed)});
}

// The speed change to PROG_BAUD at the port's speed, tried as a retried exchange is, but
// without reporting: a run that finds nobody at START_BAUD still looks at PROG_BAUD. Every
// device on the bus hears it and one answer moves them all, so a device that does not answer
// (dead, or not there) must not hide the others: the tries go to each device in turn. When
// none is answered the step is left open: the search that follows takes it over.
bool TrySpeedUp(Session& session, const std::vector<uint8_t>& devices, int tries) {
  const PackageParameters& params = session.Package->Params;
  const std::vector<uint8_t> command = SpeedChangeTo(params.PROG_BAUD);
  RunRecord& record = session.Record;
  record.BeginStep(devices.front(), steps::kSpeedChange);
  for (int i = 0; i < tries && !Stopped(session); ++i) {
    const uint8_t to = devices[static_cast<size_t>(i) % devices.size()];
    if (SendToDevice(session, to, command.data(), static_cast<int32_t>(command.size()), false, kTryTimeout) > 0) {
      record.EndStep(StepResult::Ok);
      return ConnectToCom(session, params.PROG_BAUD) && !Stopped(session);
    }
  }
  if (Stopped(session)) record.EndStep(StepResult::Stopped);
  return false;
}

}  // namespace

LoaderState ProbeDevice(Session& session, uint8_t address, int32_t timeout) {
  const uint8_t probe[1] = {0x00};
  if (SendToDevice(session, address, probe, 1, false, timeout) > 0) return LoaderState::InImage;
  return session.Record.LastAnswer() == Answer::Refusal ? LoaderState::Idle : LoaderState::Silent;
}

std::vector<DeviceFound> ProbeBus(Session& session) {
  const PackageParameters& params = session.Package->Params;
  const uint8_t base = params.RX_ADD;
  std::vector<DeviceFound> found;
  for (int32_t i = 1; i <= params.NUM_DEV; ++i)
    found.push_back({static_cast<uint8_t>(DeviceAddress(base, params.ADD_INCR, i))});
  // A few tries a device: a busy device (an erase) may miss one.
  constexpr int kProbeTries = 4;
  const auto look = [&](int32_t speed) {
    for (DeviceFound& device : found) {
      if (device.Speed != 0 || Stopped(session)) continue;
      session.Record.BeginStep(device.Address, steps::kFindDevices);
      for (int t = 0; t < kProbeTries && device.State == LoaderState::Silent && !Stopped(session); ++t)
        device.State = ProbeDevice(session, device.Address, kTryTimeout);
      session.Record.EndStep(device.State != LoaderState::Silent ? StepResult::Ok : StepResult::Failed);
      if (device.State != LoaderState::Silent) device.Speed = speed;
    }
  };
  if (ConnectToCom(session, params.START_BAUD)) {
    look(params.START_BAUD);
    if (params.PROG_BAUD != params.START_BAUD && !Stopped(session) &&
        std::any_of(found.begin(), found.end(), [](const DeviceFound& d) { return d.Speed == 0; }) &&
        ConnectToCom(session, params.PROG_BAUD)) {
      look(params.PROG_BAUD);
      // Back to START_BAUD, each idle device that a speed change can reach; one that has
      // gone with an earlier one no longer answers here. Not while a device is half-way
      // through an image at PROG_BAUD: where the devices share one line speed, it would be
      // left alone at a speed that no run looks at first.
      const bool halfWay = std::any_of(found.begin(), found.end(), [&](const DeviceFound& d) {
        return d.Speed == params.PROG_BAUD && d.State == LoaderState::InImage;
      });
      const std::vector<uint8_t> down = SpeedChangeTo(params.START_BAUD);
      for (DeviceFound& device : found) {
        if (halfWay || device.Speed != params.PROG_BAUD || device.State != LoaderState::Idle || Stopped(session))
          continue;
        if (ProbeDevice(session, device.Address, kTryTimeout) == LoaderState::Silent) continue;  // gone already
        session.Record.BeginStep(device.Address, steps::kSpeedBack);
        bool moved = false;
        for (int t = 0; t < kProbeTries && !moved && !Stopped(session); ++t)
          moved = SendToDevice(session, device.Address, down.data(), static_cast<int32_t>(down.size()), false,
                               kTryTimeout) > 0;
        session.Record.EndStep(moved ? StepResult::Ok : StepResult::Failed);
        device.MovedBack = moved;
      }
      if (ConnectToCom(session, params.START_BAUD)) {
        for (DeviceFound& device : found) {
          if (device.Speed != params.PROG_BAUD || device.State != LoaderState::Idle || device.MovedBack) continue;
          device.MovedBack =
              !Stopped(session) && ProbeDevice(session, device.Address, kTryTimeout) == LoaderState::Idle;
        }
      }
    }
  }
  return found;
}

bool FindBus(Session& session, const std::vector<uint8_t>& chosen, bool& maybeHalfWay) {
  const PackageParameters& params = session.Package->Params;
  const std::vector<uint8_t> devices = chosen.empty() ? std::vector<uint8_t>{params.RX_ADD} : chosen;
  // With one speed nothing tells where an interrupted run left the devices: --resume asks
  // each first, a plain run goes straight to the boot check.
  maybeHalfWay = session.Options.Resume;
  if (params.PROG_BAUD == params.START_BAUD) return ConnectToCom(session, params.START_BAUD) && !Stopped(session);
  maybeHalfWay = true;

  // A plain run makes the speed change as always; only when all its tries go unanswered
  // does the search begin, as the same step of the record. It alternates between the speeds,
  // one try at each, every device asked in turn at both, as many rounds as a retried exchange
  // makes tries (more where the devices are more): a device left at PROG_BAUD is found after
  // a try at START_BAUD instead of after all twelve. --resume begins at PROG_BAUD.
  RunRecord& record = session.Record;
  if (!session.Options.Resume) {
    if (!ConnectToCom(session, params.START_BAUD) || Stopped(session)) return false;
    maybeHalfWay = false;
    if (TrySpeedUp(session, devices, kTries)) return true;
    if (Stopped(session) || !record.InStep()) return false;
    record.RetitleStep(steps::kFindDevices);
  } else {
    record.BeginStep(devices.front(), steps::kFindDevices);
  }
  const size_t count = devices.size();
  const size_t rounds = std::max<size_t>(kTries, count);
  int32_t foundAt = 0;
  for (size_t round = 0; round < rounds && foundAt == 0 && !Stopped(session); ++round) {
    const uint8_t asked = devices[round % count];
    if (!ConnectToCom(session, params.PROG_BAUD)) return false;
    if (ProbeDevice(session, asked, kTryTimeout) != LoaderState::Silent) {
      maybeHalfWay = true;
      foundAt = params.PROG_BAUD;
      break;
    }
    if (Stopped(session) || !ConnectToCom(session, params.START_BAUD)) break;
    const std::vector<uint8_t> command = SpeedChangeTo(params.PROG_BAUD);
    if (SendToDevice(session, asked, command.data(), static_cast<int32_t>(command.size()), false, kTryTimeout) > 0) {
      maybeHalfWay = false;
      foundAt = params.START_BAUD;
      if (!ConnectToCom(session, params.PROG_BAUD)) return false;
    }
  }
  record.NoteStepSpeed(foundAt);
  record.EndStep(foundAt != 0 ? StepResult::Ok : Stopped(session) ? StepResult::Stopped : StepResult::Failed);
  if (foundAt != 0) return !Stopped(session);
  if (Stopped(session)) return false;
  session.Record.NoteFailure(FailureKind::Device);
  const std::string speeds = "neither at " + std::to_string(params.START_BAUD) + " bit/s (START_BAUD) nor at " +
                             std::to_string(params.PROG_BAUD) + " bit/s (PROG_BAUD)";
  // An adapter that hears itself hands back every command: that is not an answer.
  const std::string who = session.Bus.Echo == EchoState::Echoes
                              ? "Only the adapter's echo of the commands came back (it hears its own frames, "
                                "which is no fault): no device of the package answered, "
                              : "No device of the package answered, ";
  ReportError(session, Source::Port, "Changing baud rate to " + std::to_string(params.PROG_BAUD) + " failed!",
              who + speeds +
                  ". Check that the devices are powered and wired to the bus, and that "
                  "they are in their boot loader: a device that has already rebooted into its firmware "
                  "must be brought back into its boot loader (power it up in boot mode), then run again.");
  return false;
}

}  // namespace korvane
