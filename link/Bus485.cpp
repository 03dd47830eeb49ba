#include "link/Bus485.h"

#include <algorithm>
#include <cstring>

#include "link/Crc8.h"
#include "link/SerialPort.h"

namespace korvane {

namespace {

constexpr int32_t kPollMs = 5;
constexpr int32_t kReceiveBufferSize = 133;
// Slack for the drain of the output queue beyond the bytes' own time on the wire: USB
// adapters report their queue late.
constexpr int64_t kDrainMarginUs = 100000;
// Speed assumed for the drain bound when none has been applied: the slowest of the table.
constexpr int64_t kSlowestSpeed = 1200;
// Skipped bytes go to the session's observer in runs of at most this many.
constexpr size_t kSkippedRunMax = 64;

void SetSending(SerialPort& port) {
  port.SetRts(true);
  port.SetDtr(false);
}

void SetListening(SerialPort& port) {
  port.SetRts(false);
  port.SetDtr(true);
}

// How many naps the output queue may take to drain: the bytes' time on the wire (ten bits
// each) at the current speed, plus the margin.
int64_t DrainRounds(int32_t count, int32_t speed) {
  const int64_t bitsPerSecond = speed > 0 ? speed : kSlowestSpeed;
  const int64_t wireUs = int64_t{count} * 10 * 1000000 / bitsPerSecond;
  return (wireUs + kDrainMarginUs) / kOutputNapMicroseconds + 1;
}

// Gathers the bytes that the receive loop skips and hands them to the session's observer
// as runs: when an FF ends the run, when the run is full and when the wait ends. Without an
// observer it costs nothing.
class SkippedRun {
 public:
  explicit SkippedRun(Session& session) : session_(session) {}
  SkippedRun(const SkippedRun&) = delete;
  SkippedRun& operator=(const SkippedRun&) = delete;
  ~SkippedRun() { Flush(); }

  void Add(uint8_t byte) {
    if (!session_.SkippedBytes) return;
    bytes_[count_++] = byte;
    if (count_ == kSkippedRunMax) Flush();
  }
  void Flush() {
    if (count_ == 0) return;
    const size_t count = count_;
    count_ = 0;
    session_.SkippedBytes(bytes_, count);
  }

 private:
  Session& session_;
  uint8_t bytes_[kSkippedRunMax] = {};
  size_t count_ = 0;
};

}  // namespace

void Bus485Connect(Session& session, const std::string& name, int32_t speed) {
  SerialPort& port = session.SerialPort;
  port.OpenPort(name);
  port.ConfigurePort(speed);
  SetSending(port);
}

void Bus485Disconnect(Session& session) {
  SetListening(session.SerialPort);
  session.SerialPort.ClosePort();
}

void Bus485Transmit(Session& session, const uint8_t* bytes, int32_t count) {
  SerialPort& port = session.SerialPort;
  SetSending(port);
  if (count > 0) port.SendBytes(bytes, static_cast<size_t>(count));
  // A port that never reports an empty queue must not hold the run: after the bound the
  // missing answer tells the rest.
  for (int64_t rounds = DrainRounds(count, port.Speed()); rounds > 0 && port.OutputPending() > 0;
       --rounds) {
    session.Op.ProcessEvents();
    port.NapForOutput();
  }
  SetListening(port);
}

bool Bus485Receive(Session& session, int32_t answerTimeout) {
  SerialPort& port = session.SerialPort;
  uint8_t buffer[kReceiveBufferSize];
  std::memset(buffer, 0, sizeof buffer);
  int32_t held = 0;  // bytes of the current frame, FF included; 0 until an FF came
  int32_t expected = 0;  // 0: not known yet
  // An announced length that cannot fit the buffer: such a frame is ignored up to the next FF.
  bool oversize = false;
  bool complete = false;
  SkippedRun skipped(session);

  session.ProgressBar2.Setup(0, answerTimeout, 0, kPollMs);
  const int32_t polls = answerTimeout / kPollMs + 1;
  for (int32_t poll = 0; poll < polls; ++poll) {
    uint8_t byte = 0;
    const int got = port.ReceiveBytes(&byte, 1, kPollMs);
    const int error = port.LastErrorCode();
    session.ProgressBar2.StepIt();
    session.Op.ProcessEvents();
    if (session.Op.StopRequested()) return false;
    if (error == kSerialGone) return false;
    if (error != kSerialOk || got < 1) continue;
    if (byte == 0xFF) {
      skipped.Flush();
      buffer[0] = 0xFF;
      held = 1;
      expected = 0;
      oversize = false;
      continue;
    }
    if (held == 0) {
      // A frame begins with its FF. A line held low, a break or a dead transceiver reads as
      // 00 bytes, and seven of them would pass the CRC (the CRC of zeros is 0): bytes before
      // the first FF are never the start of an answer.
      skipped.Add(byte);
      continue;
    }
    if (oversize) continue;
    buffer[held++] = byte;
    if (held >= 6) {
      expected = buffer[5] + 7;
      if (expected > kReceiveBufferSize) {
        oversize = true;
        continue;
      }
    }
    if (expected != 0 && held == expected) {
      session.ProgressBar2.SetPosition(0);
      session.Op.ProcessEvents();
      complete = true;
      break;
    }
  }
  if (!complete) return false;
  return CheckAnswer(buffer, held);
}

bool ConnectToCom(Session& session, int32_t speed) {
  Bus485Connect(session, session.PortName, speed);
  if (session.SerialPort.LastErrorCode() != kSerialOk) {
    SetErrorStatus(session.Op, Source::ComPortList, "Error in COM port! @" + std::to_string(speed));
    Bus485Disconnect(session);
    return false;
  }
  return true;
}

}  // namespace korvane
