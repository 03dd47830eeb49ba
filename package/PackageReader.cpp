#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/FileNames.h"
#include "package/Archive.h"
#include "package/ImageFile.h"
#include "package/LineSplitter.h"
#include "package/Package.h"

namespace korvane {
namespace {

constexpr size_t kChunk = 64 * 1024;
// Large enough that a 200 MB image takes few calls, small enough to stay in the caches.
constexpr size_t kImageBlock = 1024 * 1024;

using archive::EntryResult;
using archive::EqualNoCase;

void ReportFileError(Session& session, const std::string& message, const std::string& reason = {}) {
  ReportError(session, Source::FilenameEdit, message, reason);
}

// Opens the package archive for reading, or reports why it cannot be read.
bool OpenArchive(Session& session, archive::Archive* opened) {
  if (!IsRegularFile(session.FileName)) {
    ReportFileError(session, "File .ZIP cannot be opened!", MissingFileReason(session.FileName, "package"));
    return false;
  }
  switch (archive::Open(session.FileName, opened)) {
    case archive::OpenResult::Opened:
    case archive::OpenResult::Damaged:  // the caller names the damaged entry
      return true;
    case archive::OpenResult::CannotOpen: {
      const int systemError = errno;
      ReportFileError(session, "File .ZIP cannot be opened!", UnopenedFileReason(session.FileName, systemError));
      return false;
    }
    case archive::OpenResult::Corrupted:
      break;
  }
  ReportFileError(session, "File .ZIP corrupted!");
  return false;
}

// The descriptor's stored name: the first that holds ".ini" (in small letters), or nullptr.
const std::string* DescriptorName(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (name.find(".ini") != std::string::npos) return &name;
  return nullptr;
}

// The error for the first damaged entry named like `descriptor` or like `image` (either
// may be empty: not looked for), then for any other damaged entry when `others` is set;
// nullptr when none is damaged.
const char* DamageText(const archive::Archive& opened, std::string_view descriptor, std::string_view image,
                       bool others) {
  const char* text = nullptr;
  for (size_t i = 0; i < opened.Names.size(); ++i) {
    if (!opened.Damaged[i]) continue;
    if (!descriptor.empty() && EqualNoCase(opened.Names[i], descriptor)) return "File .INI corrupted!";
    if (!image.empty() && EqualNoCase(opened.Names[i], image)) return "File .BIN corrupted!";
    if (others && text == nullptr) text = "File .ZIP corrupted!";
  }
  return text;
}

const char* EntryErrorText(EntryResult result, bool descriptor) {
  if (result == EntryResult::TooLarge) return descriptor ? "File .INI is too large!" : "File .BIN is too large!";
  return descriptor ? "File .INI corrupted!" : "File .BIN corrupted!";
}

// Streams the lines of an archive's descriptor (the last entry of the chosen name; the
// earlier ones are read only to be checked).
DescriptorLines LinesFromArchive(Session& session, const LineSink& onLine, DescriptorSource* source) {
  archive::Archive opened;
  if (!OpenArchive(session, &opened)) return DescriptorLines::Refused;
  const std::string* descriptor = DescriptorName(opened.Names);
  if (descriptor == nullptr) {
    ReportFileError(session, "No .ini file has found inside .zip");
    return DescriptorLines::Refused;
  }
  if (const char* damage = DamageText(opened, *descriptor, {}, false)) {
    ReportFileError(session, damage);
    return DescriptorLines::Refused;
  }
  if (!opened.Zip) {
    ReportFileError(session, "File .ZIP corrupted!");
    return DescriptorLines::Refused;
  }
  if (source) {
    source->EntryName = *descriptor;
    source->DamagedEntries.clear();
    for (size_t i = 0; i < opened.Names.size(); ++i)
      if (opened.Damaged[i]) source->DamagedEntries.push_back(opened.Names[i]);
  }

  size_t last = opened.Names.size();
  for (size_t i = 0; i < opened.Names.size(); ++i)
    if (EqualNoCase(opened.Names[i], *descriptor)) last = i;
  bool stopped = false;
  for (size_t i = 0; i <= last; ++i) {
    if (!EqualNoCase(opened.Names[i], *descriptor)) continue;
    LineSplitter lines;
    const auto feed = [&](const char* data, size_t size) {
      if (i != last) return true;
      stopped = !lines.Feed(data, size, onLine);
      return !stopped;
    };
    const EntryResult result = archive::ReadEntry(opened.Zip.get(), i, kMaxDescriptorBytes, feed);
    if (result != EntryResult::Ok) {
      ReportFileError(session, EntryErrorText(result, true));
      return DescriptorLines::Refused;
    }
    if (i == last && !stopped) stopped = !lines.Finish(onLine);
  }
  return stopped ? DescriptorLines::Stopped : DescriptorLines::Done;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Streams the lines of a .ini package; a byte 26 (Ctrl-Z) ends the text.
DescriptorLines LinesFromIniFile(Session& session, const LineSink& onLine) {
  if (!IsRegularFile(session.FileName)) {
    ReportFileError(session, "File .INI cannot be opened!", MissingFileReason(session.FileName, "package"));
    return DescriptorLines::Refused;
  }
  File file(OpenFile(session.FileName, "rb"));
  if (!file) {
    ReportFileError(session, "File .INI cannot be opened!", UnopenedFileReason(session.FileName, errno));
    return DescriptorLines::Refused;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(FileSystemPath(session.FileName), ec);
  if (!ec && size > kMaxDescriptorBytes) {
    ReportFileError(session, "File .INI is too large!");
    return DescriptorLines::Refused;
  }
  LineSplitter lines;
  std::vector<char> chunk(kChunk);
  uint64_t total = 0;
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (std::ferror(file.get())) {
      ReportFileError(session, "File .INI corrupted!");
      return DescriptorLines::Refused;
    }
    total += n;
    if (total > kMaxDescriptorBytes) {  // it grew after it was sized
      ReportFileError(session, "File .INI is too large!");
      return DescriptorLines::Refused;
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
    if (!lines.Feed(chunk.data(), used, onLine)) return DescriptorLines::Stopped;
    if (end) return lines.Finish(onLine) ? DescriptorLines::Done : DescriptorLines::Stopped;
  }
}

// Hands the image file of a .ini package to sink in blocks: sized first (the size is only a
// hint: a file that grew is taken up to the limit, one that shrank as it now is).
std::optional<uint64_t> ImageFromFile(Session& session, ImageSink& sink) {
  const std::string path = ImagePath(session);
  if (!IsRegularFile(path)) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(FileSystemPath(path), ec);
  if (!ec && size > kMaxImageBytes) {
    ReportFileError(session, "File .BIN is too large!");
    return std::nullopt;
  }
  const File file(OpenFile(path, "rb"));
  if (!file) {
    ReportFileError(session, "File .BIN cannot be opened!", UnopenedFileReason(path, errno));
    return std::nullopt;
  }
  std::setvbuf(file.get(), nullptr, _IONBF, 0);  // the blocks are large: no stdio copy
  if (!ec) sink.Expect(size);
  std::vector<uint8_t> block(kImageBlock);
  uint64_t total = 0;
  for (;;) {
    const size_t n = std::fread(block.data(), 1, block.size(), file.get());
    if (std::ferror(file.get())) {
      ReportFileError(session, "File .BIN corrupted!");
      return std::nullopt;
    }
    if (n == 0) return total;
    total += n;
    if (total > kMaxImageBytes) {
      ReportFileError(session, "File .BIN is too large!");
      return std::nullopt;
    }
    if (!sink.Take(block.data(), n)) return total;
  }
}

// Hands the archive's image entry to sink. Where several entries carry the name, the last
// one is the image; the others are still read through, so that a damaged one refuses the
// package as before.
std::optional<uint64_t> ImageFromArchive(Session& session, ImageSink& sink) {
  archive::Archive opened;
  if (!OpenArchive(session, &opened)) return std::nullopt;
  const std::string& binFile = session.PackageParams.BIN_FILE;
  const std::string* descriptor = DescriptorName(opened.Names);
  if (const char* damage = DamageText(opened, descriptor ? *descriptor : std::string(), binFile, true)) {
    ReportFileError(session, damage);
    return std::nullopt;
  }
  if (!opened.Zip) {
    ReportFileError(session, "File .ZIP corrupted!");
    return std::nullopt;
  }
  size_t last = opened.Names.size();
  for (size_t i = 0; i < opened.Names.size(); ++i)
    if (EqualNoCase(opened.Names[i], binFile)) last = i;
  uint64_t total = 0;
  for (size_t i = 0; i < opened.Names.size(); ++i) {
    if (!EqualNoCase(opened.Names[i], binFile)) continue;
    bool handing = i == last;
    if (handing) {
      uint64_t declared = 0;
      if (archive::DeclaredSize(opened.Zip.get(), i, &declared)) sink.Expect(declared);
    }
    const EntryResult result =
        archive::ReadEntry(opened.Zip.get(), i, kMaxImageBytes, [&](const char* bytes, size_t count) {
          if (handing) {
            total += count;
            handing = sink.Take(reinterpret_cast<const uint8_t*>(bytes), count);
          }
          return handing;
        });
    if (result != EntryResult::Ok) {
      ReportFileError(session, EntryErrorText(result, false));
      return std::nullopt;
    }
  }
  return total;  // 0: no such entry, or an empty one
}

bool ExtractParametersUnguarded(Session& session) {
  ManageVars(session.PackageParams, false);
  std::string error;
  const LineSink collect = [&](std::string_view line) {
    return CollectParameters(session.PackageParams, line, &error);
  };
  DescriptorSource source;
  switch (ForEachDescriptorLine(session, collect, &source)) {
    case DescriptorLines::Refused:
      return false;
    case DescriptorLines::Stopped:
      ReportFileError(session, error);
      return false;
    case DescriptorLines::Done:
      break;
  }
  // A damaged entry besides the descriptor refuses the package all the same.
  for (const std::string& name : source.DamagedEntries) {
    ReportFileError(session, EqualNoCase(name, session.PackageParams.BIN_FILE) ? "File .BIN corrupted!"
                                                                              : "File .ZIP corrupted!");
    return false;
  }
  if (!ManageVars(session.PackageParams, true)) {
    ReportFileError(session, "File .INI does not contain parameters");
    return false;
  }
  return true;
}

}  // namespace

void ChoosePackage(Session& session, const std::string& fileName) {
  session.FileName = fileName;
  session.IsZipFile = false;
  session.IsIniFile = false;
  std::string lower = fileName;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t dot = lower.rfind('.');
  const std::string extension = lower.substr(dot == std::string::npos ? 0 : dot, 4);
  if (extension == ".zip") {
    session.IsZipFile = true;
    ReportError(session, Source::FilenameEdit, "");
  } else if (extension == ".ini") {
    session.IsIniFile = true;
    ReportError(session, Source::FilenameEdit, "");
  } else {
    ReportError(session, Source::FilenameEdit, "Extension of file is not correct!");
  }
}

bool ReadChosenPackage(Session& session) {
  try {
    if (!IsRegularFile(session.FileName)) {
      ReportError(session, Source::FilenameEdit, "Select a correct file", MissingFileReason(session.FileName, "package"));
      return false;
    }
    return ExtractParameters(session);
  } catch (...) {
    ReportUnexpected(session, Source::FilenameEdit);
    return false;
  }
}

DescriptorLines ForEachDescriptorLine(Session& session, const LineSink& onLine, DescriptorSource* source) {
  if (source) *source = DescriptorSource{};
  if (session.IsZipFile) return LinesFromArchive(session, onLine, source);
  if (session.IsIniFile) return LinesFromIniFile(session, onLine);
  return DescriptorLines::Done;
}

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
  return std::filesystem::is_regular_file(FileSystemPath(path), ec);
}

bool ExtractParameters(Session& session) { return ExtractParametersUnguarded(session); }

std::optional<uint64_t> ReadImage(Session& session, ImageSink& sink) {
  if (session.IsZipFile) return ImageFromArchive(session, sink);
  if (session.IsIniFile) return ImageFromFile(session, sink);
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> LoadImage(Session& session) {
  // Reserved to the reported size and filled by copying: the buffer is never zero-filled
  // first, and grows only for a file that grew after it was sized.
  class Collect : public ImageSink {
   public:
    void Expect(uint64_t bytes) override { image.reserve(static_cast<size_t>(std::min(bytes, kMaxImageBytes))); }
    bool Take(const uint8_t* bytes, size_t count) override {
      image.insert(image.end(), bytes, bytes + count);
      return true;
    }
    std::vector<uint8_t> image;
  } collect;
  if (!ReadImage(session, collect)) return std::nullopt;
  return std::move(collect.image);
}

}  // namespace korvane

namespace korvane {

std::vector<std::string> NamesDifferingInCase(const std::string& folder, const std::string& name) {
  std::vector<std::string> names;
  std::error_code ec;
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : FileSystemPath(folder);
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = Utf8Text(it->path().filename());
    if (entry != name && EqualNoCase(entry, name) && IsRegularFile(Utf8Text(it->path()))) names.push_back(entry);
  }
  std::sort(names.begin(), names.end());
  return names;
}

ImageLookup LookUpImage(const Session& session) {
  ImageLookup lookup;
  const std::string& binFile = session.PackageParams.BIN_FILE;
  if (session.IsIniFile) {
    const std::string path = ImagePath(session);
    std::error_code ec;
    if (IsRegularFile(path)) {
      lookup.Found = true;
      lookup.Size = std::filesystem::file_size(FileSystemPath(path), ec);
    } else if (!binFile.empty()) {
      lookup.NearNames = NamesDifferingInCase(GetPath(session.FileName), binFile);
    }
    return lookup;
  }
  if (!session.IsZipFile) return lookup;
  archive::Archive opened;
  if (archive::Open(session.FileName, &opened) != archive::OpenResult::Opened || !opened.Zip) return lookup;
  for (size_t i = 0; i < opened.Names.size(); ++i) {
    const std::string& name = opened.Names[i];
    if (EqualNoCase(name, binFile)) {
      uint64_t size = 0;
      if (archive::DeclaredSize(opened.Zip.get(), i, &size)) {
        lookup.Found = true;  // the last one counts, as in the run
        lookup.Size = size;
      }
      continue;
    }
    const size_t slash = name.find_last_of('/');
    if (!binFile.empty() && slash != std::string::npos && EqualNoCase(std::string_view(name).substr(slash + 1), binFile))
      lookup.NearNames.push_back(name);
  }
  return lookup;
}

namespace {

std::string FullPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(FileSystemPath(path), ec);
  return ec ? path : Utf8Text(full.lexically_normal());
}

}  // namespace

std::string MissingFileReason(const std::string& path, const std::string& what) {
  namespace fs = std::filesystem;
  const fs::path full = FileSystemPath(FullPath(path));
  std::error_code ec;
  std::string reason;
  if (fs::is_directory(full, ec)) {
    reason = "The " + what + " " + Utf8Text(full) + " is a folder, not a file.";
  } else if (fs::exists(full, ec)) {
    reason = "The " + what + " " + Utf8Text(full) + " is not a regular file.";
  } else {
    reason = "There is no " + what + " file " + Utf8Text(full) + ".";
    const std::vector<std::string> others =
        NamesDifferingInCase(Utf8Text(full.parent_path()), Utf8Text(full.filename()));
    if (!others.empty())
      reason += " There is " + Utf8Text(full.parent_path() / FileSystemPath(others.front())) +
                ", whose name differs in letter case: names are case-sensitive here.";
  }
  return reason;
}

std::string UnopenedFileReason(const std::string& path, int error) {
  return "The file " + FullPath(path) + " cannot be opened: " + std::strerror(error) +
#ifdef _WIN32
         ". Check that you may read it and that no other program holds it locked.";
#else
         ". Check its permissions (ls -l).";
#endif
}

}  // namespace korvane
