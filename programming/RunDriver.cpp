/*
 * Runs one download in a fixed order: optional package check, the serial's fit, the front end's
 * hooks, then the transfer, so refusals and early stops come before the port opens.
 */
#include "programming/RunDriver.h"

#include "core/Operator.h"
#include "programming/Programming.h"

namespace korvane {

RunResult DriveRun(Session& session, RunFrontEnd& frontEnd, bool checkPackage, const RunContext& context) {
  if (checkPackage) {
    // CheckAndRead also resets the record; a caller passing false must do that itself, as
    // ServeBoards does for each board.
    const RunResult checked = CheckAndRead(session);
    if (checked != RunResult::Succeeded) return FinishRun(session, checked);
  }
  // A board whose value the package's slot cannot take is refused before "Downloading..".
  if (const std::optional<PackageFailure> unfit = BoardValueRefusal(session, context.Serial)) {
    ReportError(session, Source::Package, unfit->Message, unfit->Reason);
    return FinishRun(session, context.Serial.empty() ? RunResult::Refused : RunResult::SerialRefused);
  }
  frontEnd.BeforeDownload();
  SetErrorStatus(session.Op, Source::None, "Downloading..");
  session.Op.ProcessEvents();
  if (!frontEnd.MayStart()) return FinishRun(session, RunResult::Stopped);
  frontEnd.Running(true);
  const RunResult result = Download(session, context);
  // Reached even when Programming throws, because Download catches that and returns a result.
  frontEnd.Running(false);
  frontEnd.AfterDownload();
  return FinishRun(session, result);
}

}  // namespace korvane
