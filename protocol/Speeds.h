// The line speeds that the boot loader knows and its one-byte code of each. Every speed
// check (validation, the serial backends, the simulator) reads this table; the backends'
// own constants for a speed are checked against it where they are written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane {

struct LineSpeed {
  int32_t BitsPerSecond;
  uint8_t Code;  // what the speed-change command (05) carries
};

inline constexpr LineSpeed kLineSpeeds[] = {
    {1200, 0x00},  {2400, 0x01},  {4800, 0x02},   {9600, 0x03},   {19200, 0x04},
    {38400, 0x05}, {57600, 0x06}, {115200, 0x07}, {230400, 0x08},
};
inline constexpr size_t kLineSpeedCount = sizeof kLineSpeeds / sizeof kLineSpeeds[0];

// The code of a speed: 1200 -> 00 ... 230400 -> 08; FF for any speed that has no code.
constexpr uint8_t GetBaudSymbol(int32_t speed) {
  for (const LineSpeed& s : kLineSpeeds)
    if (s.BitsPerSecond == speed) return s.Code;
  return 0xFF;
}

constexpr bool IsSupportedSpeed(int32_t speed) { return GetBaudSymbol(speed) != 0xFF; }

// The speed of a code, 0 for a code that names none.
constexpr int32_t SpeedOfCode(uint8_t code) {
  for (const LineSpeed& s : kLineSpeeds)
    if (s.Code == code) return s.BitsPerSecond;
  return 0;
}

}  // namespace korvane
