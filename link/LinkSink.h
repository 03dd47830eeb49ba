// What the link sees on the line and what it needs of the one who drives it: the link is
// given a serial port and a sink, and knows nothing of sessions, operators or records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

class SerialPort;

// What came back for the last exchange with a device.
enum class Answer {
  None,         // nothing asked yet
  Good,         // a good answer
  Nothing,      // no byte at all
  Refusal,      // a status answer with a code other than 00
  BadCrc,       // a whole frame whose CRC is wrong
  Oversize,     // a frame announcing more bytes than an answer can hold
  Garbage,      // bytes that never made a frame
  PortGone,     // the port went away during the wait
  Echo,         // only the adapter's echo of what was sent came back: no device answered
  EchoDiffers,  // what came back while sending was not what was sent: a collision or a line fault
};

enum class LinkEvent { Opened, OpenFailed, Closed, Speed, Sent, Echoed, Received, Skipped, Timeout, LineFault };

// One thing on the link. Bytes are valid only during the call.
struct Traffic {
  Traffic() = default;
  Traffic(LinkEvent event, int32_t speed) : Event(event), Speed(speed) {}

  LinkEvent Event = LinkEvent::Sent;
  int32_t Speed = 0;  // the line speed in bit/s, 0 when none is applied
  const uint8_t* Bytes = nullptr;
  size_t Count = 0;
  int32_t TimeoutMs = 0;  // Timeout: the wait that passed
  std::string Text;       // Opened/OpenFailed/Closed: the port name (and the reason); LineFault: what
  std::string Step;       // the step under way when the bytes went
  std::chrono::steady_clock::time_point At;  // when, set by the run's record
};

class LinkSink {
 public:
  virtual ~LinkSink() = default;
  virtual void OnTraffic(const Traffic& traffic) = 0;
  // The verdict on the answer that a receive waited for; code: a refusal's status code.
  virtual void NoteAnswer(Answer answer, uint8_t code) = 0;
  // One send of a packet or command went on the wire.
  virtual void CountTry() = 0;
  // An answer wait of ms began, polled every pollMs; a poll passed; the answer came.
  virtual void WaitBegan(int32_t ms, int32_t pollMs) = 0;
  virtual void WaitPolled() = 0;
  virtual void WaitEnded() = 0;
  // Lets the driver handle what is pending (a front end's events) between two polls.
  virtual void ProcessEvents() = 0;
  virtual bool StopRequested() const = 0;
  // A plain pause: nothing is handled while it lasts.
  virtual void Pause(int64_t milliseconds) = 0;
};

// Whether the adapter hears its own transmission (a two-wire adapter whose receiver stays on):
// unknown until an exchange shows it, and again after every open of the port.
enum class EchoState { Unknown, Echoes, NoEcho };

// The bus as the link works it: a serial port and the sink of what happens there.
struct Bus {
  SerialPort& Port;
  LinkSink& Sink;
  EchoState Echo = EchoState::Unknown;
  // What went out since the last answer wait: an echoing adapter hands it back first.
  std::vector<uint8_t> Sent = {};
};

}  // namespace korvane
