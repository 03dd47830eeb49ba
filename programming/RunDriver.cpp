#include "programming/RunDriver.h"

#include "core/Operator.h"

namespace korvane {

RunResult DriveRun(Session& session, RunFrontEnd& frontEnd, bool checkPackage, const RunContext& context) {
  if (checkPackage) {
    const RunResult checked = CheckAndRead(session);
    if (checked != RunResult::Succeeded) return FinishRun(session, checked);
  }
  frontEnd.BeforeDownload();
  SetErrorStatus(session.Op, Source::None, "Downloading..");
  session.Op.ProcessEvents();
  if (!frontEnd.MayStart()) return FinishRun(session, RunResult::Stopped);
  frontEnd.Running(true);
  const RunResult result = Download(session, context);
  frontEnd.Running(false);
  frontEnd.AfterDownload();
  return FinishRun(session, result);
}

}  // namespace korvane
