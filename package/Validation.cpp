/*
 * Decides whether a package's parameters can be used and words the refusal when they cannot.
 * CheckParameters runs its checks in a fixed order, stops at the first that fails and adds the
 * value, its line in the descriptor and what the key takes. CheckRunLimits covers the device
 * count, the last device's address and the two answer waits, and refuses without that added
 * reason. Simple ranges come from one table, indexed by Bound, which also supplies the wording of
 * their refusals.
 */
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <utility>

#include "protocol/AnswerWait.h"
#include "protocol/Speeds.h"
#include "package/ImageFile.h"
#include "package/Package.h"
#include "package/Rules.h"
#include "package/Refusals.h"
#include "package/UnitData.h"

namespace korvane {
namespace {

PackageFailure Refusal(Concern on, const char* message, std::string key, std::string reason = {}) {
  PackageFailure failure;
  failure.On = on;
  failure.Message = message;
  failure.Key = std::move(key);
  failure.Reason = std::move(reason);
  return failure;
}

// In the order of Bound.
const ValueRule kValueRules[] = {
    {"BYTE_x_PAYL", 1, 125, "what a frame holds (1..125 bytes)", "Wrong bytes per payload!",
     [](const PackageParameters& p) { return p.BYTE_x_PAYL; }},
    {"PAYL_x_PCK", 1, 30, "what a packet holds (1..30 frames)", "Wrong payloads per packet!",
     [](const PackageParameters& p) { return int64_t{p.PAYL_x_PCK}; }},
    {"NUM_DEV", 0, 255, "0..255", "NUM_DEV is out of range 0..255!",
     [](const PackageParameters& p) { return int64_t{p.NUM_DEV}; }},
    // The slot's bounds bind only a package that declares a slot (UnitSlotFailure).
    {"UNIT_DATA_OFFSET", 0, static_cast<int64_t>(kMaxImageBytes) - 1, "a byte of the image (from 0)",
     "Unit data slot lies outside the image!", [](const PackageParameters& p) { return p.UNIT_DATA_OFFSET; }},
    {"UNIT_DATA_LENGTH", 1, kMaxUnitDataLength, "1..64 bytes", "Wrong unit data length!",
     [](const PackageParameters& p) { return p.UNIT_DATA_LENGTH; }},
};

// This compares only the number of rows. RuleOf indexes the table by the enum's value, so a row
// moved out of the order of Bound still compiles and has a key checked against another key's
// range.
static_assert(std::size(kValueRules) == static_cast<size_t>(Bound::Count), "one rule for every Bound");

// The floor of the reset's wait leaves time for a status answer, so that raising a short
// AUTO_RESET_TIME_OUT to it makes the reboot answerable.
static_assert(AnswerFits(kResetWaitFloorMs, kStatusAnswerBytes), "the reset's floor must hold a status answer");

std::optional<PackageFailure> Broken(Bound bound, const PackageParameters& p) {
  const ValueRule& rule = RuleOf(bound);
  if (rule.Holds(p)) return std::nullopt;
  return Refusal(Concern::File, rule.Message, rule.Key);
}

// The first check that fails; nullopt when all pass.
std::optional<PackageFailure> FirstFailure(const PackageFile& file, const PackageParameters& p) {
  // Version refusals come first, so a package that needs another protocol is refused for that even
  // when its other values are wrong as well.
  if (p.PROT_VER != 0) return Refusal(Concern::Version, "This version does not support new protocol!", "PROT_VER");
  if (p.WAIT_FW_CONF) return Refusal(Concern::Version, "This version does not support WAIT_FW_CONF!", "WAIT_FW_CONF");
  if (p.RX_ADD > kBroadcastAddress || p.FAM_ID > kBroadcastAddress)
    return Refusal(Concern::File, "Wrong address and id values!", p.RX_ADD > kBroadcastAddress ? "RX_ADD" : "FAM_ID");
  if (p.RX_ADD == kBroadcastAddress || p.FAM_ID == kBroadcastAddress)
    return Refusal(Concern::File, "Address cannot be broadcast!", p.RX_ADD == kBroadcastAddress ? "RX_ADD" : "FAM_ID");
  if (auto failure = Broken(Bound::BytesPerPayload, p)) return failure;
  if (auto failure = Broken(Bound::PayloadsPerPacket, p)) return failure;
  if (!IsSupportedSpeed(p.START_BAUD) || !IsSupportedSpeed(p.PROG_BAUD))
    return Refusal(Concern::File, "Wrong baud-rates!", !IsSupportedSpeed(p.START_BAUD) ? "START_BAUD" : "PROG_BAUD");
  if (auto failure = UnitSlotFailure(p)) return failure;
  // Only an ini descriptor has its image looked up as a file here. The reason is filled in at
  // once, so Explained passes this refusal on as it is.
  if (file.IsIniFile && !IsRegularFile(ImagePath(file, p.BIN_FILE)))
    return Refusal(Concern::File, refusals::kNoImageFile, "BIN_FILE",
                   MissingFileReason(ImagePath(file, p.BIN_FILE), "image (BIN_FILE)"));
  return std::nullopt;
}

// What a key takes, for the reason of its refusal.
std::string Accepted(std::string_view key) {
  if (key == "START_BAUD" || key == "PROG_BAUD") {
    std::string speeds;
    // Joins the speeds as a sentence does: three entries A, B and C give "A, B or C", and a single
    // one stands alone because i == 0 is tested first.
    for (size_t i = 0; i < kLineSpeedCount; ++i)
      speeds += (i == 0 ? "" : i + 1 == kLineSpeedCount ? " or " : ", ") + std::to_string(kLineSpeeds[i].BitsPerSecond);
    return "a speed that the boot loader knows: " + speeds + " bit/s";
  }
  if (key == "RX_ADD" || key == "FAM_ID") return std::string("0 to 252 (") + kReservedAddresses + ")";
  if (key == "PROT_VER") return "0, the protocol that this version speaks";
  if (key == "WAIT_FW_CONF") return "N: this version does not wait for a firmware's confirmation";
  // The range texts come from the same rows that Broken tests, so a changed range needs its text
  // changed in the same row.
  for (const ValueRule& rule : kValueRules)
    if (key == rule.Key) return rule.Bound;
  return UnitDataAccepted(key);
}

// The line of the descriptor that set key last (the one the reading kept), 0 when none did.
uint64_t KeyLine(const PackageFile& file, std::string_view key) {
  uint64_t line = 0;
  uint64_t found = 0;
  const auto look = [&](std::string_view text) {
    ++line;
    const LineReading reading = InterpretLine(text);
    if (reading.What == LineReading::Outcome::Stored && reading.Key != nullptr && key == reading.Key) found = line;
    return true;
  };
  // A walk that fails gives 0 even if the key was met before, and Explained then names the file
  // without a line.
  if (!ForEachDescriptorLine(file, look, nullptr)) return 0;
  return found;
}

// A refusal of a key's value names the value, where it was set and what would be taken.
PackageFailure Explained(PackageFailure failure, const PackageFile& file, const PackageParameters& p) {
  if (failure.Key.empty() || !failure.Reason.empty()) return failure;
  const std::string accepted = Accepted(failure.Key);
  if (accepted.empty()) return failure;
  failure.Line = KeyLine(file, failure.Key);
  const std::string where = failure.Line == 0 ? file.FileName : file.FileName + ":" + std::to_string(failure.Line);
  failure.Reason = failure.Key + "=" + KeyValueText(p, failure.Key) + " (" + where + ") is refused: " + failure.Key +
                   " takes " + accepted +
                   ". Correct the descriptor, or ask the package's maker for "
                   "a corrected package.";
  return failure;
}

}  // namespace

const ValueRule& RuleOf(Bound bound) { return kValueRules[static_cast<size_t>(bound)]; }

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. The reset's wait is read with the floor applied, which gives the same figure
// whether or not CheckParameters has already raised it.
const std::vector<AnswerWaitKey>& AnswerWaitKeys() {
  static const std::vector<AnswerWaitKey> kKeys = {
      {"WR_FLASH_TIME_OUT", "SEND_WRITE_FLASH_COMM=Y", Step::WriteFlashExit,
       [](const PackageParameters& p) { return p.SEND_WRITE_FLASH_COMM; },
       [](const PackageParameters& p) { return p.WR_FLASH_TIME_OUT; }},
      {"AUTO_RESET_TIME_OUT", "AUTO_SW_RESET=N", Step::Reboot,
       [](const PackageParameters& p) { return !p.AUTO_SW_RESET; },
       [](const PackageParameters& p) { return std::max(p.AUTO_RESET_TIME_OUT, kResetWaitFloorMs); }},
  };
  return kKeys;
}

Result<Done> CheckParameters(const PackageFile& file, PackageParameters& params) {
  if (std::optional<PackageFailure> failure = FirstFailure(file, params)) return Explained(*failure, file, params);
  // Reached only when no check failed, so refused parameters stay as they were read.
  if (params.AUTO_RESET_TIME_OUT < kResetWaitFloorMs) params.AUTO_RESET_TIME_OUT = kResetWaitFloorMs;
  return Done{};
}

// Devices count from 1, so device 1 sits at base: base 10 with increment 2 puts device 3 at 10 + 2
// * 2 = 14. The 64-bit arithmetic keeps a large increment from wrapping back into the range of bus
// addresses.
int64_t DeviceAddress(uint8_t base, int32_t increment, int32_t device) {
  return int64_t{base} + int64_t{increment} * (device - 1);
}

Result<Done> CheckRunLimits(const PackageParameters& params) {
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  if (auto failure = Broken(Bound::Devices, params)) return *failure;
  const char* fault = nullptr;
  const char* key = nullptr;
  if (params.NUM_DEV > 0) {
    // The addresses step evenly, so the first and the last bound them all.
    const int64_t last = DeviceAddress(params.RX_ADD, params.ADD_INCR, params.NUM_DEV);
    if (!IsBusAddress(last)) {
      fault = refusals::kAddressOutOfRange;
      key = "ADD_INCR";
    }
  }
  // Each wait is checked only where the package uses it, and only while no fault was found, so the
  // first fault is the one reported.
  if (!fault && params.SEND_WRITE_FLASH_COMM &&
      (params.WR_FLASH_TIME_OUT < 0 || params.WR_FLASH_TIME_OUT > kInt32Max)) {
    fault = "WR_FLASH_TIME_OUT is out of range 0..2147483647!";
    key = "WR_FLASH_TIME_OUT";
  }
  if (!fault && !params.AUTO_SW_RESET && (params.AUTO_RESET_TIME_OUT < 0 || params.AUTO_RESET_TIME_OUT > kInt32Max)) {
    fault = "AUTO_RESET_TIME_OUT is out of range 0..2147483647!";
    key = "AUTO_RESET_TIME_OUT";
  }
  if (!fault) return Done{};
  return Refusal(Concern::File, fault, key);
}

}  // namespace korvane
