// Damaged archives are refused before any entry is used: each entry's local header is
// compared with the central directory, and a descriptor is sized before it is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PackageFiles.h"
#include "package/Archive.h"
#include "package/Package.h"

namespace korvane::test {
namespace {

const char kDescriptor[] = "BIN_FILE=fw.bin\nPROT_VER=0\nRX_ADD=5\nNUM_DEV=1\n";

// Overwrites bytes of the named entry's local header (central false) or directory record
// (central true), at an offset within that header.
void PatchHeader(const std::string& path, const std::string& name, bool central, size_t at, const std::string& bytes) {
  std::string file = ReadFile(path);
  const std::string signature = central ? std::string("PK\x01\x02", 4) : std::string("PK\x03\x04", 4);
  const size_t nameAt = central ? 46 : 30;
  size_t header = 0;
  while ((header = file.find(signature, header)) != std::string::npos &&
         file.compare(header + nameAt, name.size(), name) != 0)
    ++header;
  ASSERT_NE(header, std::string::npos) << name;
  file.replace(header + at, bytes.size(), bytes);
  WriteFile(path, file);
}

std::string Le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(static_cast<uint16_t>(v & 0xFFFF)) + Le16(static_cast<uint16_t>(v >> 16)); }

class StrictArchiveTest : public ::testing::Test {
 protected:
  void Archive() {
    file.FileName = dir / "pack.zip";
    file.IsZipFile = true;
    WriteZip(file.FileName, {{"fw.ini", kDescriptor}, {"fw.bin", "image bytes"}, {"notes.txt", "notes"}});
  }
  // The descriptor read as a run reads it once the file check has passed.
  Result<Done> Read() { return ReadDescriptor(file, params); }

  PackageFile file;
  PackageParameters params;
  TempDir dir;
};

TEST_F(StrictArchiveTest, ASoundArchiveIsReadWhole) {
  Archive();
  ASSERT_TRUE(Succeeded(Read()));
  EXPECT_EQ(LoadedImage(file, params.BIN_FILE),
            std::vector<uint8_t>({'i', 'm', 'a', 'g', 'e', ' ', 'b', 'y', 't', 'e', 's'}));
}

// Offsets in a local header: flags 6, method 8, CRC-32 14, compressed size 18, size 22,
// name 30; in a directory record: method 10, CRC-32 16, compressed size 20, size 24.
TEST_F(StrictArchiveTest, EachDamageRefusesThePackageWithTheEntrysText) {
  struct Case {
    const char* What;
    const char* Entry;
    bool Central;
    size_t At;
    std::string Bytes;
    const char* Error;
  };
  const Case cases[] = {
      {"wrong local signature of the image", "fw.bin", false, 0, "PK\x03\x05", "File .BIN corrupted!"},
      {"image size in the directory differs", "fw.bin", true, 24, Le32(12), "File .BIN corrupted!"},
      {"image compressed size in the directory differs", "fw.bin", true, 20, Le32(10), "File .BIN corrupted!"},
      {"image named otherwise in its local header", "fw.bin", false, 30, "fx", "File .BIN corrupted!"},
      {"image CRC-32 in its local header differs", "fw.bin", false, 14, Le32(0xDEADBEEF), "File .BIN corrupted!"},
      {"image method in its local header differs", "fw.bin", false, 8, Le16(8), "File .BIN corrupted!"},
      {"wrong local signature of the descriptor", "fw.ini", false, 0, "PK\x03\x05", "File .INI corrupted!"},
      {"descriptor size in the directory differs", "fw.ini", true, 24, Le32(3), "File .INI corrupted!"},
      {"another entry named otherwise locally", "notes.txt", false, 30, "N", "File .ZIP corrupted!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Archive();
    PatchHeader(file.FileName, c.Entry, c.Central, c.At, c.Bytes);
    EXPECT_TRUE(FailsWith(Read(), c.Error));
  }
}

TEST_F(StrictArchiveTest, TheImageIsCheckedAgainWhenItIsLoaded) {
  Archive();
  ASSERT_TRUE(Succeeded(Read()));
  PatchHeader(file.FileName, "fw.bin", false, 0, "PK\x03\x05");  // damaged after the reading
  EXPECT_TRUE(FailsWith(LoadImage(file, params.BIN_FILE), "File .BIN corrupted!"));
}

// Sizes that agree in both headers but not with the data: the reading finds the end of the
// deflated data elsewhere than the directory says.
TEST_F(StrictArchiveTest, DataShorterOrLongerThanBothHeadersSay) {
  for (const uint32_t declared : {1000u, 5000u}) {
    SCOPED_TRACE(declared);
    file.FileName = dir / "pack.zip";
    file.IsZipFile = true;
    WriteZip(file.FileName, {{"fw.ini", kDescriptor}, {"fw.bin", std::string(2000, 'x')}}, true);
    PatchHeader(file.FileName, "fw.bin", false, 22, Le32(declared));
    PatchHeader(file.FileName, "fw.bin", true, 24, Le32(declared));
    ASSERT_TRUE(Succeeded(Read()));
    EXPECT_TRUE(FailsWith(LoadImage(file, params.BIN_FILE), "File .BIN corrupted!"));
  }
}

// One stored entry "fw.bin" holding "abc" (CRC-32 352441C2) whose local header leaves CRC and
// sizes to a data descriptor after the data, as streaming writers do.
std::string DataDescriptorArchive(uint32_t descriptorCrc, uint32_t descriptorSize) {
  const std::string name = "fw.bin";
  std::string zip = "PK\x03\x04" + Le16(20) + Le16(8) + Le16(0) + Le32(0) + Le32(0) + Le32(0) + Le32(0) + Le16(6) +
                    Le16(0) + name + "abc";
  zip += "PK\x07\x08" + Le32(descriptorCrc) + Le32(descriptorSize) + Le32(descriptorSize);
  const uint32_t directoryAt = static_cast<uint32_t>(zip.size());  // 30 + 6 + 3 + 16 = 55
  EXPECT_EQ(directoryAt, 55u);
  zip += "PK\x01\x02" + Le16(20) + Le16(20) + Le16(8) + Le16(0) + Le32(0) + Le32(0x352441C2) + Le32(3) + Le32(3) +
         Le16(6) + Le16(0) + Le16(0) + Le16(0) + Le16(0) + Le32(0) + Le32(0) + name;
  zip += "PK\x05\x06" + Le16(0) + Le16(0) + Le16(1) + Le16(1) + Le32(52) + Le32(directoryAt) + Le16(0);
  return zip;
}

TEST_F(StrictArchiveTest, ADataDescriptorIsComparedWithTheDirectory) {
  struct Case {
    const char* What;
    uint32_t Crc, Size;
    bool Damaged;
  };
  const Case cases[] = {
      {"agrees", 0x352441C2, 3, false},
      {"other CRC-32", 0x352441C3, 3, true},
      {"other size", 0x352441C2, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string path = dir / "dd.zip";
    WriteFile(path, DataDescriptorArchive(c.Crc, c.Size));
    std::vector<archive::CheckedEntry> entries;
    ASSERT_TRUE(archive::CheckLocalHeaders(path, &entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Directory.Name, "fw.bin");
    EXPECT_EQ(entries[0].Directory.Size, 3u);
    EXPECT_EQ(entries[0].Damaged, c.Damaged);

    file.FileName = path;
    file.IsZipFile = true;
    params.BIN_FILE = "FW.BIN";
    if (c.Damaged) {
      EXPECT_TRUE(FailsWith(LoadImage(file, params.BIN_FILE), "File .BIN corrupted!"));
    } else {
      EXPECT_EQ(LoadedImage(file, params.BIN_FILE), std::vector<uint8_t>({'a', 'b', 'c'}));
    }
  }
}

TEST_F(StrictArchiveTest, ADirectoryThatCannotBeWalkedIsACorruptedArchive) {
  const std::string good = DataDescriptorArchive(0x352441C2, 3);
  struct Case {
    const char* What;
    std::string Bytes;
  };
  const Case cases[] = {
      {"cut inside the directory", good.substr(0, 70) + good.substr(good.size() - 22)},
      {"the end record counts two entries",
       good.substr(0, good.size() - 14) + Le16(2) + Le16(2) + good.substr(good.size() - 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string path = dir / "bad.zip";
    WriteFile(path, c.Bytes);
    std::vector<archive::CheckedEntry> entries;
    EXPECT_FALSE(archive::CheckLocalHeaders(path, &entries));
    file.FileName = path;
    file.IsZipFile = true;
    EXPECT_TRUE(FailsWith(Read(), "File .ZIP corrupted!"));
  }
}

// Found by fuzzing: libzip opens this archive, whose directory and local headers disagree,
// and the comparison of the headers refuses it; the refused handle was left open, a leak
// that the sanitizer build reports.
TEST_F(StrictArchiveTest, AnArchiveThatOnlyLibzipAcceptsIsRefusedAndClosed) {
  file.FileName = std::string(KORVANE_FUZZ_CORPUS) + "/package/leak-lax-open-refused-by-local-headers.zip";
  file.IsZipFile = true;
  archive::Archive opened;
  EXPECT_EQ(archive::Open(file.FileName, &opened), archive::OpenResult::Corrupted);
  EXPECT_FALSE(opened.Zip);
  EXPECT_TRUE(FailsWith(Read(), "File .ZIP corrupted!"));
}

// --- the descriptor's size limit: 1 MiB -------------------------------------------------------

TEST_F(StrictArchiveTest, ADescriptorBeyondOneMebibyteIsRefusedUnread) {
  const std::string line = "NUM_DEV=1\n";  // 10 bytes
  std::string atLimit = "PROT_VER=0\nRX_ADD=5\n";
  atLimit += std::string(1024 * 1024 - atLimit.size() - line.size(), ' ') + line;
  ASSERT_EQ(atLimit.size(), 1048576u);

  file.FileName = dir / "pack.ini";
  file.IsIniFile = true;
  WriteFile(file.FileName, atLimit);
  EXPECT_TRUE(Succeeded(Read()));
  EXPECT_EQ(params.NUM_DEV, 1);
  WriteFile(file.FileName, atLimit + "\n");
  EXPECT_TRUE(FailsWith(Read(), "File .INI is too large!"));

  file.IsIniFile = false;
  file.FileName = dir / "pack.zip";
  file.IsZipFile = true;
  WriteZip(file.FileName, {{"fw.ini", atLimit}}, true);
  EXPECT_TRUE(Succeeded(Read()));
  WriteZip(file.FileName, {{"fw.ini", atLimit + "\n"}}, true);  // a few hundred bytes, deflated
  EXPECT_LT(ReadFile(file.FileName).size(), 4000u);
  EXPECT_TRUE(FailsWith(Read(), "File .INI is too large!"));
}

TEST_F(StrictArchiveTest, AnEarlierEntryOfTheDescriptorsNameIsCheckedButNotRead) {
  file.FileName = dir / "pack.zip";
  file.IsZipFile = true;
  // The first fw.ini would refuse the package ("Value of RX_ADD is out of range!") if it were read.
  WriteZip(file.FileName, {{"fw.ini", "RX_ADD=300\n"}, {"FW.INI", "RX_ADD=7\nPROT_VER=0\n"}});
  ASSERT_TRUE(Succeeded(Read()));
  EXPECT_EQ(params.RX_ADD, 7);
  PatchHeader(file.FileName, "fw.ini", false, 14, Le32(1));
  EXPECT_TRUE(FailsWith(Read(), "File .INI corrupted!"));
}

}  // namespace
}  // namespace korvane::test
