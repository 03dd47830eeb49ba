// The frames on the bus. A packet goes to a device as payload frames: the first opens with
// the header FF, PROT_VER, FAM_ID, the device's address and FC; every frame then holds its
// length byte (bit 7: another frame of the packet follows), its data with FE and FF escaped
// as FE 00 and FE 01, and the CRC-8. The device answers with one answer frame: FF, four
// header bytes, a length byte taken whole, the data as it comes, and the CRC-8.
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

// Which way a frame travels; it decides what its length byte means.
enum class FrameKind {
  Payload,  // to a device: the length in bits 0 to 6, bit 7 for more frames of the packet
  Answer,   // from a device: the length byte is the length, bit 7 included
};

// The bytes of a whole frame whose length byte is lengthByte: its data, the length byte and
// the CRC, and FF with the header for a packet's first frame (an answer always has them).
int32_t FrameSize(FrameKind kind, bool first, uint8_t lengthByte);

// One frame, read from its bytes as they were sent or received: the data are not unescaped.
struct FrameReading {
  bool First = false;      // it opens with FF and the header
  bool CutHeader = false;  // it opens with FF but ends before its length byte and CRC
  FrameHeader Header;      // a first frame's header bytes
  bool Fc = false;         // a first frame's fifth byte is FC
  uint8_t LengthByte = 0;
  int32_t DataLength = 0;  // what the length byte announces
  bool More = false;       // a payload frame announcing more frames of its packet
  int32_t Size = 0;        // the bytes a whole frame with this length byte has
  bool CrcGood = false;    // the last byte is the CRC-8 of those before it
  // An answer of exactly two data bytes of which the first is 00 is a status answer; its
  // second byte is the device's code, 00 when it accepted the packet.
  bool Status = false;
  uint8_t StatusCode = 0;
};

// Reads count bytes as one frame of the given kind. A payload frame that does not open with
// FF is a later frame of its packet; an answer always opens with FF.
FrameReading ReadFrame(FrameKind kind, const uint8_t* bytes, int32_t count);

// Judges a complete answer frame of m bytes held from buffer[0]: its CRC must match, and a
// status answer must carry the code 00.
bool CheckAnswer(const uint8_t* buffer, int32_t m);

// How many of data[0..available) (available at most capacity) one frame of capacity encoded
// bytes carries, without encoding it.
int32_t FrameTakes(const uint8_t* data, int32_t available, int32_t capacity);

// How many of data[0..count) one packet of at most payloadsPerPacket frames of
// bytesPerPayload encoded bytes (at most kMaxFrameData are used) carries: the one cutting of an
// image into packets, for counting them and sending them alike. 0 when not even one byte fits.
int32_t PacketTakes(const uint8_t* data, int32_t count, int64_t bytesPerPayload, int32_t payloadsPerPacket);

}  // namespace korvane
