/*
 * Reads a small "key = value" file and turns it into the station's policy, but only after showing
 * that no one except its administrator could have written it. SystemStationFiles names the files;
 * ReadStationPolicy opens the policy, checks the open file and the folder or folders above it,
 * reads it and hands the text to ParseStationPolicy. The checks return a reason as text, and an
 * empty reason means passed, so the first fault found is the one shown. A missing file gives the
 * default policy, while other faults of the file go through Strictest. UnprotectedReason makes the
 * same checks on a file given by name.
 */
#include "core/StationPolicy.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

#include "package/FileNames.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A policy file is a few lines; anything longer is no policy file.
constexpr size_t kLongestPolicy = 64 * 1024;

// The result is a view into text, so it lives no longer than text does. Stripping \r lets a file
// with Windows line ends parse: "no\r" becomes "no".
std::string_view Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

#ifdef _WIN32
// Worded to follow "until" in the message of NotAPolicy, on both platforms.
const char* const kProtect = "only the Administrators and SYSTEM may own and write it and its folder";
#else
const char* const kProtect =
    "root alone may write it and its folders (chown root:root; chmod 644 the file, chmod go-w the folders)";
#endif

// The station held to the strictest setting, and why, said once.
StationPolicy Strictest(StationPolicy policy, const std::string& why) {
  // Both flags are only ever set here, never cleared, and earlier warnings stay in the policy
  // passed in, so faults add up over several lines of a file.
  policy.StationKeysOnly = true;
  policy.Held = true;
  policy.Warnings.push_back(why + "; the station is held to " + kRequireSignature + "=" + kStationKeys);
  return policy;
}

// A file that cannot be trusted to be the administrator's says nothing.
StationPolicy NotAPolicy(StationPolicy policy, const std::string& why) {
  return Strictest(std::move(policy), why + ": it is not taken as the station's policy until " + kProtect);
}

#ifdef _WIN32

std::string ProgramDataFolder() {
  PWSTR path = nullptr;
  std::string text;
  if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path) == S_OK) text = Utf8Text(fs::path(path));
  // Freed on failure as well, as the shell function requires; a null pointer does no harm. The
  // text is then still empty, which the caller takes as "place unknown".
  CoTaskMemFree(path);
  return text;
}

// For messages only: DOMAIN\name where the account can be looked up, else the SID in its S-1-...
// form, else fixed words.
std::string SidText(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  // Both sizes count characters and are overwritten by the call. A name too long for its buffer
  // makes the lookup fail, and the SID form is shown instead.
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
    return Utf8Text(fs::path(std::wstring(domain) + L"\\" + name));
  LPWSTR text = nullptr;
  std::string shown = "an unknown account";
  if (ConvertSidToStringSidW(sid, &text)) {
    shown = Utf8Text(fs::path(text));
    LocalFree(text);
  }
  return shown;
}

// Compares with the two SIDs themselves: a user's own account does not pass by being a member of
// Administrators. A missing owner (null) does not pass either.
bool IsAdministration(PSID sid) {
  return sid != nullptr && (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid));
}

// What lets a file be changed, and what lets a folder's files be replaced (adding a file is
// not: a file added by anyone else is not theirs, and its owner is checked).
constexpr DWORD kFileWrites =
    FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// GENERIC_WRITE is in the file mask but not in this one: on a folder it grants adding files, not
// deleting those already there.
constexpr DWORD kFolderWrites = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

// Why the open object at path may be changed by others than the Administrators and SYSTEM:
// its owner (who may always rewrite its access list) or an entry of its access list that
// grants any of writes.
std::string NotAdministrations(HANDLE handle, const std::string& path, DWORD writes) {
  // owner and dacl will point into descriptor, so they are not freed on their own and must not be
  // used after it is freed.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return path + " cannot be checked: its owner and access list cannot be read";
  std::string reason;
  if (!IsAdministration(owner)) {
    reason = path + " belongs to " + SidText(owner) + ", not to the Administrators";
  } else if (dacl == nullptr) {
    // A null list grants everyone full access. A list with no entries is the opposite: it grants
    // nothing, and the loop below finds no fault in it.
    reason = path + " may be written by everyone (it has no access list)";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && reason.empty(); ++i) {
      ACE_HEADER* header = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<LPVOID*>(&header))) {
        reason = path + " cannot be checked: its access list cannot be read";
        break;
      }
      // An inherit-only entry applies to children, not to this object. A deny entry only takes
      // rights away; ignoring it can make the check stricter, never looser, since an allow entry
      // then counts even where a deny would overrule it.
      if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
      // Other kinds of entry may be laid out differently, so they are reported rather than read
      // through the cast below.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        reason = path + " has an access entry of a kind that is not checked here";
        break;
      }
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      // The SID is stored inside the entry, beginning at SidStart, so the address of that field is
      // the SID.
      PSID sid = &ace->SidStart;
      // One shared bit is enough. Read and execute, 0x1200A9, shares none with kFileWrites;
      // modify, 0x1301BF, shares DELETE and the two data rights.
      if ((ace->Mask & writes) != 0 && !IsAdministration(sid)) reason = path + " may be written by " + SidText(sid);
    }
  }
  LocalFree(descriptor);
  return reason;
}

// The folder that holds path, checked as NotAdministrations checks a folder.
std::string FolderReason(const std::string& path) {
  const fs::path folder = FileSystemPath(path).parent_path();
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. READ_CONTROL is all that
  // reading the owner and access list needs.
  const HANDLE handle =
      CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return Utf8Text(folder) + " cannot be checked (Windows error " + std::to_string(GetLastError()) + ")";
  const std::string reason = NotAdministrations(handle, Utf8Text(folder), kFolderWrites);
  CloseHandle(handle);
  return reason;
}

#else

std::string OwnerName(uint32_t owner) { return owner == 0 ? "root" : "user id " + std::to_string(owner); }

// Why the object at path, as stat found it, is not owner's alone.
std::string NotOwnersAlone(const std::string& path, const struct stat& st, uint32_t owner) {
  if (st.st_uid != owner)
    return path + " belongs to user id " + std::to_string(st.st_uid) + ", not to " + OwnerName(owner);
  // Mode 0664 has the group's write bit (0664 & 0022 = 0020) and is refused; 0644 gives 0 and
  // passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    // The mask drops the file type bits, so the mode is four octal digits and fits the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " may be written by others than " + OwnerName(owner) + " (mode " + mode + ")";
  }
  return {};
}

// The folders that hold path, from its own up to files.Top (or up to / for a path outside it).
std::string FoldersReason(const fs::path& path, const StationFiles& files) {
  // For /etc/korvane/policy.conf with Top "/", the walk checks /etc/korvane, /etc and then /
  // itself.
  const fs::path top = fs::path(files.Top).lexically_normal();
  fs::path folder = path.lexically_normal().parent_path();
  for (;;) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) return folder.string() + " cannot be checked: " + std::strerror(errno);
    if (std::string reason = NotOwnersAlone(folder.string(), st, files.Owner); !reason.empty()) return reason;
    // Tested after the check, so that Top is checked too. The last condition ends the walk for a
    // relative path, which has no root to reach.
    if (folder == top || folder == folder.root_path() || !folder.has_parent_path()) return {};
    folder = folder.parent_path();
  }
}

// The folders of path as named and, where links lead elsewhere, of the file they lead to.
std::string ChainReason(const std::string& path, const StationFiles& files) {
  // Both walks are needed. If /etc/korvane is a link to /opt/k, the first covers /etc, where the
  // link could be replaced, and the second covers /opt, where its target could be.
  if (std::string reason = FoldersReason(path, files); !reason.empty()) return reason;
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path + " cannot be checked: " + std::strerror(errno);
  // realpath allocated the buffer, so it is copied and freed before anything returns.
  const std::string resolved = real;
  std::free(real);
  return resolved == fs::path(path).lexically_normal().string() ? std::string() : FoldersReason(resolved, files);
}

#endif

}  // namespace

StationFiles SystemStationFiles() {
  StationFiles files;
#ifdef _WIN32
  // Without a base folder the names stay empty, and ReadStationPolicy answers an empty name with
  // the default policy.
  const std::string base = ProgramDataFolder();
  if (!base.empty()) {
    files.Policy = base + "\\Korvane\\policy.conf";
    files.KeyFolder = base + "\\Korvane\\trusted-keys";
  }
#else
  files.Policy = "/etc/korvane/policy.conf";
  files.KeyFolder = "/etc/korvane/trusted-keys";
  files.Top = "/";
  files.Owner = 0;
#endif
  return files;
}

// Held comes first: when a file both sets station-keys and has a fault, the reason shown is the
// fault.
std::string StationPolicy::Setting() const {
  const std::string setting = std::string(kRequireSignature) + "=" + kStationKeys;
  return Held ? "the station is held to " + setting + " while " + File + " is not in order" : File + " sets " + setting;
}

StationPolicy ParseStationPolicy(std::string_view text, const std::string& file) {
  StationPolicy policy;
  policy.File = file;
  size_t number = 0;
  // With "a\nb" (size 3), from goes 0, 2, 4 and the loop ends after two lines. Empty text gives
  // one blank line, which is skipped.
  for (size_t from = 0; from <= text.size();) {
    const size_t end = std::min(text.find('\n', from), text.size());
    const std::string_view line = Trimmed(text.substr(from, end - from));
    from = end + 1;
    // Counted before blank lines and comments are skipped, so the number in a warning matches the
    // line in an editor.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const std::string where = file + ":" + std::to_string(number) + ": ";
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      policy = Strictest(std::move(policy), where + "\"" + std::string(line) + "\" is not key = value");
      continue;
    }
    const std::string_view key = Trimmed(line.substr(0, equals));
    // Split at the first "=", so a later one belongs to the value. Values are compared exactly:
    // "No" or an empty value holds the station.
    const std::string_view value = Trimmed(line.substr(equals + 1));
    if (key != kRequireSignature) {
      // Only a warning, with neither flag touched, unlike a line without "=".
      policy.Warnings.push_back(where + "\"" + std::string(key) + "\" is no setting of this Korvane; left out");
      continue;
    }
    if (value == kStationKeys) {
      // Nothing sets this back: "no" has no branch of its own, so a "no" after station-keys
      // changes nothing.
      policy.StationKeysOnly = true;
    } else if (value != "no") {
      policy = Strictest(std::move(policy), where + std::string(kRequireSignature) + " is \"" + std::string(value) +
                                                "\", which is neither " + kStationKeys + " nor no");
    }
  }
  return policy;
}

#ifdef _WIN32

std::string UnprotectedReason(const std::string& path, const StationFiles&) {
  const HANDLE handle = CreateFileW(FileSystemPath(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Saved at once, because later calls may overwrite the thread's last error.
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    return path + " cannot be checked (Windows error " + std::to_string(error) + ")";
  }
  std::string reason = NotAdministrations(handle, path, kFileWrites);
  CloseHandle(handle);
  return reason.empty() ? FolderReason(path) : reason;
}

StationPolicy ReadStationPolicy(const StationFiles& files) {
  StationPolicy policy;
  policy.File = files.Policy;
  if (files.Policy.empty()) return policy;
  // Sharing for reading only keeps others from opening the file to write or delete it while it is
  // checked and read. If someone already has it open for writing, this open fails and the station
  // is held.
  const HANDLE handle = CreateFileW(FileSystemPath(files.Policy).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return policy;
    return Strictest(std::move(policy), files.Policy + " cannot be read (Windows error " + std::to_string(error) + ")");
  }
  std::string unprotected = NotAdministrations(handle, files.Policy, kFileWrites);
  if (unprotected.empty()) unprotected = FolderReason(files.Policy);
  std::string unreadable;
  std::string text;
  LARGE_INTEGER size{};
  if (unprotected.empty() && !GetFileSizeEx(handle, &size))
    unreadable = files.Policy + " cannot be read (Windows error " + std::to_string(GetLastError()) + ")";
  else if (unprotected.empty() && size.QuadPart > static_cast<LONGLONG>(kLongestPolicy))
    unreadable = files.Policy + " is longer than a policy file can be";
  // Text of an unprotected file is never read. The size limit checked above also keeps the size
  // within the DWORD that ReadFile takes; an empty file skips the read and sets nothing.
  if (unprotected.empty() && unreadable.empty()) {
    text.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    if (!text.empty() &&
        (!ReadFile(handle, text.data(), static_cast<DWORD>(text.size()), &got, nullptr) || got != text.size()))
      unreadable = files.Policy + " cannot be read (Windows error " + std::to_string(GetLastError()) + ")";
  }
  CloseHandle(handle);
  if (!unprotected.empty()) return NotAPolicy(std::move(policy), unprotected);
  if (!unreadable.empty()) return Strictest(std::move(policy), unreadable);
  return ParseStationPolicy(text, files.Policy);
}

#else

std::string UnprotectedReason(const std::string& path, const StationFiles& files) {
  struct stat st {};
  // stat follows links, so owner and mode are those of the file led to; ChainReason covers the
  // folders on the way. Only a missing file counts as no fault.
  if (stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::string() : path + " cannot be checked: " + std::strerror(errno);
  if (std::string reason = NotOwnersAlone(path, st, files.Owner); !reason.empty()) return reason;
  return ChainReason(path, files);
}

StationPolicy ReadStationPolicy(const StationFiles& files) {
  StationPolicy policy;
  policy.File = files.Policy;
  if (files.Policy.empty()) return policy;
  // Not blocking: a fifo put in its place must not hold the program.
  const int fd = open(files.Policy.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // Only a missing file means no policy. One that exists but may not be opened holds the
    // station.
    if (errno == ENOENT) return policy;
    return Strictest(std::move(policy), files.Policy + " cannot be read: " + std::strerror(errno));
  }
  // What was opened is what is checked and read: the file cannot be swapped in between.
  struct stat st {};
  // Kept apart because they end differently: unprotected goes to NotAPolicy, which adds how to
  // protect the file, and unreadable goes straight to Strictest.
  std::string unreadable;
  std::string unprotected;
  if (fstat(fd, &st) != 0)
    unreadable = files.Policy + " cannot be read: " + std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    unreadable = files.Policy + " is not a plain file";
  else if ((unprotected = NotOwnersAlone(files.Policy, st, files.Owner)).empty())
    unprotected = ChainReason(files.Policy, files);
  std::string text;
  if (unreadable.empty() && unprotected.empty()) {
    // One byte over the limit tells a file that is too long from one that just fits: 65536 bytes
    // pass, while a longer file fills all 65537.
    text.resize(kLongestPolicy + 1);
    size_t held = 0;
    for (ssize_t got; held < text.size() && (got = read(fd, text.data() + held, text.size() - held)) != 0;) {
      if (got < 0) {
        // A signal broke off the read before any byte came; held is unchanged, so the same read is
        // tried again.
        if (errno == EINTR) continue;
        unreadable = files.Policy + " cannot be read: " + std::strerror(errno);
        break;
      }
      // A read may return fewer bytes than asked for, so the next one goes on from here until the
      // end of the file or a full buffer.
      held += static_cast<size_t>(got);
    }
    text.resize(held);
    if (held > kLongestPolicy) unreadable = files.Policy + " is longer than a policy file can be";
  }
  close(fd);
  if (!unprotected.empty()) return NotAPolicy(std::move(policy), unprotected);
  if (!unreadable.empty()) return Strictest(std::move(policy), unreadable);
  return ParseStationPolicy(text, files.Policy);
}

#endif

}  // namespace korvane
