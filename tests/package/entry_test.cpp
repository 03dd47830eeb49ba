// The package's own entry points: the choice of a package file, its reading and its
// validation with the limits of a run, as the window, korvane-cli and korvane-devsim use them.
#include <gtest/gtest.h>

#include <string>

#include "PackageFiles.h"
#include "package/Package.h"

namespace korvane::test {
namespace {

class EntryTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(EntryTest, ThePackageKindComesFromTheLowerCasedExtension) {
  struct Case {
    const char* Name;
    bool Zip, Ini;
    const char* Error;
  };
  const Case cases[] = {
      {"C:\\fw\\Pack.ZIP", true, false, ""},
      {"/fw/pack.ini", false, true, ""},
      {"/fw/pack.zipped", true, false, ""},
      {"/fw/pack.bin", false, false, "Extension of file is not correct!"},
      {"Select file..", false, false, "Extension of file is not correct!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Result<PackageFile> chosen = ChooseFile(c.Name);
    if (*c.Error != '\0') {
      EXPECT_TRUE(FailsWith(chosen, c.Error));
      continue;
    }
    ASSERT_TRUE(Succeeded(chosen));
    EXPECT_EQ(chosen.Value().FileName, c.Name);
    EXPECT_EQ(chosen.Value().IsZipFile, c.Zip);
    EXPECT_EQ(chosen.Value().IsIniFile, c.Ini);
  }
}

TEST_F(EntryTest, AMissingFileIsRefusedBeforeAnythingIsRead) {
  const Result<PackageFile> file = ChooseFile(dir / "none.zip");
  ASSERT_TRUE(Succeeded(file));
  PackageParameters params;
  EXPECT_TRUE(FailsWith(ReadPackageFile(file.Value(), params), "Select a correct file"));
}

TEST_F(EntryTest, ValidationEndsWithTheLimitsOfTheRun) {
  struct Case {
    const char* Lines;
    const char* Invalid;     // CheckParameters' refusal, empty for none
    const char* OutOfLimit;  // then CheckRunLimits' refusal; both empty: the package may run
  };
  const char* const base =
      "PROT_VER=0\nFAM_ID=1\nRX_ADD=16\nBYTE_x_PAYL=64\nPAYL_x_PCK=2\n"
      "START_BAUD=9600\nPROG_BAUD=9600\nBIN_FILE=fw.bin\n";
  const Case cases[] = {
      {"NUM_DEV=2\nADD_INCR=1\n", "", ""},
      {"NUM_DEV=300\n", "", "NUM_DEV is out of range 0..255!"},
      {"NUM_DEV=3\nADD_INCR=120\n", "", "Device address is out of range 0..255!"},
      {"NUM_DEV=1\nBYTE_x_PAYL=126\n", "Wrong bytes per payload!", ""},
  };
  WriteFile(dir / "fw.bin", "image");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Lines);
    WriteFile(dir / "fw.ini", std::string(base) + c.Lines);
    const Result<PackageFile> file = ChooseFile(dir / "fw.ini");
    ASSERT_TRUE(Succeeded(file));
    PackageParameters params;
    ASSERT_TRUE(Succeeded(ReadPackageFile(file.Value(), params)));
    const Result<Done> valid = CheckParameters(file.Value(), params);
    if (*c.Invalid != '\0') {
      EXPECT_TRUE(FailsWith(valid, c.Invalid));
      continue;
    }
    // What validation leaves open, the limits of the run refuse.
    ASSERT_TRUE(Succeeded(valid));
    const Result<Done> limits = CheckRunLimits(params);
    if (*c.OutOfLimit != '\0') {
      EXPECT_TRUE(FailsWith(limits, c.OutOfLimit));
    } else {
      EXPECT_TRUE(Succeeded(limits));
    }
  }
}

}  // namespace
}  // namespace korvane::test
