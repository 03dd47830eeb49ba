#pragma once

#include <cstdint>

namespace korvane {

// The boot loader's one-byte code of a line speed: 1200 -> 00 ... 230400 -> 08; FF for any
// speed that has no code.
uint8_t GetBaudSymbol(int32_t speed);

}  // namespace korvane
