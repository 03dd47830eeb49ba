// The steps around the download: the checks before a run, and a run that ends by a stop or
// an exception. (The package's choice, reading and refusals are tested with the package; here,
// what the session makes of them.)
#include <gtest/gtest.h>

#include <stdexcept>

#include "ProgrammingFixture.h"

namespace korvane::test {
namespace {

using RunTest = ProgrammingTest;

TEST_F(RunTest, AWrongPortOrFileIsRefusedBeforeAnythingIsRead) {
  std::ofstream(dir / "fw.ini") << kBaseDescriptor;
  std::ofstream(dir / "fw.bin") << "x";
  struct Case {
    const char* Port;
    std::string File;
    Report Expected;
    RunResult Result;
  };
  const Case cases[] = {
      {"Select port..", (dir / "fw.ini").string(), {"Wrong COM port", true, Source::Port}, RunResult::WrongChoice},
      {"COM 3", (dir / "fw.ini").string(), {"Wrong COM port", true, Source::Port}, RunResult::WrongChoice},
      {"COM3", "Select file..", {"Select a correct file", true, Source::Package}, RunResult::Refused},
      {"COM3", dir.string(), {"Select a correct file", true, Source::Package}, RunResult::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Port + (" " + c.File));
    session.PortName = c.Port;
    session.Package.FileName = c.File;
    session.Package.IsIniFile = true;
    session.Package.Params = PackageParameters{};
    EXPECT_EQ(CheckAndRead(session), c.Result);
    EXPECT_EQ(op.Reports.back(), c.Expected);
    EXPECT_EQ(session.Package.Params.RX_ADD, 255) << "nothing was read";
  }
  EXPECT_TRUE(port.Events.empty());
}

// A refusal is reported on the control that it concerns: this program's version, or the
// package. Validation comes before the limits of the run.
TEST_F(RunTest, ARefusedPackageIsRefused) {
  struct Case {
    const char* Lines;
    Report Expected;
  };
  const Case cases[] = {
      {"PROT_VER=1\n", {"This version does not support new protocol!", true, Source::Version}},
      {"NUM_DEV=300\nPAYL_x_PCK=31\n", {"Wrong payloads per packet!", true, Source::Package}},
      {"NUM_DEV=2\nADD_INCR=250\n", {"Device address is out of range 0..255!", true, Source::Package}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Lines);
    EXPECT_EQ(Load(c.Lines, Plain(10)), RunResult::Refused);
    EXPECT_EQ(op.Reports.back(), c.Expected);
  }
  EXPECT_TRUE(port.Events.empty());
}

// The session takes the chosen file's kind and clears the error bar; a name of another kind
// stays chosen with neither, and its extension is reported on the package.
TEST_F(RunTest, AChosenFileGivesItsKindOrItsExtensionIsReported) {
  ChoosePackage(session, "/fw/Pack.Zip");
  const PackageFile& chosen = session.Package;
  EXPECT_EQ(chosen.FileName, "/fw/Pack.Zip");
  EXPECT_TRUE(chosen.IsZipFile);
  EXPECT_FALSE(chosen.IsIniFile);
  EXPECT_EQ(op.Reports.back(), (Report{"", true, Source::Package}));

  ChoosePackage(session, "/fw/pack.txt");
  EXPECT_EQ(chosen.FileName, "/fw/pack.txt");
  EXPECT_FALSE(chosen.IsZipFile);
  EXPECT_FALSE(chosen.IsIniFile);
  EXPECT_EQ(op.Reports.back(), (Report{"Extension of file is not correct!", true, Source::Package}));
}

// The session's lint reads the package as a run does first: a package that the reading
// refuses is reported and not linted.
TEST_F(RunTest, ARefusedPackageIsNotLinted) {
  std::ofstream(dir / "fw.ini") << "RX_ADD=300\nNUM_DEV=1\n";
  ChoosePackage(session, (dir / "fw.ini").string());
  op.Reports.clear();
  const LintReport report = LintPackage(session);
  EXPECT_FALSE(report.Read);
  EXPECT_TRUE(report.Warnings.empty());
  ASSERT_EQ(op.Reports.size(), 1u);
  EXPECT_EQ(op.Reports[0], (Report{"Value of RX_ADD is out of range!", true, Source::Package}));
}

TEST_F(RunTest, AnExceptionIsReportedAndThePortIsClosedAllTheSame) {
  port.OnSend = [](MemoryPort& p, const Bytes&) {
    if (p.Packets.size() == 3) throw std::runtime_error("adapter fault");
  };
  EXPECT_EQ(Run("", Plain(10)), RunResult::Failed);
  EXPECT_EQ(op.LastError(), "Unexpected error: adapter fault!");
  EXPECT_EQ(op.Reports.back(), (Report{"Process stopped", false, Source::None}));
  EXPECT_FALSE(port.IsOpen);
  EXPECT_EQ(port.Events.back().What, PortEvent::Close);

  // The next run on the same session works.
  port.OnSend = nullptr;
  port.Packets.clear();
  EXPECT_EQ(Run("", Plain(10)), RunResult::Succeeded);
  EXPECT_EQ(op.LastStatus(), "Downloading OK");
}

TEST_F(RunTest, AStopBetweenStepsEndsTheRunAsStopped) {
  Answers = [this](const Packet& p, int) {
    if (p.Data == Bytes{0x08}) op.Stop = true;
    return true;
  };
  EXPECT_EQ(Run("", Plain(10)), RunResult::Stopped);
  EXPECT_EQ(Sent().back(), (std::pair<uint8_t, Bytes>{0x10, {0x08}}));
  EXPECT_EQ(op.LastError(), "");
  EXPECT_FALSE(port.IsOpen);
}

// The window runs the chosen file again and again; it may be replaced in between (a new build
// copied over the old one), and each run's record must name the file it sent.
TEST_F(RunTest, EachRunRecordsThePackageAsItIsWhenItStarts) {
  struct Starts : RunObserver {
    std::vector<RunStart> Seen;
    void RunStarted(const RunStart& start) override { Seen.push_back(start); }
  } starts;
  session.Record.Attach(starts);
  EXPECT_EQ(Run("", Plain(10)), RunResult::Succeeded);
  std::ofstream(dir / "fw.ini", std::ios::app) << "; the second build\n";
  std::ofstream(dir / "fw.bin", std::ios::binary) << std::string(20, '\x5A');
  op.Reports.clear();
  ASSERT_EQ(CheckAndRead(session), RunResult::Succeeded) << op.LastError();
  EXPECT_EQ(Download(session), RunResult::Succeeded);
  session.Record.Detach(starts);

  ASSERT_EQ(starts.Seen.size(), 2u);
  EXPECT_EQ(starts.Seen[0].PackageSha256.size(), 64u);
  EXPECT_EQ(starts.Seen[1].PackageSha256.size(), 64u);
  EXPECT_NE(starts.Seen[1].PackageSha256, starts.Seen[0].PackageSha256);
  EXPECT_EQ(starts.Seen[0].ImageBytes, 10u);
  EXPECT_EQ(starts.Seen[1].ImageBytes, 20u);
}

}  // namespace
}  // namespace korvane::test
