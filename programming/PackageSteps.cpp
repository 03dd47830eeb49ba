#include "programming/PackageSteps.h"

namespace korvane {
namespace {

Source SourceOf(Concern concern) { return concern == Concern::Version ? Source::Version : Source::Package; }

// Reports a failed result's failure; true for a good one.
template <class T>
bool Reported(Session& session, const Result<T>& result) {
  if (!result) ReportPackageFailure(session, result.Failure());
  return result.Ok();
}

// False after reporting the refusal that the package's signature met, if it met one.
bool SignatureStands(Session& session) {
  if (session.Package.Signature.State != SignatureState::Refused) return true;
  ReportError(session, Source::Package, session.Package.Signature.Failure, session.Package.Signature.Reason);
  return false;
}

}  // namespace

void ReportPackageFailure(Session& session, const PackageFailure& failure) {
  ReportError(session, SourceOf(failure.On), failure.Message, failure.Reason);
}

void ChoosePackage(Session& session, const std::string& fileName) {
  const Result<PackageFile> chosen = ChooseFile(fileName);
  session.Package = CheckedPackage{};
  session.Package.FileName = fileName;
  session.Package.IsZipFile = chosen && chosen.Value().IsZipFile;
  session.Package.IsIniFile = chosen && chosen.Value().IsIniFile;
  if (chosen)
    ReportError(session, Source::Package, "");
  else
    ReportPackageFailure(session, chosen.Failure());
}

bool ReadChosenPackage(Session& session) {
  try {
    return Reported(session, ReadPackageFile(session.Package, session.Package.Params));
  } catch (...) {
    ReportUnexpected(session, Source::Package);
    return false;
  }
}

bool CheckParameters(Session& session) {
  return Reported(session, korvane::CheckParameters(session.Package, session.Package.Params));
}

bool CheckRunLimits(Session& session) { return Reported(session, korvane::CheckRunLimits(session.Package.Params)); }

bool ValidateChosenPackage(Session& session) {
  try {
    return CheckParameters(session) && CheckRunLimits(session);
  } catch (...) {
    ReportUnexpected(session, Source::Package);
    return false;
  }
}

std::optional<uint64_t> ReadImage(Session& session, ImageSink& sink) {
  const Result<std::optional<uint64_t>> read =
      korvane::ReadImage(session.Package, session.Package.Params.BIN_FILE, sink);
  if (!Reported(session, read)) return std::nullopt;
  return read.Value();
}

std::optional<std::vector<uint8_t>> LoadImage(Session& session) {
  Result<std::optional<std::vector<uint8_t>>> loaded =
      korvane::LoadImage(session.Package, session.Package.Params.BIN_FILE);
  if (!Reported(session, loaded)) return std::nullopt;
  return std::move(loaded.Value());
}

std::string ImagePath(const Session& session) {
  return korvane::ImagePath(session.Package, session.Package.Params.BIN_FILE);
}

bool CheckSignature(Session& session) {
  std::vector<std::string> files{session.Package.FileName};
  if (session.Package.IsIniFile) files.push_back(ImagePath(session));
  try {
    session.Package.Signature = ReadPackageSignature(files, session.Options.Trust, session.Options.AllowUnsigned);
    // The files are read whole to be verified, as the packet count reads them: the two go side
    // by side, on two cores, and the run waits for the verdict before it sends anything.
    if (session.Package.Signature.State == SignatureState::Pending)
      session.SignatureCheck = std::async(std::launch::async, [signature = session.Package.Signature]() mutable {
        VerifyPackageSignature(signature);
        return signature;
      });
  } catch (...) {
    ReportUnexpected(session, Source::Package);
    return false;
  }
  return SignatureStands(session);
}

bool AwaitSignature(Session& session) {
  if (session.SignatureCheck.valid()) {
    try {
      session.Package.Signature = session.SignatureCheck.get();
    } catch (...) {
      ReportUnexpected(session, Source::Package);
      return false;
    }
  }
  return SignatureStands(session);
}

LintReport LintPackage(Session& session) {
  if (!ReadChosenPackage(session)) return {};
  const Result<LintReport> linted = korvane::LintPackage(session.Package, session.Package.Params.BIN_FILE);
  if (!Reported(session, linted)) return {};
  return linted.Value();
}

}  // namespace korvane
