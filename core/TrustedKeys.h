// Where a station keeps the public keys of the packages it trusts: a folder of the system's
// (for every user of the station) and one of the user's, each holding minisign .pub files;
// and which keys count under the station's policy (core/StationPolicy.h).
#pragma once

#include <string>
#include <vector>

#include "core/StationPolicy.h"
#include "package/Signature.h"

namespace korvane {

// The user's own folder: $XDG_CONFIG_HOME/korvane/trusted-keys (~/.config/...) on Linux,
// %APPDATA%\Korvane\trusted-keys on Windows; empty where its place is unknown.
std::string UserKeyFolder();

// The keys for a run, as the station's policy lets them count.
struct StationTrust {
  TrustStore Trust;  // the keys that count
  // The policy file's warnings, then each key left out and why: a line each, said once
  // before the run (standard error, the window's details).
  std::vector<std::string> Notes;
  // Why the run may not go (a wrong usage): --allow-unsigned under the policy, or a key file
  // given that is no key. Empty when it may.
  std::string Refusal;
};

// The keys of the station's folder (files.KeyFolder), of the user's folder and of the files
// given (--trust), with allowUnsigned (--allow-unsigned), under the policy of files.Policy.
// Without one, every key counts. Under require-signature=station-keys only the keys of the
// station's folder count, each only where it is protected as the policy file is; a key of the
// user's folder or given is named as not counted; and allowUnsigned is refused.
StationTrust LoadStationTrust(const StationFiles& files, const std::vector<std::string>& given, bool allowUnsigned);

}  // namespace korvane
