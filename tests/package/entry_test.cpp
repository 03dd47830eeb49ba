// The package's own entry points: the choice of a package file, its reading and its
// validation with the limits of a run, as the window, korvane-cli and korvane-devsim use them.
#include <gtest/gtest.h>

#include <string>

#include "PackageFiles.h"
#include "package/Package.h"
#include "programming/PackageSteps.h"
#include "support/MemoryPort.h"
#include "support/RecordingOperator.h"

namespace korvane::test {
namespace {

class EntryTest : public ::testing::Test {
 protected:
  RecordingOperator op;
  MemoryPort port;
  Session session{op, port};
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
    ChoosePackage(session, c.Name);
    EXPECT_EQ(session.FileName, c.Name);
    EXPECT_EQ(session.IsZipFile, c.Zip);
    EXPECT_EQ(session.IsIniFile, c.Ini);
    EXPECT_EQ(op.Reports.back(), (Report{c.Error, true, Source::Package}));
  }
}

TEST_F(EntryTest, AMissingFileIsRefusedBeforeAnythingIsRead) {
  ChoosePackage(session, dir / "none.zip");
  op.Reports.clear();
  EXPECT_FALSE(ReadChosenPackage(session));
  ASSERT_EQ(op.Reports.size(), 1u);
  EXPECT_EQ(op.Reports[0], (Report{"Select a correct file", true, Source::Package}));
}

TEST_F(EntryTest, ValidationEndsWithTheLimitsOfTheRun) {
  struct Case {
    const char* Lines;
    const char* Error;  // empty: the package may run
  };
  const char* const base =
      "PROT_VER=0\nFAM_ID=1\nRX_ADD=16\nBYTE_x_PAYL=64\nPAYL_x_PCK=2\n"
      "START_BAUD=9600\nPROG_BAUD=9600\nBIN_FILE=fw.bin\n";
  const Case cases[] = {
      {"NUM_DEV=2\nADD_INCR=1\n", ""},
      {"NUM_DEV=300\n", "NUM_DEV is out of range 0..255!"},
      {"NUM_DEV=3\nADD_INCR=120\n", "Device address is out of range 0..255!"},
      {"NUM_DEV=1\nBYTE_x_PAYL=126\n", "Wrong bytes per payload!"},  // validation comes first
  };
  WriteFile(dir / "fw.bin", "image");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Lines);
    WriteFile(dir / "fw.ini", std::string(base) + c.Lines);
    ChoosePackage(session, dir / "fw.ini");
    ASSERT_TRUE(ReadChosenPackage(session));
    op.Reports.clear();
    const bool valid = ValidateChosenPackage(session);
    EXPECT_EQ(valid, *c.Error == '\0');
    if (*c.Error != '\0') {
      ASSERT_EQ(op.Reports.size(), 1u);
      EXPECT_EQ(op.Reports[0].Text, c.Error);
    } else {
      EXPECT_TRUE(op.Reports.empty());
    }
  }
}

}  // namespace
}  // namespace korvane::test
