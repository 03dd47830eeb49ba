// The station's policy: settings that its administrator makes in a file that no operator can
// write, and that neither korvane-cli's options nor the window can undo.
//
// The file is /etc/korvane/policy.conf (on Windows %ProgramData%\Korvane\policy.conf), one
// "key = value" a line; blank lines and lines that begin with # say nothing. The one key:
//   require-signature = station-keys   only the keys of the system's trusted-keys folder count
//                                      (not a user's own folder, not --trust); a package must
//                                      carry a good signature by one of them, and
//                                      --allow-unsigned is refused
//   require-signature = no             every trusted key counts, as without the file
// A policy loosens nothing: station-keys on any line of the key holds. A line that is not
// understood, a value that is neither, and a file that cannot be read or that others than its
// administrator may write hold the station to station-keys, with a warning: a mistake in the
// file, or a file that an operator could have changed, must not open the station. An unknown
// key is left out with a warning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

inline constexpr char kRequireSignature[] = "require-signature";
inline constexpr char kStationKeys[] = "station-keys";

// The files of the station's own: its policy and the trusted keys that the policy lets count,
// and who alone may write them.
struct StationFiles {
  std::string Policy;     // the policy file
  std::string KeyFolder;  // the system's trusted-keys folder
  // The folders from the policy file's (or a key file's) up to this one must be the owner's
  // alone too: "/" for the system's, whose /etc/korvane and /etc are checked with the file.
  std::string Top;
  // POSIX: the user id that must own them (root). On Windows they must belong to the
  // Administrators or to SYSTEM, and no one else may write them.
  uint32_t Owner = 0;
};

// /etc/korvane/policy.conf and /etc/korvane/trusted-keys, root's; on Windows under
// %ProgramData%\Korvane (empty names where the system does not say where that is).
StationFiles SystemStationFiles();

// The station files that this program obeys: the system's (korvane_station_files). Only the
// tests' own build of korvane-cli, which is never installed, links a library that names other
// files in place of that one: no option and no environment variable moves them.
StationFiles ProgramStationFiles();

struct StationPolicy {
  bool StationKeysOnly = false;
  bool Held = false;  // by a fault of the file, not (only) by what it says
  std::string File;   // where it was read
  // What was wrong with the file, each said once as a line of its own.
  std::vector<std::string> Warnings;

  // The setting as the reasons name it: "/etc/korvane/policy.conf sets
  // require-signature=station-keys", or that the station is held to it while the file is not
  // in order.
  std::string Setting() const;
};

// The settings of a policy file's text; file names it in the warnings ("FILE:LINE: ...").
StationPolicy ParseStationPolicy(std::string_view text, const std::string& file);

// Reads files.Policy: none when there is no such file; station-keys, with a warning, when it
// is unprotected (UnprotectedReason) or cannot be read.
StationPolicy ReadStationPolicy(const StationFiles& files);

// Why a setting or a key may not be taken from path (a file): it, or a folder above it up to
// files.Top, belongs to another than files.Owner or may be written by others. Empty when it
// is protected, or when there is no such file.
std::string UnprotectedReason(const std::string& path, const StationFiles& files);

}  // namespace korvane
