// Packets of the boot-loader protocol: a packet cut into payload frames, sent, and its answer
// awaited.
#pragma once

#include <cstdint>

#include "link/LinkSink.h"

namespace korvane {

// What the package says of every packet: the frame header's protocol and family, how the
// bytes are packed, and the pauses around the answer.
struct MessageFormat {
  uint8_t ProtVer = 0;
  uint8_t FamId = 0;
  int64_t BytesPerPayload = 0;      // encoded bytes a frame carries (at most 125 are used)
  int32_t PayloadsPerPacket = 0;    // frames a packet has at most
  int64_t PacketDelay = 0;          // ms before the answer is awaited
  int64_t RepeatedPacketDelay = 0;  // ms after it (only with REPEAT_PACKETS)
};

// Sends data[0..count) as one packet of payload frames to the device at address and awaits
// its answer. Returns how many of the bytes the packet carried when a good answer came,
// else 0. With countOnly nothing is sent: it returns how many bytes one packet would carry.
int32_t SendMsg(Bus& bus, const MessageFormat& format, uint8_t address, const uint8_t* data, int32_t count,
                bool countOnly, int32_t answerTimeout);

}  // namespace korvane
