// File names inside the program are UTF-8 on every system: the window's texts, the command
// line's arguments and the paths made from them. On Windows a narrow name would be taken in
// the ANSI code page, where letters outside it are wrong or missing, so these go through the
// wide file functions there.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace korvane {

std::filesystem::path FileSystemPath(const std::string& utf8Name);
// A path as UTF-8 text (path::string() converts to the ANSI code page on Windows).
std::string Utf8Text(const std::filesystem::path& path);
// fopen() with a UTF-8 name; mode as for fopen ("rb", "w", ...).
std::FILE* OpenFile(const std::string& utf8Name, const char* mode);

}  // namespace korvane
