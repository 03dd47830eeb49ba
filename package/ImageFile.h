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

}  // namespace korvane
