// The lint: each thing the descriptor format forgives silently, at its line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PackageFiles.h"
#include "package/ImageFile.h"
#include "package/Lint.h"
#include "package/Package.h"

namespace korvane::test {
namespace {

// One warning that a case demands. Warnings are matched by position, so a case lists them in the
// order in which the lint reports them.
struct Expected {
  uint64_t Line;
  LintCode Code;
  const char* Text;  // a part of the warning's text
};

// One descriptor and the complete list of its warnings; an empty list demands silence. What only
// labels the row in a failure message.
struct LintCase {
  const char* What;
  std::string Descriptor;
  std::vector<Expected> Warnings;
  // This name carries no version, so the check of the version against the file name stays silent
  // unless a row puts in another name.
  const char* PackageFile = "/fw/pack.ini";
};

// Demands exactly the expected warnings, no more and no fewer. A fatal failure in here leaves this
// helper only, so the calling test goes on with its next case.
void ExpectWarnings(const std::vector<LintWarning>& got, const std::vector<Expected>& expected) {
  // The sizes must agree before the loop below indexes both lists. The lambda runs only on a
  // mismatch and prints all warnings found, since a bare count would not tell which one is extra
  // or absent.
  ASSERT_EQ(got.size(), expected.size()) << [&] {
    std::string all;
    for (const LintWarning& w : got) all += std::to_string(w.Line) + ": " + w.Text + "\n";
    return all;
  }();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Line, expected[i].Line) << got[i].Text;
    EXPECT_EQ(got[i].Code, expected[i].Code) << got[i].Text;
    // A part of the text is enough, so a row can leave out wording that it does not care about.
    // Line and code are compared exactly.
    EXPECT_NE(got[i].Text.find(expected[i].Text), std::string::npos)
        << "warning: " << got[i].Text << "\nexpected to hold: " << expected[i].Text;
  }
}

TEST(LintDescriptor, EachForgivenLineAtItsLineNumber) {
  // Nearly all rows carry NUM_DEV=1, because a descriptor without it draws a NoDevice warning of
  // its own. One line can give two warnings: in SYNC_TRIM_VAL=x1g the "g" spoils the hexadecimal
  // number, then the line falls to SYNC_TRIM, where x1g reads as N. After RX_ADD=300 the unknown
  // FOO stays unreported, because reading ends there. In the last row BAR lies behind byte 26 and
  // is not seen; its literal is split because "B" would extend the \x1A escape.
  const std::vector<LintCase> cases = {
      {"comments, sections and blank lines are silent", "; notes\n[Device]\n\n  \nNUM_DEV=1\n", {}},
      {"no \"=\"", "NUM_DEV=1\nBIN_FILE fw.bin\n", {{2, LintCode::LineIgnored, "line ignored: it has no \"=\""}}},
      {"a second \"=\"",
       "NUM_DEV=1\nDEV_ID=a=b\n",
       {{2, LintCode::LineIgnored, "line ignored: a second \"=\" in the value"}}},
      {"an unknown key", "NUM_DEV=1\nFOO=1\n", {{2, LintCode::UnknownKey, "unknown key \"FOO\"; line ignored"}}},
      {"a key in small letters",
       "NUM_DEV=1\nbin_file=fw.bin\n",
       {{2, LintCode::UnknownKey, "unknown key \"bin_file\" (keys are written in capitals: BIN_FILE); line ignored"}}},
      {"\"[\" before \"]\" in a value",
       "NUM_DEV=1\nBIN_FILE=fw[1].bin\n",
       {{2, LintCode::LineIgnored, "line ignored: a \"[\" before a \"]\" makes it a section line"}}},
      {"a comment after the value",
       "NUM_DEV=1\nRX_ADD=16 ; first device\n",
       {{2, LintCode::LineIgnored,
         "line ignored, so \"RX_ADD=16\" is not read: a \";\" anywhere drops the whole line"}}},
      {"a space inside a value",
       "NUM_DEV=1\nBIN_FILE=new fw.bin\n",
       {{2, LintCode::ValueCharactersRemoved, "BIN_FILE is read as \"newfw.bin\", not \"new fw.bin\""}}},
      {"spaces around \"=\" are fine", "NUM_DEV = 1\nBIN_FILE = fw.bin \n", {}},
      {"a number only in part",
       "NUM_DEV=1\nSTART_BAUD=115200x\n",
       {{2, LintCode::NotANumber,
         "START_BAUD: \"115200x\" is not a number; the line is ignored and START_BAUD stays 0"}}},
      {"a key given twice",
       "NUM_DEV=1\nBIN_FILE=a.bin\nRX_ADD=1\nBIN_FILE=b.bin\n",
       {{4, LintCode::KeyRepeated, "BIN_FILE is given again (first on line 2); this line wins"}}},
      {"a flag that is not Y or N",
       "NUM_DEV=1\nAUTO_SW_RESET=yes\n",
       {{2, LintCode::FlagReadsNo, "AUTO_SW_RESET: \"yes\" reads as N (only Y or y mean yes)"}}},
      {"a \"#\" comment that is read",
       "NUM_DEV=1\n# COMPACT_LINE=Y\n# just a note\n",
       {{2, LintCode::KeyCharactersRemoved, "\"# COMPACT_LINE\" is read as the key COMPACT_LINE"}}},
      {"a key name inside the value",
       "DEV_ID=BIN_FILE\nNUM_DEV=1\n",
       {{1, LintCode::KeyMisread, "\"DEV_ID\" is read as the key BIN_FILE"}}},
      {"a value that falls through to a shorter key",
       "NUM_DEV=1\nSYNC_TRIM_VAL=x1g\n",
       {{2, LintCode::NotANumber, "SYNC_TRIM_VAL: \"x1g\" is not a number; the line is read as SYNC_TRIM=x1g instead"},
        {2, LintCode::FlagReadsNo, "SYNC_TRIM: \"x1g\" reads as N"}}},
      {"a value out of range stops the reading there",
       "NUM_DEV=1\nRX_ADD=300\nFOO=1\n",
       {{2, LintCode::ValueOutOfRange,
         "RX_ADD: \"300\" is out of range: the package is refused (\"Value of RX_ADD is out of range!\")"}}},
      {"CR line ends, and Ctrl-Z ends a .ini file",
       "NUM_DEV=1\rFOO=1\r\x1A"
       "BAR=1\r",
       {{2, LintCode::UnknownKey, "unknown key \"FOO\""}}},
  };
  for (const LintCase& c : cases) {
    SCOPED_TRACE(c.What);
    // The row stands for a bare .ini file: the entry name is empty, and true makes byte 26 end the
    // descriptor. The archive test further down passes false.
    ExpectWarnings(LintDescriptor(c.Descriptor, LintNames{c.PackageFile, "", true}), c.Warnings);
  }
}

TEST(LintDescriptor, ValuesThatTheRunChangesOrRefuses) {
  const std::vector<LintCase> cases = {
      {"AUTO_RESET_TIME_OUT below the floor",
       "NUM_DEV=1\nAUTO_RESET_TIME_OUT=100\n",
       {{2, LintCode::ResetTimeRaised, "AUTO_RESET_TIME_OUT=100 is raised to the floor of 250: the run waits 250 ms"}}},
      {"AUTO_RESET_TIME_OUT at the floor", "NUM_DEV=1\nAUTO_RESET_TIME_OUT=250\n", {}},
      {"BYTE_x_PAYL above a frame",
       "NUM_DEV=1\nBYTE_x_PAYL=126\n",
       {{2, LintCode::ValueRefused,
         "BYTE_x_PAYL=126 is outside what a frame holds (1..125 bytes): the run refuses the package"}}},
      {"BYTE_x_PAYL of a full frame", "NUM_DEV=1\nBYTE_x_PAYL=125\n", {}},
      {"PAYL_x_PCK above a packet",
       "NUM_DEV=1\nPAYL_x_PCK=31\n",
       {{2, LintCode::ValueRefused, "PAYL_x_PCK=31 is outside what a packet holds (1..30 frames)"}}},
      {"a device at a reserved address",
       "RX_ADD=250\nNUM_DEV=3\nADD_INCR=4\n",
       {{3, LintCode::ReservedAddress, "device 2 gets the address 0xFE, which RX_ADD may not have"}}},
      {"a device beyond 255",
       "RX_ADD=200\nNUM_DEV=3\nADD_INCR=40\n",
       {{3, LintCode::AddressOutOfRange,
         "device 3 would get the address 280, outside 0..255: the run refuses the package"}}},
      {"a device below 0",
       "RX_ADD=10\nNUM_DEV=2\nADD_INCR=-11\n",
       {{3, LintCode::AddressOutOfRange, "device 2 would get the address -1, outside 0..255"}}},
      {"one address for all devices",
       "RX_ADD=16\nNUM_DEV=3\n",
       {{2, LintCode::SameAddress,
         "ADD_INCR=0: all 3 devices have the address 0x10, so the device there is programmed 3 times"}}},
      {"NUM_DEV outside 0..255",
       "NUM_DEV=256\n",
       {{1, LintCode::ValueRefused, "NUM_DEV=256 is outside 0..255: the run refuses the package"}}},
      {"NUM_DEV 0",
       "BIN_FILE=fw.bin\nNUM_DEV=0\n",
       {{2, LintCode::NoDevice,
         "NUM_DEV is 0: no device to program: the run refuses the package (\"No device to program!\")"}}},
      {"NUM_DEV missing",
       "BIN_FILE=fw.bin\n",
       {{0, LintCode::NoDevice,
         "NUM_DEV is not given: no device to program: the run refuses the package (\"No device to program!\")"}}},
      {"a write-flash time-out of 0",
       "NUM_DEV=1\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=0\n",
       {{3, LintCode::WriteFlashTimeZero,
         "WR_FLASH_TIME_OUT=0 with SEND_WRITE_FLASH_COMM=Y: no device can answer in 0 ms"}}},
      {"no write-flash time-out at all",
       "NUM_DEV=1\nSEND_WRITE_FLASH_COMM=Y\n",
       {{2, LintCode::WriteFlashTimeZero, "WR_FLASH_TIME_OUT is not given (0 ms) with SEND_WRITE_FLASH_COMM=Y"}}},
      {"a time-out of 0 without write flash", "NUM_DEV=1\nWR_FLASH_TIME_OUT=0\n", {}},
      // A wait takes one byte each 5 ms poll, (t div 5) + 1 polls: 39 ms give eight, one
      // short of a status answer's nine bytes; 40 ms give nine.
      {"a write-flash time-out too short for a status answer",
       "NUM_DEV=1\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=39\n",
       {{3, LintCode::AnswerWaitTooShort,
         "WR_FLASH_TIME_OUT=39 with SEND_WRITE_FLASH_COMM=Y is too short for an answer: a wait takes one byte each "
         "5 ms, so a status answer (9 bytes) needs at least 40 ms; the run fails at that step (\"No answer after "
         "exiting write flash!\")"}}},
      {"a write-flash time-out of 1 ms",
       "NUM_DEV=1\nWR_FLASH_TIME_OUT=1\nSEND_WRITE_FLASH_COMM=Y\n",
       {{2, LintCode::AnswerWaitTooShort, "WR_FLASH_TIME_OUT=1 with SEND_WRITE_FLASH_COMM=Y is too short"}}},
      {"a write-flash time-out just long enough", "NUM_DEV=1\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=40\n", {}},
      {"a short time-out without write flash", "NUM_DEV=1\nWR_FLASH_TIME_OUT=20\n", {}},
      // The reboot waits at least 250 ms whatever the descriptor says: long enough.
      {"a short reset time-out is raised, not too short",
       "NUM_DEV=1\nAUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=20\n",
       {{3, LintCode::ResetTimeRaised, "AUTO_RESET_TIME_OUT=20 is raised to the floor of 250"}}},
      {"a version other than the file name's",
       "NUM_DEV=1\nVERSION_0=1\nVERSION_1=3\n",
       {{3, LintCode::VersionInName,
         "the package version is 1.3 (VERSION_0, VERSION_1), but the name \"fw_1.2.ini\" says 1.2"}},
       "/fw/fw_1.2.ini"},
      {"the file name's version", "NUM_DEV=1\nVERSION_0=1\nVERSION_1=2\n", {}, "/fw/fw_1.2.ini"},
      {"a name without a version", "NUM_DEV=1\nVERSION_0=1\nVERSION_1=3\n", {}, "/fw/fw_final.ini"},
      {"a version not given at all",
       "NUM_DEV=1\n",
       {{0, LintCode::VersionInName, "the package version is 0.0"}},
       "/fw/fw-v2.0.ini"},
  };
  for (const LintCase& c : cases) {
    SCOPED_TRACE(c.What);
    // These checks need the finished set, not a single line: WR_FLASH_TIME_OUT=1 is reported even
    // where SEND_WRITE_FLASH_COMM=Y follows it. With an empty entry name the version is compared
    // with the name in PackageFile, so fw_1.2.ini disagrees with 1.3, and fw-v2.0.ini disagrees
    // with the 0.0 of a descriptor that gives no version.
    ExpectWarnings(LintDescriptor(c.Descriptor, LintNames{c.PackageFile, "", true}), c.Warnings);
  }
}

TEST(LintDescriptor, AnArchivedDescriptorKeepsReadingPastCtrlZAndChecksItsEntryName) {
  // In an archive a byte 26 is only removed by the filter: "NUM_DEV=1\x1A" reads as NUM_DEV=1
  // and says so.
  ExpectWarnings(LintDescriptor("NUM_DEV=1\x1A\nVERSION_0=2\n", LintNames{"/fw/pack.zip", "fw_2.1.ini", false}),
                 {{1, LintCode::ValueCharactersRemoved, "NUM_DEV is read as \"1\", not \"1\x1A\""},
                  {2, LintCode::VersionInName,
                   "the package version is 2.0 (VERSION_0, VERSION_1), but the name \"fw_2.1.ini\" says 2.1"}});
}

// Runs the lint on real files, for the checks that need to see which images exist beside the
// descriptor and how large they are. Tests write a package into dir, then call Lint.
class LintPackageTest : public ::testing::Test {
 protected:
  // The package dir/name read as a run reads it, then linted with the image that it names.
  Result<LintReport> Lint(const std::string& name) {
    const Result<PackageFile> file = ChooseFile(dir / name);
    // A failure of choosing or reading is handed on as the result of Lint, so Succeeded in the
    // test shows the cause instead of a crash on a missing value.
    if (!file) return file.Failure();
    PackageParameters params;
    const Result<Done> read = ReadPackageFile(file.Value(), params);
    if (!read) return read.Failure();
    // The image name comes from the parameters just read, so it is the name after filtering, the
    // one that a run would look for.
    return LintPackage(file.Value(), params.BIN_FILE);
  }

  // GoogleTest builds a new fixture object for each TEST_F, so each test has its own TempDir and
  // no package left by another one.
  TempDir dir;
};

TEST_F(LintPackageTest, AnImageNameThatMatchesOnlyInOtherLetterCase) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so nothing below runs on Windows, where the differently
  // spelled name would open the image and no warning would be due.
  GTEST_SKIP() << "file names do not differ by letter case on Windows: fw.bin opens Fw.Bin";
#endif
  WriteFile(dir / "Fw.Bin", "image");
  // BIN_FILE stands on the third line, which is the line that the warning must carry.
  WriteFile(dir / "pack.ini", "PROT_VER=0\nNUM_DEV=1\nBIN_FILE=fw.bin\n");
  const Result<LintReport> report = Lint("pack.ini");
  ASSERT_TRUE(Succeeded(report));
  ASSERT_TRUE(report.Value().Read);
  ExpectWarnings(report.Value().Warnings,
                 {{3, LintCode::ImageNameCase,
                   "BIN_FILE \"fw.bin\" is not in the package's folder; only \"Fw.Bin\" differs in letter case: "
                   "the run refuses the package (\"No binary file has found!\")"}});
  // Asks the search itself: it returns the spelling found in the folder, not the one asked for,
  // and that spelling is what the warning quotes.
  EXPECT_EQ(NamesDifferingInCase(dir.Path().string(), "fw.bin"), std::vector<std::string>{"Fw.Bin"});
  EXPECT_TRUE(NamesDifferingInCase(dir.Path().string(), "Fw.Bin").empty());  // the exact name is no other
}

TEST_F(LintPackageTest, AnArchivedImageInAFolderAndAnImageTooLargeForThePackets) {
  // The archive does hold an image of the right name, but under img/. BIN_FILE cannot reach it
  // there, so the lint names the entry that was probably meant.
  WriteZip(dir / "pack.zip", {{"fw.ini", "PROT_VER=0\nNUM_DEV=1\nBIN_FILE=fw.bin\n"}, {"img/fw.bin", "x"}});
  // Not const, unlike in the test above: the same variable takes the reports of the two later
  // archives.
  Result<LintReport> report = Lint("pack.zip");
  ASSERT_TRUE(Succeeded(report));
  ASSERT_TRUE(report.Value().Read);
  // For an archive the report names the entry that was read as descriptor, not the archive itself.
  EXPECT_EQ(report.Value().DescriptorName, "fw.ini");
  ExpectWarnings(report.Value().Warnings, {{3, LintCode::ImageInFolder,
                                            "BIN_FILE \"fw.bin\" names no entry at the top of the archive; "
                                            "\"img/fw.bin\" lies in a folder and cannot be named"}});

  // 65,536 bytes at one byte a packet: one packet too many.
  WriteZip(dir / "pack.zip",
           {{"fw.ini", "PROT_VER=0\nNUM_DEV=1\nBIN_FILE=fw.bin\nBYTE_x_PAYL=1\nPAYL_x_PCK=1\n"},
            {"fw.bin", std::string(65536, 'x')}},
           true);
  // The report is a result of the earlier call and does not follow the file, so each rewritten
  // pack.zip has to be linted again.
  report = Lint("pack.zip");
  ASSERT_TRUE(Succeeded(report));
  ASSERT_TRUE(report.Value().Read);
  ExpectWarnings(report.Value().Warnings,
                 {{3, LintCode::TooManyPackets,
                   "the image (65536 bytes) needs at least 65536 packets of 1 bytes, more than "
                   "the 65535 that the erase command can announce"}});
  // The same descriptor with one byte less: 65535 packets, exactly the highest number that can be
  // announced.
  WriteZip(dir / "pack.zip",
           {{"fw.ini", "PROT_VER=0\nNUM_DEV=1\nBIN_FILE=fw.bin\nBYTE_x_PAYL=1\nPAYL_x_PCK=1\n"},
            {"fw.bin", std::string(65535, 'x')}},
           true);
  report = Lint("pack.zip");
  ASSERT_TRUE(Succeeded(report));
  // The limit itself is allowed. As only the image size changed, an empty list also shows that the
  // warning before came from the size and from nothing else in the descriptor.
  EXPECT_TRUE(report.Value().Warnings.empty());
}

}  // namespace
}  // namespace korvane::test
