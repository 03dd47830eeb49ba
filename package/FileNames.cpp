/*
 * Turns UTF-8 names into paths and back and opens files by them, through wide names on Windows.
 */
#include "package/FileNames.h"

namespace korvane {

std::filesystem::path FileSystemPath(const std::string& utf8Name) {
#ifdef _WIN32
  return std::filesystem::u8path(utf8Name);
#else
  return std::filesystem::path(utf8Name);
#endif
}

std::string Utf8Text(const std::filesystem::path& path) {
#ifdef _WIN32
  return path.u8string();
#else
  return path.string();
#endif
}

std::FILE* OpenFile(const std::string& utf8Name, const char* mode) {
#ifdef _WIN32
  // _wfopen wants the mode wide as well; widening each char is enough for ASCII modes.
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return _wfopen(FileSystemPath(utf8Name).c_str(), wideMode.c_str());
#else
  return std::fopen(utf8Name.c_str(), mode);
#endif
}

}  // namespace korvane
