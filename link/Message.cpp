#include "link/Message.h"

#include <algorithm>
#include <cstring>

#include "protocol/Speeds.h"
#include "link/Bus485.h"
#include "protocol/Crc8.h"
#include "link/SerialPort.h"

namespace korvane {

namespace {

constexpr int32_t kFrameBufferSize = 133;
// The largest count of encoded bytes that a length byte can hold beside its bit 7, and that
// leaves room in the frame buffer for the header and the CRC.
constexpr int32_t kMaxFrameData = 125;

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
    const uint64_t z = ~(word | kLow);  // a zero byte where the byte was FE or FF
    const uint64_t zeroBytes = ~(((z & kHigh7) + kHigh7) | z | kHigh7) >> 7;  // 1 per such byte
    escaped += static_cast<int32_t>((zeroBytes * kLow) >> 56);  // the sum of the eight bytes
  }
  for (; k < count; ++k) escaped += bytes[k] >= 0xFE;
  return escaped;
}

// The bytes of data that one frame of capacity encoded bytes carries: the longest run whose
// cost (1 a byte, 2 for FE and FF, whose escape pair is never split) fits. available is at
// most capacity.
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

}  // namespace

int32_t SendMsg(Session& session, const uint8_t* data, int32_t count, bool countOnly,
                int32_t answerTimeout) {
  const PackageParameters& params = session.PackageParams;
  const int32_t capacity =
      static_cast<int32_t>(std::min<int64_t>(params.BYTE_x_PAYL, kMaxFrameData));
  const int32_t frameLimit = params.PAYL_x_PCK;

  uint8_t frame[kFrameBufferSize] = {};
  if (!countOnly) {
    frame[0] = 0xFF;
    frame[1] = params.PROT_VER;
    frame[2] = params.FAM_ID;
    frame[3] = params.RX_ADD;
    frame[4] = 0xFC;
  }

  int32_t taken = 0;
  for (int32_t i = 0; i < frameLimit; ++i) {
    const int32_t available = std::min(count - taken, capacity);
    if (available < 1) break;
    // Counting needs only how many bytes the frame takes, not the frame.
    if (countOnly) {
      taken += FrameTakes(data + taken, available, capacity);
      continue;
    }
    const int32_t p = i == 0 ? 5 : 0;
    int32_t escaped = 0;
    int32_t plain = 0;
    int32_t at = p + 1;
    for (int32_t k = 0; k < available; ++k) {
      const uint8_t b = data[taken + k];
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
    taken += escaped + plain;
    const int32_t n = plain + 2 * escaped;

    uint8_t more = (n == capacity || n + 1 == capacity) ? 0x80 : 0x00;
    if (i == frameLimit - 1 || taken == count) more = 0x00;
    frame[p] = static_cast<uint8_t>(n | more);
    frame[p + n + 1] = Crc8(frame, p + n, i != 0);
    session.Op.ProcessEvents();
    Bus485Transmit(session, frame, p + n + 2);
  }
  if (countOnly) return taken;
  session.Record.CountTry();

  if (params.PACKET_DELAY > 0) session.Op.Pause(params.PACKET_DELAY);
  if (!Bus485Receive(session, answerTimeout)) taken = 0;
  if (params.REPEAT_PACKETS && params.REPEATED_PACKET_DELAY > 0)
    session.Op.Pause(params.REPEATED_PACKET_DELAY);
  return taken;
}

bool SendRetryMsg(Session& session, const uint8_t* data, int32_t count, int32_t seconds,
                  const std::string& errorText, const std::string& advice) {
  int64_t tries = int64_t{seconds} * 1000 / kRetryWaitMs;
  bool answered = false;
  while (tries > 0) {
    if (SendMsg(session, data, count, false, kRetryWaitMs) > 0) {
      answered = true;
      break;
    }
    // A stop ends the retries too: nothing more goes on the wire after it.
    if (session.Op.StopRequested()) break;
    --tries;
  }
  if (!answered) {
    std::string reason = session.Record.DeviceReason();
    if (!advice.empty()) reason += " " + advice;
    ReportError(session, Source::ComPortList, errorText, reason);
    return false;
  }
  return true;
}

bool ChangeBaudRate(Session& session, bool toProgramming) {
  const PackageParameters& params = session.PackageParams;
  if (params.PROG_BAUD == params.START_BAUD) return true;
  const int32_t speed = toProgramming ? params.PROG_BAUD : params.START_BAUD;
  const StepInfo& step = StepOf(toProgramming ? Step::SpeedChange : Step::SpeedBack);
  const std::vector<uint8_t> command = CommandBytes(step, {GetBaudSymbol(speed)});
  RunRecord& record = session.Record;
  record.BeginStep(params.RX_ADD, step.Name);
  // Devices that a stopped or failed run left at PROG_BAUD do not hear the first change.
  const std::string advice =
      toProgramming ? "Devices left at " + std::to_string(params.PROG_BAUD) +
                          " bit/s (PROG_BAUD) by a stopped or failed run answer only at that "
                          "speed: run again with --resume, or power-cycle them."
                    : std::string();
  if (!SendRetryMsg(session, command.data(), static_cast<int32_t>(command.size()), step.RetrySeconds,
                    FailureText(step, speed), advice)) {
    record.EndStep(session.Op.StopRequested() ? StepResult::Stopped : StepResult::Failed);
    return false;
  }
  record.EndStep(StepResult::Ok);
  if (!ConnectToCom(session, speed)) return false;
  return !session.Op.StopRequested();
}

}  // namespace korvane
