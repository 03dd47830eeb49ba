// Reading and checking a firmware package: the descriptor lines, the package of either
// kind (.ini beside its image, or .zip holding both), the image, and the validation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/PackageParams.h"
#include "package/Result.h"

namespace korvane {

// The most packets that the erase command (and PacketCount) can announce.
inline constexpr uint64_t kMaxPacketCount = 65535;
// The largest image that any package can carry: 65,535 packets of the largest packet.
inline constexpr uint64_t kMaxImageBytes = kMaxPacketCount * 3750ull;
// A descriptor holds about thirty short lines; a larger one is refused before it is read.
inline constexpr uint64_t kMaxDescriptorBytes = 1024 * 1024;
// An archive holds the largest image, stored, beside its descriptor, with room for the
// archive's own headers; a larger one is refused before it is read.
inline constexpr uint64_t kMaxArchiveBytes = kMaxImageBytes + 2 * kMaxDescriptorBytes + 16 * 1024 * 1024;

// The chosen package file and its kind.
struct PackageFile {
  std::string FileName;
  bool IsIniFile = false;  // a descriptor, its image beside it
  bool IsZipFile = false;  // an archive holding both
};

// The package's entry points give back results and report nothing: the one who drives the
// run reports a failure where it drives it.
//
// A package file chosen as the open-file dialog chooses it: its kind from the lower-cased
// four characters that begin at the last "." (".zip" or ".ini"). Any other name fails with
// "Extension of file is not correct!".
Result<PackageFile> ChooseFile(const std::string& fileName);

// The package file's bytes, read whole and once: the .ini descriptor, or the .zip archive.
// Every reading below that is given them reads nothing else of the package file, so that what
// is hashed, verified and read is one and the same.
Result<std::vector<uint8_t>> ReadPackageBytes(const PackageFile& file);

// Reads the descriptor from the package file's bytes into params (reset first; after a
// failure they hold what was read up to it). A value out of range fails with its key and line.
Result<Done> ReadDescriptor(const PackageFile& file, const std::vector<uint8_t>& bytes, PackageParameters& params);
// The same from the package file as it is now (ReadPackageBytes first).
Result<Done> ReadDescriptor(const PackageFile& file, PackageParameters& params);

// The file check ("Select a correct file": no regular file of that name), then
// ReadPackageBytes (no bytes for a file of neither kind).
Result<std::vector<uint8_t>> ReadChosenPackage(const PackageFile& file);
// ReadChosenPackage, then ReadDescriptor on its bytes.
Result<Done> ReadPackageFile(const PackageFile& file, PackageParameters& params);

// Resets the set (check false, returns true), or tells whether a descriptor filled it
// (check true: false when the eight telling fields all still hold their defaults).
bool ManageVars(PackageParameters& params, bool check);

// Stores what one descriptor line carries. Returns false, with the reason in *error, only
// for a line that must stop the reading (a byte key outside 0..255, a package version
// outside the 32-bit range); a line that carries nothing usable is ignored and returns true.
bool CollectParameters(PackageParameters& params, std::string_view line, std::string* error);

// What the reader makes of one descriptor line, for CollectParameters and the lint alike.
struct LineReading {
  enum class Outcome {
    Comment,       // a ";" anywhere: the whole line is dropped
    Section,       // a "[" before a "]": a section line, dropped
    NoEquals,      // no "=" once the removed characters are gone
    SecondEquals,  // a second "=" in the value: dropped
    NoKey,         // no key name found in the line (or none whose value converts)
    Stored,        // Key takes Value (Number for a numeric key)
  };
  Outcome What = Outcome::NoKey;
  std::string Text;   // the line with every character removed but A-Z a-z 0-9 - . = _
  std::string Value;  // what follows the "=" in Text
  const char* Key = nullptr;
  int KeyIndex = -1;
  int64_t Number = 0;
  // Numeric keys found in the line whose value did not convert, in matching order: the
  // reader passed over them and tried the next key.
  std::vector<const char*> NotNumbers;
};
LineReading InterpretLine(std::string_view line);
// Stores what a reading carries; false, with the reason in *error, for a value out of range.
bool ApplyLine(PackageParameters& params, const LineReading& reading, std::string* error);

enum class KeyKind { None, Text, Flag, Number };
KeyKind KindOfKey(std::string_view name);
// The descriptor's keys in matching order.
std::vector<std::string_view> DescriptorKeys();
// The value that a key holds in params, as text (a flag as Y or N, a version key as its byte).
std::string KeyValueText(const PackageParameters& params, std::string_view name);
// True for the characters that the reader keeps in a line: A-Z a-z 0-9 - . = _
bool IsKeptInDescriptor(unsigned char c);

// The descriptor's lines as a run reads them, streamed one by one from the .ini file or the
// archive's descriptor entry; every refusal of the reading is a failure (an archive that
// cannot be opened or is damaged, no descriptor entry, "File .INI is too large!", ...).
using LineSink = std::function<bool(std::string_view line)>;  // false stops the reading
enum class DescriptorLines { Done, Stopped };                 // Stopped: by the sink
struct DescriptorSource {
  std::string EntryName;                    // an archive's descriptor entry, as stored
  std::vector<std::string> DamagedEntries;  // other entries of the archive that are damaged
};
Result<DescriptorLines> ForEachDescriptorLine(const PackageFile& file, const std::vector<uint8_t>& bytes,
                                              const LineSink& onLine, DescriptorSource* source);
Result<DescriptorLines> ForEachDescriptorLine(const PackageFile& file, const LineSink& onLine,
                                              DescriptorSource* source);

// Loads the image binFile into one buffer of the size that the file or the archive reports:
// an archive's entry from the archive's bytes (packageBytes), a .ini package's image file from
// its folder (the one time it is read). nullopt (no failure) when a .ini package has no image
// file; an archive without a matching entry, an empty archive entry and an empty image file
// give an empty vector. Without packageBytes, an archive is read from its file first.
Result<std::optional<std::vector<uint8_t>>> LoadImage(const PackageFile& file, const std::vector<uint8_t>& packageBytes,
                                                      const std::string& binFile);
Result<std::optional<std::vector<uint8_t>>> LoadImage(const PackageFile& file, const std::string& binFile);

// Validates params; raises AUTO_RESET_TIME_OUT to 250 when every check passed.
Result<Done> CheckParameters(const PackageFile& file, PackageParameters& params);

// The limits of the run that validation leaves open: NUM_DEV in 0..255, every device
// address in 0..255, and WR_FLASH_TIME_OUT (with SEND_WRITE_FLASH_COMM) and
// AUTO_RESET_TIME_OUT (without AUTO_SW_RESET) in 0..2,147,483,647 ms.
Result<Done> CheckRunLimits(const PackageParameters& params);

// The address of device number `device` (1 for the first): base + increment x (device - 1),
// in 64 bits, so that a step that would overflow 32 bits still shows as out of range.
int64_t DeviceAddress(uint8_t base, int32_t increment, int32_t device);

// The folder of the chosen package file, with its final separator, or empty.
std::string GetPath(const std::string& fileName);

}  // namespace korvane
