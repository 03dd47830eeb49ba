/*
 * Turns the text of a fault or a device, as given on the command line or in a scenario file, into
 * Fault and DeviceId values. ParseFault and ParseDeviceId cut their text at the colons with Split
 * and hand the parts to the range-checking helpers Number and HexBytes. A failure travels one way:
 * the helper writes its message through the error pointer and returns false, and the parser then
 * returns nullopt. FaultSyntax is the help text of the same grammar, so a changed form or default
 * must be changed there too.
 */
#include <limits>
#include <string>
#include <vector>

#include "devsim/SimBus.h"

namespace korvane::devsim {

namespace {

// The parts are views into the caller's text and live no longer than it does. Empty parts are
// kept: "a::b" gives "a", "" and "b". Even an empty text gives one empty part, so parts[0] exists
// in every result.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  for (;;) {
    size_t at = text.find(separator, begin);
    parts.push_back(text.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin));
    if (at == std::string_view::npos) return parts;
    begin = at + 1;
  }
}

// Returns false so that a caller can report and give up in one statement. A null error drops the
// message.
bool Fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

// A number within [low, high] into *out, or false with *error naming what was wanted.
bool Number(std::string_view text, int64_t low, int64_t high, const char* what, int64_t* out, std::string* error) {
  auto n = ParseNumber(text);
  if (!n || *n < low || *n > high) {
    std::string message = std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", not \"" + std::string(text) + "\"";
    // Codes are written in hex in the documents (0E, 1B): hex digits without their prefix
    // are a likely slip, so say how hex is written here.
    if (!n && ParseNumber("0x" + std::string(text)))
      message += " (hex numbers are written with 0x, as 0x" + std::string(text) + ")";
    return Fail(error, message);
  }
  *out = *n;
  return true;
}

// One or more bytes as hex digit pairs ("00", "55AA", "0x0001"), at most 64 bytes.
bool HexBytes(std::string_view text, std::vector<uint8_t>* out, std::string* error) {
  std::string_view digits = text;
  // The prefix goes only when something follows it: a bare "0x" stays whole and fails at its x,
  // which has no digit value.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // 128 digits are the limit of 64 bytes. Refusing an odd count also keeps digits[i + 1] inside
  // the text in the loop below.
  bool ok = !digits.empty() && digits.size() % 2 == 0 && digits.size() <= 128;
  out->clear();
  for (size_t i = 0; ok && i < digits.size(); i += 2) {
    const int high = value(digits[i]);
    const int low = value(digits[i + 1]);
    ok = high >= 0 && low >= 0;
    // Pairs before a bad one are already stored ("55zz" leaves 55 in *out), so a caller must go by
    // the result and not by *out.
    if (ok) out->push_back(static_cast<uint8_t>(high * 16 + low));
  }
  if (!ok)
    return Fail(error, "the junk bytes are 1 to 64 bytes as hex digit pairs such as 00 or 55AA, not \"" +
                           std::string(text) + "\"");
  return true;
}

}  // namespace

// The whole text must be digits: a sign, a space or a trailing letter gives nullopt, so a result
// is never negative. A leading zero does not mean octal: "010" is 10.
std::optional<int64_t> ParseNumber(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    // Checked before it happens: an overflow would be undefined, and a wrapped value could
    // pass for a small one.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / base) return std::nullopt;
    // The largest value still passes: before the last digit of 9223372036854775807, value is
    // 922337203685477580, which equals (max - 7) / 10. A last digit of 8 lowers that bound by one
    // and is refused.
    value = value * base + digit;
  }
  return value;
}

// Parts left out keep the defaults of DeviceId: "0x10:3" sets address 16 and family 3 and leaves
// the protocol version. An empty part, as in "1::2", is an error, because Number refuses empty
// text.
std::optional<DeviceId> ParseDeviceId(std::string_view text, std::string* error) {
  auto parts = Split(text, ':');
  if (parts.size() > 3) {
    Fail(error, "a device is ADDR[:FAM[:PROT]], not \"" + std::string(text) + "\"");
    return std::nullopt;
  }
  DeviceId id;
  int64_t v;
  const char* names[] = {"the address", "the family id", "the protocol version"};
  // Both arrays follow the order of the text and have three entries, so the check for more than
  // three parts must come before they are indexed.
  uint8_t* fields[] = {&id.Address, &id.FamilyId, &id.ProtocolVersion};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!Number(parts[i], 0, 255, names[i], &v, error)) return std::nullopt;
    *fields[i] = static_cast<uint8_t>(v);
  }
  return id;
}

const char* FaultSyntax() {
  return "Faults (--fault, or one a line of a --scenario file):\n"
         "  Numbers are decimal or 0x hex. A fault with @ADDR concerns the device at\n"
         "  that address, which must be on the bus; without @ADDR, every device.\n"
         "  Packets count from 1 for each device. A spoilt send is not taken, so its\n"
         "  repeat keeps the same number, and image bytes are stored once.\n"
         "\n"
         "  noboot[@ADDR]           The device is not in boot mode: it answers nothing.\n"
         "  refuse:CMD[:CODE][@ADDR]\n"
         "                          Command CMD (a code such as 0x0E, or \"image\" for the\n"
         "                          image packets) is refused with status CODE (0x01 by\n"
         "                          default).\n"
         "  drop:N[:K][@ADDR]       Packet N goes unanswered for its first K sends (1 by\n"
         "                          default).\n"
         "  badcrc:N[:K][@ADDR]     The answer to packet N has a wrong CRC for its first K\n"
         "                          sends.\n"
         "  delay:MS[:N][@ADDR]     Answers come MS milliseconds later (all of them, or\n"
         "                          packet N's only).\n"
         "  erasehang[@ADDR]        The erase command is never answered.\n"
         "  mute:N[@ADDR]           The device answers N packets, then nothing more.\n"
         "  noise:COUNT[:N][@ADDR]  COUNT noise bytes (55) go out before every answer (or\n"
         "                          before packet N's).\n"
         "  junk:COUNT[:HEX[:N]][@ADDR]\n"
         "                          COUNT junk bytes go out instead of every answer (or of\n"
         "                          packet N's answer): HEX repeated, 1 to 64 bytes as hex\n"
         "                          digit pairs (00 by default, a line held low). The\n"
         "                          packet is not taken.\n"
         "  oversize:N[:K][@ADDR]   The answer to packet N announces 200 payload bytes,\n"
         "                          more than an answer frame holds, for its first K\n"
         "                          sends.\n";
}

std::optional<Fault> ParseFault(std::string_view text, std::string* error) {
  Fault fault;
  std::string_view body = text;
  // The address is cut off before the colons are looked at: "drop:3:2@0x10" gives address 16 and
  // the parts drop, 3 and 2. Whether a device has that address is not checked here, since the
  // parser sees no bus.
  if (size_t at = text.rfind('@'); at != std::string_view::npos) {
    int64_t address;
    if (!Number(text.substr(at + 1), 0, 255, "the address after @", &address, error)) return std::nullopt;
    fault.Address = static_cast<uint8_t>(address);
    body = text.substr(0, at);
  }
  auto parts = Split(body, ':');
  const std::string_view kind = parts[0];
  const size_t args = parts.size() - 1;
  // args leaves out the kind itself. This check must pass before parts[1] and later parts are
  // read, as they may not exist.
  auto arity = [&](size_t low, size_t high, const char* form) {
    if (args >= low && args <= high) return true;
    return Fail(error, std::string("the fault is written ") + form + ", not \"" + std::string(text) + "\"");
  };
  int64_t v;
  // Bounds packet numbers and repeat counts, and keeps the casts to int below from losing
  // anything.
  constexpr int64_t kMany = 1000000;

  if (kind == "noboot") {
    if (!arity(0, 0, "noboot[@ADDR]")) return std::nullopt;
    fault.Kind = FaultKind::NotInBootMode;
  } else if (kind == "erasehang") {
    if (!arity(0, 0, "erasehang[@ADDR]")) return std::nullopt;
    fault.Kind = FaultKind::EraseHang;
  } else if (kind == "refuse") {
    if (!arity(1, 2, "refuse:CMD[:CODE][@ADDR]")) return std::nullopt;
    fault.Kind = FaultKind::Refuse;
    if (parts[1] == "image") {
      // A marker in place of a command code: Bus::Answer compares it only while the device expects
      // image packets, and compares real codes only while it does not.
      fault.Command = kImagePackets;
    } else {
      if (!Number(parts[1], 0, 255, "the command code", &v, error)) return std::nullopt;
      fault.Command = static_cast<int>(v);
    }
    if (args == 2) {
      // 00 would accept the packet, and FE/FF would break the answer frame.
      if (!Number(parts[2], 1, 0xFD, "the refusing code", &v, error)) return std::nullopt;
      fault.Code = static_cast<uint8_t>(v);
    }
  } else if (kind == "drop" || kind == "badcrc" || kind == "oversize") {
    if (!arity(1, 2, "drop|badcrc|oversize:N[:K][@ADDR]")) return std::nullopt;
    // The three kinds share one form and one meaning: Packet picks the packet and Times is how
    // many of its sends are spoilt. Without K, Times keeps the default of Fault.
    fault.Kind = kind == "drop" ? FaultKind::Drop : kind == "badcrc" ? FaultKind::BadCrc : FaultKind::Oversize;
    if (!Number(parts[1], 1, kMany, "the packet number", &v, error)) return std::nullopt;
    fault.Packet = static_cast<int>(v);
    if (args == 2) {
      if (!Number(parts[2], 1, kMany, "the number of sends", &v, error)) return std::nullopt;
      fault.Times = static_cast<int>(v);
    }
  } else if (kind == "delay" || kind == "noise") {
    const bool delay = kind == "delay";
    if (!arity(1, 2, delay ? "delay:MS[:N][@ADDR]" : "noise:COUNT[:N][@ADDR]")) return std::nullopt;
    fault.Kind = delay ? FaultKind::Delay : FaultKind::Noise;
    // A delay may be 0 and goes up to one hour. Noise needs at least one byte and stops at 4096.
    if (!Number(parts[1], delay ? 0 : 1, delay ? 3600000 : 4096, delay ? "the delay" : "the noise count", &v, error))
      return std::nullopt;
    if (delay)
      fault.Milliseconds = v;
    else
      fault.Count = static_cast<int>(v);
    // Bus::Answer reads a Packet of 0 as every packet, which is why N itself starts at 1.
    if (args == 2) {
      if (!Number(parts[2], 1, kMany, "the packet number", &v, error)) return std::nullopt;
      fault.Packet = static_cast<int>(v);
    }
  } else if (kind == "junk") {
    if (!arity(1, 3, "junk:COUNT[:HEX[:N]][@ADDR]")) return std::nullopt;
    fault.Kind = FaultKind::Junk;
    if (!Number(parts[1], 1, 4096, "the junk count", &v, error)) return std::nullopt;
    fault.Count = static_cast<int>(v);
    // A HexBytes that succeeds leaves at least one byte, which Bus::Answer relies on when it
    // repeats the pattern modulo its size. The parts go by position, so N cannot be given without
    // HEX.
    if (args >= 2 && !HexBytes(parts[2], &fault.Bytes, error)) return std::nullopt;
    if (args == 3) {
      if (!Number(parts[3], 1, kMany, "the packet number", &v, error)) return std::nullopt;
      fault.Packet = static_cast<int>(v);
    }
  } else if (kind == "mute") {
    if (!arity(1, 1, "mute:N[@ADDR]")) return std::nullopt;
    fault.Kind = FaultKind::Mute;
    // Here 0 is allowed: Bus::Answer falls silent once PacketsAnswered reaches Count, so the
    // device then answers nothing from its first packet on.
    if (!Number(parts[1], 0, kMany, "the number of answers", &v, error)) return std::nullopt;
    fault.Count = static_cast<int>(v);
  } else {
    Fail(error, "unknown fault \"" + std::string(text) + "\"");
    return std::nullopt;
  }
  return fault;
}

}  // namespace korvane::devsim
