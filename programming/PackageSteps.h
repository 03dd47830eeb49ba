// The package's steps of a run on a session: each calls the package and reports its failure
// through the session, as the Start button and korvane-cli show it.
#pragma once

#include <functional>
#include <string>

#include "core/Session.h"
#include "package/CheckedPackage.h"
#include "package/Package.h"

namespace korvane {

// Reports a package's failure on the control it concerns, with its reason.
void ReportPackageFailure(Session& session, const PackageFailure& failure);

// A package file chosen as the open-file dialog chooses it: session.Chosen := fileName and
// its kind (clearing the error bar), or both kinds false after reporting "Extension of file is
// not correct!" on the file name. What an earlier check made of a package goes with it.
void ChoosePackage(Session& session, const std::string& fileName);

// What a check found, handed over before any of it is reported (korvane-cli --check prints the
// parameters before the refusal).
using CheckSeen = std::function<void(const PackageCheck& check)>;

// CheckPackage on the chosen file with the session's keys, then what the package must hold
// for a run beyond that: a device to program, and with Strict no lint warning. What escapes
// (out of memory) is reported as an unexpected error on the file name. seen gets the
// check, then the lint's warnings are shown and a refusal reported. Nothing is left in
// session.Package.
PackageCheck CheckChosenPackage(Session& session, const CheckSeen& seen = {});

}  // namespace korvane
