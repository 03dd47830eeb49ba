// The payload frames that carry a packet to a device. The first frame of a packet opens
// with the header FF, PROT_VER, FAM_ID, the device's address and FC; every frame then holds
// its length byte (bit 7: another frame of the packet follows), its data with FE and FF
// escaped as FE 00 and FE 01, and the CRC-8.
#pragma once

#include <cstdint>

namespace korvane {

inline constexpr int32_t kFrameBufferSize = 133;
// The largest count of encoded bytes that a length byte can hold beside its bit 7, and that
// leaves room in the frame buffer for the header and the CRC.
inline constexpr int32_t kMaxFrameData = 125;

struct FrameHeader {
  uint8_t ProtVer = 0;
  uint8_t FamId = 0;
  uint8_t Address = 0;
};

struct EncodedFrame {
  int32_t Length = 0;  // the frame's bytes in the buffer
  int32_t Taken = 0;   // the bytes of data it carries
};

// Encodes into frame (kFrameBufferSize bytes) the next frame of a packet whose data
// data[0..remaining) has not been sent yet: the longest run whose encoding fits capacity
// (at most kMaxFrameData) encoded bytes, an escape pair never split. first: the packet's
// first frame, with the header; last: the packet may have no frame after this one.
EncodedFrame EncodePayloadFrame(const FrameHeader& header, bool first, bool last, const uint8_t* data,
                                int32_t remaining, int32_t capacity, uint8_t* frame);

// How many of data[0..available) (available at most capacity) one frame of capacity encoded
// bytes carries, without encoding it.
int32_t FrameTakes(const uint8_t* data, int32_t available, int32_t capacity);

}  // namespace korvane
