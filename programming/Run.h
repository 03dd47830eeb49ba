// One run as the Start button (and korvane-cli) performs it, written once for both.
#pragma once

#include "core/Session.h"

namespace korvane {

// The outcome of a run; the values are korvane-cli's exit codes.
enum class RunResult : int {
  Succeeded = 0,    // "Downloading OK" was shown
  Failed = 1,       // the download failed
  Refused = 2,      // the package was refused (reading or validation)
  WrongChoice = 3,  // "Wrong COM port" or "Select a correct file"
  Stopped = 130,    // the operator asked to stop
};

// The checks before a run: the port text, the file, reading the package and validating
// it. Succeeded when the run may start; otherwise the reason has been reported. Nothing here
// opens the port.
RunResult CheckAndRead(Session& session);

// The download itself (the caller has set its InProgress flag): Programming, then the port
// closed whatever happened. An exception that escapes is reported as an error.
RunResult Download(Session& session);

}  // namespace korvane
