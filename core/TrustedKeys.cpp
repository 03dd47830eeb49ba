/*
 * Gathers the public keys that count for a run from the station's folder, the user's folder and
 * the files given on the command line. LoadStationTrust parses the given files first, then reads
 * the policy, which decides whether all three sources are merged or only protected keys of the
 * station's folder are loaded. Callers must look at Refusal before using Trust, since an early
 * return leaves the keys unloaded.
 */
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

std::string UserKeyFolder() {
#ifdef _WIN32
  const std::string base = KnownFolder(FOLDERID_RoamingAppData);
  return base.empty() ? std::string() : base + "\\Korvane\\trusted-keys";
#else
  // A value that is unset, empty or relative is passed over, and HOME is tried next under the same
  // rule.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/korvane/trusted-keys";
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/korvane/trusted-keys";
  return {};
#endif
}

StationTrust LoadStationTrust(const StationFiles& files, const std::vector<std::string>& given, bool allowUnsigned) {
  StationTrust result;
  // A key given that is none is a mistake of the command line, whatever counts here.
  TrustStore givenKeys;
  for (const std::string& file : given) {
    if (AddKeyFile(givenKeys, file)) continue;
    // Relies on the failed AddKeyFile having just put this file at the end of Unreadable.
    result.Refusal = "--trust: " + givenKeys.Unreadable.back() + " is not a minisign public key";
    return result;
  }

  const StationPolicy policy = ReadStationPolicy(files);
  // Copied before any key is looked at, so the policy's warnings come before the notes on keys.
  result.Notes = policy.Warnings;
  const std::string user = UserKeyFolder();
  if (!policy.StationKeysOnly) {
    AddKeyFolder(result.Trust, files.KeyFolder);
    if (!user.empty()) AddKeyFolder(result.Trust, user);
    for (const PublicKey& key : givenKeys.Keys) result.Trust.Keys.push_back(key);
    return result;
  }

  if (allowUnsigned) {
    result.Refusal = "--allow-unsigned is refused on this station: " + policy.Setting() +
                     " (only a package signed by a key of " + files.KeyFolder + " runs here)";
    return result;
  }
  const std::string why = "only the keys of " + files.KeyFolder + " count on this station: " + policy.Setting();
  result.Trust.Rule = why;
  // A key that others than the administrator may write, or put in place, is theirs.
  for (const std::string& file : KeyFilesOf(files.KeyFolder)) {
    if (const std::string unprotected = UnprotectedReason(file, files); !unprotected.empty())
      result.Notes.push_back("the key " + file + " is not counted: " + unprotected);
    else
      AddKeyFile(result.Trust, file);
  }
  // These keys are only listed by file name, never loaded, so each gets a note whether or not it
  // would parse.
  if (!user.empty())
    for (const std::string& file : KeyFilesOf(user))
      result.Notes.push_back("the key " + file + " is not counted: " + why);
  for (const PublicKey& key : givenKeys.Keys)
    result.Notes.push_back("the key " + key.Source + " (--trust) is not counted: " + why);
  return result;
}

}  // namespace korvane
