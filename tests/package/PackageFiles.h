// Package files made by the tests: a temporary folder, plain files, archives written with
// libzip, and byte-level damage done to them afterwards; and the checks of the package's
// results.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "package/Package.h"
#include "package/Result.h"

namespace korvane::test {

// Passes for a good result; otherwise says what refused it.
template <class T>
::testing::AssertionResult Succeeded(const Result<T>& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "refused: \"" << result.Failure().Message << "\" (" << result.Failure().Reason
                                       << ")";
}

// Passes for a failure with exactly this message that concerns on (the package file unless
// told): the failure that the run reports, on the control that it concerns.
template <class T>
::testing::AssertionResult FailsWith(const Result<T>& result, const std::string& message, Concern on = Concern::File) {
  if (result) return ::testing::AssertionFailure() << "succeeded; expected \"" << message << "\"";
  const PackageFailure& failure = result.Failure();
  if (failure.Message != message)
    return ::testing::AssertionFailure() << "refused with \"" << failure.Message << "\"; expected \"" << message
                                         << "\"";
  if (failure.On != on)
    return ::testing::AssertionFailure() << "\"" << message << "\" concerns the "
                                         << (failure.On == Concern::Version ? "version" : "file");
  return ::testing::AssertionSuccess();
}

// The image that LoadImage gives (nullopt where the package has none); a refusal fails the
// test.
inline std::optional<std::vector<uint8_t>> LoadedImage(const PackageFile& file, const std::string& binFile) {
  Result<std::optional<std::vector<uint8_t>>> loaded = LoadImage(file, binFile);
  EXPECT_TRUE(Succeeded(loaded));
  if (!loaded) return std::nullopt;
  return std::move(loaded.Value());
}

// A fresh folder, removed with everything in it when the test ends.
class TempDir {
 public:
  // A random name that no other folder has: create_directory() says false for one that is
  // there already (mkdtemp() is POSIX only).
  TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() / ("korvane-package-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = candidate;
        return;
      }
    }
    ADD_FAILURE() << "cannot make a temporary folder";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The full path of name inside the folder.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ZipEntry {
  std::string Name;  // stored as given, byte for byte
  std::string Data;
  bool Folder = false;
};

// Writes an archive of the entries in this order; stored, or deflated when deflate is set.
inline void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries, bool deflate = false) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "zip_open error " << error;
  for (const ZipEntry& e : entries) {
    if (e.Folder) {
      ASSERT_GE(zip_dir_add(archive, e.Name.c_str(), ZIP_FL_ENC_RAW), 0) << zip_strerror(archive);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, e.Data.data(), e.Data.size(), 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(archive, e.Name.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << zip_strerror(archive);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// The fields of an entry's two headers (local, central) that the damage below rewrites.
enum class HeaderField { Method, Crc, CompressedSize, UncompressedSize };

// Overwrites a field of the named entry in both its local and its central header, as a
// damaged or hostile archive would carry it. The archive must have been written stored.
inline void PatchEntry(const std::string& path, const std::string& name, HeaderField field, uint32_t value) {
  std::string bytes = ReadFile(path);
  struct Header {
    const char* Signature;
    size_t NameAt;
    size_t MethodAt;
    size_t CrcAt;
  };
  const Header headers[] = {{"PK\x03\x04", 30, 8, 14}, {"PK\x01\x02", 46, 10, 16}};
  for (const Header& h : headers) {
    size_t at = 0;
    bool found = false;
    while ((at = bytes.find(h.Signature, at, 4)) != std::string::npos) {
      if (bytes.compare(at + h.NameAt, name.size(), name) == 0) {
        found = true;
        break;
      }
      ++at;
    }
    ASSERT_TRUE(found) << name;
    size_t offset = at;
    size_t width = 4;
    switch (field) {
      case HeaderField::Method:
        offset += h.MethodAt;
        width = 2;
        break;
      case HeaderField::Crc: offset += h.CrcAt; break;
      case HeaderField::CompressedSize: offset += h.CrcAt + 4; break;
      case HeaderField::UncompressedSize: offset += h.CrcAt + 8; break;
    }
    for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  WriteFile(path, bytes);
}

}  // namespace korvane::test
