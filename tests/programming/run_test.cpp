// The steps around the download: the checks before a run, and a run that ends by a stop or
// an exception. (The package choice is tested with the package.)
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
      {"Select port..",
       (dir / "fw.ini").string(),
       {"Wrong COM port", true, Source::Port},
       RunResult::WrongChoice},
      {"COM 3", (dir / "fw.ini").string(), {"Wrong COM port", true, Source::Port}, RunResult::WrongChoice},
      {"COM3", "Select file..", {"Select a correct file", true, Source::Package}, RunResult::Refused},
      {"COM3", dir.string(), {"Select a correct file", true, Source::Package}, RunResult::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Port + (" " + c.File));
    session.PortName = c.Port;
    session.FileName = c.File;
    session.IsIniFile = true;
    session.PackageParams = PackageParameters{};
    EXPECT_EQ(CheckAndRead(session), c.Result);
    EXPECT_EQ(op.Reports.back(), c.Expected);
    EXPECT_EQ(session.PackageParams.RX_ADD, 255) << "nothing was read";
  }
  EXPECT_TRUE(port.Events.empty());
}

TEST_F(RunTest, ARefusedPackageIsRefused) {
  EXPECT_EQ(Load("PROT_VER=1\n", Plain(10)), RunResult::Refused);
  EXPECT_EQ(op.LastError(), "This version does not support new protocol!");
  EXPECT_TRUE(port.Events.empty());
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

}  // namespace
}  // namespace korvane::test
