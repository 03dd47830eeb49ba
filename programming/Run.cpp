#include "programming/Run.h"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "link/Bus485.h"
#include "link/PortList.h"
#include "package/ImageFile.h"
#include "package/Package.h"
#include "programming/Programming.h"

namespace korvane {
namespace {

// Reports what escaped the core (out of memory, a library error) instead of losing it.
void ReportUnexpected(Session& session, Source source) {
  std::string text = "Unexpected error";
  try {
    throw;
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  try {
    ReportError(session, source, text + "!");
  } catch (...) {
    // Nothing sensible is left to do when even the report fails.
  }
}

bool IsExistingFile(const std::string& name) {
  std::error_code error;
  return std::filesystem::is_regular_file(name, error);
}

RunResult ReadPackageUnguarded(Session& session) {
  if (!IsExistingFile(session.FileName)) {
    ReportError(session, Source::FilenameEdit, "Select a correct file",
                MissingFileReason(session.FileName, "package"));
    return RunResult::Refused;
  }
  return ExtractParameters(session) ? RunResult::Succeeded : RunResult::Refused;
}

RunResult ValidatePackageUnguarded(Session& session) {
  if (!CheckParameters(session) || !CheckRunLimits(session)) return RunResult::Refused;
  return RunResult::Succeeded;
}

// What escapes a step on the package belongs to the package's file: reported there, and the
// run does not begin.
RunResult GuardedPackageStep(Session& session, RunResult (*step)(Session&)) {
  try {
    return step(session);
  } catch (...) {
    ReportUnexpected(session, Source::FilenameEdit);
    return RunResult::Refused;
  }
}

}  // namespace

void ChoosePackage(Session& session, const std::string& fileName) {
  session.FileName = fileName;
  session.IsZipFile = false;
  session.IsIniFile = false;
  std::string lower = fileName;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t dot = lower.rfind('.');
  const std::string extension = lower.substr(dot == std::string::npos ? 0 : dot, 4);
  if (extension == ".zip") {
    session.IsZipFile = true;
    ReportError(session, Source::FilenameEdit, "");
  } else if (extension == ".ini") {
    session.IsIniFile = true;
    ReportError(session, Source::FilenameEdit, "");
  } else {
    ReportError(session, Source::FilenameEdit, "Extension of file is not correct!");
  }
}

RunResult ReadPackage(Session& session) { return GuardedPackageStep(session, ReadPackageUnguarded); }

RunResult ValidatePackage(Session& session) { return GuardedPackageStep(session, ValidatePackageUnguarded); }

RunResult CheckAndRead(Session& session) {
  if (!IsValidPortText(session.PortName)) {
    ReportError(session, Source::ComPortList, "Wrong COM port",
                "\"" + session.PortName +
                    "\" is not a port name: give COM and a number (COM3), or the absolute path of a "
                    "serial device (/dev/ttyUSB0); the port list (korvane-cli --list-ports) shows the ports.");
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
    } else if (session.Record.Failure() == FailureKind::Port) {
      result = RunResult::PortFailed;
    }
  } catch (...) {
    ReportUnexpected(session, Source::ComPortList);
    result = RunResult::Failed;
  }
  try {
    Bus485Disconnect(session);
  } catch (...) {
    ReportUnexpected(session, Source::ComPortList);
  }
  if (result != RunResult::Succeeded && session.Op.StopRequested()) result = RunResult::Stopped;
  return result;
}

const char* RunResultName(RunResult result) {
  switch (result) {
    case RunResult::Succeeded: return "ok";
    case RunResult::Failed: return "failed";
    case RunResult::Refused: return "refused";
    case RunResult::WrongChoice: return "wrong-port";
    case RunResult::PortFailed: return "port-failed";
    case RunResult::Stopped: return "stopped";
  }
  return "failed";
}

RunResult FinishRun(Session& session, RunResult result) {
  session.Record.Ended(static_cast<int>(result), RunResultName(result));
  return result;
}

}  // namespace korvane
