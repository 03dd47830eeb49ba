/*
 * Turns the choice and check of a package into session state and reported errors. ChoosePackage
 * fills session.Chosen, which CheckChosenPackage then reads, so a file has to be chosen first. The
 * check's result passes through RunRules, which can add a refusal of its own, then to the caller's
 * callback, the warnings and the error report, in that order.
 */
#include "programming/PackageSteps.h"

#include "package/Lint.h"

namespace korvane {
namespace {

Source SourceOf(Concern concern) { return concern == Concern::Version ? Source::Version : Source::Package; }

// Why NUM_DEV is 0: the lint's word on the key's value, with its line, or that it is missing.
std::string NoDeviceReason(const CheckedPackage& package) {
  // The first match wins, so the order matters: a complaint tied to a NUM_DEV line, then the
  // warning without a line that tells of a missing key, and last a plain 0.
  for (const LintWarning& w : package.Warnings)
    if (w.Line != 0 && w.Key == "NUM_DEV" && w.Code != LintCode::KeyMisread && w.Code != LintCode::KeyCharactersRemoved)
      return package.FileName + ":" + std::to_string(w.Line) + ": " + w.Text +
             ". Give the number of devices as NUM_DEV=<n> on a line of its own.";
  for (const LintWarning& w : package.Warnings)
    if (w.Code == LintCode::NoDevice && w.Line == 0)
      return package.FileName +
             " has no NUM_DEV line, so the package addresses no device. Give the number "
             "of devices as NUM_DEV=<n>.";
  return package.FileName +
         ": NUM_DEV is 0, so the package addresses no device. Give the number of "
         "devices as NUM_DEV=<n>.";
}

// What a run asks of a package that the package's own check passed.
void RunRules(const Session& session, PackageCheck& check) {
  // A failure the check already found stays as it is; the rules below would otherwise overwrite
  // it.
  if (!check.Ok()) return;
  const CheckedPackage& package = check.Package;
  // A run into no device would end "Downloading OK" with nothing programmed.
  if (package.Params.NUM_DEV == 0) {
    // Tested before Strict, so a package with no device and with warnings is refused for the
    // missing device.
    check.Failure = FileFailure("No device to program!", NoDeviceReason(package));
  } else if (session.Options.Strict && !package.Warnings.empty()) {
    const size_t n = package.Warnings.size();
    check.Failure = FileFailure("Package has lint warnings!",
                            std::to_string(n) + (n == 1 ? " warning" : " warnings") + " on " + package.FileName +
                                " (shown above; korvane-cli --lint lists them): --strict refuses a package with "
                                "any warning. Mend its descriptor, or run without --strict.");
  }
}

}  // namespace

void ReportPackageFailure(Session& session, const PackageFailure& failure) {
  ReportError(session, SourceOf(failure.On), failure.Message, failure.Reason);
}

void ChoosePackage(Session& session, const std::string& fileName) {
  const Result<PackageFile> chosen = ChooseFile(fileName);
  session.Package.reset();
  session.Chosen = PackageFile{};
  session.Chosen.FileName = fileName;
  // On a refused file Value() is not touched and both kinds stay false, while the name is kept.
  session.Chosen.IsZipFile = chosen && chosen.Value().IsZipFile;
  session.Chosen.IsIniFile = chosen && chosen.Value().IsIniFile;
  if (chosen)
    ReportError(session, Source::Package, "");
  else
    ReportPackageFailure(session, chosen.Failure());
}

PackageCheck CheckChosenPackage(Session& session, const CheckSeen& seen) {
  PackageCheck check;
  try {
    check = CheckPackage(session.Chosen, session.Options.Trust, session.Options.AllowUnsigned);
    RunRules(session, check);
  } catch (...) {
    ReportUnexpected(session, Source::Package);
    // Drops whatever was half filled in. The empty failure still marks the check as failed, and
    // the early return keeps it from being reported a second time.
    check = PackageCheck{};
    check.Failure = PackageFailure{};
    return check;
  }
  // Outside the try, so what the callback throws reaches the caller.
  if (seen) seen(check);
  // What the descriptor makes the run do silently is said before anything is sent.
  if (check.Reached >= CheckStep::Linted)
    for (const LintWarning& warning : check.Package.Warnings)
      session.Op.ShowWarning(LintWarningLine(check.Package.FileName, check.Package.DescriptorName, warning));
  // Comes after the warnings because the --strict refusal refers to them as "shown above".
  if (check.Failure) ReportPackageFailure(session, *check.Failure);
  return check;
}

}  // namespace korvane
