// Per-board data: a slot of the image that the package declares (UNIT_DATA_* keys), which each
// board is sent filled with its own value (a serial, a number, a MAC address). The released
// image holds the fill byte there; the signature and the package's hash are of that image. A
// board's copy is made only of the packets that hold the slot, cut where the released image is
// cut, so that the packet count, the erase and every other packet stay the released image's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/PackageParams.h"
#include "package/Result.h"

namespace korvane {

enum class UnitFormat { Ascii, U32Le, U32Be, U64Le, Bcd, Mac };
inline constexpr int64_t kMaxUnitDataLength = 64;
inline constexpr uint8_t kDefaultUnitDataFill = 0xFF;

struct UnitSlot {
  uint64_t Offset = 0;
  uint32_t Length = 0;
  UnitFormat Format = UnitFormat::Ascii;
  uint8_t Fill = kDefaultUnitDataFill;
  uint64_t MacBase = 0;  // mac: the 48-bit address that board number 0 would get
  uint64_t Last() const { return Offset + Length - 1; }
};

// Any UNIT_DATA_* key given: the package declares a slot, and every key of it is checked.
bool DeclaresUnitSlot(const PackageParameters& params);

const char* UnitFormatName(UnitFormat format);
// An image byte's address: "0x1F00"
std::string ImageAddressText(uint64_t address);
// "0x1F00..0x1F0F"
std::string SlotRangeText(uint64_t first, uint64_t last);
// "0x1F00..0x1F0F (u32le, 4 bytes, fill FF)"
std::string SlotText(const UnitSlot& slot);

// The first of the slot's keys that validation refuses, in the keys' order; nullopt when none is
// declared or all hold. A refusal of one key's value carries the key and no reason, for
// validation to explain as it explains the other keys.
std::optional<PackageFailure> UnitSlotFailure(const PackageParameters& params);
// What a slot key takes, for that explanation; empty for other keys.
std::string UnitDataAccepted(std::string_view key);
// The slot of params that UnitSlotFailure passed; nullopt when none is declared.
std::optional<UnitSlot> UnitSlotOf(const PackageParameters& params);

// The slot lies inside the image, and the released image holds the fill in all of it.
std::optional<PackageFailure> SlotImageFailure(const UnitSlot& slot, const std::vector<uint8_t>& image);

// The packets of the released image that hold a byte of the slot, as the transfer cuts it.
struct SlotPackets {
  uint64_t Begin = 0;             // the image byte at which the first of them begins
  uint32_t First = 0;             // its number, from 1
  std::vector<uint32_t> Lengths;  // the image bytes that each of them takes
  uint64_t End() const {
    uint64_t end = Begin;
    for (uint32_t length : Lengths) end += length;
    return end;
  }
};
SlotPackets PacketsOfSlot(const PackageParameters& params, const std::vector<uint8_t>& image, const UnitSlot& slot);

// The slot's bytes for a board whose serial is serial: ascii the text left-aligned and padded
// with 00; u32le, u32be, u64le the serial's trailing decimal digits as a number; bcd those
// digits, two a byte, right-aligned; mac the base plus that number, within the base's block of
// 2^24 addresses. A value that does not fit is a failure naming the value and the slot.
struct UnitValue {
  std::vector<uint8_t> Bytes;
  std::string Text;  // as the record and the operator see it: the text, the number, the MAC
};
Result<UnitValue> UnitValueOf(const UnitSlot& slot, const std::string& serial);

}  // namespace korvane
