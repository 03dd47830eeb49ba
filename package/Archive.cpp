#include "package/Archive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "package/FileNames.h"

namespace korvane::archive {
namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kFlagEncrypted = 1u << 0;
constexpr uint16_t kFlagDataDescriptor = 1u << 3;
constexpr size_t kEndSize = 22;
constexpr size_t kLocalSize = 30;
constexpr size_t kDirectorySize = 46;
constexpr size_t kBlock = 64 * 1024;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16; }
uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

// Positioned reads of the archive's bytes; every read must deliver all its bytes.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint64_t Size() const { return bytes_.size(); }
  bool Read(uint64_t offset, size_t count, std::vector<uint8_t>* out) const {
    out->clear();
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    out->assign(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                bytes_.begin() + static_cast<std::ptrdiff_t>(offset + count));
    return true;
  }

 private:
  const std::vector<uint8_t>& bytes_;
};

// The ZIP64 extended-information field among `extra`, or nullptr; *size gets its length.
const uint8_t* FindZip64(const uint8_t* extra, size_t length, size_t* size) {
  size_t at = 0;
  while (at + 4 <= length) {
    const uint16_t id = Get16(extra + at);
    const uint16_t fieldSize = Get16(extra + at + 2);
    if (at + 4 + fieldSize > length) return nullptr;
    if (id == kZip64ExtraId) {
      *size = fieldSize;
      return extra + at + 4;
    }
    at += 4 + size_t{fieldSize};
  }
  return nullptr;
}

struct Directory {
  uint64_t Offset = 0;
  uint64_t Size = 0;
  uint64_t Entries = 0;
  uint64_t End = 0;  // where the (ZIP64) end record begins: the directory must end there or before
};

bool FindDirectory(Reader& file, Directory* dir) {
  const uint64_t size = file.Size();
  if (size < kEndSize) return false;
  const uint64_t tail = std::min<uint64_t>(size, kEndSize + 0xFFFF);
  std::vector<uint8_t> bytes;
  if (!file.Read(size - tail, static_cast<size_t>(tail), &bytes)) return false;
  // The last end record whose comment fits in the file.
  for (size_t at = static_cast<size_t>(tail - kEndSize) + 1; at-- > 0;) {
    const uint8_t* e = bytes.data() + at;
    if (Get32(e) != kEndSignature || at + kEndSize + Get16(e + 20) > tail) continue;
    if (Get16(e + 4) != 0 || Get16(e + 6) != 0) return false;  // a split archive
    dir->Entries = Get16(e + 10);
    dir->Size = Get32(e + 12);
    dir->Offset = Get32(e + 16);
    dir->End = size - tail + at;
    if (dir->Entries != 0xFFFF && dir->Size != 0xFFFFFFFF && dir->Offset != 0xFFFFFFFF) return true;

    std::vector<uint8_t> locator;
    if (dir->End < 20 || !file.Read(dir->End - 20, 20, &locator) || Get32(locator.data()) != kEnd64LocatorSignature)
      return false;
    const uint64_t end64 = Get64(locator.data() + 8);
    std::vector<uint8_t> record;
    if (!file.Read(end64, 56, &record) || Get32(record.data()) != kEnd64Signature) return false;
    if (Get32(record.data() + 16) != 0 || Get32(record.data() + 20) != 0) return false;
    dir->Entries = Get64(record.data() + 32);
    dir->Size = Get64(record.data() + 40);
    dir->Offset = Get64(record.data() + 48);
    dir->End = end64;
    return true;
  }
  return false;
}

// Compares the local header of one entry, and its data descriptor when it has one, with
// the entry's directory record: true when they agree.
bool LocalHeaderAgrees(Reader& file, const DirectoryEntry& d, uint64_t directoryOffset) {
  std::vector<uint8_t> header;
  if (!file.Read(d.LocalOffset, kLocalSize, &header) || Get32(header.data()) != kLocalSignature) return false;
  const uint16_t flags = Get16(header.data() + 6);
  const uint16_t method = Get16(header.data() + 8);
  const uint32_t crc = Get32(header.data() + 14);
  uint64_t compressed = Get32(header.data() + 18);
  uint64_t size = Get32(header.data() + 22);
  const size_t nameLength = Get16(header.data() + 26);
  const size_t extraLength = Get16(header.data() + 28);
  std::vector<uint8_t> nameAndExtra;
  if (!file.Read(d.LocalOffset + kLocalSize, nameLength + extraLength, &nameAndExtra)) return false;

  if (std::string_view(reinterpret_cast<const char*>(nameAndExtra.data()), nameLength) != d.Name) return false;
  if (method != d.Method) return false;
  const uint16_t compared = kFlagEncrypted | kFlagDataDescriptor;
  if ((flags & compared) != (d.Flags & compared)) return false;

  bool zip64 = false;
  if (compressed == 0xFFFFFFFF || size == 0xFFFFFFFF) {
    size_t fieldSize = 0;
    const uint8_t* field = FindZip64(nameAndExtra.data() + nameLength, extraLength, &fieldSize);
    if (field == nullptr || fieldSize < 16) return false;
    size = Get64(field);
    compressed = Get64(field + 8);
    zip64 = true;
  }

  const uint64_t dataStart = d.LocalOffset + kLocalSize + nameLength + extraLength;
  if (d.CompressedSize > directoryOffset || dataStart > directoryOffset - d.CompressedSize) return false;

  if (d.Method == 0 && d.CompressedSize != d.Size) return false;  // stored: the data is the entry
  if ((flags & kFlagDataDescriptor) == 0) return crc == d.Crc && compressed == d.CompressedSize && size == d.Size;

  // The header may leave CRC and sizes at 0; what it does give must agree.
  if ((crc != 0 && crc != d.Crc) || (compressed != 0 && compressed != d.CompressedSize) ||
      (size != 0 && size != d.Size))
    return false;
  const uint64_t descriptorAt = dataStart + d.CompressedSize;
  const bool wide = zip64 || d.CompressedSize >= 0xFFFFFFFF || d.Size >= 0xFFFFFFFF;
  const size_t bodySize = wide ? 20 : 12;
  std::vector<uint8_t> descriptor;
  if (!file.Read(descriptorAt, 4, &descriptor)) return false;
  uint64_t bodyAt = descriptorAt;
  if (Get32(descriptor.data()) == kDescriptorSignature) bodyAt += 4;
  if (bodyAt > directoryOffset || bodySize > directoryOffset - bodyAt) return false;
  if (!file.Read(bodyAt, bodySize, &descriptor)) return false;
  const uint8_t* b = descriptor.data();
  const uint64_t dCompressed = wide ? Get64(b + 4) : Get32(b + 4);
  const uint64_t dSize = wide ? Get64(b + 12) : Get32(b + 8);
  return Get32(b) == d.Crc && dCompressed == d.CompressedSize && dSize == d.Size;
}

}  // namespace

bool CheckLocalHeaders(const std::vector<uint8_t>& bytes, std::vector<CheckedEntry>* entries) {
  entries->clear();
  Reader file(bytes);
  Directory dir;
  if (!FindDirectory(file, &dir)) return false;
  if (dir.Offset > dir.End || dir.Size > dir.End - dir.Offset) return false;
  // Each record takes at least 46 bytes: a count beyond that is a lie, not a reason to reserve.
  if (dir.Entries > dir.Size / kDirectorySize) return false;
  std::vector<uint8_t> records;
  if (!file.Read(dir.Offset, static_cast<size_t>(dir.Size), &records)) return false;

  entries->reserve(static_cast<size_t>(dir.Entries));
  size_t at = 0;
  for (uint64_t i = 0; i < dir.Entries; ++i) {
    if (records.size() - at < kDirectorySize) return false;
    const uint8_t* r = records.data() + at;
    if (Get32(r) != kDirectorySignature) return false;
    if (Get16(r + 34) != 0 && Get16(r + 34) != 0xFFFF) return false;  // on another disk
    DirectoryEntry d;
    d.Flags = Get16(r + 8);
    d.Method = Get16(r + 10);
    d.Crc = Get32(r + 16);
    d.CompressedSize = Get32(r + 20);
    d.Size = Get32(r + 24);
    const size_t nameLength = Get16(r + 28);
    const size_t extraLength = Get16(r + 30);
    const size_t commentLength = Get16(r + 32);
    d.LocalOffset = Get32(r + 42);
    if (records.size() - at - kDirectorySize < nameLength + extraLength + commentLength) return false;
    d.Name.assign(reinterpret_cast<const char*>(r + kDirectorySize), nameLength);

    const bool wideSize = d.Size == 0xFFFFFFFF;
    const bool wideCompressed = d.CompressedSize == 0xFFFFFFFF;
    const bool wideOffset = d.LocalOffset == 0xFFFFFFFF;
    if (wideSize || wideCompressed || wideOffset) {
      size_t fieldSize = 0;
      const uint8_t* field = FindZip64(r + kDirectorySize + nameLength, extraLength, &fieldSize);
      if (field == nullptr) return false;
      size_t used = 0;
      for (auto [wide, value] :
           {std::pair{wideSize, &d.Size}, {wideCompressed, &d.CompressedSize}, {wideOffset, &d.LocalOffset}}) {
        if (!wide) continue;
        if (used + 8 > fieldSize) return false;
        *value = Get64(field + used);
        used += 8;
      }
    }
    CheckedEntry entry;
    entry.Damaged = !LocalHeaderAgrees(file, d, dir.Offset);
    entry.Directory = std::move(d);
    entries->push_back(std::move(entry));
    at += kDirectorySize + nameLength + extraLength + commentLength;
  }
  return true;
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

std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFile(path, "rb"), std::fclose);
  if (!file) return std::nullopt;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> block(kBlock);
  for (;;) {
    const size_t n = std::fread(block.data(), 1, block.size(), file.get());
    bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < block.size()) break;
  }
  if (std::ferror(file.get())) return std::nullopt;
  return bytes;
}

bool CheckLocalHeaders(const std::string& path, std::vector<CheckedEntry>* entries) {
  entries->clear();
  const std::optional<std::vector<uint8_t>> bytes = ReadWholeFile(path);
  return bytes && CheckLocalHeaders(*bytes, entries);
}

namespace {

// libzip over bytes that the caller keeps alive; nullptr with *error set when it refuses them.
zip_t* OpenBuffer(const std::vector<uint8_t>& bytes, int flags, int* error) {
  zip_error_t reason;
  zip_error_init(&reason);
  zip_source_t* source = zip_source_buffer_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(), 0, &reason);
  zip_t* zip = source == nullptr ? nullptr : zip_open_from_source(source, flags, &reason);
  if (zip == nullptr && source != nullptr) zip_source_free(source);
  *error = zip == nullptr ? zip_error_code_zip(&reason) : 0;
  zip_error_fini(&reason);
  return zip;
}

}  // namespace

OpenResult Open(const std::string& path, Archive* archive) {
  std::optional<std::vector<uint8_t>> bytes = ReadWholeFile(path);
  if (!bytes) return OpenResult::CannotOpen;
  archive->Owned = std::move(*bytes);
  return Open(archive->Owned, archive);
}

OpenResult Open(const std::vector<uint8_t>& bytes, Archive* archive) {
  archive->Zip.reset();
  archive->Names.clear();
  archive->Damaged.clear();

  int error = 0;
  zip_t* zip = OpenBuffer(bytes, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  // The stricter checks also refuse two entries of one name, which a package may hold
  // (the last one counts), and they do not say which entry is inconsistent (a damaged local
  // header reads as "not a zip archive"): the lax open and the local-header comparison
  // below tell that.
  if (zip == nullptr) zip = OpenBuffer(bytes, ZIP_RDONLY, &error);
  // Owned from here on: every refusal below closes it.
  Handle owned(zip);

  std::vector<CheckedEntry> checked;
  if (!CheckLocalHeaders(bytes, &checked)) return OpenResult::Corrupted;
  if (zip == nullptr) {
    // libzip cannot read the archive at all; the comparison may still say which entry is to blame.
    for (const CheckedEntry& entry : checked) {
      archive->Names.push_back(entry.Directory.Name);
      archive->Damaged.push_back(entry.Damaged);
    }
    const bool placed = std::find(archive->Damaged.begin(), archive->Damaged.end(), true) != archive->Damaged.end();
    return placed ? OpenResult::Damaged : OpenResult::Corrupted;
  }
  archive->Zip = std::move(owned);
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0 || static_cast<uint64_t>(count) != checked.size()) return OpenResult::Corrupted;
  for (size_t i = 0; i < checked.size(); ++i) {
    const DirectoryEntry& d = checked[i].Directory;
    zip_stat_t st;
    zip_stat_init(&st);
    const char* name = zip_get_name(zip, i, ZIP_FL_ENC_RAW);
    if (name == nullptr || d.Name != name || zip_stat_index(zip, i, ZIP_FL_ENC_RAW, &st) != 0)
      return OpenResult::Corrupted;
    // libzip must read the very entry that was compared.
    if ((st.valid & ZIP_STAT_SIZE) && st.size != d.Size) return OpenResult::Corrupted;
    if ((st.valid & ZIP_STAT_COMP_SIZE) && st.comp_size != d.CompressedSize) return OpenResult::Corrupted;
    if ((st.valid & ZIP_STAT_CRC) && st.crc != d.Crc) return OpenResult::Corrupted;
    archive->Names.push_back(d.Name);
    archive->Damaged.push_back(checked[i].Damaged);
  }
  // When libzip's stricter checks refused the archive and the comparison finds every entry
  // sound, the comparison decides: libzip 1.7 also refuses sound archives written by
  // libarchive (as "cmake -E tar" writes them, with data descriptors and local extra fields
  // longer than the directory's). Each entry's CRC-32 and size are still
  // checked when it is read.
  return OpenResult::Opened;
}

bool DeclaredSize(zip_t* zip, zip_uint64_t index, uint64_t* size) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return false;
  *size = st.size;
  return true;
}

namespace {

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// libzip checks the CRC-32 only once a read reaches the end of the data, so the entry is
// read until zip_fread reports the end, which must come exactly at the declared size.
EntryResult Finish(Entry file, uint64_t declared, uint64_t total) {
  uint8_t probe[1];
  const zip_int64_t n = zip_fread(file.get(), probe, sizeof probe);
  if (n != 0 || total != declared) return EntryResult::Failed;
  return zip_fclose(file.release()) == 0 ? EntryResult::Ok : EntryResult::Failed;
}

}  // namespace

EntryResult ReadEntry(zip_t* zip, zip_uint64_t index, uint64_t limit,
                      const std::function<bool(const char*, size_t)>& sink) {
  uint64_t declared = 0;
  if (!DeclaredSize(zip, index, &declared)) return EntryResult::Failed;
  if (declared > limit) return EntryResult::TooLarge;
  Entry file(zip_fopen_index(zip, index, 0));
  if (!file) return EntryResult::Failed;
  std::vector<char> block(static_cast<size_t>(std::min<uint64_t>(kBlock, std::max<uint64_t>(declared, 1))));
  uint64_t total = 0;
  bool handing = true;
  while (total < declared) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), declared - total));
    const zip_int64_t n = zip_fread(file.get(), block.data(), want);
    if (n <= 0) return EntryResult::Failed;
    total += static_cast<uint64_t>(n);
    if (handing) handing = sink(block.data(), static_cast<size_t>(n));
  }
  return Finish(std::move(file), declared, total);
}

}  // namespace korvane::archive
