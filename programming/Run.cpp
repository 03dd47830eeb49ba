#include "programming/Run.h"

#include <string>

#include "link/Bus485.h"
#include "link/PortList.h"
#include "package/Package.h"
#include "programming/Programming.h"

namespace korvane {
namespace {

// What escapes a download belongs to the port: reported there, and the port is closed.
void ReportOnPort(Session& session) { ReportUnexpected(session.Op, Source::ComPortList); }

}  // namespace

RunResult ReadPackage(Session& session) {
  return ReadChosenPackage(session) ? RunResult::Succeeded : RunResult::Refused;
}

RunResult ValidatePackage(Session& session) {
  return ValidateChosenPackage(session) ? RunResult::Succeeded : RunResult::Refused;
}

RunResult CheckAndRead(Session& session) {
  if (!IsValidPortText(session.PortName)) {
    SetErrorStatus(session.Op, Source::ComPortList, "Wrong COM port");
    return RunResult::WrongChoice;
  }
  const RunResult read = ReadPackage(session);
  if (read != RunResult::Succeeded) return read;
  return ValidatePackage(session);
}

RunResult Download(Session& session) {
  RunResult result = RunResult::Failed;
  try {
    if (Programming(session)) {
      result = RunResult::Succeeded;
    } else if (session.PacketCount == 0) {
      result = RunResult::Refused;
    }
  } catch (...) {
    ReportOnPort(session);
    result = RunResult::Failed;
  }
  try {
    Bus485Disconnect(session);
  } catch (...) {
    ReportOnPort(session);
  }
  if (result != RunResult::Succeeded && session.Op.StopRequested()) result = RunResult::Stopped;
  return result;
}

}  // namespace korvane
