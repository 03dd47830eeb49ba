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
    session.Chosen.FileName = c.File;
    session.Chosen.IsIniFile = true;
    EXPECT_EQ(CheckAndRead(session), c.Result);
    EXPECT_EQ(op.Reports.back(), c.Expected);
    EXPECT_EQ(session.Package, nullptr) << "no package to run";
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
  const PackageFile& chosen = session.Chosen;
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

// The lint comes from the reading of the run: a package that the reading refuses is reported
// and not linted.
TEST_F(RunTest, ARefusedPackageIsNotLinted) {
  std::ofstream(dir / "fw.ini") << "RX_ADD=300\nNUM_DEV=1\n";
  ChoosePackage(session, (dir / "fw.ini").string());
  op.Reports.clear();
  PackageCheck found;
  EXPECT_EQ(CheckPackageOnce(session, [&found](const PackageCheck& check) { found = check; }), RunResult::Refused);
  EXPECT_EQ(found.Reached, CheckStep::Chosen);
  EXPECT_TRUE(found.Package.Warnings.empty());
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

// The starts of the runs, as the record's observers see them.
struct Starts : RunObserver {
  std::vector<RunStart> Seen;
  void RunStarted(const RunStart& start) override { Seen.push_back(start); }
};

// copied over the old one), and each run's record must name the file it sent.
TEST_F(RunTest, EachRunRecordsThePackageAsItIsWhenItStarts) {
  Starts starts;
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
  // SHA-256 of the ten bytes 00 01 .. 09 and of twenty bytes 5A, as sha256sum gives them.
  EXPECT_EQ(starts.Seen[0].ImageSha256, "1f825aa2f0020ef7cf91dfa30da4668d791c5d4824fc8e41354b89ec05795ab3");
  EXPECT_EQ(starts.Seen[1].ImageSha256, "6d5eb1dd9b50d776f16a4dd4793e87e6a9da411a1c226d45474a5112cfba25ba");
}

// The package is read once, when it is checked: files replaced between the check and the
// download, or between two downloads of one check (two devices, two boards), change no byte
// sent, and the record names the image that was sent.
TEST_F(RunTest, WhatIsSentIsWhatWasChecked) {
  Starts starts;
  session.Record.Attach(starts);
  ASSERT_EQ(Load("", Plain(10)), RunResult::Succeeded);
  const std::string checked = session.Package->ImageSha256;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::ofstream(dir / "fw.ini") << "garbage that no longer reads\n";
    std::ofstream(dir / "fw.bin", std::ios::binary) << std::string(10, '\x5A');
    port.Packets.clear();
    op.Running = true;
    EXPECT_EQ(Download(session), RunResult::Succeeded) << op.LastError();
    op.Running = false;
    ASSERT_FALSE(port.Packets.empty());
    EXPECT_EQ(port.Packets.back().Data, Plain(10));
  }
  session.Record.Detach(starts);
  ASSERT_EQ(starts.Seen.size(), 2u);
  for (const RunStart& start : starts.Seen) EXPECT_EQ(start.ImageSha256, checked);
  EXPECT_EQ(checked, "1f825aa2f0020ef7cf91dfa30da4668d791c5d4824fc8e41354b89ec05795ab3");
}

// Two devices of one run: a new image copied over the file when the second device's erase
// goes out does not reach the second device.
TEST_F(RunTest, TheSecondDeviceGetsTheImageOfTheFirst) {
  ASSERT_EQ(Load("NUM_DEV=2\nADD_INCR=1\n", Plain(10)), RunResult::Succeeded);
  port.OnPacket = [this, base = port.OnPacket](MemoryPort& p, const Packet& packet) {
    if (packet.RxAdd == 0x11 && !packet.Data.empty() && packet.Data[0] == 0x1B)
      std::ofstream(dir / "fw.bin", std::ios::binary) << std::string(10, '\x5A');
    base(p, packet);
  };
  op.Running = true;
  EXPECT_EQ(Download(session), RunResult::Succeeded) << op.LastError();
  op.Running = false;
  std::vector<Bytes> images;
  for (const Packet& packet : port.Packets)
    if (packet.Data.size() == 10) images.push_back(packet.Data);
  EXPECT_EQ(images, (std::vector<Bytes>{Plain(10), Plain(10)}));
}

}  // namespace
}  // namespace korvane::test
