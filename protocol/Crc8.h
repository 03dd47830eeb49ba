// The CRC-8 that ends every frame on the bus, and the check of a device's answer frame.
#pragma once

#include <cstdint>

namespace korvane {

// CRC-8/MAXIM (reflected polynomial 0x8C, initial 0, no final XOR) over buffer[first..lastIndex],
// first being 0 when fromByteZero, else 1 (skipping a frame's start byte FF). A result of FE
// or FF is moved on by 2 (to 00 or 01), so a CRC byte on the line is never FE or FF.
uint8_t Crc8(const uint8_t* buffer, int32_t lastIndex, bool fromByteZero);

// Judges a complete answer frame of m bytes held from buffer[0]: its CRC must match, and a
// status answer (a two-byte payload whose first byte is 00) must carry the code 00.
bool CheckAnswer(const uint8_t* buffer, int32_t m);

}  // namespace korvane
