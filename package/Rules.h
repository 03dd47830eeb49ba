// The bounds that a run puts on the parameters, in one table that validation and the lint
// both read, and the parameters listed as korvane-cli --check lists them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/PackageParams.h"
#include "protocol/Commands.h"

namespace korvane {

// The addresses of the bus: a device's is 0..252; 253 is the broadcast address, 254 and 255
// are reserved. Validation refuses RX_ADD and FAM_ID outside that, and the lint warns of a
// device that ADD_INCR puts there.
inline constexpr int64_t kBroadcastAddress = 253;
inline constexpr int64_t kLastAddress = 255;
inline constexpr const char* kReservedAddresses = "253 is the broadcast address, 254 and 255 are reserved";
constexpr bool IsBusAddress(int64_t address) { return address >= 0 && address <= kLastAddress; }

// The shortest wait after the reset that a run makes, whatever AUTO_RESET_TIME_OUT says.
inline constexpr int64_t kResetWaitFloorMs = 250;

// An answer wait that the package gives: the wait of one step, which the run takes only when
// the package asks for it. A wait takes one byte a poll (protocol/AnswerWait.h), so one too
// short for a status answer leaves its step unanswered however fast the device is; the lint
// warns of it.
struct AnswerWaitKey {
  const char* Key;
  const char* UsedWhen;  // the flag that makes the run take the step: "SEND_WRITE_FLASH_COMM=Y"
  Step Of;
  bool (*Used)(const PackageParameters& params);
  int64_t (*WaitMs)(const PackageParameters& params);  // what the run waits, a floor applied
};
// Every key that gives an answer wait.
const std::vector<AnswerWaitKey>& AnswerWaitKeys();

// One bound that a run puts on a parameter: validation refuses a package outside it with
// Message, and the lint warns of it on the key's line. The one table of these serves both.
struct ValueRule {
  const char* Key;
  int64_t Min;
  int64_t Max;
  const char* Bound;    // the range as the lint says it: "what a frame holds (1..125 bytes)"
  const char* Message;  // the refusal: "Wrong bytes per payload!"
  int64_t (*Value)(const PackageParameters& params);
  bool Holds(const PackageParameters& params) const {
    const int64_t v = Value(params);
    return v >= Min && v <= Max;
  }
};
// The bounds, each a row of the table; a bound that has no row does not compile.
enum class Bound { BytesPerPayload, PayloadsPerPacket, Devices, UnitDataOffset, UnitDataLength, Count };
const ValueRule& RuleOf(Bound bound);

// Every parameter as KEY and value text, in the order of korvane-cli --check: the key
// table's, each key before the keys whose names hold its name, and VERSION (the package
// version) in place of its two bytes.
std::vector<std::pair<std::string, std::string>> ParameterListing(const PackageParameters& params);

}  // namespace korvane
