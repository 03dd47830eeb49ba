/*
 * Reads descriptor lines of the form KEY=value into PackageParameters and gives the values back as
 * text. The table kKeys drives both directions. InterpretLine finds the key and converts its
 * number without touching any parameters, and ApplyLine then stores that reading through the
 * entry's member pointer; CollectParameters does both for one line. A reading carries its key as a
 * position in kKeys, so it has a meaning only together with this table. KeyValueText and
 * ParameterListing go through the same entries to print.
 */
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/Package.h"
#include "package/Rules.h"
#include "package/UnitData.h"

namespace korvane {
namespace {

// Characters outside this set are dropped from a line, spaces among them: "BIN_FILE = my app.bin"
// is read as "BIN_FILE=myapp.bin".
bool IsKept(unsigned char c) {
  return c == '-' || c == '.' || (c >= '0' && c <= '9') || c == '=' || (c >= 'A' && c <= 'Z') || c == '_' ||
         (c >= 'a' && c <= 'z');
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converts value as a whole into a signed number of `bits` (32 or 64) bits: decimal within the
// signed range, or hexadecimal (0x, 0X, x, X) of up to the full width read as a bit pattern.
// Leading zeros may be any number long, so the digits are not counted, only the value.
bool ConvertNumber(std::string_view value, int bits, int64_t* out) {
  // The sign comes before any prefix: -0x10 is -16, while 0x-10 fails because the minus is no hex
  // digit.
  bool negative = false;
  if (!value.empty() && value.front() == '-') {
    negative = true;
    value.remove_prefix(1);
  }
  bool hex = false;
  if (value.size() >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    hex = true;
    value.remove_prefix(2);
  } else if (!value.empty() && (value[0] == 'x' || value[0] == 'X')) {
    hex = true;
    value.remove_prefix(1);
  }
  // Catches the empty value as well as a bare "-", "0x" or "x", which would otherwise pass as 0.
  if (value.empty()) return false;

  // Shifting a 64-bit number by 64 is undefined, so the full width has a case of its own.
  const uint64_t fullMask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  if (hex) {
    uint64_t pattern = 0;
    for (char c : value) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      // One more digit would push set bits out of the width. At 32 bits 0x0FFFFFFF may still take
      // a digit, 0x10000000 may not; leading zeros leave the pattern at 0 and pass.
      if (pattern > (fullMask >> 4)) return false;
      pattern = (pattern << 4) | static_cast<uint64_t>(d);
    }
    // Two's complement within the width: -0x1 at 32 bits becomes FFFFFFFF, which the extension
    // below turns into -1.
    if (negative) pattern = (~pattern + 1) & fullMask;
    // Sign-extend the pattern from its width.
    const uint64_t signBit = uint64_t{1} << (bits - 1);
    // At 32 bits 0x80000000 becomes -2147483648, and 0x7FFFFFFF stays positive.
    if (bits < 64 && (pattern & signBit) != 0) pattern |= ~fullMask;
    *out = static_cast<int64_t>(pattern);
    return true;
  }

  // Decimal: the magnitude may reach 2^(bits-1) only for a negative number.
  const uint64_t limit = (uint64_t{1} << (bits - 1)) - (negative ? 0 : 1);
  uint64_t magnitude = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so magnitude cannot wrap. At 32 bits the limit is 2147483647:
    // after 214748364 a 7 passes, since (limit - 7) / 10 is 214748364, and an 8 fails. With a
    // minus the limit is one higher and the 8 passes.
    if (magnitude > (limit - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  *out = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  return true;
}

using P = PackageParameters;

// The kind decides both the width of the conversion and the field written. The two version kinds
// share the one field Version.
enum class Kind { Version0, Version1, Text, Flag, Byte, Int32, Int32Wide, Int64 };

// A descriptor key and the field it fills; only the pointer that matches its kind is set.
struct Key {
  const char* Name;
  Kind Type;
  std::string P::*Text = nullptr;
  bool P::*Flag = nullptr;
  uint8_t P::*Byte = nullptr;
  int32_t P::*Int32 = nullptr;
  // Serves Int32Wide as well as Int64. The table's users pick a pointer by Type alone, so an entry
  // whose Type and pointer disagree would go through a null member pointer; the functions below
  // set both together.
  int64_t P::*Int64 = nullptr;
};

// No pointer is set, because ApplyLine and KeyValueText work on Version directly.
constexpr Key Version(const char* name, Kind type) { return Key{name, type}; }
constexpr Key Text(const char* name, std::string P::*field) {
  Key k{name, Kind::Text};
  k.Text = field;
  return k;
}
constexpr Key Flag(const char* name, bool P::*field) {
  Key k{name, Kind::Flag};
  k.Flag = field;
  return k;
}
constexpr Key Byte(const char* name, uint8_t P::*field) {
  Key k{name, Kind::Byte};
  k.Byte = field;
  return k;
}
constexpr Key Int32(const char* name, int32_t P::*field) {
  Key k{name, Kind::Int32};
  k.Int32 = field;
  return k;
}
// Converted at 32 bits, kept in a 64-bit field.
constexpr Key Int32Wide(const char* name, int64_t P::*field) {
  Key k{name, Kind::Int32Wide};
  k.Int64 = field;
  return k;
}
constexpr Key Int64(const char* name, int64_t P::*field) {
  Key k{name, Kind::Int64};
  k.Int64 = field;
  return k;
}

// The matching order is part of the format: a key whose name holds another key's name
// comes before it (SYNC_TRIM_VAL before SYNC_TRIM, REPEATED_PACKET_DELAY before PACKET_DELAY).
const Key kKeys[] = {
    Version("VERSION_0", Kind::Version0),
    Version("VERSION_1", Kind::Version1),
    Text("BIN_FILE", &P::BIN_FILE),
    Byte("FILE_TYP", &P::FILE_TYP),
    Int32("START_BAUD", &P::START_BAUD),
    Int32("PROG_BAUD", &P::PROG_BAUD),
    Int32Wide("BYTE_x_PAYL", &P::BYTE_x_PAYL),
    Int32("PAYL_x_PCK", &P::PAYL_x_PCK),
    Flag("WAIT_FW_CONF", &P::WAIT_FW_CONF),
    Int64("FW_ASYNC_TIME_OUT", &P::FW_ASYNC_TIME_OUT),
    Byte("SYNC_TRIM_PRTY_H", &P::SYNC_TRIM_PRTY_H),
    Byte("SYNC_TRIM_PRTY_L", &P::SYNC_TRIM_PRTY_L),
    Byte("SYNC_TRIM_VAL", &P::SYNC_TRIM_VAL),
    Flag("SYNC_TRIM", &P::SYNC_TRIM),
    Text("DEV_ID", &P::DEV_ID),
    Byte("PROT_VER", &P::PROT_VER),
    Byte("FAM_ID", &P::FAM_ID),
    Byte("RX_ADD", &P::RX_ADD),
    Int32("NUM_DEV", &P::NUM_DEV),
    Int32("ADD_INCR", &P::ADD_INCR),
    Flag("SEND_WRITE_FLASH_COMM", &P::SEND_WRITE_FLASH_COMM),
    Flag("WRITE_FLASH_VERIFY", &P::WRITE_FLASH_VERIFY),
    Int64("WR_FLASH_TIME_OUT", &P::WR_FLASH_TIME_OUT),
    Flag("COMPACT_LINE", &P::COMPACT_LINE),
    Flag("REPEAT_PACKETS", &P::REPEAT_PACKETS),
    Flag("AUTO_SW_RESET", &P::AUTO_SW_RESET),
    Int64("AUTO_RESET_TIME_OUT", &P::AUTO_RESET_TIME_OUT),
    Int64("REPEATED_PACKET_DELAY", &P::REPEATED_PACKET_DELAY),
    Int64("PACKET_DELAY", &P::PACKET_DELAY),
    Int64("DEVICE_ANSWER_TIMEOUT", &P::DEVICE_ANSWER_TIMEOUT),
    Int64("UNIT_DATA_OFFSET", &P::UNIT_DATA_OFFSET),
    Int64("UNIT_DATA_LENGTH", &P::UNIT_DATA_LENGTH),
    Text("UNIT_DATA_FORMAT", &P::UNIT_DATA_FORMAT),
    Text("UNIT_DATA_BASE", &P::UNIT_DATA_BASE),
    Text("UNIT_DATA_FILL", &P::UNIT_DATA_FILL),
};

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool IsUnitDataKey(std::string_view name) { return name.rfind("UNIT_DATA_", 0) == 0; }

// The result is false throughout, so that a caller can report and fail in one return. error may be
// null.
bool OutOfRange(std::string_view key, std::string* error) {
  if (error) *error = "Value of " + std::string(key) + " is out of range!";
  return false;
}

}  // namespace

// Two jobs, chosen by check. With false it resets params to the defaults and returns true; with
// true it changes nothing and tells whether at least one of the eight fields compared differs from
// its default. Other fields, such as PROG_BAUD, do not count.
bool ManageVars(PackageParameters& params, bool check) {
  const PackageParameters defaults;
  if (!check) {
    params = defaults;
    return true;
  }
  return params.FILE_TYP != defaults.FILE_TYP || params.BIN_FILE != defaults.BIN_FILE ||
         params.NUM_DEV != defaults.NUM_DEV || params.PROT_VER != defaults.PROT_VER ||
         params.FAM_ID != defaults.FAM_ID || params.RX_ADD != defaults.RX_ADD ||
         params.BYTE_x_PAYL != defaults.BYTE_x_PAYL || params.PAYL_x_PCK != defaults.PAYL_x_PCK;
}

// The order of the tests decides the outcome. A semicolon anywhere makes the whole line a comment,
// even behind a value: "NUM_DEV=2;two" stores nothing. This test and the one for brackets look at
// the raw line, because the filter drops those characters.
LineReading InterpretLine(std::string_view line) {
  LineReading r;
  if (line.find(';') != std::string_view::npos) {
    r.What = LineReading::Outcome::Comment;
    return r;
  }
  const size_t open = line.find('[');
  const size_t close = line.find(']');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    r.What = LineReading::Outcome::Section;
    return r;
  }

  for (char c : line)
    if (IsKept(static_cast<unsigned char>(c))) r.Text.push_back(c);

  const size_t eq = r.Text.find('=');
  if (eq == std::string::npos) {
    r.What = LineReading::Outcome::NoEquals;
    return r;
  }
  r.Value = r.Text.substr(eq + 1);
  if (r.Value.find('=') != std::string::npos) {
    r.What = LineReading::Outcome::SecondEquals;
    return r;
  }

  for (const Key& key : kKeys) {
    // The name may stand anywhere in the kept text, and the first entry in table order wins, so a
    // longer name has to be tried before a shorter one that it contains.
    if (r.Text.find(key.Name) == std::string::npos) continue;
    // "SYNC_TRIM_VAL=Y" shows the fall-through: Y is no number, so SYNC_TRIM_VAL is noted in
    // NotNumbers, the search goes on, and the flag SYNC_TRIM matches and is stored.
    if (key.Type != Kind::Text && key.Type != Kind::Flag &&
        !ConvertNumber(r.Value, key.Type == Kind::Int64 ? 64 : 32, &r.Number)) {
      r.NotNumbers.push_back(key.Name);  // try the next key
      continue;
    }
    r.What = LineReading::Outcome::Stored;
    r.Key = key.Name;
    // Works only because key is a reference into kKeys; a copy would have an unrelated address.
    r.KeyIndex = static_cast<int>(&key - kKeys);
    return r;
  }
  r.What = LineReading::Outcome::NoKey;
  return r;
}

// A reading that is not Stored counts as success and changes nothing. False means a value out of
// range, and params is then left as it was.
bool ApplyLine(PackageParameters& params, const LineReading& r, std::string* error) {
  if (r.What != LineReading::Outcome::Stored) return true;
  const Key& key = kKeys[r.KeyIndex];
  const int64_t n = r.Number;
  switch (key.Type) {
    case Kind::Text: params.*key.Text = r.Value; break;
    // Only a lone Y or y sets the flag; any other text, "YES" included, clears it.
    case Kind::Flag: params.*key.Flag = r.Value == "Y" || r.Value == "y"; break;
    case Kind::Version0:
    case Kind::Version1: {
      // Each key replaces its own part and keeps the other's byte. From Version 258 (1 and 2),
      // VERSION_0=3 gives 2 + 768 = 770, and VERSION_1=5 then gives 768 + 5 = 773. The sum is made
      // in 64 bits, so the range test below sees its true value.
      const int64_t v = key.Type == Kind::Version0 ? (params.Version & 255) + 256 * n : (params.Version & 65280) + n;
      if (v < INT32_MIN || v > INT32_MAX) return OutOfRange(key.Name, error);
      params.Version = static_cast<int32_t>(v);
      break;
    }
    case Kind::Byte:
      if (n < 0 || n > 255) return OutOfRange(key.Name, error);
      params.*key.Byte = static_cast<uint8_t>(n);
      break;
    // InterpretLine converted this kind at 32 bits, so the cast loses nothing.
    case Kind::Int32: params.*key.Int32 = static_cast<int32_t>(n); break;
    default: params.*key.Int64 = n; break;
  }
  return true;
}

bool CollectParameters(PackageParameters& params, std::string_view line, std::string* error) {
  return ApplyLine(params, InterpretLine(line), error);
}

// Takes the exact name, unlike the search in InterpretLine.
KeyKind KindOfKey(std::string_view name) {
  for (const Key& key : kKeys) {
    if (name != key.Name) continue;
    switch (key.Type) {
      case Kind::Text: return KeyKind::Text;
      case Kind::Flag: return KeyKind::Flag;
      default: return KeyKind::Number;
    }
  }
  return KeyKind::None;
}

// The views point at the table's string literals, so they stay valid after the call.
std::vector<std::string_view> DescriptorKeys() {
  std::vector<std::string_view> names;
  for (const Key& key : kKeys) names.emplace_back(key.Name);
  return names;
}

// The version keys give one byte each: Version 770 reads as 3 and 2. A 64-bit value equal to
// kNotGiven gives empty text, as does an unknown name.
std::string KeyValueText(const PackageParameters& params, std::string_view name) {
  for (const Key& key : kKeys) {
    if (name != key.Name) continue;
    switch (key.Type) {
      case Kind::Version0: return std::to_string((params.Version >> 8) & 255);
      case Kind::Version1: return std::to_string(params.Version & 255);
      case Kind::Text: return params.*key.Text;
      case Kind::Flag: return params.*key.Flag ? "Y" : "N";
      case Kind::Byte: return std::to_string(params.*key.Byte);
      case Kind::Int32: return std::to_string(params.*key.Int32);
      default: return params.*key.Int64 == kNotGiven ? std::string() : std::to_string(params.*key.Int64);
    }
  }
  return {};
}

bool IsKeptInDescriptor(unsigned char c) { return IsKept(c); }

std::vector<std::pair<std::string, std::string>> ParameterListing(const PackageParameters& params) {
  // The matching order, except that a key comes before the keys whose names hold its name
  // (SYNC_TRIM before SYNC_TRIM_VAL), and the two version keys are one VERSION.
  // The slot's keys only where the package declares a slot: any other package lists as before.
  const bool slot = DeclaresUnitSlot(params);
  std::vector<const Key*> order;
  for (const Key& key : kKeys) {
    if (key.Type == Kind::Version1) continue;
    if (!slot && IsUnitDataKey(key.Name)) continue;
    auto at = order.end();
    for (auto it = order.begin(); it != order.end(); ++it) {
      // The key goes before the first listed name that contains it: SYNC_TRIM lands ahead of
      // SYNC_TRIM_PRTY_H, and PACKET_DELAY ahead of REPEATED_PACKET_DELAY. With no such name it
      // goes to the end.
      if (std::string_view((*it)->Name).find(key.Name) != std::string_view::npos) {
        at = it;
        break;
      }
    }
    order.insert(at, &key);
  }
  std::vector<std::pair<std::string, std::string>> listing;
  for (const Key* key : order) {
    // This entry stands for both version keys and lists the combined number, such as 770 for 3 and
    // 2.
    if (key->Type == Kind::Version0)
      listing.emplace_back("VERSION", std::to_string(params.Version));
    else
      listing.emplace_back(key->Name, KeyValueText(params, key->Name));
  }
  return listing;
}

}  // namespace korvane
