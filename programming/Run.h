// One run as the Start button (and korvane-cli) performs it, written once for both.
#pragma once

#include <string>

#include "core/Session.h"

namespace korvane {

// The outcome of a run; the values are korvane-cli's exit codes.
enum class RunResult : int {
  Succeeded = 0,    // "Downloading OK" was shown
  Failed = 1,       // the download failed
  Refused = 2,      // the package was refused: no such file, reading, validation or the run's limits
  WrongChoice = 3,  // "Wrong COM port"
  PortFailed = 4,   // the serial port could not be opened or configured
  Stopped = 130,    // the operator asked to stop
};

// A package file chosen as the open-file dialog chooses it: FileName := fileName, and its
// kind from the lower-cased four characters that begin at the last "." (".zip" or ".ini",
// clearing the error bar). Any other name leaves both kinds false and reports "Extension of
// file is not correct!" on the file name.
void ChoosePackage(Session& session, const std::string& fileName);

// The checks before a run: the port text, the file, reading the package and validating
// it. Succeeded when the run may start; otherwise the reason has been reported. Nothing here
// opens the port.
RunResult CheckAndRead(Session& session);

// The file check and the reading of the descriptor, the part of CheckAndRead that needs no
// port: Refused after "Select a correct file" or a reading error.
RunResult ReadPackage(Session& session);

// Validation and the run's limits (CheckRunLimits) on the parameters just read: Succeeded,
// or Refused after the reason has been reported.
RunResult ValidatePackage(Session& session);

// The download itself (the caller has set its InProgress flag): Programming, then the port
// closed whatever happened. An exception that escapes is reported as an error. Refused when
// the image was refused before the port was opened (PacketCount 0).
RunResult Download(Session& session);

// Ends the run's record with result (its end goes to the record's observers) and returns it.
RunResult FinishRun(Session& session, RunResult result);

// The result's word in the run's record: "ok", "failed", "refused", "wrong-port",
// "port-failed", "stopped".
const char* RunResultName(RunResult result);

}  // namespace korvane
