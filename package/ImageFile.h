// Where a .ini package's image lies; shared by the validation and the image loading.
#pragma once

#include <string>

#include "core/Session.h"

namespace korvane {

// The package folder followed by BIN_FILE.
std::string ImagePath(const Session& session);

// True only for an existing regular file (a symbolic link to one counts); false for a
// folder, a device or anything that cannot be examined.
bool IsRegularFile(const std::string& path);

// The reason for a file that is not there: its full path, and a file of its folder whose
// name differs only in letter case. what names the file ("package", "image").
std::string MissingFileReason(const std::string& path, const std::string& what);

// The reason for a file that exists but cannot be opened: its full path and the system's
// word, from errno as the failed open left it.
std::string UnopenedFileReason(const std::string& path, int error);

}  // namespace korvane
