#include "protocol/Frame.h"

#include <algorithm>
#include <cstring>

#include "protocol/Crc8.h"

namespace korvane {
namespace {

// How many of count bytes go on the wire as an escape pair (FE and FF). Eight bytes at a
// time: a byte is FE or FF when it is FF with its lowest bit set.
int32_t CountEscaped(const uint8_t* bytes, int32_t count) {
  constexpr uint64_t kLow = 0x0101010101010101ull;
  constexpr uint64_t kHigh7 = 0x7F7F7F7F7F7F7F7Full;
  int32_t escaped = 0;
  int32_t k = 0;
  for (; k + 8 <= count; k += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + k, sizeof word);
    const uint64_t z = ~(word | kLow);                                        // a zero byte where the byte was FE or FF
    const uint64_t zeroBytes = ~(((z & kHigh7) + kHigh7) | z | kHigh7) >> 7;  // 1 per such byte
    escaped += static_cast<int32_t>((zeroBytes * kLow) >> 56);                // the sum of the eight bytes
  }
  for (; k < count; ++k) escaped += bytes[k] >= 0xFE;
  return escaped;
}

}  // namespace

// The longest run whose cost (1 a byte, 2 for FE and FF, whose escape pair is never split)
// fits.
int32_t FrameTakes(const uint8_t* data, int32_t available, int32_t capacity) {
  const int32_t escaped = CountEscaped(data, available);
  if (available + escaped <= capacity) return available;
  // This many fit whatever their bytes: they hold no more escapes than the whole run.
  int32_t taken = capacity - escaped;
  int32_t cost = taken + CountEscaped(data, taken);
  for (; taken < available; ++taken) {
    const int32_t c = data[taken] >= 0xFE ? 2 : 1;
    if (cost + c > capacity) break;
    cost += c;
  }
  return taken;
}

int32_t PacketTakes(const uint8_t* data, int32_t count, int64_t bytesPerPayload, int32_t payloadsPerPacket) {
  const auto capacity = static_cast<int32_t>(std::min<int64_t>(bytesPerPayload, kMaxFrameData));
  int32_t taken = 0;
  for (int32_t i = 0; i < payloadsPerPacket; ++i) {
    const int32_t available = std::min(count - taken, capacity);
    if (available < 1) break;
    taken += FrameTakes(data + taken, available, capacity);
  }
  return taken;
}

int32_t FrameSize(FrameKind kind, bool first, uint8_t lengthByte) {
  if (kind == FrameKind::Answer) return lengthByte + 7;
  return (lengthByte & 0x7F) + (first ? 7 : 2);
}

FrameReading ReadFrame(FrameKind kind, const uint8_t* bytes, int32_t count) {
  FrameReading r;
  // An answer has no later frames, and its start byte is not examined: the receiver began
  // the frame at its FF.
  r.First = kind == FrameKind::Answer || (count > 0 && bytes[0] == 0xFF);
  // The shortest first frame or answer: FF, the header, the length byte and the CRC.
  if (r.First && count < 7) {
    r.CutHeader = true;
    return r;
  }
  if (count < 1) return r;
  const int32_t lengthAt = r.First ? 5 : 0;
  if (r.First) {
    r.Header.ProtVer = bytes[1];
    r.Header.FamId = bytes[2];
    r.Header.Address = bytes[3];
    r.Fc = bytes[4] == 0xFC;
  }
  r.LengthByte = bytes[lengthAt];
  r.DataLength = kind == FrameKind::Answer ? r.LengthByte : r.LengthByte & 0x7F;
  r.More = kind == FrameKind::Payload && (r.LengthByte & 0x80) != 0;
  r.Size = FrameSize(kind, r.First, r.LengthByte);
  r.CrcGood = count >= lengthAt + 2 && Crc8(bytes, count - 2, !r.First) == bytes[count - 1];
  if (kind == FrameKind::Answer && count == 9 && bytes[6] == 0x00) {
    r.Status = true;
    r.StatusCode = bytes[7];
  }
  return r;
}

bool CheckAnswer(const uint8_t* buffer, int32_t m) {
  const FrameReading r = ReadFrame(FrameKind::Answer, buffer, m);
  return !r.CutHeader && r.CrcGood && !(r.Status && r.StatusCode != 0x00);
}

EncodedFrame EncodePayloadFrame(const FrameHeader& header, bool first, bool last, const uint8_t* data,
                                int32_t remaining, int32_t capacity, uint8_t* frame) {
  const int32_t available = std::min(remaining, capacity);
  if (first) {
    frame[0] = 0xFF;
    frame[1] = header.ProtVer;
    frame[2] = header.FamId;
    frame[3] = header.Address;
    frame[4] = 0xFC;
  }
  const int32_t p = first ? 5 : 0;
  int32_t escaped = 0;
  int32_t plain = 0;
  int32_t at = p + 1;
  for (int32_t k = 0; k < available; ++k) {
    const uint8_t b = data[k];
    if (b == 0xFE || b == 0xFF) {
      // An escape pair is never split across two frames.
      if (plain + 2 * (escaped + 1) > capacity) break;
      ++escaped;
      frame[at++] = 0xFE;
      frame[at++] = b == 0xFE ? 0x00 : 0x01;
    } else {
      if ((plain + 1) + 2 * escaped > capacity) break;
      ++plain;
      frame[at++] = b;
    }
  }
  const int32_t taken = escaped + plain;
  const int32_t n = plain + 2 * escaped;

  uint8_t more = (n == capacity || n + 1 == capacity) ? 0x80 : 0x00;
  if (last || taken == remaining) more = 0x00;
  frame[p] = static_cast<uint8_t>(n | more);
  frame[p + n + 1] = Crc8(frame, p + n, !first);
  return {p + n + 2, taken};
}

}  // namespace korvane
