// Strict reading of package archives: libzip opens them with its consistency checks, and
// every entry's local header (and data descriptor) is compared with its central-directory
// record before any entry is used, so that a damaged package is refused rather than read.
#pragma once

#include <zip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::archive {

struct Closer {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Handle = std::unique_ptr<zip_t, Closer>;

// What the central directory says of one entry, and where its local header lies.
struct DirectoryEntry {
  std::string Name;  // as stored (raw bytes)
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint32_t Crc = 0;
  uint64_t CompressedSize = 0;
  uint64_t Size = 0;
  uint64_t LocalOffset = 0;
};

// The entries of a ZIP file in directory order, each with `Damaged` set when its local
// header disagrees with the directory (signature, name, method, CRC-32, sizes, also those
// of a data descriptor) or its data does not fit before the directory. false when the
// directory itself cannot be walked (no end record, records cut off, several disks).
struct CheckedEntry {
  DirectoryEntry Directory;
  bool Damaged = false;
};
bool CheckLocalHeaders(const std::vector<uint8_t>& bytes, std::vector<CheckedEntry>* entries);
bool CheckLocalHeaders(const std::string& path, std::vector<CheckedEntry>* entries);
// A file's bytes, whole; nullopt when it cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadWholeFile(const std::string& path);

// Damaged: libzip cannot read the archive, and Names and Damaged say which entries are to
// blame (Zip is empty then).
enum class OpenResult { Opened, Damaged, CannotOpen, Corrupted };

// An archive opened for reading, with its entries' stored names and damage in directory order.
struct Archive {
  std::vector<uint8_t> Owned;  // the bytes of an archive opened by its path (before Zip: it outlives it)
  Handle Zip;
  std::vector<std::string> Names;
  std::vector<bool> Damaged;
};

// Opens path with libzip's consistency checks and the local-header comparison above.
// Corrupted when libzip refuses the archive, when the directory cannot be walked, or when
// libzip and the comparison do not see the same entries; an archive whose entries are
// merely damaged opens, with Damaged saying which.
// The archive is read from bytes, which must outlive it: a package is read from the
// bytes that were hashed and verified, never from its file again.
OpenResult Open(const std::vector<uint8_t>& bytes, Archive* archive);
// Reads path whole into archive->Owned first (CannotOpen when it cannot be read).
OpenResult Open(const std::string& path, Archive* archive);

bool EqualNoCase(std::string_view a, std::string_view b);

enum class EntryResult { Ok, TooLarge, Failed };

// Reads entry `index` to its end and hands its bytes to sink in blocks. TooLarge, before any
// byte is read, when its declared size exceeds limit. Failed when libzip reports an error
// (CRC-32, method, a damaged stream) or the data is longer or shorter than declared. Once
// sink returns false, the rest is still read (and checked) but no longer handed over.
EntryResult ReadEntry(zip_t* zip, zip_uint64_t index, uint64_t limit,
                      const std::function<bool(const char*, size_t)>& sink);

// The size that the central directory declares for entry `index`; false when libzip does
// not know it.
bool DeclaredSize(zip_t* zip, zip_uint64_t index, uint64_t* size);

}  // namespace korvane::archive
