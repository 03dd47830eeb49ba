// The parameter set that a package descriptor fills, and the two operations on it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace korvane {

// A number key of the per-board slot that the descriptor did not give.
inline constexpr int64_t kNotGiven = std::numeric_limits<int64_t>::min();

// One field per descriptor key; the defaults double as "the descriptor did not give it".
struct PackageParameters {
  int32_t Version = 0;  // VERSION_0 (high byte) and VERSION_1 (low byte)
  std::string BIN_FILE;
  uint8_t FILE_TYP = 255;
  int32_t START_BAUD = 0;
  int32_t PROG_BAUD = 0;
  int64_t BYTE_x_PAYL = 0;
  int32_t PAYL_x_PCK = 0;
  bool WAIT_FW_CONF = false;
  int64_t FW_ASYNC_TIME_OUT = 0;
  bool SYNC_TRIM = false;
  uint8_t SYNC_TRIM_PRTY_H = 0;
  uint8_t SYNC_TRIM_PRTY_L = 0;
  uint8_t SYNC_TRIM_VAL = 0;
  std::string DEV_ID;
  uint8_t PROT_VER = 255;
  uint8_t FAM_ID = 255;
  uint8_t RX_ADD = 255;
  int32_t NUM_DEV = 0;
  int32_t ADD_INCR = 0;
  bool SEND_WRITE_FLASH_COMM = false;
  bool WRITE_FLASH_VERIFY = false;
  int64_t WR_FLASH_TIME_OUT = 0;
  bool COMPACT_LINE = false;
  bool REPEAT_PACKETS = false;
  bool AUTO_SW_RESET = true;
  int64_t AUTO_RESET_TIME_OUT = 0;
  int64_t PACKET_DELAY = 0;
  int64_t REPEATED_PACKET_DELAY = 0;
  int64_t DEVICE_ANSWER_TIMEOUT = 0;
  // The slot of each board's own bytes (package/UnitData.h); a package without these keys
  // sends every board the same image.
  int64_t UNIT_DATA_OFFSET = kNotGiven;
  int64_t UNIT_DATA_LENGTH = kNotGiven;
  std::string UNIT_DATA_FORMAT;
  std::string UNIT_DATA_BASE;
  std::string UNIT_DATA_FILL;
};

// The package version as people write it, "VERSION_0.VERSION_1": 256 reads "1.0".
inline std::string VersionText(int64_t version) {
  return std::to_string(version >> 8) + "." + std::to_string(version & 255);
}

}  // namespace korvane
