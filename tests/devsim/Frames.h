// The program's side of the wire, written independently of both the program's framing and
// the simulator's parser, for building test traffic: packets cut into payload frames, and
// the CRC-8 computed bit by bit here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::devsim::test {

using Bytes = std::vector<uint8_t>;

inline uint8_t TestCrc(const Bytes& bytes) {
  uint8_t crc = 0;
  for (uint8_t b : bytes)
    for (int bit = 0; bit < 8; ++bit, b >>= 1) crc = ((crc ^ b) & 1) ? (crc >> 1) ^ 0x8C : crc >> 1;
  return crc >= 0xFE ? static_cast<uint8_t>(crc + 2) : crc;
}

// One packet to addr: frames of at most capacity encoded bytes, escape pairs never split.
inline Bytes Packet(uint8_t addr, const Bytes& data, size_t capacity = 125, uint8_t fam = 0x01, uint8_t prot = 0x00) {
  Bytes encoded;
  std::vector<size_t> cuts;  // encoded offsets where a frame may end
  for (uint8_t b : data) {
    if (b >= 0xFE) {
      encoded.push_back(0xFE);
      encoded.push_back(b == 0xFE ? 0x00 : 0x01);
    } else {
      encoded.push_back(b);
    }
    cuts.push_back(encoded.size());
  }
  Bytes wire;
  size_t begin = 0;
  bool first = true;
  do {
    size_t end = begin;
    for (size_t c : cuts)
      if (c > begin && c - begin <= capacity) end = c;
    const bool more = end < encoded.size();
    Bytes covered;
    if (first) covered = {prot, fam, addr, 0xFC};
    covered.push_back(static_cast<uint8_t>((end - begin) | (more ? 0x80 : 0x00)));
    covered.insert(covered.end(), encoded.begin() + begin, encoded.begin() + end);
    if (first) wire.push_back(0xFF);
    wire.insert(wire.end(), covered.begin(), covered.end());
    wire.push_back(TestCrc(covered));
    begin = end;
    first = false;
  } while (begin < encoded.size());
  return wire;
}

inline std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ' ';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

}  // namespace korvane::devsim::test
