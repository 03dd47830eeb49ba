#include "programming/Run.h"

#include <algorithm>
#include <exception>
#include <vector>
#include <string>

#include "core/RunFiles.h"
#include "link/Bus485.h"
#include "link/PortList.h"
#include "package/ImageFile.h"
#include "package/Lint.h"
#include "package/Package.h"
#include "programming/Exchange.h"
#include "programming/PackageSteps.h"
#include "programming/Programming.h"

namespace korvane {
namespace {

// What escapes a download belongs to the port: reported there, and the port is closed.
void ReportOnPort(Session& session) { ReportUnexpected(session, Source::Port); }

}  // namespace

RunResult CheckPortText(Session& session) {
  if (!IsValidPortText(session.PortName)) {
    ReportError(session, Source::Port, "Wrong COM port",
                "\"" + session.PortName + "\" is not a port name: give " + kPortNameForms + "; " +
                    session.Op.Words(Advice::ListPorts) + ".");
    return RunResult::WrongChoice;
  }
  return RunResult::Succeeded;
}

RunResult CheckAndRead(Session& session) {
  session.Record.Reset(true);
  if (CheckPortText(session) != RunResult::Succeeded) return RunResult::WrongChoice;
  return CheckPackageOnce(session);
}

RunResult CheckDeviceChoice(Session& session) {
  const std::vector<uint8_t> devices = PackageDevices(session.Package->Params);
  std::string missing;
  for (uint8_t address : session.Options.OnlyDevices)
    if (std::find(devices.begin(), devices.end(), address) == devices.end())
      missing += (missing.empty() ? "" : ", ") + AddressText(address);
  if (missing.empty()) return RunResult::Succeeded;
  std::string known;
  for (uint8_t address : devices) known += (known.empty() ? "" : ", ") + AddressText(address);
  session.Record.NoteFailure(FailureKind::Choice);
  ReportError(session, Source::Port, "Wrong device address",
              missing + (missing.find(',') == std::string::npos ? " is" : " are") +
                  " not among the package's devices: " + (known.empty() ? "it has none" : known) + ".");
  return RunResult::WrongChoice;
}

RunResult Download(Session& session, const RunContext& context) {
  RunResult result = RunResult::Failed;
  try {
    if (Programming(session, context)) {
      result = RunResult::Succeeded;
    } else if (!session.Package) {
      result = RunResult::Refused;
    } else if (session.Record.Failure() == FailureKind::Port) {
      result = RunResult::PortFailed;
    } else if (session.Record.Failure() == FailureKind::Package) {
      // The board's value could not be made: without a serial the package cannot run here at
      // all; a serial whose value does not fit is that board's refusal.
      result = context.Serial.empty() ? RunResult::Refused : RunResult::SerialRefused;
    }
  } catch (...) {
    // What escaped ends the run, whatever device it came from.
    session.Record.ServeDevice(RunRecord::kNoDevice);
    ReportOnPort(session);
    result = RunResult::Failed;
  }
  try {
    Bus485Disconnect(session.Bus);
  } catch (...) {
    ReportOnPort(session);
  }
  if (result != RunResult::Succeeded && session.Op.StopRequested()) result = RunResult::Stopped;
  return result;
}

RunResult CheckPackageOnce(Session& session, const CheckSeen& seen) {
  // What an earlier check found goes with it: the files may have changed since.
  session.Package.reset();
  PackageCheck check = CheckChosenPackage(session, seen);
  if (!check.Ok()) return RunResult::Refused;
  session.Package = std::make_shared<const CheckedPackage>(std::move(check.Package));
  const RunResult chosen = CheckDeviceChoice(session);
  if (chosen != RunResult::Succeeded) session.Package.reset();
  return chosen;
}

RunResult FinishRun(Session& session, RunResult result) {
  // A device address that the package does not have is a wrong choice like a wrong port.
  const bool device = result == RunResult::WrongChoice && session.Record.Failure() == FailureKind::Choice;
  session.Record.Ended(static_cast<int>(result), device ? "wrong-device" : RunResultName(result));
  return result;
}

}  // namespace korvane
