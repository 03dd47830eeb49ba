// The descriptor lines through reading, validation and the count-only cut, as --check takes
// a .ini package. The input is the descriptor; after its first NUL byte come the bytes of
// the image, written as fw.bin beside it (the seeds name it with BIN_FILE=fw.bin).
//
// What must always hold: every refusal shows one error and leaves no packet count; nothing
// escapes as an unexpected error; a count that passes lies between the image size divided
// by the largest packet and the image size.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "FuzzSupport.h"
#include "core/Session.h"
#include "package/ImageFile.h"
#include "package/Package.h"
#include "programming/Programming.h"
#include "programming/Run.h"
#include "support/MemoryPort.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::Scratch scratch;
  const uint8_t* nul = size > 0 ? static_cast<const uint8_t*>(std::memchr(data, 0, size)) : nullptr;
  const size_t descriptorSize = nul ? static_cast<size_t>(nul - data) : size;
  const std::string ini = scratch.Write("fw.ini", data, descriptorSize);
  if (nul)
    scratch.Write("fw.bin", nul + 1, size - descriptorSize - 1);
  else
    scratch.Remove("fw.bin");

  test::RecordingOperator op;
  test::MemoryPort port;
  Session session(op, port);
  ChoosePackage(session, ini);
  FUZZ_REQUIRE(session.IsIniFile);

  RunResult result = ReadPackage(session);
  if (result == RunResult::Succeeded) result = ValidatePackage(session);
  FUZZ_REQUIRE(!fuzz::ReportedError(op, "Unexpected error"));
  if (result != RunResult::Succeeded) {
    FUZZ_REQUIRE(result == RunResult::Refused);
    FUZZ_REQUIRE(fuzz::AnyError(op));
    FUZZ_REQUIRE(session.PacketCount == 0);
    return 0;
  }
  FUZZ_REQUIRE(!fuzz::AnyError(op));

  const bool counted = CountImagePackets(session);
  FUZZ_REQUIRE(!fuzz::ReportedError(op, "Unexpected error"));
  FUZZ_REQUIRE(port.Writes.empty() && !port.IsOpen);  // counting sends nothing
  if (!counted) {
    FUZZ_REQUIRE(session.PacketCount == 0);
    FUZZ_REQUIRE(fuzz::AnyError(op));
    return 0;
  }
  // The image is whatever BIN_FILE names: fw.bin, or another file such as the descriptor.
  std::error_code error;
  const uint64_t image = std::filesystem::file_size(ImagePath(session), error);
  FUZZ_REQUIRE(!error);
  const PackageParameters& p = session.PackageParams;
  // Validation bounds both factors, so the product is small and positive.
  const uint64_t capacity = static_cast<uint64_t>(p.BYTE_x_PAYL) * static_cast<uint64_t>(p.PAYL_x_PCK);
  FUZZ_REQUIRE(capacity > 0);
  FUZZ_REQUIRE(session.PacketCount >= 1);
  FUZZ_REQUIRE(session.PacketCount <= image);
  FUZZ_REQUIRE(session.PacketCount >= (image + capacity - 1) / capacity);
  return 0;
}
