#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "PackageFiles.h"
#include "package/Package.h"

namespace korvane {
namespace {

using test::FailsWith;
using test::HeaderField;
using test::LoadedImage;
using test::Succeeded;
using test::ZipEntry;

const char kDescriptor[] =
    "; firmware package\r\n"
    "[Device]\r\n"
    "BIN_FILE=FW.BIN\r\n"
    "PROT_VER=0\r\n"
    "RX_ADD=5\r\n";

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class PackageReaderTest : public ::testing::Test {
 protected:
  // Chooses a package file as the window would.
  void Choose(const std::string& name, bool zip) {
    file.FileName = dir / name;
    file.IsZipFile = zip;
    file.IsIniFile = !zip;
  }
  void Ini(const std::string& text) {
    Choose("pack.ini", false);
    test::WriteFile(file.FileName, text);
  }
  void Zip(const std::vector<ZipEntry>& entries, bool deflate = false) {
    Choose("pack.zip", true);
    test::WriteZip(file.FileName, entries, deflate);
  }
  // The descriptor read as a run reads it once the file check has passed.
  Result<Done> Read() { return ReadDescriptor(file, params); }

  PackageFile file;
  PackageParameters params;
  test::TempDir dir;
};

// --- file names ---------------------------------------------------------------------------

// File names are UTF-8 inside the program. Windows would take a narrow name in its ANSI code
// page, where these letters are wrong or missing; on POSIX they are bytes anyway.
TEST_F(PackageReaderTest, NamesOutsideAsciiAreFoundOnEverySystem) {
  const std::string folder = dir.Path().u8string() +
                             "/Pr\xC3\xBC"
                             "fstand \xCE\xA9 \xE8\xA3\xBD\xE5\x93\x81";
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::u8path(folder)));
  const auto write = [](const std::string& utf8Name, const std::string& bytes) {
    std::ofstream out(std::filesystem::u8path(utf8Name), std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << utf8Name;
  };
  const std::string image("\x01\xFE\x02", 3);

  // A .ini package with its image beside it.
  file.FileName = folder + "/paquete-\xC3\xB1.ini";
  file.IsIniFile = true;
  file.IsZipFile = false;
  write(file.FileName, kDescriptor);
  write(folder + "/FW.BIN", image);
  ASSERT_TRUE(Succeeded(Read()));
  EXPECT_EQ(params.RX_ADD, 5);
  EXPECT_EQ(LoadedImage(file, params.BIN_FILE), Bytes(image));

  // A .zip package.
  file.FileName = folder + "/Archiv-\xC3\xA4.zip";
  file.IsIniFile = false;
  file.IsZipFile = true;
  test::WriteZip(file.FileName, {{"pack.ini", kDescriptor}, {"FW.BIN", image}});
  ASSERT_TRUE(Succeeded(Read()));
  EXPECT_EQ(params.RX_ADD, 5);
  EXPECT_EQ(LoadedImage(file, params.BIN_FILE), Bytes(image));
}

// --- .ini packages -------------------------------------------------------------------------

TEST_F(PackageReaderTest, IniLineEnds) {
  // CR LF, LF, CR alone, and a last line without its end.
  Ini("PROT_VER=0\r\nFAM_ID=1\nRX_ADD=2\rNUM_DEV=3\r\n\r\nADD_INCR=4");
  ASSERT_TRUE(Succeeded(Read()));
  EXPECT_EQ(params.PROT_VER, 0);
  EXPECT_EQ(params.FAM_ID, 1);
  EXPECT_EQ(params.RX_ADD, 2);
  EXPECT_EQ(params.NUM_DEV, 3);
  EXPECT_EQ(params.ADD_INCR, 4);
}

TEST_F(PackageReaderTest, IniCtrlZEndsTheText) {
  Ini("PROT_VER=0\nRX_ADD=5\x1A"
      "7\nFAM_ID=1\n");
  ASSERT_TRUE(Succeeded(Read()));
  EXPECT_EQ(params.RX_ADD, 5);  // the part of the line before Ctrl-Z counts
  EXPECT_EQ(params.FAM_ID, 255);
}

TEST_F(PackageReaderTest, IniByteOrderMarkAndOddBytes) {
  Ini("\xEF\xBB\xBF"
      "RX_ADD=5\n" +
      std::string(1, '\0') + "\xFF\x80\n\tFAM_ID = 0x10\n");
  ASSERT_TRUE(Succeeded(Read()));
  EXPECT_EQ(params.RX_ADD, 5);
  EXPECT_EQ(params.FAM_ID, 16);
}

TEST_F(PackageReaderTest, IniLongLineAcrossReadChunks) {
  Ini(std::string(200000, ' ') + "RX_ADD=9" + std::string(100000, '\t') + "\r\nFAM_ID=3");
  ASSERT_TRUE(Succeeded(Read()));
  EXPECT_EQ(params.RX_ADD, 9);
  EXPECT_EQ(params.FAM_ID, 3);
}

TEST_F(PackageReaderTest, ResetComesFirst) {
  params.START_BAUD = 9600;
  params.AUTO_SW_RESET = false;
  Ini("RX_ADD=1\n");
  ASSERT_TRUE(Succeeded(Read()));
  EXPECT_EQ(params.START_BAUD, 0);
  EXPECT_TRUE(params.AUTO_SW_RESET);

  params.START_BAUD = 9600;
  Ini("; nothing\n");
  EXPECT_FALSE(Read());
  EXPECT_EQ(params.START_BAUD, 0);
}

TEST_F(PackageReaderTest, NoParameters) {
  struct Case {
    const char* What;
    std::string Text;
  };
  const Case cases[] = {
      {"comments and sections", "; comment\n[Device]\n[Other]\n"},
      {"only non-telling keys", "FILE_TYP=255\nDEV_ID=ABC\n"},
      {"empty file", ""},
      {"Ctrl-Z first",
       "\x1A"
       "RX_ADD=5\n"},
  };
  for (const Case& c : cases) {
    Ini(c.Text);
    EXPECT_TRUE(FailsWith(Read(), "File .INI does not contain parameters")) << c.What;
  }
  // Neither kind chosen: no line is read at all.
  file.IsIniFile = file.IsZipFile = false;
  EXPECT_TRUE(FailsWith(Read(), "File .INI does not contain parameters"));
}

TEST_F(PackageReaderTest, IniOutOfRangeStopsTheReading) {
  Ini("PROT_VER=0\nRX_ADD=300\nFAM_ID=4\n");
  EXPECT_TRUE(FailsWith(Read(), "Value of RX_ADD is out of range!"));
  EXPECT_EQ(params.PROT_VER, 0);
  EXPECT_EQ(params.FAM_ID, 255);  // no line after it was read
}

TEST_F(PackageReaderTest, IniThatIsAFolderCannotBeOpened) {
  Choose("pack.ini", false);
  std::filesystem::create_directory(file.FileName);
  EXPECT_TRUE(FailsWith(Read(), "File .INI cannot be opened!"));
}

// --- .zip packages: the descriptor -------------------------------------------------------------

TEST_F(PackageReaderTest, ZipDescriptorIsRead) {
  Zip({{"readme.txt", "RX_ADD=1"}, {"cfg/fw.ini", kDescriptor}, {"FW.BIN", "\x01\x02"}}, true);
  ASSERT_TRUE(Succeeded(Read()));
  EXPECT_EQ(params.BIN_FILE, "FW.BIN");
  EXPECT_EQ(params.PROT_VER, 0);
  EXPECT_EQ(params.RX_ADD, 5);
}

TEST_F(PackageReaderTest, ZipDescriptorChoice) {
  struct Case {
    const char* What;
    std::vector<ZipEntry> Entries;
    int RxAdd;  // -1: no parameters
  };
  const std::vector<Case> cases = {
      {"first of two descriptors", {{"a.ini", "RX_ADD=1"}, {"b.ini", "RX_ADD=2"}}, 1},
      {"name containing .ini", {{"notes.ini.txt", "RX_ADD=3"}, {"fw.ini", "RX_ADD=4"}}, 3},
      {"last of the names equal without regard to case",
       {{"fw.ini", "RX_ADD=1"}, {"FW.INI", "RX_ADD=2"}, {"Fw.Ini", "RX_ADD=6"}},
       6},
      {"CR alone ends a line, Ctrl-Z is only filtered",
       {{"fw.ini",
         "PROT_VER=0\rRX_\x1A"
         "ADD=7\r"}},
       7},
      {"hostile names are only names", {{"../..\\x.ini", "RX_ADD=8"}, {"/abs.ini", "RX_ADD=9"}}, 8},
      {"name bytes from 128 up", {{"\xE9t\xE9.ini", "RX_ADD=10"}}, 10},
      {"folder entry taken as descriptor", {{"docs.ini/", "", true}, {"fw.ini", "RX_ADD=1"}}, -1},
      {"empty descriptor entry", {{"fw.ini", ""}}, -1},
  };
  for (const Case& c : cases) {
    Zip(c.Entries);
    const Result<Done> read = Read();
    if (c.RxAdd >= 0) {
      EXPECT_TRUE(Succeeded(read)) << c.What;
      EXPECT_EQ(params.RX_ADD, c.RxAdd) << c.What;
    } else {
      EXPECT_TRUE(FailsWith(read, "File .INI does not contain parameters")) << c.What;
    }
  }
  // Nothing was written beside the package.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST_F(PackageReaderTest, ZipWithoutDescriptor) {
  Zip({{"FW.INI", kDescriptor}, {"fw.bin", "x"}});
  EXPECT_TRUE(FailsWith(Read(), "No .ini file has found inside .zip"));

  // An archive with no entry at all: its end record alone.
  test::WriteFile(file.FileName, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_TRUE(FailsWith(Read(), "No .ini file has found inside .zip"));
}

TEST_F(PackageReaderTest, ZipOutOfRangeStopsTheReading) {
  Zip({{"fw.ini", "PROT_VER=0\nVERSION_0=8388608\nRX_ADD=4\n"}});
  EXPECT_TRUE(FailsWith(Read(), "Value of VERSION_0 is out of range!"));
  EXPECT_EQ(params.RX_ADD, 255);
}

TEST_F(PackageReaderTest, NotAnArchive) {
  const std::vector<std::string> contents = {
      "", "PROT_VER=0\nRX_ADD=5\n", std::string("PK\x05\x06", 4),  // an end record cut short
  };
  for (const std::string& bytes : contents) {
    Choose("pack.zip", true);
    test::WriteFile(file.FileName, bytes);
    EXPECT_TRUE(FailsWith(Read(), "File .ZIP corrupted!"));
    EXPECT_TRUE(FailsWith(LoadImage(file, params.BIN_FILE), "File .ZIP corrupted!"));
  }
}

TEST_F(PackageReaderTest, TruncatedArchive) {
  Zip({{"fw.ini", kDescriptor}, {"FW.BIN", std::string(1000, 'a')}});
  const std::string whole = test::ReadFile(file.FileName);
  for (size_t keep : {whole.size() / 2, whole.size() - 10}) {
    test::WriteFile(file.FileName, whole.substr(0, keep));
    EXPECT_TRUE(FailsWith(Read(), "File .ZIP corrupted!")) << keep;
  }
}

TEST_F(PackageReaderTest, ZipThatIsAFolderCannotBeOpened) {
  Choose("pack.zip", true);
  std::filesystem::create_directory(file.FileName);
  EXPECT_TRUE(FailsWith(Read(), "File .ZIP cannot be opened!"));
}

TEST_F(PackageReaderTest, DamagedDescriptorEntry) {
  struct Case {
    const char* What;
    HeaderField Field;
    uint32_t Value;
  };
  const Case cases[] = {
      {"wrong CRC-32", HeaderField::Crc, 0x12345678},
      {"unsupported method", HeaderField::Method, 77},
  };
  for (const Case& c : cases) {
    Zip({{"fw.ini", kDescriptor}});
    test::PatchEntry(file.FileName, "fw.ini", c.Field, c.Value);
    EXPECT_TRUE(FailsWith(Read(), "File .INI corrupted!")) << c.What;
  }
  // A damaged earlier copy fails the reading although the last copy is sound.
  Zip({{"fw.ini", kDescriptor}, {"FW.INI", kDescriptor}});
  test::PatchEntry(file.FileName, "fw.ini", HeaderField::Crc, 0x12345678);
  EXPECT_TRUE(FailsWith(Read(), "File .INI corrupted!"));
}

// --- images ----------------------------------------------------------------------------------

TEST_F(PackageReaderTest, IniImageBesideTheDescriptor) {
  Ini(kDescriptor);
  ASSERT_TRUE(Succeeded(Read()));
  EXPECT_EQ(LoadedImage(file, params.BIN_FILE), std::nullopt);  // not there yet, and no refusal

  test::WriteFile(dir / "FW.BIN", std::string("\xFF\x00\xFE", 3));
  EXPECT_EQ(LoadedImage(file, params.BIN_FILE), Bytes(std::string("\xFF\x00\xFE", 3)));
  test::WriteFile(dir / "FW.BIN", "new");  // no cache: every loading reads afresh
  EXPECT_EQ(LoadedImage(file, params.BIN_FILE), Bytes("new"));

  test::WriteFile(dir / "FW.BIN", "");
  EXPECT_EQ(LoadedImage(file, params.BIN_FILE), std::vector<uint8_t>{});  // an empty image, not no image

  params.BIN_FILE = "";
  EXPECT_EQ(LoadedImage(file, params.BIN_FILE), std::nullopt);  // the folder itself
  std::filesystem::create_directory(dir / "sub.bin");
  params.BIN_FILE = "sub.bin";
  EXPECT_EQ(LoadedImage(file, params.BIN_FILE), std::nullopt);
}

// 65,535 packets of the largest packet, 125 x 30 bytes.
constexpr uint64_t kLargestImage = 245756250;

TEST_F(PackageReaderTest, IniImageUpToTheLimitLoadsAndBeyondIsRefusedUnread) {
  Ini(kDescriptor);
  ASSERT_TRUE(Succeeded(Read()));
  const std::string image = dir / "FW.BIN";
  test::WriteFile(image, "");
  std::filesystem::resize_file(image, kLargestImage);  // sparse: takes no disk space
  const std::optional<std::vector<uint8_t>> loaded = LoadedImage(file, params.BIN_FILE);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->size(), kLargestImage);

  std::filesystem::resize_file(image, kLargestImage + 1);
  EXPECT_TRUE(FailsWith(LoadImage(file, params.BIN_FILE), "File .BIN is too large!"));
}

TEST_F(PackageReaderTest, ZipImageEntry) {
  struct Case {
    const char* What;
    std::vector<ZipEntry> Entries;
    std::optional<std::string> Image;
  };
  const std::vector<Case> cases = {
      {"name in other case", {{"fw.ini", kDescriptor}, {"fw.bin", "abc"}}, "abc"},
      {"last of equal names", {{"FW.BIN", "one"}, {"fw.ini", kDescriptor}, {"Fw.Bin", "two"}}, "two"},
      {"empty last entry", {{"fw.ini", kDescriptor}, {"FW.BIN", "one"}, {"fw.bin", ""}}, ""},
      {"no such entry", {{"fw.ini", kDescriptor}, {"other.bin", "abc"}}, ""},
      {"only in a folder", {{"fw.ini", kDescriptor}, {"fw/FW.BIN", "abc"}}, ""},
      {"only outside", {{"fw.ini", kDescriptor}, {"../FW.BIN", "a"}, {"..\\FW.BIN", "b"}, {"/FW.BIN", "c"}}, ""},
      {"folder of that name", {{"fw.ini", kDescriptor}, {"FW.BIN/", "", true}}, ""},
      {"bytes from 128 up beside it", {{"fw.ini", kDescriptor}, {"\xC0\xFF.bin", "x"}, {"FW.BIN", "y"}}, "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Zip(c.Entries, true);
    params.BIN_FILE = "FW.BIN";
    const auto image = LoadedImage(file, params.BIN_FILE);  // a refusal fails the case
    if (c.Image) {
      EXPECT_EQ(image, Bytes(*c.Image));
    } else {
      EXPECT_EQ(image, std::nullopt);
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST_F(PackageReaderTest, DamagedImageEntry) {
  struct Patch {
    HeaderField Field;
    uint32_t Value;
  };
  struct Case {
    const char* What;
    std::vector<Patch> Patches;
  };
  const std::vector<Case> cases = {
      {"wrong CRC-32", {{HeaderField::Crc, 0xDEADBEEF}}},
      {"unsupported method", {{HeaderField::Method, 77}}},
      {"declared size far larger than the data", {{HeaderField::UncompressedSize, 0x7FFFFFFF}}},
      {"declared size smaller than the data", {{HeaderField::UncompressedSize, 3}}},
      {"data declared far beyond the end of the file",
       {{HeaderField::CompressedSize, 0x7FFFFFFF}, {HeaderField::UncompressedSize, 0x7FFFFFFF}}},
  };
  for (const Case& c : cases) {
    Zip({{"fw.ini", kDescriptor}, {"FW.BIN", std::string(5000, 'z')}});
    for (const Patch& p : c.Patches) test::PatchEntry(file.FileName, "FW.BIN", p.Field, p.Value);
    params.BIN_FILE = "FW.BIN";
    const auto loaded = LoadImage(file, params.BIN_FILE);
    EXPECT_TRUE(FailsWith(loaded, "File .BIN corrupted!")) << c.What;
    // The reason names the damaged entry, as unzip -t does.
    const std::string reason = loaded ? "" : loaded.Failure().Reason;
    EXPECT_NE(reason.find("The entry \"FW.BIN\" of the archive "), std::string::npos) << c.What << ": " << reason;
  }
}

// Streams zeros, so that an entry larger than any image is written without holding it.
zip_int64_t Zeros(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
  auto* left = static_cast<uint64_t*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE: return 0;
    case ZIP_SOURCE_READ: {
      const uint64_t n = length < *left ? length : *left;
      std::memset(data, 0, n);
      *left -= n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_STAT: {
      zip_stat_init(static_cast<zip_stat_t*>(data));
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: std::memset(data, 0, length); return 2 * sizeof(int);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default: return -1;
  }
}

TEST_F(PackageReaderTest, ZipEntryTooLarge) {
  Choose("pack.zip", true);
  int error = 0;
  zip_t* archive = zip_open(file.FileName.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  uint64_t left = kLargestImage + 1;
  zip_source_t* source = zip_source_function(archive, Zeros, &left);
  ASSERT_NE(source, nullptr);
  // One entry serves as both: its name holds ".ini", and BIN_FILE names it.
  const zip_int64_t index = zip_file_add(archive, "FW.BIN.ini", source, 0);
  ASSERT_GE(index, 0);
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  ASSERT_EQ(zip_close(archive), 0);

  EXPECT_TRUE(FailsWith(Read(), "File .INI is too large!"));

  params.BIN_FILE = "fw.bin.ini";
  EXPECT_TRUE(FailsWith(LoadImage(file, params.BIN_FILE), "File .BIN is too large!"));
}

}  // namespace
}  // namespace korvane
