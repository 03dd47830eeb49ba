#include <zip.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "package/ImageFile.h"
#include "package/Package.h"

namespace korvane {
namespace {

constexpr size_t kChunk = 64 * 1024;

void ReportFileError(Session& session, const std::string& message, const std::string& reason = {}) {
  ReportError(session, Source::FilenameEdit, message, reason);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits a text into lines at CR LF, LF or CR, across the chunks it is fed in. A last line
// without its end is handed out by Finish().
class LineSplitter {
 public:
  // onLine(std::string_view) returns false to stop the reading.
  template <class OnLine>
  bool Feed(const char* data, size_t size, OnLine&& onLine) {
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (afterCr_ && c == '\n') {
        afterCr_ = false;
        continue;
      }
      afterCr_ = c == '\r';
      if (c == '\r' || c == '\n') {
        const bool go = onLine(std::string_view(line_));
        line_.clear();
        if (!go) return false;
      } else {
        line_.push_back(c);
      }
    }
    return true;
  }

  template <class OnLine>
  bool Finish(OnLine&& onLine) {
    if (line_.empty()) return true;
    const bool go = onLine(std::string_view(line_));
    line_.clear();
    return go;
  }

 private:
  std::string line_;
  bool afterCr_ = false;
};

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

// Opens the package archive for reading, or reports why it cannot be read.
Archive OpenArchive(Session& session) {
  if (!IsRegularFile(session.FileName)) {
    ReportFileError(session, "File .ZIP cannot be opened!", MissingFileReason(session.FileName, "package"));
    return nullptr;
  }
  int error = 0;
  zip_t* archive = zip_open(session.FileName.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    const bool unopened = error == ZIP_ER_OPEN || error == ZIP_ER_NOENT;
    const int systemError = errno;
    if (unopened)
      ReportFileError(session, "File .ZIP cannot be opened!", UnopenedFileReason(session.FileName, systemError));
    else
      ReportFileError(session, "File .ZIP corrupted!");
  }
  return Archive(archive);
}

// The entries' stored names as stored (raw bytes, folders separated by "/"), in directory order.
std::vector<std::string> EntryNames(zip_t* archive) {
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}

enum class EntryResult { Ok, TooLarge, Failed };

// Extracts one entry into *out (replacing it), never holding more than kMaxImageBytes + one
// chunk whatever size the entry declares. libzip checks the CRC-32 only when a read reaches
// the end of the data, so the entry is read until zip_fread reports the end.
EntryResult ReadEntry(zip_t* archive, zip_uint64_t index, std::vector<uint8_t>* out) {
  out->clear();
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) return EntryResult::Failed;
  std::vector<uint8_t> chunk(kChunk);
  EntryResult result = EntryResult::Ok;
  for (;;) {
    const zip_int64_t n = zip_fread(file, chunk.data(), chunk.size());
    if (n < 0) {
      result = EntryResult::Failed;
      break;
    }
    if (n == 0) break;
    if (out->size() + static_cast<uint64_t>(n) > kMaxImageBytes) {
      result = EntryResult::TooLarge;
      break;
    }
    out->insert(out->end(), chunk.begin(), chunk.begin() + n);
  }
  if (zip_fclose(file) != 0 && result == EntryResult::Ok) result = EntryResult::Failed;
  if (result != EntryResult::Ok) out->clear();
  return result;
}

// Extracts every entry whose stored name equals `name` without regard to case, in directory
// order; the last one is left in *out. Stops at the first entry that fails.
EntryResult ReadEntriesNamed(zip_t* archive, const std::vector<std::string>& names, std::string_view name,
                             std::vector<uint8_t>* out) {
  out->clear();
  for (size_t i = 0; i < names.size(); ++i) {
    if (!EqualNoCase(names[i], name)) continue;
    const EntryResult result = ReadEntry(archive, i, out);
    if (result != EntryResult::Ok) return result;
  }
  return EntryResult::Ok;
}

// Reads the descriptor of an archive package into the set; false after reporting why not.
bool CollectFromArchive(Session& session) {
  const Archive archive = OpenArchive(session);
  if (!archive) return false;
  const std::vector<std::string> names = EntryNames(archive.get());

  const std::string* descriptor = nullptr;
  for (const std::string& name : names) {
    if (name.find(".ini") != std::string::npos) {
      descriptor = &name;
      break;
    }
  }
  if (descriptor == nullptr) {
    ReportFileError(session, "No .ini file has found inside .zip");
    return false;
  }

  std::vector<uint8_t> text;
  switch (ReadEntriesNamed(archive.get(), names, *descriptor, &text)) {
    case EntryResult::Failed:
      ReportFileError(session, "File .INI corrupted!");
      return false;
    case EntryResult::TooLarge:
      ReportFileError(session, "File .INI is too large!");
      return false;
    case EntryResult::Ok:
      break;
  }

  std::string error;
  auto collect = [&](std::string_view line) { return CollectParameters(session.PackageParams, line, &error); };
  LineSplitter lines;
  if (!lines.Feed(reinterpret_cast<const char*>(text.data()), text.size(), collect) || !lines.Finish(collect)) {
    ReportFileError(session, error);
    return false;
  }
  return true;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Reads the lines of a .ini package into the set; a byte 26 (Ctrl-Z) ends the text.
bool CollectFromIniFile(Session& session) {
  if (!IsRegularFile(session.FileName)) {
    ReportFileError(session, "File .INI cannot be opened!", MissingFileReason(session.FileName, "package"));
    return false;
  }
  File file(std::fopen(session.FileName.c_str(), "rb"));
  if (!file) {
    ReportFileError(session, "File .INI cannot be opened!", UnopenedFileReason(session.FileName, errno));
    return false;
  }
  std::string error;
  bool stopped = false;
  auto collect = [&](std::string_view line) {
    if (CollectParameters(session.PackageParams, line, &error)) return true;
    stopped = true;
    return false;
  };
  LineSplitter lines;
  std::vector<char> chunk(kChunk);
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (std::ferror(file.get())) {
      ReportFileError(session, "File .INI corrupted!");
      return false;
    }
    size_t used = n;
    bool end = n == 0;
    for (size_t i = 0; i < n; ++i) {
      if (chunk[i] == 26) {
        used = i;
        end = true;
        break;
      }
    }
    if (!lines.Feed(chunk.data(), used, collect)) break;
    if (end) {
      lines.Finish(collect);
      break;
    }
  }
  if (stopped) {
    ReportFileError(session, error);
    return false;
  }
  return true;
}

}  // namespace

std::string GetPath(const std::string& fileName) {
#ifdef _WIN32
  const size_t last = fileName.find_last_of("\\/");
#else
  const size_t last = fileName.find_last_of('/');
#endif
  return last == std::string::npos ? std::string() : fileName.substr(0, last + 1);
}

std::string ImagePath(const Session& session) { return GetPath(session.FileName) + session.PackageParams.BIN_FILE; }

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

namespace {

std::string FullPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  return ec ? path : full.lexically_normal().string();
}

}  // namespace

std::string MissingFileReason(const std::string& path, const std::string& what) {
  namespace fs = std::filesystem;
  const fs::path full = FullPath(path);
  std::error_code ec;
  std::string reason;
  if (fs::is_directory(full, ec)) {
    reason = "The " + what + " " + full.string() + " is a folder, not a file.";
  } else if (fs::exists(full, ec)) {
    reason = "The " + what + " " + full.string() + " is not a regular file.";
  } else {
    reason = "There is no " + what + " file " + full.string() + ".";
    const std::string name = full.filename().string();
    for (fs::directory_iterator it(full.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string other = it->path().filename().string();
      if (other != name && EqualNoCase(other, name)) {
        reason += " There is " + it->path().string() +
                  ", whose name differs in letter case: names are case-sensitive here.";
        break;
      }
    }
  }
  return reason;
}

std::string UnopenedFileReason(const std::string& path, int error) {
  return "The file " + FullPath(path) + " cannot be opened: " + std::strerror(error) +
         ". Check its permissions (ls -l).";
}

bool ExtractParameters(Session& session) {
  ManageVars(session.PackageParams, false);
  if (session.IsZipFile) {
    if (!CollectFromArchive(session)) return false;
  } else if (session.IsIniFile) {
    if (!CollectFromIniFile(session)) return false;
  }
  if (!ManageVars(session.PackageParams, true)) {
    ReportFileError(session, "File .INI does not contain parameters");
    return false;
  }
  return true;
}

std::optional<std::vector<uint8_t>> LoadImage(Session& session) {
  std::vector<uint8_t> image;
  if (session.IsZipFile) {
    const Archive archive = OpenArchive(session);
    if (!archive) return std::nullopt;
    switch (ReadEntriesNamed(archive.get(), EntryNames(archive.get()), session.PackageParams.BIN_FILE, &image)) {
      case EntryResult::Failed:
        ReportFileError(session, "File .BIN corrupted!");
        return std::nullopt;
      case EntryResult::TooLarge:
        ReportFileError(session, "File .BIN is too large!");
        return std::nullopt;
      case EntryResult::Ok:
        break;
    }
    return image;
  }

  if (!session.IsIniFile) return std::nullopt;
  const std::string path = ImagePath(session);
  if (!IsRegularFile(path)) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(path), ec);
  if (!ec && size > kMaxImageBytes) {
    ReportFileError(session, "File .BIN is too large!");
    return std::nullopt;
  }
  const File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    ReportFileError(session, "File .BIN cannot be opened!", UnopenedFileReason(path, errno));
    return std::nullopt;
  }
  // The size above is only a hint: the file may grow while it is read.
  std::vector<uint8_t> chunk(kChunk);
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (std::ferror(file.get())) {
      ReportFileError(session, "File .BIN corrupted!");
      return std::nullopt;
    }
    if (n == 0) break;
    if (image.size() + n > kMaxImageBytes) {
      ReportFileError(session, "File .BIN is too large!");
      return std::nullopt;
    }
    image.insert(image.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return image;
}

}  // namespace korvane
