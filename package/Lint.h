// The lint of a package: what the descriptor format forgives silently (lines dropped,
// characters removed, keys given twice, values that a run changes or refuses), each said as
// what the run will do instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "package/LintWarning.h"
#include "package/Package.h"

namespace korvane {

// Names that the lint compares with the descriptor's contents.
struct LintNames {
  std::string PackageFile;     // the package's path: a version in its file name is compared
  std::string DescriptorName;  // an archive's descriptor entry, also compared; empty for .ini
  bool CtrlZEnds = true;       // a byte 26 ends the text (a .ini file), or is only removed
};

// Pure: the descriptor's bytes in, warnings out, in line order (package-wide ones last). The
// image is not looked at. Never reads more than the text it is given.
std::vector<LintWarning> LintDescriptor(std::string_view descriptor, const LintNames& names);

// The same on lines already split (the reader's line ends: CR LF, LF or CR).
std::vector<LintWarning> LintLines(const std::vector<std::string>& lines, const LintNames& names);

// The warning as --lint prints it: "PATH:LINE: warning: TEXT", for an archive
// "PATH(fw.ini):LINE: ...", without ":LINE" for the package as a whole.
std::string LintWarningLine(const std::string& packagePath, const std::string& descriptorName,
                            const LintWarning& warning);

struct LintReport {
  bool Read = false;           // false: the package was refused while read (reported)
  std::string DescriptorName;  // an archive's descriptor entry
  std::vector<LintWarning> Warnings;
};

// Lints the descriptor of a package that a run has just read, and looks up its image binFile
// (a name that matches only in other letter case, an image larger than the packets can carry).
// The descriptor comes from the package file's bytes (as ReadDescriptor read them).
Result<LintReport> LintPackage(const PackageFile& file, const std::vector<uint8_t>& bytes, const std::string& binFile);
// The same from the package file as it is now.
Result<LintReport> LintPackage(const PackageFile& file, const std::string& binFile);

}  // namespace korvane
