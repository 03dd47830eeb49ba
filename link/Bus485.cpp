#include "link/Bus485.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "protocol/Frame.h"
#include "link/SerialPort.h"

namespace korvane {

namespace {

constexpr int32_t kPollMs = 5;
constexpr int32_t kReceiveBufferSize = kFrameBufferSize;
// The longest frame that an answer's length byte can announce.
constexpr int32_t kLongestFrame = 255 + 7;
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
  SerialPort& port = bus.Port;
  LinkSink& sink = bus.Sink;
  uint8_t buffer[kReceiveBufferSize];
  std::memset(buffer, 0, sizeof buffer);
  int32_t held = 0;
  int32_t expected = 0;  // 0: not known yet
  // An announced length that cannot fit the buffer: such a frame is ignored up to the next FF.
  bool oversize = false;
  bool complete = false;

  // Every byte taken in this wait, so that what never made a frame can be shown as skipped.
  std::vector<uint8_t> taken;
  size_t frameStart = 0;  // where in taken the current frame began
  const auto skip = [&](size_t end) {
    if (end > frameStart) {
      Traffic t{LinkEvent::Skipped, port.Speed()};
      t.Bytes = taken.data() + frameStart;
      t.Count = end - frameStart;
      sink.OnTraffic(t);
    }
    frameStart = end;
  };

  // The echo: an adapter that hears its own transmission hands back every byte sent, before
  // any answer. A frame sent has the shape of an answer, so the echo must never be judged as
  // one. Where the adapter is not known yet, bytes from an FF on that follow what was sent are
  // held back until they are all of it (the echo) or differ (an answer, which they then
  // begin); noise before them is skipped as always. Where it is known to echo, every byte sent
  // must come back first and as it was: a difference is a collision or a line fault, and the
  // attempt has failed.
  const std::vector<uint8_t>& sent = bus.Sent;
  bool matchingEcho = !sent.empty() && bus.Echo != EchoState::NoEcho;
  size_t echoed = 0;     // bytes of it matched so far
  size_t echoStart = 0;  // where in taken they begin
  bool echoDiffers = false;
  bool echoSeen = false;

  // The byte taken[at] into the frame being collected; true once the frame is whole.
  // uncounted: the byte belongs to an oversized frame and does not use up a poll.
  const auto collect = [&](size_t at, bool& uncounted) {
    const uint8_t byte = taken[at];
    uncounted = false;
    if (byte == 0xFF) {
      skip(at);
      buffer[0] = 0xFF;
      held = 1;
      expected = 0;
      oversize = false;
      return false;
    }
    if (held == 0) {
      // A frame begins with its FF. A line held low, a break or a dead transceiver reads as
      // 00 bytes, and seven of them would pass the CRC (the CRC of zeros is 0): bytes before
      // the first FF are skipped, never the start of an answer.
      return false;
    }
    if (oversize) {
      uncounted = true;
      return false;
    }
    buffer[held++] = byte;
    if (held >= 6) {
      expected = FrameSize(FrameKind::Answer, true, buffer[5]);
      if (expected > kReceiveBufferSize) {
        oversize = true;
        return false;
      }
    }
    return expected != 0 && held == expected;
  };

  sink.WaitBegan(answerTimeout, kPollMs);
  const int32_t polls = answerTimeout / kPollMs + 1;
  // A frame turned away at its length byte (oversized) is still on the line: its bytes do not
  // use up the wait's polls, so the wait runs on as for a missing answer instead of ending
  // after a poll's worth of them and talking over the device. Bounded by the longest frame
  // that a length byte can announce. The echo's bytes do not use them up either: an echo of
  // a long packet must not eat the device's time to answer. Bounded by what was sent.
  int32_t uncounted = 0;
  size_t echoPolls = 0;
  size_t extra = 0;  // bytes taken after the whole frame
  bool lastGot = false;
  for (int32_t poll = 0; poll < polls; ++poll) {
    uint8_t byte = 0;
    const int got = port.ReceiveBytes(&byte, 1, kPollMs);
    const int error = port.LastErrorCode();
    lastGot = error == kSerialOk && got > 0;
    sink.WaitPolled();
    sink.ProcessEvents();
    if (lastGot) taken.push_back(byte);
    if (sink.StopRequested()) {
      bus.Sent.clear();
      return false;
    }
    if (error == kSerialGone) {
      bus.Sent.clear();
      skip(taken.size());
      sink.NoteAnswer(Answer::PortGone, 0);
      return false;
    }
    if (!lastGot) continue;
    if (matchingEcho) {
      if (byte == sent[echoed]) {
        if (echoed == 0) echoStart = taken.size() - 1;
        if (echoPolls < sent.size()) {
          ++echoPolls;
          --poll;
        }
        if (++echoed < sent.size()) continue;
        // All of it came back: the echo, not the device.
        matchingEcho = false;
        echoSeen = true;
        bus.Echo = EchoState::Echoes;
        skip(echoStart);
        Traffic t{LinkEvent::Echoed, port.Speed()};
        t.Bytes = taken.data() + echoStart;
        t.Count = taken.size() - echoStart;
        sink.OnTraffic(t);
        frameStart = taken.size();
        held = 0;
        expected = 0;
        oversize = false;
        continue;
      }
      if (bus.Echo == EchoState::Echoes) {
        // The echo must come first and whole.
        echoDiffers = true;
        break;
      }
      if (echoed > 0) {
        // Not the echo: the bytes held back go to the frame being collected.
        bool whole = false;
        bool ignored = false;
        for (size_t i = echoStart; i + 1 < taken.size() && !whole; ++i) whole = collect(i, ignored);
        echoed = 0;
        if (whole) {
          // They made a whole frame by themselves: the byte after it is skipped.
          extra = 1;
          complete = true;
          break;
        }
        // An FF may begin the echo after all (noise came before it).
        if (byte == sent[0]) {
          echoStart = taken.size() - 1;
          echoed = 1;
          continue;
        }
      }
      // Bytes before an FF are skipped by the frame's collection as any junk is.
    }
    bool noPoll = false;
    const bool whole = collect(taken.size() - 1, noPoll);
    if (noPoll && uncounted < kLongestFrame) {
      ++uncounted;
      --poll;
    }
    if (whole) {
      complete = true;
      break;
    }
  }
  const size_t echoLength = sent.size();
  bus.Sent.clear();
  if (complete) {
    sink.WaitEnded();
    sink.ProcessEvents();
    Traffic t{LinkEvent::Received, port.Speed()};
    t.Bytes = taken.data() + frameStart;
    t.Count = taken.size() - frameStart - extra;
    sink.OnTraffic(t);
    frameStart += t.Count;
    skip(taken.size());
    const FrameReading answer = ReadFrame(FrameKind::Answer, buffer, held);
    const bool good = CheckAnswer(buffer, held);
    // An answer that came with no echo before it: this adapter does not echo.
    if (answer.CrcGood && !echoSeen && echoLength > 0 && bus.Echo == EchoState::Unknown) bus.Echo = EchoState::NoEcho;
    if (good) {
      sink.NoteAnswer(Answer::Good, 0);
      return true;
    }
    ReportLineFaults(bus);
    if (!answer.CutHeader && answer.CrcGood) {
      sink.NoteAnswer(Answer::Refusal, answer.StatusCode);
    } else {
      sink.NoteAnswer(answer.CutHeader ? Answer::Garbage : Answer::BadCrc, 0);
    }
    return false;
  }
  // After an oversized frame, or an echo that differed, nothing goes out while the device may
  // still be sending: the line must fall quiet first (bounded, for a line that never does).
  const int32_t quietBound = kLongestFrame + static_cast<int32_t>(echoDiffers ? echoLength : 0);
  for (int n = 0; (oversize || echoDiffers) && lastGot && n < quietBound && !sink.StopRequested(); ++n) {
    uint8_t byte = 0;
    lastGot = port.ReceiveBytes(&byte, 1, kPollMs) > 0 && port.LastErrorCode() == kSerialOk;
    if (lastGot) taken.push_back(byte);
  }
  ReportLineFaults(bus);
  skip(taken.size());
  Answer verdict = Answer::Nothing;
  if (echoDiffers || (bus.Echo == EchoState::Echoes && echoed > 0 && !echoSeen)) {
    verdict = Answer::EchoDiffers;
  } else if (echoSeen && taken.size() == frameStart) {
    verdict = Answer::Echo;
  } else if (!taken.empty()) {
    verdict = oversize ? Answer::Oversize : Answer::Garbage;
  }
  if (!echoDiffers) {
    Traffic t{LinkEvent::Timeout, port.Speed()};
    t.TimeoutMs = answerTimeout;
    sink.OnTraffic(t);
  }
  sink.NoteAnswer(verdict, 0);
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
