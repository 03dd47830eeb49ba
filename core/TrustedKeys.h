// Where a station keeps the public keys of the packages it trusts: a folder of the system's
// (for every user of the station) and one of the user's, each holding minisign .pub files.
#pragma once

#include <string>
#include <vector>

#include "package/Signature.h"

namespace korvane {

// The system's folder, then the user's: /etc/korvane/trusted-keys and
// $XDG_CONFIG_HOME/korvane/trusted-keys (~/.config/...) on Linux; %ProgramData% and %APPDATA%
// \Korvane\trusted-keys on Windows. A folder whose place is unknown is left out.
std::vector<std::string> TrustedKeyFolders();

// Every key of those folders.
TrustStore LoadTrustedKeys();

}  // namespace korvane
