// One run as the Start button (and korvane-cli) performs it, written once for both.
#pragma once

#include <string>

#include "core/Session.h"
#include "programming/PackageSteps.h"
#include "core/RunResult.h"

namespace korvane {

// The checks before a run: the port text, then the package (CheckPackageOnce). Succeeded when
// the run may start; otherwise the reason has been reported. Nothing here opens the port.
RunResult CheckAndRead(Session& session);

// The first check of CheckAndRead: the port text names a port, or "Wrong COM port" has been
// reported (WrongChoice).
RunResult CheckPortText(Session& session);

// Reads and checks the chosen package once (CheckPackage: read, validated, linted, counted,
// hashed and its signature verified, all from the same bytes), leaves it in session.Package
// as the one immutable value that the run sends, then checks session.Options.OnlyDevices
// against it (CheckDeviceChoice). Succeeded, or the reason has been reported (Refused, or
// WrongChoice for a device choice) and session.Package is empty. seen, when given, gets what
// the check found, also of a refused package, before anything of it is reported.
RunResult CheckPackageOnce(Session& session, const CheckSeen& seen = {});

// With session.Options.OnlyDevices: every address it names is one of the package's devices, or
// "Wrong device address" has been reported with the package's addresses in its reason
// (WrongChoice). Nothing here opens the port.
RunResult CheckDeviceChoice(Session& session);

// The download of the package that session holds (the caller has set its InProgress flag):
// Programming, then the port closed whatever happened. An exception that escapes is reported
// as an error. Refused when the session holds no checked package.
RunResult Download(Session& session, const RunContext& context = {});

// Ends the run's record with result (its end goes to the record's observers) and returns it.
RunResult FinishRun(Session& session, RunResult result);

}  // namespace korvane
