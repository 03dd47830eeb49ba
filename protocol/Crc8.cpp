/*
 * Works the CRC out bit by bit, lowest bit first, without a table.
 */
#include "protocol/Crc8.h"

namespace korvane {

uint8_t Crc8(const uint8_t* buffer, int32_t lastIndex, bool fromByteZero) {
  uint8_t crc = 0;
  for (int32_t i = fromByteZero ? 0 : 1; i <= lastIndex; ++i) {
    uint8_t b = buffer[i];
    for (int bit = 0; bit < 8; ++bit) {
      const bool mix = ((crc ^ b) & 1) != 0;
      crc = static_cast<uint8_t>(crc >> 1);
      if (mix) crc ^= 0x8C;
      b = static_cast<uint8_t>(b >> 1);
    }
  }
  // The cast drops the carry: FE + 2 is 0x100, kept as 00.
  if (crc >= 0xFE) crc = static_cast<uint8_t>(crc + 2);
  return crc;
}

}  // namespace korvane
