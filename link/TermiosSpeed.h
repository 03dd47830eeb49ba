// The termios constant of a line speed, for the termios backend and the benchmark's
// minimal host alike; header-only, so that a program can use it without the link library.
#pragma once

#ifndef _WIN32

#include <termios.h>

#include <cstdint>

namespace korvane {

// B0 for a speed outside the table (which a port must refuse).
inline speed_t TermiosSpeed(int32_t speed) {
  switch (speed) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

}  // namespace korvane

#endif  // _WIN32
