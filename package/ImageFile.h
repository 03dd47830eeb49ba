// Where a package's image lies; shared by the validation, the image loading and the lint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/Package.h"

namespace korvane {

// The package folder followed by binFile (BIN_FILE).
std::string ImagePath(const PackageFile& file, const std::string& binFile);

// True only for an existing regular file (a symbolic link to one counts); false for a
// folder, a device or anything that cannot be examined.
bool IsRegularFile(const std::string& path);

// The names of the regular files in folder (empty: the current folder) that equal name
// without regard to letter case but differ from it, sorted: the file that a name would have
// found on a system that ignores case.
std::vector<std::string> NamesDifferingInCase(const std::string& folder, const std::string& name);

// The chosen package's image as the run would look it up, without reading it or reporting
// anything: found (with its size), and where it is not, the names that come close (a file
// differing only in letter case; for an archive, an entry of that name inside a folder).
struct ImageLookup {
  bool Found = false;
  uint64_t Size = 0;
  std::vector<std::string> NearNames;
};
// An archive is looked into in its bytes (packageBytes); a .ini package's image in its folder.
ImageLookup LookUpImage(const PackageFile& file, const std::vector<uint8_t>& packageBytes, const std::string& binFile);

// The reason for a file that is not there: its full path, and a file of its folder whose
// name differs only in letter case. what names the file ("package", "image").
std::string MissingFileReason(const std::string& path, const std::string& what);

// The reason for a file that exists but cannot be opened: its full path and the system's
// word, from errno as the failed open left it.
std::string UnopenedFileReason(const std::string& path, int error);

}  // namespace korvane
