// The --check path that the package targets share: read, validate and count a package file,
// with what must always hold on the way.
#pragma once

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/Session.h"
#include "package/Digest.h"
#include "package/Package.h"
#include "programming/PackageSteps.h"
#include "programming/Programming.h"
#include "programming/Run.h"
#include "support/MemoryPort.h"

namespace korvane::fuzz {

// Every refusal shows an error and leaves no package to run; nothing escapes as an unexpected
// error; the check sends nothing; a package that passes holds its image, whose size and hash
// are those of the bytes held, and a count between the image size divided by the largest
// packet and the image size.
inline void CheckPackageFile(const std::string& path) {
  test::RecordingOperator op;
  test::MemoryPort port;
  Session session(op, port);
  ChoosePackage(session, path);
  FUZZ_REQUIRE(session.Chosen.IsIniFile || session.Chosen.IsZipFile);

  PackageCheck found;
  const RunResult result = CheckPackageOnce(session, [&found](const PackageCheck& check) { found = check; });
  FUZZ_REQUIRE(!ReportedError(op, "Unexpected error"));
  FUZZ_REQUIRE(port.Writes.empty() && !port.IsOpen);
  if (result != RunResult::Succeeded) {
    FUZZ_REQUIRE(result == RunResult::Refused);
    FUZZ_REQUIRE(AnyError(op));
    FUZZ_REQUIRE(session.Package == nullptr && !found.Ok());
    return;
  }
  FUZZ_REQUIRE(!AnyError(op));
  const CheckedPackage& package = *session.Package;
  FUZZ_REQUIRE(package.Image != nullptr);
  const std::vector<uint8_t>& image = *package.Image;
  FUZZ_REQUIRE(package.ImageBytes == image.size());
  FUZZ_REQUIRE(package.ImageSha256 == Sha256Hex(image));
  const PackageParameters& p = package.Params;
  // Validation bounds both factors, so the product is small and positive.
  const uint64_t capacity = static_cast<uint64_t>(p.BYTE_x_PAYL) * static_cast<uint64_t>(p.PAYL_x_PCK);
  FUZZ_REQUIRE(capacity > 0);
  FUZZ_REQUIRE(package.PacketCount >= 1);
  FUZZ_REQUIRE(package.PacketCount <= image.size());
  FUZZ_REQUIRE(package.PacketCount >= (image.size() + capacity - 1) / capacity);
}

}  // namespace korvane::fuzz
