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
#include "programming/PackageSteps.h"
#include "programming/Programming.h"

namespace korvane {
namespace {

// What escapes a download belongs to the port: reported there, and the port is closed.
void ReportOnPort(Session& session) { ReportUnexpected(session, Source::Port); }

// Why NUM_DEV is 0: the lint's word on the key's value, with its line, or that it is missing.
std::string NoDeviceReason(const Session& session) {
  for (const LintWarning& w : session.Package.Warnings)
    if (w.Line != 0 && w.Key == "NUM_DEV" && w.Code != LintCode::KeyMisread && w.Code != LintCode::KeyCharactersRemoved)
      return session.Package.FileName + ":" + std::to_string(w.Line) + ": " + w.Text +
             ". Give the number of devices as NUM_DEV=<n> on a line of its own.";
  for (const LintWarning& w : session.Package.Warnings)
    if (w.Code == LintCode::NoDevice && w.Line == 0)
      return session.Package.FileName +
             " has no NUM_DEV line, so the package addresses no device. Give the number "
             "of devices as NUM_DEV=<n>.";
  return session.Package.FileName +
         ": NUM_DEV is 0, so the package addresses no device. Give the number of "
         "devices as NUM_DEV=<n>.";
}

}  // namespace

RunResult ReadPackage(Session& session) {
  // What an earlier reading found goes with it: the file may have changed since.
  const PackageFile chosen = session.Package;
  session.Package = CheckedPackage{};
  static_cast<PackageFile&>(session.Package) = chosen;
  if (!ReadChosenPackage(session)) return RunResult::Refused;
  // What the descriptor makes the run do silently is said before anything is sent.
  const LintReport lint = LintPackage(session);
  if (!lint.Read) return RunResult::Refused;
  session.Package.Warnings = lint.Warnings;
  for (const LintWarning& warning : lint.Warnings)
    session.Op.ShowWarning(LintWarningLine(session.Package.FileName, lint.DescriptorName, warning));
  // A package that the station's keys do not vouch for is refused before anything is sent.
  if (!CheckSignature(session)) return RunResult::Refused;
  return RunResult::Succeeded;
}

RunResult ValidatePackage(Session& session) {
  if (!ValidateChosenPackage(session)) return RunResult::Refused;
  if (session.Package.Params.NUM_DEV == 0) {
    // A run into no device would end "Downloading OK" with nothing programmed.
    ReportError(session, Source::Package, "No device to program!", NoDeviceReason(session));
    return RunResult::Refused;
  }
  if (session.Options.Strict && !session.Package.Warnings.empty()) {
    const size_t n = session.Package.Warnings.size();
    ReportError(session, Source::Package, "Package has lint warnings!",
                std::to_string(n) + (n == 1 ? " warning" : " warnings") + " on " + session.Package.FileName +
                    " (shown above; korvane-cli --lint lists them): --strict refuses a package with any "
                    "warning. Mend its descriptor, or run without --strict.");
    return RunResult::Refused;
  }
  return RunResult::Succeeded;
}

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
  const RunResult read = ReadPackage(session);
  if (read != RunResult::Succeeded) return read;
  const RunResult valid = ValidatePackage(session);
  if (valid != RunResult::Succeeded) return valid;
  return CheckDeviceChoice(session);
}

RunResult CheckDeviceChoice(Session& session) {
  const std::vector<uint8_t> devices = PackageDevices(session.Package.Params);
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
    } else if (session.Package.PacketCount == 0) {
      result = RunResult::Refused;
    } else if (session.Record.Failure() == FailureKind::Port) {
      result = RunResult::PortFailed;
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

RunResult CheckPackageOnce(Session& session) {
  RunResult result = ReadPackage(session);
  if (result == RunResult::Succeeded) result = ValidatePackage(session);
  if (result == RunResult::Succeeded && (!CountImagePackets(session) || !AwaitSignature(session)))
    result = RunResult::Refused;
  if (result == RunResult::Succeeded) result = CheckDeviceChoice(session);
  if (result == RunResult::Succeeded) session.Package.Sha256 = FileSha256(session.Package.FileName);
  return result;
}

RunResult FinishRun(Session& session, RunResult result) {
  // A device address that the package does not have is a wrong choice like a wrong port.
  const bool device = result == RunResult::WrongChoice && session.Record.Failure() == FailureKind::Choice;
  session.Record.Ended(static_cast<int>(result), device ? "wrong-device" : RunResultName(result));
  return result;
}

}  // namespace korvane
