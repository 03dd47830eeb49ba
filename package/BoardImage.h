// One board's image for a package that declares a slot of per-board data: the released image
// with the board's own copy of the packets that hold the slot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/CheckedPackage.h"
#include "package/Result.h"
#include "package/UnitData.h"

namespace korvane {

// One board's image, held as the released image plus the board's copy of the packets that hold
// the slot.
struct BoardImage {
  UnitValue Value;
  uint64_t Begin = 0;             // the copy's first byte in the image
  std::vector<uint8_t> Span;      // the board's bytes of the slot's packets
  std::vector<uint32_t> Packets;  // how many bytes each of those packets takes
  std::string Sha256;             // of the whole image as this board is sent it
};
// The board's image for serial; a failure (nothing to send) when the value does not fit the slot,
// or its bytes FE and FF would need more room than the released image's packets have there.
// hashed false leaves Sha256 empty: the check of a serial before its board is claimed.
Result<BoardImage> MakeBoardImage(const CheckedPackage& package, const std::string& serial, bool hashed = true);

}  // namespace korvane
