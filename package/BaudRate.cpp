/*
 * A speed's code is its index in the table, so reordering entries changes codes: 9600 gives 3.
 */
#include "package/BaudRate.h"

namespace korvane {

uint8_t GetBaudSymbol(int32_t speed) {
  static constexpr int32_t kSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  for (uint8_t code = 0; code < sizeof kSpeeds / sizeof kSpeeds[0]; ++code)
    if (kSpeeds[code] == speed) return code;
  return 0xFF;
}

}  // namespace korvane
