#include "link/Bus485.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "link/AnswerAssembler.h"
#include "link/EchoMatcher.h"
#include "link/SerialPort.h"
#include "link/WaitPolls.h"
#include "protocol/AnswerWait.h"

namespace korvane {

namespace {

// The longest frame that an answer's length byte can announce.
constexpr size_t kLongestAnswer = 255 + 7;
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

// Line faults are counted by the UART since the port opened: they are read at the open, after
// an answer that did not come good, and before the close, not after every exchange.
void ReportLineFaults(Bus& bus) {
  if (const std::string faults = bus.Port.TakeLineFaults(); !faults.empty()) {
    Traffic t{LinkEvent::LineFault, bus.Port.Speed()};
    t.Text = faults;
    bus.Sink.OnTraffic(t);
  }
}

void Record(Bus& bus, LinkEvent event, const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  Traffic t{event, bus.Port.Speed()};
  t.Bytes = bytes;
  t.Count = count;
  bus.Sink.OnTraffic(t);
}

void Record(Bus& bus, LinkEvent event, const std::vector<uint8_t>& bytes) {
  Record(bus, event, bytes.data(), bytes.size());
}

// One poll of an answer wait: a read of at most one byte within one poll slice, then the
// wait's progress and the driver's events.
struct LinePoll {
  bool Got = false;
  bool Gone = false;
  uint8_t Byte = 0;
};

LinePoll PollOnce(Bus& bus) {
  LinePoll poll;
  const int got = bus.Port.ReceiveBytes(&poll.Byte, 1, kAnswerPollMs);
  const int error = bus.Port.LastErrorCode();
  poll.Got = error == kSerialOk && got > 0;
  poll.Gone = error == kSerialGone;
  bus.Sink.WaitPolled();
  bus.Sink.ProcessEvents();
  return poll;
}

// What a wait took besides what the assembler and the echo hold.
struct Taken {
  bool Any = false;      // a byte came at all
  bool LastGot = false;  // the last poll brought one: the line may still be talking
  bool EchoDiffers = false;
  std::vector<uint8_t> Loose;  // the bytes after a whole frame, or the one that differed from the echo
};

// One byte off the line goes to the echo or to the answer; bytes that the echo held back and
// released go to the answer first, in the order they came.
void TakeByte(Bus& bus, uint8_t byte, AnswerAssembler& answer, EchoMatcher& echo, WaitPolls& wait, Taken& taken) {
  taken.Any = true;
  const EchoMatcher::Step step = echo.Take(byte);
  if (step.Released > 0) {
    // Their polls stay given back: they were taken as the echo's.
    const size_t used = answer.Feed(echo.Sent().data(), step.Released).Used;
    if (answer.Whole()) {
      taken.Loose.assign(echo.Sent().begin() + static_cast<std::ptrdiff_t>(used),
                         echo.Sent().begin() + static_cast<std::ptrdiff_t>(step.Released));
      taken.Loose.push_back(byte);
      return;
    }
  }
  switch (step.What) {
    case EchoMatcher::Is::NotEcho: wait.OversizeBytes(answer.Feed(&byte, 1).Oversize); break;
    case EchoMatcher::Is::Continues: wait.EchoByte(); break;
    case EchoMatcher::Is::Restarts: break;
    case EchoMatcher::Is::Whole:
      // All of it came back: the echo, not the device. What came before it was noise.
      wait.EchoByte();
      answer.Drop();
      bus.Echo = EchoState::Echoes;
      Record(bus, LinkEvent::Echoed, echo.Sent());
      break;
    case EchoMatcher::Is::Differs:
      taken.EchoDiffers = true;
      taken.Loose.push_back(byte);
      break;
  }
}

// What was taken and not recorded yet, in the order it came: the junk or the frame begun, the
// bytes held back as a possible echo, then the loose ones.
std::vector<uint8_t> Unrecorded(const AnswerAssembler& answer, const EchoMatcher& echo, const Taken& taken) {
  std::vector<uint8_t> bytes = answer.Held();
  const auto& sent = echo.Sent();
  bytes.insert(bytes.end(), sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(echo.HeldBack()));
  bytes.insert(bytes.end(), taken.Loose.begin(), taken.Loose.end());
  return bytes;
}

// Reads on until the line is quiet for a poll, at most bound bytes, adding them to bytes.
void DrainUntilQuiet(Bus& bus, size_t bound, std::vector<uint8_t>& bytes) {
  for (size_t n = 0; n < bound && !bus.Sink.StopRequested(); ++n) {
    uint8_t byte = 0;
    if (bus.Port.ReceiveBytes(&byte, 1, kAnswerPollMs) <= 0 || bus.Port.LastErrorCode() != kSerialOk) return;
    bytes.push_back(byte);
  }
}

// The wait ended with a whole frame: it is recorded and judged.
bool JudgeAnswer(Bus& bus, const AnswerAssembler& answer, const EchoMatcher& echo, const Taken& taken) {
  bus.Sink.WaitEnded();
  bus.Sink.ProcessEvents();
  Record(bus, LinkEvent::Received, answer.Held());
  Record(bus, LinkEvent::Skipped, taken.Loose);
  const AnswerVerdict verdict = answer.Verdict();
  bus.Echo = echo.After(verdict.CrcGood);
  if (verdict.Kind == Answer::Good) {
    bus.Sink.NoteAnswer(Answer::Good, 0);
    return true;
  }
  ReportLineFaults(bus);
  bus.Sink.NoteAnswer(verdict.Kind, verdict.Code);
  return false;
}

// The wait ended without a whole frame (its polls ran out, or the echo differed): what came
// is recorded as skipped, and the verdict says what it was.
void EndWithoutAnswer(Bus& bus, int32_t answerTimeout, const AnswerAssembler& answer, const EchoMatcher& echo,
                      const Taken& taken) {
  std::vector<uint8_t> unrecorded = Unrecorded(answer, echo, taken);
  // After an oversized frame, or an echo that differed, nothing goes out while the device may
  // still be sending: the line must fall quiet first (bounded, for a line that never does).
  if ((answer.Oversize() || taken.EchoDiffers) && taken.LastGot)
    DrainUntilQuiet(bus, kLongestAnswer + (taken.EchoDiffers ? echo.Sent().size() : 0), unrecorded);
  ReportLineFaults(bus);
  Record(bus, LinkEvent::Skipped, unrecorded);
  Answer verdict = Answer::Nothing;
  if (taken.EchoDiffers || echo.CutShort()) {
    verdict = Answer::EchoDiffers;
  } else if (echo.Seen()) {
    verdict = Answer::Echo;
  } else if (taken.Any) {
    verdict = answer.Oversize() ? Answer::Oversize : Answer::Garbage;
  }
  if (!taken.EchoDiffers) {
    Traffic t{LinkEvent::Timeout, bus.Port.Speed()};
    t.TimeoutMs = answerTimeout;
    bus.Sink.OnTraffic(t);
  }
  bus.Sink.NoteAnswer(verdict, 0);
}

}  // namespace

void Bus485Connect(Bus& bus, const std::string& name, int32_t speed) {
  SerialPort& port = bus.Port;
  const bool wasOpen = port.Speed() != 0;
  port.OpenPort(name);
  if (port.LastErrorCode() != kSerialOk) {
    Traffic t{LinkEvent::OpenFailed, speed};
    t.Text = port.LastFaultText();
    bus.Sink.OnTraffic(t);
    return;
  }
  if (!wasOpen) {
    Traffic t{LinkEvent::Opened, 0};
    t.Text = "port opened";
    bus.Sink.OnTraffic(t);
    // A port opened anew may sit behind another adapter; its line-fault counters start here.
    bus.Echo = EchoState::Unknown;
    bus.Sent.clear();
    port.TakeLineFaults();
  }
  port.ConfigurePort(speed);
  if (port.LastErrorCode() == kSerialOk) bus.Sink.OnTraffic({LinkEvent::Speed, speed});
  SetSending(port);
}

void Bus485Disconnect(Bus& bus) {
  SerialPort& port = bus.Port;
  const bool wasOpen = port.Speed() != 0;
  SetListening(port);
  if (wasOpen) ReportLineFaults(bus);
  bus.Sent.clear();
  port.ClosePort();
  if (wasOpen) {
    Traffic t{LinkEvent::Closed, 0};
    t.Text = "port closed, its settings restored";
    bus.Sink.OnTraffic(t);
  }
}

void Bus485Transmit(Bus& bus, const uint8_t* bytes, int32_t count) {
  SerialPort& port = bus.Port;
  SetSending(port);
  if (count > 0) {
    port.SendBytes(bytes, static_cast<size_t>(count));
    // An adapter known not to echo hands nothing back; on any other the bytes are compared.
    if (bus.Echo != EchoState::NoEcho) bus.Sent.insert(bus.Sent.end(), bytes, bytes + count);
    Traffic t{LinkEvent::Sent, port.Speed()};
    t.Bytes = bytes;
    t.Count = static_cast<size_t>(count);
    bus.Sink.OnTraffic(t);
  }
  // A port that never reports an empty queue must not hold the run: after the bound the
  // missing answer tells the rest. The bound counts what the naps stand for (a round that
  // asks again without sleeping counts 1 us), not the clock.
  const int64_t budgetUs = DrainBudgetUs(count, port.Speed());
  for (int64_t spentUs = 0; spentUs <= budgetUs && port.OutputPending() > 0;) {
    bus.Sink.ProcessEvents();
    spentUs += std::max<int64_t>(1, port.NapForOutput());
  }
  SetListening(port);
}

bool Bus485Receive(Bus& bus, int32_t answerTimeout) {
  LinkSink& sink = bus.Sink;
  // What was sent is compared with what comes back in this wait only.
  const std::vector<uint8_t> sent = std::move(bus.Sent);
  bus.Sent.clear();
  AnswerAssembler answer([&bus](const uint8_t* bytes, size_t count) { Record(bus, LinkEvent::Skipped, bytes, count); });
  EchoMatcher echo(sent, bus.Echo);
  WaitPolls wait(answerTimeout, sent.size());
  Taken taken;

  sink.WaitBegan(answerTimeout, kAnswerPollMs);
  while (!wait.Over() && !answer.Whole() && !taken.EchoDiffers) {
    const LinePoll poll = PollOnce(bus);
    wait.Polled();
    taken.LastGot = poll.Got;
    if (sink.StopRequested()) return false;
    if (poll.Gone) {
      Record(bus, LinkEvent::Skipped, Unrecorded(answer, echo, taken));
      sink.NoteAnswer(Answer::PortGone, 0);
      return false;
    }
    if (poll.Got) TakeByte(bus, poll.Byte, answer, echo, wait, taken);
  }
  if (answer.Whole()) return JudgeAnswer(bus, answer, echo, taken);
  EndWithoutAnswer(bus, answerTimeout, answer, echo, taken);
  return false;
}

std::string PortReason(const std::string& portName, PortFault fault, const std::string& text, int32_t speed,
                       const std::string& listPorts) {
  std::string reason =
      text.empty() ? portName + ": could not be opened or set to " + std::to_string(speed) + " bit/s" : text;
  switch (fault) {
    case PortFault::NotFound:
      reason += ". Check that the adapter is plugged in and the port's name; " + listPorts + ".";
      break;
    case PortFault::NoPermission: reason += "."; break;
    case PortFault::Busy: reason += ". Close the other program, or choose another port."; break;
    case PortFault::NotSerial:
#ifdef _WIN32
      reason += ". Give the serial port's device (COMn or a port's device name such as CNCA0); " + listPorts + ".";
#else
      reason += ". Give the serial port's device (COMn or an absolute path such as /dev/ttyUSB0); " + listPorts + ".";
#endif
      break;
    case PortFault::Other:
    case PortFault::None: reason += ". Check the adapter, or choose another port."; break;
  }
  return reason;
}

}  // namespace korvane
