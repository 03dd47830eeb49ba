/*
 * Finds, reads and checks the descriptor and the image of a package that is either a .zip archive
 * or a .ini file with its image beside it. ChooseFile settles the kind, and the later steps branch
 * on the two flags it sets. The package's bytes are read whole once and can then be handed to
 * ReadDescriptor, LoadImage and LookUpImage, whose overloads without bytes read for themselves.
 * Descriptor lines stream through a sink that may stop them, and the image's name comes from the
 * parameters those lines fill. Refusals travel back as a PackageFailure; the last functions word
 * the reasons and look for near names.
 */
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

#include "package/FileNames.h"
#include "package/LargeBuffer.h"
#include "package/Archive.h"
#include "package/ImageFile.h"
#include "package/LineSplitter.h"
#include "package/Package.h"

namespace korvane {
namespace {

// Large enough that a 200 MB image takes few calls, small enough to stay in the caches.
constexpr size_t kImageBlock = 1024 * 1024;

using archive::EntryResult;
using archive::EqualNoCase;

// Each refusal's text, written once.
const char* const kZipCannotOpen = "File .ZIP cannot be opened!";
const char* const kZipCorrupted = "File .ZIP corrupted!";
const char* const kIniCannotOpen = "File .INI cannot be opened!";
const char* const kIniCorrupted = "File .INI corrupted!";
const char* const kIniTooLarge = "File .INI is too large!";
const char* const kZipTooLarge = "File .ZIP is too large!";
const char* const kBinCannotOpen = "File .BIN cannot be opened!";
const char* const kBinCorrupted = "File .BIN corrupted!";
const char* const kBinTooLarge = "File .BIN is too large!";
// Given when no stored name holds ".ini" in small letters, so an archive whose only descriptor is
// "A.INI" ends here too.
const char* const kNoDescriptorEntry = "No .ini file has found inside .zip";
const char* const kNoParameters = "File .INI does not contain parameters";
const char* const kWrongExtension = "Extension of file is not correct!";
// ReadChosenPackage gives this text for either kind of package, where ReadPackageBytes would say
// that the .ZIP or the .INI cannot be opened.
const char* const kNotAFile = "Select a correct file";

// Opens the package archive's bytes for reading; the failure says why they cannot be read.
std::optional<PackageFailure> OpenArchive(const std::vector<uint8_t>& bytes, archive::Archive* opened) {
  // Damaged counts as success here because the caller can still tell which entry is hurt and
  // choose a closer message. A result without a case of its own drops out of the switch and
  // refuses the package.
  switch (archive::Open(bytes, opened)) {
    case archive::OpenResult::Opened:
    case archive::OpenResult::Damaged:  // the caller names the damaged entry
      return std::nullopt;
    case archive::OpenResult::CannotOpen:
    case archive::OpenResult::Corrupted: break;
  }
  return FileFailure(kZipCorrupted);
}

// The descriptor's stored name: the first that holds ".ini" (in small letters), or nullptr.
const std::string* DescriptorName(const std::vector<std::string>& names) {
  // The search is for ".ini" anywhere in the name, folders included, and archive order decides
  // between several. The pointer returned points into names, so it lives only as long as the
  // opened archive.
  for (const std::string& name : names)
    if (name.find(".ini") != std::string::npos) return &name;
  return nullptr;
}

// Makes a path absolute for messages and tidies it by its text alone: "/a/./b/../c" becomes
// "/a/c", with no link followed. If the current folder cannot be had, the path is shown as it was
// given.
std::string FullPath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(FileSystemPath(path), ec);
  return ec ? path : Utf8Text(full.lexically_normal());
}

// Why a damaged entry refuses the package: which entry of which archive, and what to do.
std::string DamagedEntryReason(const std::string& archivePath, const std::string& entry) {
  return "The entry \"" + entry + "\" of the archive " + FullPath(archivePath) +
         " is damaged: what it holds does not match its size or its CRC-32, as \"unzip -t\" shows. Ask the "
         "package's maker for the archive again.";
}

// The failure for the first damaged entry named like `descriptor` or like `image` (either
// may be empty: not looked for), then for any other damaged entry when `others` is set,
// naming the entry; nullopt when none is damaged.
std::optional<PackageFailure> DamageFailure(const archive::Archive& opened, const std::string& archivePath,
                                            std::string_view descriptor, std::string_view image, bool others) {
  // A damaged descriptor or image returns at once, so it wins over another damaged entry even when
  // that one comes earlier in the archive. The other one is only remembered, and the first
  // remembered is kept.
  std::optional<PackageFailure> other;
  for (size_t i = 0; i < opened.Names.size(); ++i) {
    if (!opened.Damaged[i]) continue;
    const std::string reason = DamagedEntryReason(archivePath, opened.Names[i]);
    if (!descriptor.empty() && EqualNoCase(opened.Names[i], descriptor)) return FileFailure(kIniCorrupted, reason);
    if (!image.empty() && EqualNoCase(opened.Names[i], image)) return FileFailure(kBinCorrupted, reason);
    if (others && !other) other = FileFailure(kZipCorrupted, reason);
  }
  return other;
}

// Turns a failed read of one entry into a refusal. TooLarge gets its own text without a reason;
// whatever else is not Ok is reported as damage to the named entry. Callers must not pass Ok.
PackageFailure EntryFailure(EntryResult result, bool descriptor, const std::string& archivePath,
                            const std::string& entry) {
  if (result == EntryResult::TooLarge) return FileFailure(descriptor ? kIniTooLarge : kBinTooLarge);
  return FileFailure(descriptor ? kIniCorrupted : kBinCorrupted, DamagedEntryReason(archivePath, entry));
}

// Streams the lines of an archive's descriptor (the last entry of the chosen name; the
// earlier ones are read only to be checked).
Result<DescriptorLines> LinesFromArchive(const PackageFile& file, const std::vector<uint8_t>& bytes,
                                         const LineSink& onLine, DescriptorSource* source) {
  archive::Archive opened;
  if (auto failure = OpenArchive(bytes, &opened)) return *failure;
  const std::string* descriptor = DescriptorName(opened.Names);
  // This test must come before the pointer is used: the lines below dereference descriptor freely.
  if (descriptor == nullptr) return FileFailure(kNoDescriptorEntry);
  // Only the descriptor's damage refuses here. Damage elsewhere is handed out through source
  // instead, because which entry is the image is not known until BIN_FILE has been read from these
  // lines.
  if (auto damage = DamageFailure(opened, file.FileName, *descriptor, {}, false)) return *damage;
  if (!opened.Zip) return FileFailure(kZipCorrupted);
  if (source) {
    source->EntryName = *descriptor;
    // The caller gets these names even if the sink stops the lines later, as the list is filled
    // before the first line is streamed.
    source->DamagedEntries.clear();
    for (size_t i = 0; i < opened.Names.size(); ++i)
      if (opened.Damaged[i]) source->DamagedEntries.push_back(opened.Names[i]);
  }

  // The names are compared without regard to case, so with "x.ini" at 0 and "X.INI" at 3,
  // DescriptorName picks the first and last becomes 3. The chosen name is itself in the list, so
  // last always ends up as a valid index, which the loop to i <= last relies on.
  size_t last = opened.Names.size();
  for (size_t i = 0; i < opened.Names.size(); ++i)
    if (EqualNoCase(opened.Names[i], *descriptor)) last = i;
  bool stopped = false;
  for (size_t i = 0; i <= last; ++i) {
    if (!EqualNoCase(opened.Names[i], *descriptor)) continue;
    LineSplitter lines;
    const auto feed = [&](const char* data, size_t size) {
      // An earlier entry of the same name is taken in and dropped, so its lines never reach the
      // sink but a failed read of it still refuses the package.
      if (i != last) return true;
      // Feed answers false once the sink wants no more; the flag keeps that apart from an entry
      // that simply ended, and returning false passes the wish on to the reader.
      stopped = !lines.Feed(data, size, onLine);
      return !stopped;
    };
    const EntryResult result = archive::ReadEntry(opened.Zip.get(), i, kMaxDescriptorBytes, feed);
    if (result != EntryResult::Ok) return EntryFailure(result, true, file.FileName, opened.Names[i]);
    // Finish belongs after the entry's last block, and must not run once the sink has stopped, or
    // the sink could be called again after refusing a line.
    if (i == last && !stopped) stopped = !lines.Finish(onLine);
  }
  return stopped ? DescriptorLines::Stopped : DescriptorLines::Done;
}

// unique_ptr calls its deleter only for a pointer that is not null, so a failed open never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Streams the lines of a .ini package's bytes; a byte 26 (Ctrl-Z) ends the text.
Result<DescriptorLines> LinesFromIniFile(const std::vector<uint8_t>& bytes, const LineSink& onLine) {
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  // With no byte 26 the search ends at the end of the bytes and the whole text is used. With one
  // at index 40, bytes 0 to 39 are fed and the rest is ignored.
  const size_t end = std::find(bytes.begin(), bytes.end(), uint8_t{26}) - bytes.begin();
  LineSplitter lines;
  if (!lines.Feed(text, end, onLine)) return DescriptorLines::Stopped;
  return lines.Finish(onLine) ? DescriptorLines::Done : DescriptorLines::Stopped;
}

// The bytes of a file, read once and whole, up to limit (tooLarge beyond it: a file that grew
// after it was sized is refused as well). what names the file's kind for the refusals.
Result<std::vector<uint8_t>> ReadWhole(const std::string& path, uint64_t limit, const char* cannotOpen,
                                       const char* corrupted, const char* tooLarge) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(FileSystemPath(path), ec);
  // Refuses an oversized file before it is opened or memory is set aside for it. If the size
  // cannot be had, the limit is still kept by the check inside the loop.
  if (!ec && size > limit) return FileFailure(tooLarge);
  const File file(OpenFile(path, "rb"));
  // errno is passed by value right here, before building the reason makes further calls that could
  // change it.
  if (!file) return FileFailure(cannotOpen, UnopenedFileReason(path, errno));
  // setvbuf is only allowed before the first read of the stream, so it has to stay above the loop.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);  // the blocks are large: no stdio copy
  std::vector<uint8_t> bytes;
  // Sized once from the file's size, filled by reading straight into it; one byte more
  // tells a file that grew.
  const size_t room = ec ? kImageBlock : static_cast<size_t>(size) + 1;
  ReserveLarge(bytes, room);
  bytes.resize(room);
  size_t total = 0;
  for (;;) {
    // Reached when the buffer is full but the end has not been seen. It doubles up to limit + 1:
    // the one byte past the limit is what lets the check below notice a file that is too long.
    // Here total is at most limit, so the buffer really grows and fread is never asked for 0
    // bytes.
    if (total == bytes.size()) bytes.resize(std::min<uint64_t>(bytes.size() * 2, limit + 1));
    const size_t n = std::fread(bytes.data() + total, 1, bytes.size() - total, file.get());
    // fread returns a short count for an error as well as for the end of the file, so the error is
    // ruled out before the count is believed.
    if (std::ferror(file.get())) return FileFailure(corrupted);
    total += n;
    if (total > limit) return FileFailure(tooLarge);
    // A file of 1000 bytes gets room for 1001: the first read brings 1000, meets the end and
    // leaves the loop. A full buffer goes round again, since nothing yet shows that the file ends
    // there.
    if (n == 0 || (total < bytes.size() && std::feof(file.get()))) break;
  }
  bytes.resize(total);  // the byte of room stays: giving it back would copy the whole file
  return bytes;
}

// The archive's image entry, from the archive's bytes. Where several entries carry the name,
// the last one is the image; the others are still read through, so that a damaged one refuses
// the package as before. No such entry, or an empty one: an empty image.
Result<std::vector<uint8_t>> ImageFromArchive(const PackageFile& package, const std::vector<uint8_t>& bytes,
                                              const std::string& binFile) {
  archive::Archive opened;
  if (auto failure = OpenArchive(bytes, &opened)) return *failure;
  const std::string* descriptor = DescriptorName(opened.Names);
  // Here other damaged entries refuse the package too, as the image's name is now known. An
  // archive without a descriptor passes an empty name, which DamageFailure does not look for.
  if (auto damage = DamageFailure(opened, package.FileName, descriptor ? *descriptor : std::string(), binFile, true))
    return *damage;
  if (!opened.Zip) return FileFailure(kZipCorrupted);
  // Stays at the number of entries when no name matches; the loop below then reads nothing and the
  // image returned is empty.
  size_t last = opened.Names.size();
  for (size_t i = 0; i < opened.Names.size(); ++i)
    if (EqualNoCase(opened.Names[i], binFile)) last = i;
  std::vector<uint8_t> image;
  for (size_t i = 0; i < opened.Names.size(); ++i) {
    if (!EqualNoCase(opened.Names[i], binFile)) continue;
    const bool taken = i == last;
    // The declared size is only the archive's word, so the reservation is capped at
    // kMaxImageBytes. It saves the growing buffer from being copied again and again; a missing
    // size costs speed, not correctness.
    uint64_t declared = 0;
    if (taken && archive::DeclaredSize(opened.Zip.get(), i, &declared))
      ReserveLarge(image, static_cast<size_t>(std::min(declared, kMaxImageBytes)));
    const EntryResult result =
        archive::ReadEntry(opened.Zip.get(), i, kMaxImageBytes, [&](const char* block, size_t count) {
          if (taken) image.insert(image.end(), block, block + count);
          return taken;
        });
    if (result != EntryResult::Ok) return EntryFailure(result, false, package.FileName, opened.Names[i]);
  }
  return image;
}

}  // namespace

// Decides the kind from the name alone; the disk is not touched, so a missing file is found out
// only when it is read.
Result<PackageFile> ChooseFile(const std::string& fileName) {
  PackageFile file;
  file.FileName = fileName;
  std::string lower = fileName;
  // Only A to Z are changed, so the bytes of UTF-8 letters stay whole and the locale has no say.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const size_t dot = lower.rfind('.');
  // Takes four characters from the last dot: "Board.v2.ZIP" gives ".zip". A name without a dot
  // gives its first four characters, which cannot match since neither has a dot.
  const std::string extension = lower.substr(dot == std::string::npos ? 0 : dot, 4);
  if (extension == ".zip") {
    file.IsZipFile = true;
  } else if (extension == ".ini") {
    file.IsIniFile = true;
  } else {
    return FileFailure(kWrongExtension);
  }
  return file;
}

// Any file not marked as a zip is treated as a .ini here, so callers that may hold neither kind
// must test the flags first.
Result<std::vector<uint8_t>> ReadPackageBytes(const PackageFile& file) {
  if (!IsRegularFile(file.FileName))
    return FileFailure(file.IsZipFile ? kZipCannotOpen : kIniCannotOpen, MissingFileReason(file.FileName, "package"));
  if (file.IsZipFile) return ReadWhole(file.FileName, kMaxArchiveBytes, kZipCannotOpen, kZipCorrupted, kZipTooLarge);
  return ReadWhole(file.FileName, kMaxDescriptorBytes, kIniCannotOpen, kIniCorrupted, kIniTooLarge);
}

// Source may be null. It is cleared first, so a call that fails or finds no descriptor leaves
// nothing from an earlier package in it. A file of neither kind has no lines and counts as Done.
Result<DescriptorLines> ForEachDescriptorLine(const PackageFile& file, const std::vector<uint8_t>& bytes,
                                              const LineSink& onLine, DescriptorSource* source) {
  if (source) *source = DescriptorSource{};
  if (file.IsZipFile) return LinesFromArchive(file, bytes, onLine, source);
  if (file.IsIniFile) return LinesFromIniFile(bytes, onLine);
  return DescriptorLines::Done;
}

Result<DescriptorLines> ForEachDescriptorLine(const PackageFile& file, const LineSink& onLine,
                                              DescriptorSource* source) {
  if (source) *source = DescriptorSource{};
  // This test stands before the read because ReadPackageBytes would take a file of neither kind
  // for a .ini.
  if (!file.IsZipFile && !file.IsIniFile) return DescriptorLines::Done;
  const Result<std::vector<uint8_t>> bytes = ReadPackageBytes(file);
  if (!bytes) return bytes.Failure();
  return ForEachDescriptorLine(file, bytes.Value(), onLine, source);
}

// Fills params line by line, so after a refusal they may hold the values of the lines before the
// bad one and should not be used. ManageVars runs with false before the first line and with true
// after the last, and a false answer then means kNoParameters.
Result<Done> ReadDescriptor(const PackageFile& file, const std::vector<uint8_t>& bytes, PackageParameters& params) {
  ManageVars(params, false);
  std::string error;
  std::string key;
  uint64_t line = 0;
  const LineSink collect = [&](std::string_view text) {
    // Counted before the line is read, so the first line is 1 and a refusal carries the number of
    // the line that caused it. That leaves 0 free to mean no line.
    ++line;
    const LineReading reading = InterpretLine(text);
    if (ApplyLine(params, reading, &error)) return true;
    // Key may be null for a line that names no known key, and a std::string must not be built from
    // null.
    key = reading.Key ? reading.Key : "";
    return false;
  };
  DescriptorSource source;
  const Result<DescriptorLines> read = ForEachDescriptorLine(file, bytes, collect, &source);
  if (!read) return read.Failure();
  // The sink stops only when ApplyLine has refused a line, so error, key and line all describe
  // that one. This refusal comes ahead of damage to other entries, since BIN_FILE must be read
  // before an entry can be called the image.
  if (read.Value() == DescriptorLines::Stopped) {
    PackageFailure failure = FileFailure(error);
    failure.Key = key;
    failure.Line = line;
    return failure;
  }
  // A damaged entry besides the descriptor refuses the package all the same.
  for (const std::string& name : source.DamagedEntries)
    return FileFailure(EqualNoCase(name, params.BIN_FILE) ? kBinCorrupted : kZipCorrupted,
                       DamagedEntryReason(file.FileName, name));
  if (!ManageVars(params, true)) return FileFailure(kNoParameters);
  return Done{};
}

// ManageVars runs here already, so that params are prepared even if the read fails. A file of
// neither kind goes on with empty bytes, yields no lines and leaves the outcome to the final
// ManageVars.
Result<Done> ReadDescriptor(const PackageFile& file, PackageParameters& params) {
  ManageVars(params, false);
  if (!file.IsZipFile && !file.IsIniFile) return ReadDescriptor(file, std::vector<uint8_t>(), params);
  const Result<std::vector<uint8_t>> bytes = ReadPackageBytes(file);
  if (!bytes) return bytes.Failure();
  return ReadDescriptor(file, bytes.Value(), params);
}

// Tests for a regular file before looking at the kind, so a missing file is refused whatever its
// flags say. An existing file of neither kind gives empty bytes, not a failure.
Result<std::vector<uint8_t>> ReadChosenPackage(const PackageFile& file) {
  if (!IsRegularFile(file.FileName)) return FileFailure(kNotAFile, MissingFileReason(file.FileName, "package"));
  if (!file.IsZipFile && !file.IsIniFile) return std::vector<uint8_t>();
  return ReadPackageBytes(file);
}

Result<Done> ReadPackageFile(const PackageFile& file, PackageParameters& params) {
  ManageVars(params, false);
  const Result<std::vector<uint8_t>> bytes = ReadChosenPackage(file);
  if (!bytes) return bytes.Failure();
  return ReadDescriptor(file, bytes.Value(), params);
}

// Keeps the closing separator so that a name can be appended directly: "fw/a.ini" gives "fw/", and
// "a.ini" gives an empty string, which stands for the current folder.
std::string GetPath(const std::string& fileName) {
#ifdef _WIN32
  const size_t last = fileName.find_last_of("\\/");
#else
  const size_t last = fileName.find_last_of('/');
#endif
  return last == std::string::npos ? std::string() : fileName.substr(0, last + 1);
}

std::string ImagePath(const PackageFile& file, const std::string& binFile) { return GetPath(file.FileName) + binFile; }

// A missing path or one that cannot be examined gives false instead of an exception. Links are
// followed.
bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(FileSystemPath(path), ec);
}

// There are three outcomes to tell apart: a failure, an empty optional when a .ini package's image
// file does not exist, and bytes. For an archive without the entry the optional is set but holds
// an empty vector, so callers must test both.
Result<std::optional<std::vector<uint8_t>>> LoadImage(const PackageFile& file, const std::vector<uint8_t>& packageBytes,
                                                      const std::string& binFile) {
  using Image = std::optional<std::vector<uint8_t>>;
  if (file.IsZipFile) {
    Result<std::vector<uint8_t>> image = ImageFromArchive(file, packageBytes, binFile);
    if (!image) return image.Failure();
    return Image(std::move(image.Value()));
  }
  if (!file.IsIniFile) return Image();
  // A .ini package's image file, read whole in one go into a buffer of its size.
  const std::string path = ImagePath(file, binFile);
  if (!IsRegularFile(path)) return Image();
  Result<std::vector<uint8_t>> image = ReadWhole(path, kMaxImageBytes, kBinCannotOpen, kBinCorrupted, kBinTooLarge);
  if (!image) return image.Failure();
  return Image(std::move(image.Value()));
}

Result<std::optional<std::vector<uint8_t>>> LoadImage(const PackageFile& file, const std::string& binFile) {
  // Only an archive carries its image inside. For a .ini package the descriptor is not read again,
  // and the empty vector is never looked at.
  if (!file.IsZipFile) return LoadImage(file, std::vector<uint8_t>(), binFile);
  const Result<std::vector<uint8_t>> bytes = ReadPackageBytes(file);
  if (!bytes) return bytes.Failure();
  return LoadImage(file, bytes.Value(), binFile);
}

}  // namespace korvane

namespace korvane {

std::vector<std::string> NamesDifferingInCase(const std::string& folder, const std::string& name) {
  std::vector<std::string> names;
  std::error_code ec;
  // GetPath gives an empty folder for a bare file name, and an empty path cannot be listed, so "."
  // takes its place.
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : FileSystemPath(folder);
  // The error_code forms keep an unreadable folder from throwing; the loop ends there and the
  // names found so far are returned.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = Utf8Text(it->path().filename());
    if (entry != name && EqualNoCase(entry, name) && IsRegularFile(Utf8Text(it->path()))) names.push_back(entry);
  }
  // A folder lists its entries in no fixed order; sorting makes the name that MissingFileReason
  // quotes the same each time.
  std::sort(names.begin(), names.end());
  return names;
}

// Looks for the image without loading it and refuses nothing: where it cannot tell, Found stays as
// ImageLookup sets it.
ImageLookup LookUpImage(const PackageFile& file, const std::vector<uint8_t>& packageBytes, const std::string& binFile) {
  ImageLookup lookup;
  if (file.IsIniFile) {
    const std::string path = ImagePath(file, binFile);
    std::error_code ec;
    if (IsRegularFile(path)) {
      lookup.Found = true;
      lookup.Size = std::filesystem::file_size(FileSystemPath(path), ec);
    } else if (!binFile.empty()) {
      lookup.NearNames = NamesDifferingInCase(GetPath(file.FileName), binFile);
    }
    return lookup;
  }
  if (!file.IsZipFile) return lookup;
  archive::Archive opened;
  // Stricter than LoadImage: an archive with a damaged entry gives no answer here, and naming the
  // damage is left to the functions that return a failure.
  if (archive::Open(packageBytes, &opened) != archive::OpenResult::Opened || !opened.Zip) return lookup;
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
    // Offers an entry that has the right name but lies in a folder: for "app.bin", the entry
    // "fw/App.bin" is a near name and not the image, as the image is matched by its whole stored
    // name.
    if (!binFile.empty() && slash != std::string::npos &&
        EqualNoCase(std::string_view(name).substr(slash + 1), binFile))
      lookup.NearNames.push_back(name);
  }
  return lookup;
}

std::string MissingFileReason(const std::string& path, const std::string& what) {
  namespace fs = std::filesystem;
  // Made absolute first, so that parent_path below has a folder to search even when the caller
  // gave a bare file name.
  const fs::path full = FileSystemPath(FullPath(path));
  std::error_code ec;
  std::string reason;
  // The folder test comes before the exists test, which is true for a folder as well and would
  // give the vaguer text.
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

// The error number is taken as an argument instead of read from errno here, because FullPath may
// already have changed errno by the time the text is built.
std::string UnopenedFileReason(const std::string& path, int error) {
  return "The file " + FullPath(path) + " cannot be opened: " + std::strerror(error) +
#ifdef _WIN32
         ". Check that you may read it and that no other program holds it locked.";
#else
         ". Check its permissions (ls -l).";
#endif
}

}  // namespace korvane
