/*
 * Sends one packet as a run of frames, waits for a single answer to all of them, and returns how
 * many data bytes were taken, or 0 without a good answer. With countOnly it returns before
 * touching the bus.
 */
#include "link/Message.h"

#include <algorithm>

#include "link/Bus485.h"
#include "link/SerialPort.h"
#include "protocol/Frame.h"

namespace korvane {

int32_t SendMsg(Bus& bus, const MessageFormat& format, uint8_t address, const uint8_t* data, int32_t count,
                bool countOnly, int32_t answerTimeout) {
  // Counting needs only how many bytes the packet takes, not its frames.
  if (countOnly) return PacketTakes(data, count, format.BytesPerPayload, format.PayloadsPerPacket);
  const int32_t capacity = static_cast<int32_t>(std::min<int64_t>(format.BytesPerPayload, kMaxFrameData));
  const int32_t frameLimit = format.PayloadsPerPacket;

  const FrameHeader header{format.ProtVer, format.FamId, address};
  uint8_t frame[kFrameBufferSize] = {};
  int32_t taken = 0;
  for (int32_t i = 0; i < frameLimit; ++i) {
    // This only decides whether another frame is due; taken advances by what the encoder reports.
    const int32_t available = std::min(count - taken, capacity);
    if (available < 1) break;
    const EncodedFrame encoded =
        EncodePayloadFrame(header, i == 0, i == frameLimit - 1, data + taken, count - taken, capacity, frame);
    taken += encoded.Taken;
    bus.Sink.ProcessEvents();
    Bus485Transmit(bus, frame, encoded.Length);
  }
  // Counted once per packet, however many frames it needed.
  bus.Sink.CountTry();

  if (format.PacketDelay > 0) bus.Sink.Pause(format.PacketDelay);
  if (!Bus485Receive(bus, answerTimeout)) taken = 0;
  // This pause also follows a failed wait, so it holds off a repeat too.
  if (format.RepeatedPacketDelay > 0) bus.Sink.Pause(format.RepeatedPacketDelay);
  return taken;
}

}  // namespace korvane
