/*
 * Checks the slot that a package declares for per-board data, then works out which bytes go there
 * and which packets carry them. UnitSlotFailure judges the parameters key by key, and UnitSlotOf
 * turns them into a UnitSlot only when that check passes. With the slot in hand, SlotImageFailure
 * compares it with the released image, PacketsOfSlot finds the packets that overlap it, and
 * UnitValueOf derives a board's bytes from its serial. The functions share no mutable state, only
 * the constant format table, and report a refusal as a value.
 */
#include "package/UnitData.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "package/Rules.h"
#include "protocol/Frame.h"

namespace korvane {
namespace {

struct FormatRow {
  UnitFormat Format;
  const char* Name;
  int64_t Length;  // the length it takes, 0 for any of 1..64
};

// The one table for both directions: FormatNamed looks up a descriptor's spelling, which must
// match exactly in lower case, and UnitFormatName goes back from the enum. A new UnitFormat needs
// a row here, a name in UnitDataAccepted and a branch in UnitValueOf.
const FormatRow kFormats[] = {
    {UnitFormat::Ascii, "ascii", 0}, {UnitFormat::U32Le, "u32le", 4}, {UnitFormat::U32Be, "u32be", 4},
    {UnitFormat::U64Le, "u64le", 8}, {UnitFormat::Bcd, "bcd", 0},     {UnitFormat::Mac, "mac", 6},
};

const FormatRow* FormatNamed(const std::string& name) {
  for (const FormatRow& row : kFormats)
    if (name == row.Name) return &row;
  return nullptr;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte in hex: "FF", "ff", "0xFF", "7".
std::optional<uint8_t> FillByte(std::string text) {
  // A fill that is not given is no error; it means the default, so callers need no separate case
  // for it.
  if (text.empty()) return kDefaultUnitDataFill;
  // The prefix goes only when something follows it, so "0xF" becomes "F" and gives 15, while a
  // bare "0x" stays and fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.erase(0, 2);
  if (text.empty() || text.size() > 2) return std::nullopt;
  int value = 0;
  for (char c : text) {
    const int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + d;
  }
  return static_cast<uint8_t>(value);
}

// Twelve hex digits, grouped by "-" or "." or not at all (the reader drops ":").
std::optional<uint64_t> MacAddress(const std::string& text) {
  uint64_t value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == '-' || c == '.') continue;
    const int d = HexDigit(c);
    // A thirteenth digit is refused before it is shifted in, so the value never exceeds 48 bits.
    if (d < 0 || ++digits > 12) return std::nullopt;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  if (digits != 12) return std::nullopt;
  return value;
}

std::string MacText(uint64_t mac) {
  // Six pairs and five colons make 17 characters, plus the terminating zero.
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>(mac >> 40 & 0xFF),
                static_cast<unsigned>(mac >> 32 & 0xFF), static_cast<unsigned>(mac >> 24 & 0xFF),
                static_cast<unsigned>(mac >> 16 & 0xFF), static_cast<unsigned>(mac >> 8 & 0xFF),
                static_cast<unsigned>(mac & 0xFF));
  return text;
}

// The key tells validation which descriptor entry to blame. An empty reason leaves the explanation
// to validation, so a reason is passed only where the key's accepted values alone would not
// explain the refusal.
PackageFailure KeyRefusal(std::string message, const char* key, std::string reason = {}) {
  PackageFailure failure = FileFailure(message, std::move(reason));
  failure.Key = key;
  return failure;
}

std::string Hex2(uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

}  // namespace

// One key is enough: a descriptor with nothing but UNIT_DATA_FILL counts as declaring a slot, and
// is then refused for its missing offset rather than passing as a package without one.
bool DeclaresUnitSlot(const PackageParameters& p) {
  return p.UNIT_DATA_OFFSET != kNotGiven || p.UNIT_DATA_LENGTH != kNotGiven || !p.UNIT_DATA_FORMAT.empty() ||
         !p.UNIT_DATA_BASE.empty() || !p.UNIT_DATA_FILL.empty();
}

const char* UnitFormatName(UnitFormat format) {
  for (const FormatRow& row : kFormats)
    if (row.Format == format) return row.Name;
  return "ascii";
}

std::string ImageAddressText(uint64_t address) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%04llX", static_cast<unsigned long long>(address));
  return text;
}

std::string SlotRangeText(uint64_t first, uint64_t last) { return ImageAddressText(first) + ".." + ImageAddressText(last); }

std::string SlotText(const UnitSlot& slot) {
  return SlotRangeText(slot.Offset, slot.Last()) + " (" + UnitFormatName(slot.Format) + ", " +
         std::to_string(slot.Length) + (slot.Length == 1 ? " byte" : " bytes") + ", fill " + Hex2(slot.Fill) + ")";
}

std::string UnitDataAccepted(std::string_view key) {
  if (key == "UNIT_DATA_FORMAT") return "ascii, u32le, u32be, u64le, bcd or mac";
  if (key == "UNIT_DATA_FILL") return "one byte in hex, 00 to FF (FF when it is not given)";
  if (key == "UNIT_DATA_BASE") return "a MAC address of six bytes in hex, as 02-00-5E-10-00-00";
  return {};
}

std::optional<PackageFailure> UnitSlotFailure(const PackageParameters& p) {
  if (!DeclaresUnitSlot(p)) return std::nullopt;
  const auto missing = [](const char* key, const std::string& why) {
    return KeyRefusal("Unit data slot is incomplete!", key,
                      std::string(key) + " is not given: " + why +
                          ". Correct the descriptor, or ask the package's maker for a corrected package.");
  };
  constexpr const char* kSlotNeeds = "a slot needs UNIT_DATA_OFFSET, UNIT_DATA_LENGTH and UNIT_DATA_FORMAT";
  if (p.UNIT_DATA_OFFSET == kNotGiven) return missing("UNIT_DATA_OFFSET", kSlotNeeds);
  if (p.UNIT_DATA_LENGTH == kNotGiven) return missing("UNIT_DATA_LENGTH", kSlotNeeds);
  if (p.UNIT_DATA_FORMAT.empty()) return missing("UNIT_DATA_FORMAT", kSlotNeeds);
  // The bounds come from the shared rule table and are tested only once both numbers are known to
  // be given, so an absent key is reported as missing and not as out of range.
  for (Bound bound : {Bound::UnitDataOffset, Bound::UnitDataLength}) {
    const ValueRule& rule = RuleOf(bound);
    if (!rule.Holds(p)) return KeyRefusal(rule.Message, rule.Key);
  }
  const FormatRow* format = FormatNamed(p.UNIT_DATA_FORMAT);
  if (format == nullptr) return KeyRefusal("Wrong unit data format!", "UNIT_DATA_FORMAT");
  // A table length of 0 leaves the length free within its bounds; otherwise it must match exactly,
  // so u32le with a length of 8 is refused.
  if (format->Length != 0 && p.UNIT_DATA_LENGTH != format->Length)
    return KeyRefusal("Unit data format and length disagree!", "UNIT_DATA_LENGTH",
                      "UNIT_DATA_FORMAT=" + p.UNIT_DATA_FORMAT + " takes UNIT_DATA_LENGTH=" +
                          std::to_string(format->Length) + ", not " + std::to_string(p.UNIT_DATA_LENGTH) +
                          ". Correct the descriptor, or ask the package's maker for a corrected package.");
  if (!FillByte(p.UNIT_DATA_FILL)) return KeyRefusal("Wrong unit data fill!", "UNIT_DATA_FILL");
  if (format->Format == UnitFormat::Mac) {
    if (p.UNIT_DATA_BASE.empty())
      return missing("UNIT_DATA_BASE", "UNIT_DATA_FORMAT=mac adds each board's number to the base address it gives");
    if (!MacAddress(p.UNIT_DATA_BASE)) return KeyRefusal("Wrong unit data base!", "UNIT_DATA_BASE");
  }
  return std::nullopt;
}

std::optional<UnitSlot> UnitSlotOf(const PackageParameters& p) {
  // Running the whole check again is what makes the unchecked dereferences below valid: the format
  // is known, the fill parses and, for mac, so does the base.
  if (!DeclaresUnitSlot(p) || UnitSlotFailure(p)) return std::nullopt;
  UnitSlot slot;
  slot.Offset = static_cast<uint64_t>(p.UNIT_DATA_OFFSET);
  slot.Length = static_cast<uint32_t>(p.UNIT_DATA_LENGTH);
  slot.Format = FormatNamed(p.UNIT_DATA_FORMAT)->Format;
  slot.Fill = *FillByte(p.UNIT_DATA_FILL);
  if (slot.Format == UnitFormat::Mac) slot.MacBase = *MacAddress(p.UNIT_DATA_BASE);
  return slot;
}

std::optional<PackageFailure> SlotImageFailure(const UnitSlot& slot, const std::vector<uint8_t>& image) {
  // The first test keeps the subtraction from wrapping below zero, and subtracting instead of
  // adding avoids an overflow of offset plus length. In an image of 8192 bytes, a slot at 8176 of
  // 16 bytes just fits; one of 17 does not.
  if (slot.Offset >= image.size() || image.size() - slot.Offset < slot.Length) {
    PackageFailure failure =
        KeyRefusal(RuleOf(Bound::UnitDataOffset).Message, "UNIT_DATA_OFFSET",
                   "The slot " + SlotRangeText(slot.Offset, slot.Last()) + " (UNIT_DATA_OFFSET, UNIT_DATA_LENGTH) ends " +
                       "beyond the image of " + std::to_string(image.size()) + " bytes" +
                       (image.empty() ? std::string() : " (" + SlotRangeText(0, image.size() - 1) + ")") + ".");
    return failure;
  }
  const auto begin = image.begin() + static_cast<std::ptrdiff_t>(slot.Offset);
  if (std::all_of(begin, begin + slot.Length, [&slot](uint8_t b) { return b == slot.Fill; })) return std::nullopt;
  return KeyRefusal("the image holds other bytes at " + SlotRangeText(slot.Offset, slot.Last()) +
                        " than the slot's fill " + Hex2(slot.Fill) + ": is this the released build?",
                    "UNIT_DATA_FILL",
                    "Each board's own bytes go where the released image holds only the fill byte "
                    "(UNIT_DATA_FILL, FF when not given); an image with other bytes there is a build of its own. "
                    "Take the released package, or correct UNIT_DATA_OFFSET or UNIT_DATA_FILL.");
}

// Walks the image from byte 0, because each packet begins where the one before it ended. Say each
// packet takes 256 bytes and the slot is 496 to 527: the packet at 0 ends at 256 and is passed
// over, those at 256 and 512 are kept, and the walk stops at 768. The result is Begin 256, First 2
// and two lengths of 256.
SlotPackets PacketsOfSlot(const PackageParameters& params, const std::vector<uint8_t>& image, const UnitSlot& slot) {
  SlotPackets packets;
  // Validation bounds the packet to 3750 bytes.
  const auto capacity = static_cast<uint64_t>(std::max<int64_t>(params.BYTE_x_PAYL * params.PAYL_x_PCK, 0));
  uint32_t number = 0;
  for (uint64_t position = 0; position < image.size() && position <= slot.Last();) {
    const auto offered = static_cast<int32_t>(std::min<uint64_t>(image.size() - position, capacity));
    const int32_t taken = PacketTakes(image.data() + position, offered, params.BYTE_x_PAYL, params.PAYL_x_PCK);
    // Without progress the loop would never end, so the walk stops and returns what it has
    // gathered, possibly nothing.
    if (taken <= 0) break;
    ++number;
    const uint64_t end = position + static_cast<uint64_t>(taken);
    // The end is exclusive, so a packet ending exactly at the slot's offset holds none of it. The
    // loop condition has already ensured that the packet begins no later than the slot's last
    // byte.
    if (end > slot.Offset) {
      if (packets.Lengths.empty()) {
        packets.Begin = position;
        packets.First = number;
      }
      packets.Lengths.push_back(static_cast<uint32_t>(taken));
    }
    position = end;
  }
  return packets;
}

Result<UnitValue> UnitValueOf(const UnitSlot& slot, const std::string& serial) {
  UnitValue value;
  const std::string where = SlotText(slot);
  const auto refuse = [&](const std::string& shown, const std::string& why) {
    return FileFailure("Value " + shown + " does not fit the slot " + SlotRangeText(slot.Offset, slot.Last()) + "!",
                       "The serial " + serial + " gives " + shown + " for the slot " + where + ": " + why +
                           "; nothing was sent to the board.");
  };

  if (slot.Format == UnitFormat::Ascii) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
    // negative numbers.
    for (char c : serial)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
        return refuse("\"" + serial + "\"", "ascii takes printable characters (20 to 7E) only");
    if (serial.size() > slot.Length)
      return refuse("\"" + serial + "\"", "its " + std::to_string(serial.size()) + " characters are more than the " +
                                              std::to_string(slot.Length) + " bytes of the slot");
    value.Bytes.assign(serial.begin(), serial.end());
    // The padding is 00 and not the slot's fill, so a short serial overwrites the fill in the
    // whole slot.
    value.Bytes.resize(slot.Length, 0x00);
    value.Text = serial;
    return value;
  }

  // The number: the serial's trailing decimal digits.
  size_t from = serial.size();
  while (from > 0 && serial[from - 1] >= '0' && serial[from - 1] <= '9') --from;
  if (from == serial.size())
    return FileFailure("Serial " + serial + " gives no number for the slot " +
                           SlotRangeText(slot.Offset, slot.Last()) + "!",
                       "The slot " + where + " takes the number at the end of the board's serial, and \"" + serial +
                           "\" does not end in a decimal digit; nothing was sent to the board.");
  std::string digits = serial.substr(from);
  // Leading zeros go before any size check, so they never make a number too long: "SN-000120"
  // gives "120". For all zeros the search finds nothing, and the minimum keeps the last digit, so
  // "000" gives "0".
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  value.Text = digits;

  // Bcd works on the digits as text and returns before the 64-bit conversion, so its limit is the
  // slot's length alone. With 3 bytes, "1234" is padded to "001234" and stored as 00 12 34.
  if (slot.Format == UnitFormat::Bcd) {
    if (digits.size() > 2 * size_t{slot.Length})
      return refuse(digits, "its " + std::to_string(digits.size()) + " digits are more than the " +
                                std::to_string(2 * slot.Length) + " that " + std::to_string(slot.Length) +
                                (slot.Length == 1 ? " byte holds" : " bytes hold"));
    const std::string padded = std::string(2 * slot.Length - digits.size(), '0') + digits;
    for (size_t i = 0; i < padded.size(); i += 2)
      value.Bytes.push_back(static_cast<uint8_t>((padded[i] - '0') << 4 | (padded[i + 1] - '0')));
    return value;
  }

  uint64_t number = 0;
  for (char c : digits) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently.
    // 18446744073709551615 still passes; with a last digit of 6 it is refused.
    if (number > (std::numeric_limits<uint64_t>::max() - d) / 10)
      return refuse(digits, "no number of 64 bits holds it");
    number = number * 10 + d;
  }
  switch (slot.Format) {
    case UnitFormat::U32Le:
    case UnitFormat::U32Be:
      if (number > 0xFFFFFFFFull) return refuse(digits, "a u32 holds at most 4294967295");
      // Low byte first, whatever the host's own byte order: 120000 is 0x0001D4C0 and gives C0 D4
      // 01 00, which u32be then reverses to 00 01 D4 C0.
      for (int i = 0; i < 4; ++i) value.Bytes.push_back(static_cast<uint8_t>(number >> (8 * i)));
      if (slot.Format == UnitFormat::U32Be) std::reverse(value.Bytes.begin(), value.Bytes.end());
      return value;
    case UnitFormat::U64Le:
      for (int i = 0; i < 8; ++i) value.Bytes.push_back(static_cast<uint8_t>(number >> (8 * i)));
      return value;
    default: break;
  }
  // mac: the base's first three bytes are the maker's block; a number that carried into them
  // would give another maker's address.
  const uint64_t inBlock = slot.MacBase & 0xFFFFFF;
  // With the base 02-00-5E-10-00-00 the low three bytes are 0x100000, which leaves room for
  // numbers up to 15728639. The number 300, or 0x12C, gives 02:00:5E:10:01:2C.
  if (number > 0xFFFFFF - inBlock)
    return refuse(digits, "the base " + MacText(slot.MacBase) + " plus it leaves the base's block " +
                              MacText(slot.MacBase & ~uint64_t{0xFFFFFF}).substr(0, 8) + " (at most " +
                              std::to_string(0xFFFFFF - inBlock) + ")");
  const uint64_t mac = slot.MacBase + number;
  // An address is stored highest byte first, the order in which it is written.
  for (int i = 5; i >= 0; --i) value.Bytes.push_back(static_cast<uint8_t>(mac >> (8 * i)));
  // Replaces the bare number set earlier, so that the text shows the address the board really
  // gets.
  value.Text = MacText(mac);
  return value;
}

}  // namespace korvane
