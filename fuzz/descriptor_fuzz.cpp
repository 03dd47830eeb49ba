// The descriptor lines through reading, validation and the count-only cut, as --check takes
// a .ini package. The input is the descriptor; after its first NUL byte come the bytes of
// the image, written as fw.bin beside it (the seeds name it with BIN_FILE=fw.bin).
//
// What must always hold: every refusal shows one error and leaves no packet count; nothing
// escapes as an unexpected error; a count that passes lies between the image size divided
// by the largest packet and the image size.
#include <cstdint>
#include <cstring>
#include <string>

#include "CheckPath.h"
#include "FuzzSupport.h"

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

  fuzz::CheckPackageFile(ini);
  return 0;
}
