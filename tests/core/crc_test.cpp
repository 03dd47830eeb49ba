#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/Crc8.h"
#include "protocol/Frame.h"

namespace korvane {
namespace {

uint8_t CrcOf(const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  return Crc8(bytes.data(), static_cast<int32_t>(bytes.size()) - 1, true);
}

TEST(Crc8, KnownVectors) {
  EXPECT_EQ(CrcOf("123456789"), 0xA1);  // the published CRC-8/MAXIM check value
  EXPECT_EQ(CrcOf("abc"), 0x42);
  EXPECT_EQ(CrcOf(std::string(1, '\x26')), 0x00);  // FE before the last step
}

TEST(Crc8, FromByteOneSkipsTheStartByte) {
  const uint8_t frame[] = {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00};
  EXPECT_EQ(Crc8(frame, 7, false), 0x67);
  EXPECT_NE(Crc8(frame, 7, true), 0x67);
}

TEST(Crc8, EmptyRunGivesZero) {
  const uint8_t frame[] = {0xFF, 0x12};
  EXPECT_EQ(Crc8(frame, 0, false), 0x00);
  EXPECT_EQ(Crc8(frame, -1, true), 0x00);
}

struct AnswerCase {
  const char* What;
  std::vector<uint8_t> Frame;
  bool Good;
};

TEST(CheckAnswer, Table) {
  const AnswerCase cases[] = {
      {"status answer with code 00", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x67}, true},
      {"CRC byte other than 67", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x66}, false},
      {"header byte changed under the same CRC", {0xFF, 0x01, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x67}, false},
      // CRC of 00 01 10 FC 02 00 01 is 39: a good CRC, but the device refused.
      {"status answer with code 01", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x01, 0x39}, false},
      // CRC of 00 01 10 FC 02 01 00 is A3: the first payload byte is not 00, so no status.
      {"two-byte payload not starting with 00", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x01, 0x00, 0xA3}, true},
      // CRC of 00 01 10 FC 00 is 11.
      {"empty payload", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x00, 0x11}, true},
      // CRC of 00 01 10 FC 03 00 05 00 is 96: three bytes, so no status answer.
      {"three-byte payload", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x03, 0x00, 0x05, 0x00, 0x96}, true},
      // The published CRC of 00 01 10 FC 01 69 is FE, carried on the line as 00.
      {"CRC FE carried as 00", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x01, 0x69, 0x00}, true},
      {"CRC FE carried as FE", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x01, 0x69, 0xFE}, false},
      // ... and FF of 00 01 10 FC 01 70 as 01.
      {"CRC FF carried as 01", {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x01, 0x70, 0x01}, true},
  };
  for (const AnswerCase& c : cases) {
    EXPECT_EQ(CheckAnswer(c.Frame.data(), static_cast<int32_t>(c.Frame.size())), c.Good) << c.What;
  }
}

// A payload frame's length byte keeps bit 7 for "more frames follow"; an answer's is taken
// whole, so bit 7 makes it longer than the receive buffer.
TEST(FrameSize, TheLengthByteOfEachKind) {
  struct Case {
    FrameKind Kind;
    bool First;
    uint8_t LengthByte;
    int32_t Size;
  };
  const Case cases[] = {
      {FrameKind::Payload, true, 0x02, 9},    // FF, 4 header bytes, length, 2 data, CRC
      {FrameKind::Payload, true, 0x82, 9},    // the same with more frames to follow
      {FrameKind::Payload, true, 0xFD, 132},  // the largest frame: 125 data bytes
      {FrameKind::Payload, false, 0x85, 7},   // length, 5 data, CRC
      {FrameKind::Answer, true, 0x02, 9},
      {FrameKind::Answer, true, 0x7E, 133},  // the largest answer the buffer holds
      {FrameKind::Answer, true, 0x82, 137},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FrameSize(c.Kind, c.First, c.LengthByte), c.Size) << int{c.LengthByte} << (c.First ? " first" : " later");
}

}  // namespace
}  // namespace korvane
