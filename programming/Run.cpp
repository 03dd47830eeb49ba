#include "programming/Run.h"

#include <exception>
#include <string>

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
    SetErrorStatus(session.Op, source, text + "!");
  } catch (...) {
    // Nothing sensible is left to do when even the report fails.
  }
}

RunResult ReadPackageUnguarded(Session& session) {
  if (!IsRegularFile(session.FileName)) {
    SetErrorStatus(session.Op, Source::FilenameEdit, "Select a correct file");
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
    SetErrorStatus(session.Op, Source::FilenameEdit, "");
  } else if (extension == ".ini") {
    session.IsIniFile = true;
    SetErrorStatus(session.Op, Source::FilenameEdit, "");
  } else {
    SetErrorStatus(session.Op, Source::FilenameEdit, "Extension of file is not correct!");
  }
}

RunResult ReadPackage(Session& session) { return GuardedPackageStep(session, ReadPackageUnguarded); }

RunResult ValidatePackage(Session& session) { return GuardedPackageStep(session, ValidatePackageUnguarded); }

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

}  // namespace korvane
