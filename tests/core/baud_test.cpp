#include <gtest/gtest.h>

#include "protocol/Speeds.h"

namespace korvane {
namespace {

TEST(GetBaudSymbol, EverySpeedOfTheTableAndNoOther) {
  const struct {
    int32_t Speed;
    uint8_t Code;
  } cases[] = {
      {1200, 0x00},  {2400, 0x01},  {4800, 0x02},   {9600, 0x03},   {19200, 0x04},
      {38400, 0x05}, {57600, 0x06}, {115200, 0x07}, {230400, 0x08}, {0, 0xFF},
      {300, 0xFF},   {14400, 0xFF}, {100000, 0xFF}, {460800, 0xFF}, {-9600, 0xFF},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBaudSymbol(c.Speed), c.Code) << c.Speed;
}

}  // namespace
}  // namespace korvane
