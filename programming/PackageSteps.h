// The package's steps of a run on a session: each calls the package and reports its failure
// through the session, as the Start button and korvane-cli show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Session.h"
#include "package/ImageFile.h"
#include "package/Lint.h"
#include "package/Package.h"

namespace korvane {

// Reports a package's failure on the control it concerns, with its reason.
void ReportPackageFailure(Session& session, const PackageFailure& failure);

// A package file chosen as the open-file dialog chooses it: FileName := fileName and its
// kind (clearing the error bar), or both kinds false after reporting "Extension of file is
// not correct!" on the file name.
void ChoosePackage(Session& session, const std::string& fileName);

// The file check ("Select a correct file") and the reading of the descriptor into
// session.Package.Params; false after reporting why not. What escapes (out of memory) is
// reported as an unexpected error on the file name.
bool ReadChosenPackage(Session& session);

// Validation (CheckParameters) and the limits of the run (CheckRunLimits) on the parameters
// just read; false after reporting why not.
bool ValidateChosenPackage(Session& session);
bool CheckParameters(Session& session);
bool CheckRunLimits(Session& session);

// The chosen package's image (session.Package.Params.BIN_FILE), as the package reads it;
// nullopt where the package gives none, and after reporting a failure.
std::optional<uint64_t> ReadImage(Session& session, ImageSink& sink);
std::optional<std::vector<uint8_t>> LoadImage(Session& session);
std::string ImagePath(const Session& session);

// The chosen package's files against their signatures and the session's trusted keys, once
// its descriptor has been read (a .ini package's image is signed too): false after reporting
// "Package is not signed!" or "Package signature is not valid!". session.Package.Signature holds what
// was found. The files themselves are verified on a thread of their own meanwhile: the run
// takes the verdict with AwaitSignature before anything is sent.
bool CheckSignature(Session& session);
// Waits for the files' verification that CheckSignature began (true at once when none is
// under way); false after reporting "Package signature is not valid!".
bool AwaitSignature(Session& session);

// Reads the chosen package as a run would (refusals reported), then lints it. Leaves
// session.Package.Params as the run reads them.
LintReport LintPackage(Session& session);

}  // namespace korvane
