#include "core/Session.h"

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "package/FileNames.h"

namespace korvane {

namespace {

// The reason of an error that its reporter gave none: what the record knows of the run.
std::string FallbackReason(const Session& session, Source source) {
  const RunRecord& record = session.Record;
  if (!record.Reason().empty()) return record.Reason();  // a consequence of the first error
  std::error_code ec;
  const std::string file = Utf8Text(std::filesystem::absolute(FileSystemPath(session.Chosen.FileName), ec));
  switch (source) {
    case Source::Package:
      return "The package " + file + " cannot be used as it is: correct it, or ask its maker for a corrected package.";
    case Source::Version:
      return "The package " + file + " needs a newer version of this program than " KORVANE_VERSION ".";
    case Source::Port: return record.InStep() ? record.DeviceReason() : std::string();
    case Source::None: break;
  }
  return {};
}

}  // namespace

void ReportError(Session& session, Source source, const std::string& message, const std::string& reason) {
  if (source == Source::None || message.empty()) {
    SetErrorStatus(session.Op, source, message);
    return;
  }
  const std::string why = reason.empty() ? FallbackReason(session, source) : reason;
  if (!session.Op.StopRequested()) session.Record.NoteError(message, why);
  // A device's failure in a run that keeps going does not end the run.
  const bool runEnds = !(session.Options.KeepGoing && session.Record.ServingDevice());
  SetErrorStatus(session.Op, source, message, why, runEnds);
}

std::string UnexpectedErrorText() {
  std::string text = "Unexpected error";
  try {
    throw;
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  return text + "!";
}

void ReportUnexpected(Session& session, Source source) {
  const std::string text = UnexpectedErrorText();
  try {
    ReportError(session, source, text);
  } catch (...) {
    // Nothing sensible is left to do when even the report fails.
  }
}

}  // namespace korvane
