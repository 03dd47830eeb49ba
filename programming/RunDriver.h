// The one run that every front end drives: korvane-cli on one port and on many, and the
// window.
#pragma once

#include "core/Session.h"
#include "programming/Run.h"

namespace korvane {

// Where the front ends differ in a run; each hook does nothing unless overridden.
class RunFrontEnd {
 public:
  virtual ~RunFrontEnd() = default;
  // Just before "Downloading.." is shown: the package passed its checks.
  virtual void BeforeDownload() {}
  // After "Downloading.." was shown and the pending events ran: false when a stop came
  // before the download, which then sends nothing and ends Stopped.
  virtual bool MayStart() { return true; }
  // The download begins (true) and has ended (false).
  virtual void Running(bool /*running*/) {}
  // After the download, before the run's end is recorded.
  virtual void AfterDownload() {}
};

// The one run of every front end: CheckAndRead when checkPackage (a session that holds a
// package checked before leaves it false), "Downloading..", the download with context, and
// FinishRun, which every way out passes. Returns the run's result.
RunResult DriveRun(Session& session, RunFrontEnd& frontEnd, bool checkPackage, const RunContext& context = {});

}  // namespace korvane
