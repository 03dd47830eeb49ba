// Cutting the image into packets and sending them: counts, repeats, progress and stops.
#include <gtest/gtest.h>

#include "ProgrammingFixture.h"
#include "programming/Programming.h"

namespace korvane::test {
namespace {

using TransferTest = ProgrammingTest;

// Image packets are the ones that do not start with a command code: Plain() starts with 00.
std::vector<Bytes> ImagePackets(const MemoryPort& port, size_t fromPacket) {
  std::vector<Bytes> packets;
  for (size_t i = fromPacket; i < port.Packets.size(); ++i) packets.push_back(port.Packets[i].Data);
  return packets;
}

TEST_F(TransferTest, ThousandBytesTakeTwoPacketsAndTheBarIsFullAfterTheFirst) {
  ASSERT_EQ(Load("", Plain(1000)), RunResult::Succeeded);
  EXPECT_EQ(ScanProgFile(session, true, session.Package->Params.RX_ADD), 2);
  EXPECT_TRUE(port.Writes.empty()) << "counting sends nothing";
  EXPECT_TRUE(op.Reports.empty());
  EXPECT_EQ(session.Package->PacketCount, 2);

  port.OpenPort("COM7");
  int64_t positionAtSecond = -1;
  Answers = [&](const Packet&, int) {
    if (port.Packets.size() == 2) positionAtSecond = op.Bars[0].Position;
    return true;
  };
  EXPECT_EQ(ScanProgFile(session, false, session.Package->Params.RX_ADD), 2);
  const Bytes image = Plain(1000);
  ASSERT_EQ(port.Packets.size(), 2u);
  EXPECT_EQ(port.Packets[0].Data, Bytes(image.begin(), image.begin() + 500));
  EXPECT_EQ(port.Packets[1].Data, Bytes(image.begin() + 500, image.end()));
  EXPECT_EQ(positionAtSecond, 1);
  EXPECT_EQ(op.Bars[0].Min, 0);
  EXPECT_EQ(op.Bars[0].Max, 1);
  EXPECT_EQ(op.Bars[0].Position, 1);
  EXPECT_EQ(op.Bars[0].Step, 1);
}

TEST_F(TransferTest, AnEscapedFirstByteLeavesTheLastByteForASecondPacket) {
  Bytes image = Plain(500);
  for (uint8_t& b : image) b = static_cast<uint8_t>(1 + b % 200);
  image[0] = 0xFF;
  ASSERT_EQ(Load("", image), RunResult::Succeeded);
  EXPECT_EQ(ScanProgFile(session, true, session.Package->Params.RX_ADD), 2);
  EXPECT_EQ(session.Package->PacketCount, 2);

  port.OpenPort("COM7");
  EXPECT_EQ(ScanProgFile(session, false, session.Package->Params.RX_ADD), 2);
  ASSERT_EQ(port.Packets.size(), 2u);
  EXPECT_EQ(port.Packets[0].Data, Bytes(image.begin(), image.begin() + 499));
  EXPECT_EQ(port.Packets[0].Frames, 4);
  EXPECT_EQ(port.Packets[1].Data, Bytes{image[499]});
}

TEST_F(TransferTest, OneByteIsOnePacket) {
  ASSERT_EQ(Load("", Bytes{0x42}), RunResult::Succeeded);
  EXPECT_EQ(ScanProgFile(session, true, session.Package->Params.RX_ADD), 1);
}

// The package's check counts the packets: a package that yields none is refused there, before
// anything opens the port, and leaves no package to run.
TEST_F(TransferTest, AnImageThatYieldsNoPacketIsRefusedByTheCheck) {
  Bytes uncuttable = Plain(10);
  uncuttable[3] = 0xFE;  // takes two bytes of a frame, and BYTE_x_PAYL 1 leaves room for one
  const struct {
    const char* Lines;
    Bytes Image;
    const char* ReasonStart;
  } cases[] = {
      {"", Bytes{}, "The image "},
      {"BYTE_x_PAYL=1\n", uncuttable, "A byte FE or FF of the image takes two bytes of a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Lines);
    EXPECT_EQ(Load(c.Lines, c.Image), RunResult::Refused);
    EXPECT_EQ(op.Reports, (std::vector<Report>{{"Extraction of packets failed!", true, Source::Package}}));
    EXPECT_EQ(session.Record.Reason().rfind(c.ReasonStart, 0), 0u) << session.Record.Reason();
    EXPECT_EQ(session.Package, nullptr);
  }
  EXPECT_FALSE(Opened());
}

TEST_F(TransferTest, WithRepeatsAPacketAnsweredAtTheFourthSendGoesOn) {
  Answers = [](const Packet& p, int sends) { return p.Data.size() < 10 || sends >= 3; };
  EXPECT_EQ(Run("REPEAT_PACKETS=Y\n", Plain(1000)), RunResult::Succeeded);
  const Bytes image = Plain(1000);
  const Bytes first(image.begin(), image.begin() + 500);
  const Bytes second(image.begin() + 500, image.end());
  // 05 07, 08, 0E, 1B, then the image.
  const std::vector<Bytes> expected{first, first, first, first, second, second, second, second};
  EXPECT_EQ(ImagePackets(port, 4), expected);
  EXPECT_EQ(op.LastStatus(), "Downloading OK");
}

TEST_F(TransferTest, WithRepeatsTenUnansweredSendsEndTheTransfer) {
  Answers = [](const Packet& p, int) { return p.Data.size() < 10; };
  EXPECT_EQ(Run("REPEAT_PACKETS=Y\n", Plain(1000)), RunResult::Failed);
  const Bytes image = Plain(1000);
  EXPECT_EQ(ImagePackets(port, 4), std::vector<Bytes>(10, Bytes(image.begin(), image.begin() + 500)));
  EXPECT_TRUE(Reported("Timeout repeated packets!"));
  EXPECT_EQ(op.LastError(), "Programming failed!");
}

TEST_F(TransferTest, WithoutRepeatsTheFirstUnansweredPacketEndsTheTransfer) {
  Refuse = true;
  Answers = [](const Packet& p, int) { return p.Data.size() < 10; };
  EXPECT_EQ(Run("", Plain(1000)), RunResult::Failed);
  EXPECT_EQ(ImagePackets(port, 4).size(), 1u);
  EXPECT_EQ(op.LastError(), "Programming failed!");
}

TEST_F(TransferTest, AStopWhileAPacketWaitsEndsTheTransferQuietly) {
  Answers = [this](const Packet& p, int) {
    if (p.Data.size() > 10) op.Stop = true;
    return true;
  };
  EXPECT_EQ(Run("REPEAT_PACKETS=Y\n", Plain(1000)), RunResult::Stopped);
  EXPECT_EQ(ImagePackets(port, 4).size(), 1u) << "no repeat after the stop";
  EXPECT_FALSE(Reported("Programming failed!"));
  EXPECT_FALSE(Reported("Timeout repeated packets!"));
  EXPECT_FALSE(Reported("Downloading OK"));
  EXPECT_EQ(port.Events.back().What, PortEvent::Close);
}

TEST_F(TransferTest, AStopAfterAnAnsweredPacketEndsTheTransferWithZero) {
  const Bytes image = Plain(1000);
  ASSERT_EQ(Load("", image), RunResult::Succeeded);
  ASSERT_EQ(session.Package->PacketCount, 2);
  // After the first of two packets: the second is not sent. After the last: the count is
  // not given either.
  for (size_t answered : {size_t{1}, size_t{2}}) {
    SCOPED_TRACE(answered);
    port.Packets.clear();
    op.Reports.clear();
    op.Stop = false;
    port.OpenPort("COM7");
    // Raised in the events once the answer is complete (bar 2 back at 0), past the wait's
    // own stop test.
    op.OnEvents = [this, answered](RecordingOperator& o) {
      if (port.Packets.size() == answered && port.Unread() == 0 && o.Bars[static_cast<int>(Bar::Answer)].Position == 0)
        o.Stop = true;
    };
    EXPECT_EQ(AnalyzeFile(session, image, false, session.Package->Params.RX_ADD), 0);
    EXPECT_TRUE(op.Stop);
    EXPECT_EQ(port.Packets.size(), answered);
    EXPECT_TRUE(op.Reports.empty());
    port.ClosePort();
  }
}

// A large image counts as the transfer cuts it, plain and all escaped.
TEST_F(TransferTest, CountingALargeImage) {
  const size_t size = 1048576 + 5;
  const struct {
    uint8_t Byte;
    uint16_t Packets;  // 3,750 plain bytes a packet; FE takes 2, so 62 a frame, 1,860 a packet
  } cases[] = {{0x01, 280}, {0xFE, 564}};
  for (const auto& c : cases) {
    ASSERT_EQ(Load("BYTE_x_PAYL=125\nPAYL_x_PCK=30\n", Bytes(size, c.Byte)), RunResult::Succeeded);
    EXPECT_EQ(session.Package->PacketCount, c.Packets) << int(c.Byte);
    EXPECT_EQ(session.Package->ImageBytes, size);
  }
}

TEST_F(TransferTest, TheCountRunsWideAndRefusesAnImageBeyond65535Packets) {
  ASSERT_EQ(Load("BYTE_x_PAYL=1\nPAYL_x_PCK=1\n", Plain(65535)), RunResult::Succeeded);
  EXPECT_EQ(session.Package->PacketCount, 65535);

  EXPECT_EQ(Load("BYTE_x_PAYL=1\nPAYL_x_PCK=1\n", Plain(65536)), RunResult::Refused);
  EXPECT_EQ(op.LastError(), "Image needs more than 65535 packets!");
  EXPECT_EQ(session.Package, nullptr) << "the 16-bit count must not wrap to 0 or 1";
  EXPECT_FALSE(Opened());
}

}  // namespace
}  // namespace korvane::test
