/*
 * Validation is exercised from two sides. A fixture holds a parameter set that passes, and its
 * tests change one or two values, call CheckParameters and compare the message and the concern of
 * the refusal, or the value it writes back into the set. The last test goes the whole way from a
 * descriptor on disk through ChooseFile and ReadPackageFile to CheckParameters, because the reason
 * for a refusal quotes the line that set the value. GetPath, which cuts a path down to its folder,
 * is tested on plain strings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PackageFiles.h"
#include "package/Package.h"

namespace korvane {
namespace {

using test::FailsWith;
using test::Succeeded;

class CheckParametersTest : public ::testing::Test {
 protected:
  CheckParametersTest() {
    // An archive package that passes every check.
    file.IsZipFile = true;
    // Nothing writes pack.zip, yet the set passes: for an archive these checks need no file on
    // disk.
    file.FileName = dir / "pack.zip";
    params.PROT_VER = 0;
    params.FAM_ID = 1;
    params.RX_ADD = 2;
    // This value and the next are the largest accepted; the table below refuses 126 and 31.
    params.BYTE_x_PAYL = 125;
    params.PAYL_x_PCK = 30;
    params.START_BAUD = 115200;
    params.PROG_BAUD = 230400;
    params.BIN_FILE = "fw.bin";
  }

  test::TempDir dir;
  PackageFile file;
  PackageParameters params;
};

struct CheckCase {
  const char* What;
  std::function<void(PackageParameters&)> Change;
  const char* Message;  // nullptr: passes
  // Rows that leave this out expect File; it is compared only when a refusal is expected.
  Concern On = Concern::File;
};

// Rows with two faults pin the order of the checks: the message expected is that of the check that
// comes first.
TEST_F(CheckParametersTest, ChecksInOrder) {
  const PackageParameters good = params;
  const std::vector<CheckCase> cases = {
      {"all good", [](PackageParameters&) {}, nullptr},
      {"no PROT_VER", [](PackageParameters& p) { p.PROT_VER = 255; }, "This version does not support new protocol!",
       Concern::Version},
      {"PROT_VER 1 and WAIT_FW_CONF",
       [](PackageParameters& p) {
         // Either value is refused on its own; together the protocol message wins over the
         // WAIT_FW_CONF one.
         p.PROT_VER = 1;
         p.WAIT_FW_CONF = true;
       },
       "This version does not support new protocol!", Concern::Version},
      {"WAIT_FW_CONF", [](PackageParameters& p) { p.WAIT_FW_CONF = true; },
       "This version does not support WAIT_FW_CONF!", Concern::Version},
      {"RX_ADD 254", [](PackageParameters& p) { p.RX_ADD = 254; }, "Wrong address and id values!"},
      {"RX_ADD 255", [](PackageParameters& p) { p.RX_ADD = 255; }, "Wrong address and id values!"},
      {"FAM_ID 254", [](PackageParameters& p) { p.FAM_ID = 254; }, "Wrong address and id values!"},
      {"FAM_ID 255 and RX_ADD 253",
       [](PackageParameters& p) {
         // 253 alone gives the broadcast message, so 255 in the other field shows that the range
         // check runs before it.
         p.FAM_ID = 255;
         p.RX_ADD = 253;
       },
       "Wrong address and id values!"},
      {"RX_ADD 253", [](PackageParameters& p) { p.RX_ADD = 253; }, "Address cannot be broadcast!"},
      {"FAM_ID 253", [](PackageParameters& p) { p.FAM_ID = 253; }, "Address cannot be broadcast!"},
      {"RX_ADD 252", [](PackageParameters& p) { p.RX_ADD = 252; }, nullptr},
      {"RX_ADD 0 and FAM_ID 0",
       [](PackageParameters& p) {
         p.RX_ADD = 0;
         p.FAM_ID = 0;
       },
       nullptr},
      {"BYTE_x_PAYL 1", [](PackageParameters& p) { p.BYTE_x_PAYL = 1; }, nullptr},
      {"BYTE_x_PAYL 0", [](PackageParameters& p) { p.BYTE_x_PAYL = 0; }, "Wrong bytes per payload!"},
      {"BYTE_x_PAYL 126", [](PackageParameters& p) { p.BYTE_x_PAYL = 126; }, "Wrong bytes per payload!"},
      {"BYTE_x_PAYL -5", [](PackageParameters& p) { p.BYTE_x_PAYL = -5; }, "Wrong bytes per payload!"},
      {"PAYL_x_PCK 1", [](PackageParameters& p) { p.PAYL_x_PCK = 1; }, nullptr},
      {"PAYL_x_PCK 0", [](PackageParameters& p) { p.PAYL_x_PCK = 0; }, "Wrong payloads per packet!"},
      {"PAYL_x_PCK 31", [](PackageParameters& p) { p.PAYL_x_PCK = 31; }, "Wrong payloads per packet!"},
      {"PAYL_x_PCK -1", [](PackageParameters& p) { p.PAYL_x_PCK = -1; }, "Wrong payloads per packet!"},
      {"START_BAUD 100000", [](PackageParameters& p) { p.START_BAUD = 100000; }, "Wrong baud-rates!"},
      {"PROG_BAUD 0", [](PackageParameters& p) { p.PROG_BAUD = 0; }, "Wrong baud-rates!"},
      {"PROG_BAUD 14400", [](PackageParameters& p) { p.PROG_BAUD = 14400; }, "Wrong baud-rates!"},
      {"1200 and 1200",
       [](PackageParameters& p) {
         // The lowest accepted speed, and the same one twice: programming need not be faster than
         // the start.
         p.START_BAUD = 1200;
         p.PROG_BAUD = 1200;
       },
       nullptr},
      {"archive whose BIN_FILE names no entry", [](PackageParameters& p) { p.BIN_FILE = "none.bin"; }, nullptr},
  };
  for (const CheckCase& c : cases) {
    // Each row starts from the good set again, since the row before changed it and a passing check
    // may write to it.
    params = good;
    c.Change(params);
    const Result<Done> checked = CheckParameters(file, params);
    if (c.Message == nullptr) {
      EXPECT_TRUE(Succeeded(checked)) << c.What;
    } else {
      EXPECT_TRUE(FailsWith(checked, c.Message, c.On)) << c.What;
    }
  }
}

// A check that passes raises a timeout below 250 to 250 in the caller's set: 100 and -7 both
// become 250, while 1000 stays.
TEST_F(CheckParametersTest, AutoResetTimeOutFloor) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 250}, {100, 250}, {-7, 250}, {250, 250}, {1000, 1000}};
  for (const auto& [given, expected] : cases) {
    params.AUTO_RESET_TIME_OUT = given;
    ASSERT_TRUE(Succeeded(CheckParameters(file, params)));
    EXPECT_EQ(params.AUTO_RESET_TIME_OUT, expected) << given;
  }
  // A failed validation leaves the set alone.
  params.AUTO_RESET_TIME_OUT = 100;
  // 300 is no accepted speed, so the check fails and the 100 set above must not become 250.
  params.PROG_BAUD = 300;
  EXPECT_FALSE(CheckParameters(file, params));
  EXPECT_EQ(params.AUTO_RESET_TIME_OUT, 100);
}

TEST_F(CheckParametersTest, IniPackageNeedsItsImageFile) {
  file.IsZipFile = false;
  file.IsIniFile = true;
  // The image is looked for beside this file, so BIN_FILE "fw.bin" means dir / "fw.bin".
  file.FileName = dir / "pack.ini";
  test::WriteFile(file.FileName, "PROT_VER=0\n");
  std::filesystem::create_directory(dir / "folder.bin");
  test::WriteFile(dir / "empty.bin", "");

  struct ImageCase {
    std::string BinFile;
    bool Passes;
  };
  const ImageCase cases[] = {
      {"fw.bin", false},                           // missing
      {"", false},                                 // the path is then the folder itself
      {"folder.bin", false},                       // a folder is no image
      {"..", false},         {"empty.bin", true},  // a file of length 0 exists
  };
  for (const ImageCase& c : cases) {
    params.BIN_FILE = c.BinFile;
    const Result<Done> checked = CheckParameters(file, params);
    if (c.Passes) {
      EXPECT_TRUE(Succeeded(checked)) << c.BinFile;
    } else {
      EXPECT_TRUE(FailsWith(checked, "No binary file has found!")) << c.BinFile;
    }
  }

  // The other checks come first.
  params.BIN_FILE = "fw.bin";
  // The image fw.bin is still missing here, so two checks could fail; the baud-rate message shows
  // that the file is looked for after the speeds.
  params.START_BAUD = 1;
  EXPECT_TRUE(FailsWith(CheckParameters(file, params), "Wrong baud-rates!"));
}

// The cut falls just after the last separator, so a file name can be appended directly; text
// without a separator gives an empty string.
TEST(GetPath, FolderWithItsFinalSeparator) {
  EXPECT_EQ(GetPath("/fw/pack.ini"), "/fw/");
  EXPECT_EQ(GetPath("/pack.ini"), "/");
  EXPECT_EQ(GetPath("fw/sub/"), "fw/sub/");
  EXPECT_EQ(GetPath("Select file.."), "");
  EXPECT_EQ(GetPath(""), "");
#ifdef _WIN32
  // Windows takes both separators, mixed too.
  EXPECT_EQ(GetPath("C:\\fw\\pack.ini"), "C:\\fw\\");
  EXPECT_EQ(GetPath("C:/fw/pack.ini"), "C:/fw/");
  // The last separator of either kind decides, and those before it stay as written.
  EXPECT_EQ(GetPath("C:\\fw/sub\\pack.ini"), "C:\\fw/sub\\");
  EXPECT_EQ(GetPath("C:\\fw\\sub/pack.ini"), "C:\\fw\\sub/");
  EXPECT_EQ(GetPath("\\\\server\\share\\pack.zip"), "\\\\server\\share\\");
#else
  EXPECT_EQ(GetPath("C:\\fw\\pack.ini"), "");  // a backslash is part of a POSIX file name
#endif
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// A refused value is named with the line that set it and what the key takes.
TEST(RefusedValueTest, NamesTheValueItsLineAndWhatWouldBeTaken) {
  test::TempDir dir;
  test::WriteFile(dir / "fw.bin", "image");
  struct Case {
    const char* Line;
    const char* Message;
    // FILE stands for the descriptor's path, known only at run time and put in before the
    // comparison.
    const char* Words;
  };
  const Case cases[] = {
      {"PROG_BAUD=11520", "Wrong baud-rates!",
       "PROG_BAUD=11520 (FILE:8) is refused: PROG_BAUD takes a speed that the boot loader knows: 1200, 2400, "
       "4800, 9600, 19200, 38400, 57600, 115200 or 230400 bit/s."},
      {"BYTE_x_PAYL=126", "Wrong bytes per payload!",
       "BYTE_x_PAYL=126 (FILE:8) is refused: BYTE_x_PAYL takes what a frame holds (1..125 bytes)."},
      {"RX_ADD=254", "Wrong address and id values!", "RX_ADD=254 (FILE:8) is refused: RX_ADD takes 0 to 252"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Line);
    test::WriteFile(
        dir / "fw.ini",
        std::string(
            "BIN_FILE=fw.bin\nPROT_VER=0\nFAM_ID=1\nRX_ADD=2\nSTART_BAUD=9600\nBYTE_x_PAYL=16\nPAYL_x_PCK=1\n") +
            c.Line + "\nNUM_DEV=1\n");
    const Result<PackageFile> file = ChooseFile(dir / "fw.ini");
    ASSERT_TRUE(file);
    PackageParameters params;
    ASSERT_TRUE(ReadPackageFile(file.Value(), params));
    // Only the first row's descriptor sets PROG_BAUD; the others get a valid speed here, so that
    // their own line is the only fault.
    if (std::string(c.Line).rfind("PROG", 0) != 0) params.PROG_BAUD = 115200;
    const Result<Done> checked = CheckParameters(file.Value(), params);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.Failure().Message, c.Message);
    EXPECT_EQ(checked.Failure().Line, 8u);
    std::string words = c.Words;
    // Every row's words must contain FILE: otherwise find returns npos and replace throws.
    words.replace(words.find("FILE"), 4, dir / "fw.ini");
    EXPECT_NE(checked.Failure().Reason.find(words), std::string::npos) << checked.Failure().Reason;
  }
}

}  // namespace
}  // namespace korvane
