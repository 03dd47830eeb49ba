// The termios constant of a line speed, for the termios backend and the benchmark's
// minimal host alike; header-only, so that a program can use it without the link library.
#pragma once

#ifndef _WIN32

#include <termios.h>

#include <cstdint>

#include "protocol/Speeds.h"

namespace korvane {

// Each speed of the protocol with its termios constant, in the order of kLineSpeeds; checked
// against that table here, so that a speed added there cannot be missed here.
struct TermiosPair {
  int32_t Speed;
  speed_t Constant;
};
inline constexpr TermiosPair kTermiosSpeeds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};
constexpr bool FollowsLineSpeeds() {
  if (sizeof kTermiosSpeeds / sizeof kTermiosSpeeds[0] != kLineSpeedCount) return false;
  for (size_t i = 0; i < kLineSpeedCount; ++i)
    if (kTermiosSpeeds[i].Speed != kLineSpeeds[i].BitsPerSecond) return false;
  return true;
}
static_assert(FollowsLineSpeeds(), "one termios constant for each speed of the protocol, in its order");

// B0 for a speed outside the table (which a port must refuse).
inline speed_t TermiosSpeed(int32_t speed) {
  for (const TermiosPair& pair : kTermiosSpeeds)
    if (pair.Speed == speed) return pair.Constant;
  return B0;
}

}  // namespace korvane

#endif  // _WIN32
