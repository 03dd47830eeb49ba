// The frame parser of korvane-devsim: arbitrary line traffic at chosen speeds into two
// simulated devices, with faults chosen by the input.
//
// Input: one byte of fault choices (bit i adds kFaults[i]), then chunks, each a header byte
// (its low nibble picks the line speed: 0 "whatever the devices listen at", 1 to 9 a speed
// of the table, anything else a speed no device listens at; its high nibble + 1 the chunk's
// length in bytes, and 0xF0 and above take the rest) and its bytes.
//
// What must always hold: every byte fed is logged exactly once; an answer is a frame that
// begins with its FF and carries its right CRC-8 (unless a fault is there to spoil answers);
// no device holds more image bytes than came in, nor took more packets than FF bytes came.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "devsim/SimBus.h"

using namespace korvane;

namespace {

const char* const kFaults[] = {"drop:3:2@0x10", "refuse:0x0E", "mute:6@0x12",   "delay:5:4",
                               "noise:3:2",     "junk:7:00:5", "badcrc:2@0x10", "oversize:4:3"};
// Faults whose answers are not plain frames: noise before it, junk, a bad CRC, 200 bytes.
constexpr uint8_t kSpoilingFaults = 0xF0;
constexpr int32_t kSpeeds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

uint8_t OwnCrc(const std::vector<uint8_t>& frame, size_t first, size_t last) {
  uint8_t crc = 0;
  for (size_t i = first; i <= last; ++i) {
    uint8_t b = frame[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = ((crc ^ b) & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
      b >>= 1;
    }
  }
  return crc >= 0xFE ? static_cast<uint8_t>(crc + 2) : crc;
}

// Bytes on the line that a log entry stands for: the raw bytes where it holds them, else the
// count behind its wire time (10 bit times a byte at its speed).
size_t LineBytes(const devsim::LogEntry& e) {
  if (e.Event == "garbled" || e.Event == "noise" || e.Event == "broken" || e.Event == "bad-crc") return e.Bytes.size();
  return static_cast<size_t>(std::llround(e.WireMs * e.Baud / 10000.0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  devsim::Bus bus(9600);
  FUZZ_REQUIRE(bus.AddDevice({0x10, 0x01, 0x00}, devsim::AutoReset::AfterImage));
  FUZZ_REQUIRE(bus.AddDevice({0x12, 0x01, 0x00}, devsim::AutoReset::AfterWriteFlash, 2));
  const uint8_t faults = data[0];
  for (int i = 0; i < 8; ++i) {
    if (!(faults & (1u << i))) continue;
    std::string error;
    auto fault = devsim::ParseFault(kFaults[i], &error);
    FUZZ_REQUIRE(fault.has_value());
    bus.AddFault(*fault);
  }

  size_t fed = 0;     // bytes at a speed that could be logged
  size_t starts = 0;  // FF bytes fed
  double now = 0;
  for (size_t at = 1; at < size;) {
    const uint8_t header = data[at++];
    const int speed = header & 0x0F;
    const int32_t baud = speed == 0 ? 0 : speed <= 9 ? kSpeeds[speed - 1] : -1;
    size_t length = header >= 0xF0 ? size - at : std::min<size_t>((header >> 4) + 1, size - at);
    now += 1.5;
    for (size_t i = at; i < at + length; ++i) starts += data[i] == 0xFF;
    const std::vector<devsim::Reply> replies = bus.Receive(data + at, length, baud, now);
    for (const devsim::Reply& r : replies) {
      FUZZ_REQUIRE(!r.Bytes.empty());
      FUZZ_REQUIRE(r.AtMs >= now);
      if (faults & kSpoilingFaults) continue;
      const std::vector<uint8_t>& f = r.Bytes;
      FUZZ_REQUIRE(f.size() == 9);
      FUZZ_REQUIRE(f[0] == 0xFF && f[3] == r.Address && f[4] == 0xFC && f[5] == 0x02 && f[6] == 0x00);
      FUZZ_REQUIRE(OwnCrc(f, 1, 7) == f[8]);
    }
    // Bytes at a speed nobody could name carry no wire time; they are logged but not counted.
    if (baud >= 0) fed += length;
    at += length;
  }
  bus.Flush(now + 1);

  size_t logged = 0;
  for (const devsim::LogEntry& e : bus.Log()) {
    FUZZ_REQUIRE(!e.Event.empty());
    if (e.Incoming && e.Baud > 0) logged += LineBytes(e);
  }
  FUZZ_REQUIRE(logged == fed);
  for (const devsim::Device& d : bus.Devices()) {
    FUZZ_REQUIRE(d.Image.size() <= fed);
    FUZZ_REQUIRE(static_cast<size_t>(d.PacketsTaken) <= starts);
  }
  return 0;
}
