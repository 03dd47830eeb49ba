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

void SetSending(SerialPort& port) {
  port.SetRts(true);
  port.SetDtr(false);
}

void SetListening(SerialPort& port) {
  port.SetRts(false);
  port.SetDtr(true);
}

// How long the output queue may take to drain: the bytes' time on the wire (ten bits each)
// at the current speed, plus the margin.
int64_t DrainBudgetUs(int32_t count, int32_t speed) {
  const int64_t bitsPerSecond = speed > 0 ? speed : kSlowestSpeed;
  return int64_t{count} * 10 * 1000000 / bitsPerSecond + kDrainMarginUs;
}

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
  // missing answer tells the rest. The bound counts what the naps stand for (a round that
  // asks again without sleeping counts 1 us), not the clock.
  const int64_t budgetUs = DrainBudgetUs(count, port.Speed());
  for (int64_t spentUs = 0; spentUs <= budgetUs && port.OutputPending() > 0;) {
    session.Op.ProcessEvents();
    spentUs += std::max<int64_t>(1, port.NapForOutput());
  }
  SetListening(port);
}

bool Bus485Receive(Session& session, int32_t answerTimeout) {
  SerialPort& port = session.SerialPort;
  uint8_t buffer[kReceiveBufferSize];
  std::memset(buffer, 0, sizeof buffer);
  int32_t held = 0;
  int32_t expected = 0;  // 0: not known yet
  // An announced length that cannot fit the buffer: such a frame is ignored up to the next FF.
  bool oversize = false;
  bool complete = false;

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
      buffer[0] = 0xFF;
      held = 1;
      expected = 0;
      oversize = false;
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
