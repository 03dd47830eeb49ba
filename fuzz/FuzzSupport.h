// What the fuzz targets share: the check that stops on a broken invariant, and a private
// folder for the package files that the package readers take by name.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/RecordingOperator.h"

namespace korvane::fuzz {

// A broken invariant is a finding: abort, so that libFuzzer saves the input and the replay
// test fails.
[[noreturn]] inline void Broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_REQUIRE(condition) ((condition) ? (void)0 : ::korvane::fuzz::Broken(#condition, __FILE__, __LINE__))

// A folder of this process's own, removed when it ends. In RAM where the system offers it:
// every input is written there once.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string root = base && *base ? base : (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
    std::string pattern = root + "/korvane-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Writes the bytes as the file name in the folder (replacing it); its path.
  std::string Write(const std::string& name, const uint8_t* data, size_t size) const {
    const std::string path = (dir_ / name).string();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
  }
  void Remove(const std::string& name) const {
    std::error_code ignored;
    std::filesystem::remove(dir_ / name, ignored);
  }

 private:
  std::filesystem::path dir_;
};

// True when any error report of the run begins with text.
inline bool ReportedError(const test::RecordingOperator& op, const std::string& text) {
  for (const test::Report& r : op.Reports)
    if (r.IsError && r.Text.compare(0, text.size(), text) == 0) return true;
  return false;
}

// True when the run showed an error other than the empty text that clears the error bar.
inline bool AnyError(const test::RecordingOperator& op) {
  for (const test::Report& r : op.Reports)
    if (r.IsError && !r.Text.empty()) return true;
  return false;
}

}  // namespace korvane::fuzz
