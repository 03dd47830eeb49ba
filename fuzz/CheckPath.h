// The --check path that the package targets share: read, validate and count a package file,
// with what must always hold on the way.
#pragma once

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/Session.h"
#include "package/Package.h"
#include "programming/PackageSteps.h"
#include "programming/Programming.h"
#include "programming/Run.h"
#include "support/MemoryPort.h"

namespace korvane::fuzz {

// Every refusal shows an error and leaves no packet count; nothing escapes as an unexpected
// error; counting sends nothing; a count that passes lies between the image size divided by
// the largest packet and the image size.
inline void CheckPackageFile(const std::string& path) {
  test::RecordingOperator op;
  test::MemoryPort port;
  Session session(op, port);
  ChoosePackage(session, path);
  FUZZ_REQUIRE(session.Package.IsIniFile || session.Package.IsZipFile);

  RunResult result = ReadPackage(session);
  if (result == RunResult::Succeeded) result = ValidatePackage(session);
  FUZZ_REQUIRE(!ReportedError(op, "Unexpected error"));
  if (result != RunResult::Succeeded) {
    FUZZ_REQUIRE(result == RunResult::Refused);
    FUZZ_REQUIRE(AnyError(op));
    FUZZ_REQUIRE(session.Package.PacketCount == 0);
    return;
  }
  FUZZ_REQUIRE(!AnyError(op));

  const bool counted = CountImagePackets(session);
  FUZZ_REQUIRE(!ReportedError(op, "Unexpected error"));
  FUZZ_REQUIRE(port.Writes.empty() && !port.IsOpen);
  if (!counted) {
    FUZZ_REQUIRE(session.Package.PacketCount == 0);
    FUZZ_REQUIRE(AnyError(op));
    return;
  }
  // The image that was cut, loaded once more as the transfer would load it: whatever
  // BIN_FILE names (fw.bin, or another file such as the descriptor itself).
  const auto image = LoadImage(session);
  FUZZ_REQUIRE(image.has_value());
  const PackageParameters& p = session.Package.Params;
  // Validation bounds both factors, so the product is small and positive.
  const uint64_t capacity = static_cast<uint64_t>(p.BYTE_x_PAYL) * static_cast<uint64_t>(p.PAYL_x_PCK);
  FUZZ_REQUIRE(capacity > 0);
  FUZZ_REQUIRE(session.Package.PacketCount >= 1);
  FUZZ_REQUIRE(session.Package.PacketCount <= image->size());
  FUZZ_REQUIRE(session.Package.PacketCount >= (image->size() + capacity - 1) / capacity);
}

}  // namespace korvane::fuzz
