#include "core/TrustedKeys.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#endif

#include "package/FileNames.h"

namespace korvane {

namespace {

#ifdef _WIN32
std::string KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string text;
  if (SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK) text = Utf8Text(std::filesystem::path(path));
  CoTaskMemFree(path);
  return text;
}
#endif

}  // namespace

std::vector<std::string> TrustedKeyFolders() {
  std::vector<std::string> folders;
#ifdef _WIN32
  for (const std::string& base : {KnownFolder(FOLDERID_ProgramData), KnownFolder(FOLDERID_RoamingAppData)})
    if (!base.empty()) folders.push_back(base + "\\Korvane\\trusted-keys");
#else
  folders.push_back("/etc/korvane/trusted-keys");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (config != nullptr && config[0] == '/')
    folders.push_back(std::string(config) + "/korvane/trusted-keys");
  else if (home != nullptr && home[0] == '/')
    folders.push_back(std::string(home) + "/.config/korvane/trusted-keys");
#endif
  return folders;
}

TrustStore LoadTrustedKeys() {
  TrustStore store;
  for (const std::string& folder : TrustedKeyFolders()) AddKeyFolder(store, folder);
  return store;
}

}  // namespace korvane
