// One run as the Start button (and korvane-cli) performs it, written once for both.
#pragma once

#include <string>

#include "core/Session.h"
#include "programming/PackageSteps.h"
#include "core/RunResult.h"

namespace korvane {

// ChoosePackage, and the package steps below as RunResult, come from package/Package.h.

// The checks before a run: the port text, the file, reading the package, validating it and
// the choice of its devices (CheckDeviceChoice). Succeeded when the run may start; otherwise
// the reason has been reported. Nothing here opens the port.
RunResult CheckAndRead(Session& session);

// The first check of CheckAndRead: the port text names a port, or "Wrong COM port" has been
// reported (WrongChoice).
RunResult CheckPortText(Session& session);

// ReadChosenPackage: the file check and the reading of the descriptor, then the package's
// signature (CheckSignature), the part of CheckAndRead that needs no port. Refused after
// "Select a correct file", a reading error or a signature's refusal.
RunResult ReadPackage(Session& session);

// ValidateChosenPackage: validation and the run's limits on the parameters just read:
// Succeeded, or Refused after the reason has been reported.
RunResult ValidatePackage(Session& session);

// With session.Options.OnlyDevices: every address it names is one of the package's devices (read and
// validated already), or "Wrong device address" has been reported with the package's
// addresses in its reason (WrongChoice). Nothing here opens the port.
RunResult CheckDeviceChoice(Session& session);

// The download itself (the caller has set its InProgress flag): Programming, then the port
// closed whatever happened. An exception that escapes is reported as an error. Refused when
// the image was refused before the port was opened (PacketCount 0).
RunResult Download(Session& session, const RunContext& context = {});

// Reads, validates and counts session's chosen package, awaits its signature's verdict, hashes
// it and checks session.Options.OnlyDevices, for the sessions of several ports (korvane-cli on
// several ports, a station), each of which then takes session.Package as it is. Succeeded, or
// the reason has been reported. Nothing here opens the port.
RunResult CheckPackageOnce(Session& session);

// Ends the run's record with result (its end goes to the record's observers) and returns it.
RunResult FinishRun(Session& session, RunResult result);

}  // namespace korvane
