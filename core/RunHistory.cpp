#include "core/RunHistory.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "package/FileNames.h"

namespace korvane {
namespace {

constexpr const char* kReportExtension = ".jsonl";
constexpr const char* kLogExtension = ".log";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "YYYY-MM-DD_HH-MM-SS_" at the start of a file's stem.
bool HasTimeStamp(const std::string& stem) {
  static const char kShape[] = "0000-00-00_00-00-00_";
  if (stem.size() <= sizeof kShape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    if (kShape[i] == '0' ? !IsDigit(stem[i]) : stem[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

std::string SafePortName(const std::string& port) {
  std::string safe;
  for (size_t i = 0; i < port.size(); ++i) {
    const char c = port[i];
    if (i == 0 && c == '/') continue;
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '.' || c == '-' || c == '_';
    safe += plain ? c : '_';
  }
  if (safe.empty() || safe == "." || safe == "..") safe = "port";
  return safe;
}

namespace {
// "YYYY-MM-DD_HH-MM-SS_" of time in local time.
std::string LocalStamp(std::time_t time) {
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &time);
#else
  localtime_r(&time, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S_", &local);
  return stamp;
}
}  // namespace

RunFilePair NewRunFilePair(const std::string& folder, const std::string& port, std::time_t now) {
  const std::string stamp = LocalStamp(now);
  const std::filesystem::path dir = FileSystemPath(folder);
  const std::string base = stamp + SafePortName(port);
  std::string stem = base;
  std::error_code ec;
  // "_" sorts after the "." of the first pair's extension and the number is padded, so that
  // the names of one second's runs sort in the order the runs began, as bare file names
  // (a listing, a file manager) and as stems (the pruning) alike.
  char suffix[16];
  for (int n = 2; std::filesystem::exists(dir / FileSystemPath(stem + kReportExtension), ec) ||
                  std::filesystem::exists(dir / FileSystemPath(stem + kLogExtension), ec);
       ++n) {
    std::snprintf(suffix, sizeof suffix, "_%03d", n);
    stem = base + suffix;
  }
  return {Utf8Text(dir / FileSystemPath(stem + kReportExtension)),
          Utf8Text(dir / FileSystemPath(stem + kLogExtension))};
}

std::string StationRecordFolder(const std::string& folder, std::time_t start) {
  std::string name = "station_" + LocalStamp(start);
  name.pop_back();
  return Utf8Text(FileSystemPath(folder) / FileSystemPath(name));
}

size_t PruneRunFiles(const std::string& folder, size_t keep) {
  std::error_code ec;
  // Each run's stem with the files it has; the names sort by time.
  std::map<std::string, std::vector<std::filesystem::path>> runs;
  for (const auto& entry : std::filesystem::directory_iterator(FileSystemPath(folder), ec)) {
    // A folder is never a run's file, whatever its name: a station's boards are in one.
    if (!entry.is_regular_file(ec)) continue;
    const std::filesystem::path& path = entry.path();
    const std::string extension = Utf8Text(path.extension());
    if (extension != kReportExtension && extension != kLogExtension) continue;
    const std::string stem = Utf8Text(path.stem());
    if (HasTimeStamp(stem)) runs[stem].push_back(path);
  }
  size_t removed = 0;
  for (auto it = runs.begin(); runs.size() - removed > keep && it != runs.end(); ++it, ++removed)
    for (const std::filesystem::path& path : it->second) std::filesystem::remove(path, ec);
  return removed;
}

}  // namespace korvane
