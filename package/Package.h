// Reading and checking a firmware package: the descriptor lines, the package of either
// kind (.ini beside its image, or .zip holding both), the image, and the validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Session.h"
#include "package/PackageParams.h"

namespace korvane {

// The largest image that any package can carry: 65,535 packets of the largest packet.
inline constexpr uint64_t kMaxImageBytes = 65535ull * 3750ull;

// Resets the set (check false, returns true), or tells whether a descriptor filled it
// (check true: false when the eight telling fields all still hold their defaults).
bool ManageVars(PackageParameters& params, bool check);

// Stores what one descriptor line carries. Returns false, with the reason in *error, only
// for a line that must stop the reading (a byte key outside 0..255, a package version
// outside the 32-bit range); a line that carries nothing usable is ignored and returns true.
bool CollectParameters(PackageParameters& params, std::string_view line, std::string* error);

// Reads the chosen package's descriptor into session.PackageParams; false after reporting why.
bool ExtractParameters(Session& session);

// Loads the image of the chosen package afresh. nullopt when there is no image (no file, no
// matching entry, an empty archive entry) or after a reported failure; a .ini package's
// empty image file gives an empty vector.
std::optional<std::vector<uint8_t>> LoadImage(Session& session);

// Validates session.PackageParams; false after reporting why. Raises AUTO_RESET_TIME_OUT
// to 250 when every check passed.
bool CheckParameters(Session& session);

// The folder of the chosen package file, with its final separator, or empty.
std::string GetPath(const std::string& fileName);

}  // namespace korvane
