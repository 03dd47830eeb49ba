// The CRC-8 that ends every frame on the bus.
#pragma once

#include <cstdint>

namespace korvane {

// CRC-8/MAXIM (reflected polynomial 0x8C, initial 0, no final XOR) over buffer[first..lastIndex],
// first being 0 when fromByteZero, else 1 (skipping a frame's start byte FF). A result of FE
// or FF is moved on by 2 (to 00 or 01), so a CRC byte on the line is never FE or FF.
uint8_t Crc8(const uint8_t* buffer, int32_t lastIndex, bool fromByteZero);

}  // namespace korvane
