// The simulated RS-485 bus of korvane-devsim: boot-loader devices that hear the bytes the
// program sends and give the answers that a real boot loader would give.
//
// No terminal, clock or thread in here: the caller feeds the bytes that arrived on the line
// together with the line speed and the time, and writes out the answers it gets back at the
// time each one names. korvane-devsim drives it over a pseudo-terminal; the unit tests drive
// it behind the in-memory serial port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::devsim {

// Who a device is on the bus: a packet reaches it only when its header carries all three.
struct DeviceId {
  uint8_t Address = 0;
  uint8_t FamilyId = 1;
  uint8_t ProtocolVersion = 0;
};

enum class FaultKind {
  NotInBootMode,  // the device answers nothing at all
  Refuse,         // a command (or image packets) answered with a refusing status code
  Drop,           // packet N goes unanswered for its first Times sends
  BadCrc,         // the answer to packet N carries a wrong CRC, Times times
  Oversize,       // the answer to packet N announces 200 payload bytes, Times times
  Delay,          // the answer waits Milliseconds
  Noise,          // Count noise bytes (never FF) go out before the answer
  EraseHang,      // the erase command is never answered
  Mute,           // after answering Count packets the device answers nothing more
  Junk,           // Count bytes of the Bytes pattern go out instead of the answer
};

// Packets are numbered per device from 1, counting only the packets that the device took
// (a send spoilt by Drop, BadCrc, Oversize or Refuse is not taken, so its repeat carries
// the same number and a repeated image packet is stored once).
struct Fault {
  FaultKind Kind = FaultKind::Drop;
  std::optional<uint8_t> Address;  // none: every device
  int Packet = 0;                  // Drop, BadCrc, Oversize; Delay, Noise, Junk: 0 = every packet
  int Times = 1;                   // Drop, BadCrc, Oversize: how many sends are spoilt
  int Count = 0;                   // Noise, Junk: bytes; Mute: packets answered before silence
  std::vector<uint8_t> Bytes{0x00};  // Junk: the pattern, repeated to Count bytes
  int64_t Milliseconds = 0;        // Delay
  int Command = -1;                // Refuse: the command code, or kImagePackets
  uint8_t Code = 0x01;             // Refuse: the status code sent back
};
inline constexpr int kImagePackets = 0x100;

// Parses one fault in the option syntax (see FaultSyntax()); nullopt with *error set when
// the text is not a fault.
std::optional<Fault> ParseFault(std::string_view text, std::string* error);

// The help text of the fault syntax, one fault per line.
const char* FaultSyntax();

// When a device resets itself after programming and comes back in its boot loader at the
// bus's start speed: never, once it has taken its whole image, or after the write-flash
// command that leaves write flash (the second 1B 00 DD of each programming pass).
enum class AutoReset { Never, AfterImage, AfterWriteFlash };

// Parses ADDR[:FAM[:PROT]] (decimal or 0x hex, each 0..255; FAM defaults to 1, PROT to 0).
std::optional<DeviceId> ParseDeviceId(std::string_view text, std::string* error);

// Parses a whole number in decimal or with a 0x prefix in hex; nullopt on anything else,
// and on a number beyond int64_t.
std::optional<int64_t> ParseNumber(std::string_view text);

// One packet or run of bytes, as the log file shows it.
struct LogEntry {
  double TimeMs = 0;         // when the last byte arrived (in) or left (out)
  bool Incoming = true;      // in: from the program; out: a device's answer
  int Address = -1;          // the device concerned; -1 when the bytes name none
  std::vector<uint8_t> Bytes;  // a taken packet: its decoded data; otherwise the raw bytes
  int32_t Baud = 0;          // the line speed of the bytes
  double WireMs = 0;         // what the raw bytes take on the wire: 10 bits each at Baud
  std::string Event;         // what became of them (see the README of korvane-devsim)
  std::string Detail;        // optional words on it
};

// What one device holds after the traffic it took.
struct Device {
  DeviceId Id;
  std::vector<std::vector<uint8_t>> Commands;  // every command taken, code then operands
  std::vector<uint8_t> Image;                  // image bytes since the last erase
  int ImagePacketsExpected = 0;                // announced by the last erase, not yet taken
  int PacketsTaken = 0;
  int PacketsAnswered = 0;
  AutoReset Reset = AutoReset::Never;
  int Passes = 1;           // programming passes it takes before it resets (a package may
                            // send several to one address)
  int ResetSteps = 0;       // images taken, or write-flash commands, since its last reset
  bool Moved = false;       // it listens at a speed that a speed change set
  int Resets = 0;
};

// An answer to put on the line.
struct Reply {
  uint8_t Address = 0;        // the device that answers
  std::vector<uint8_t> Bytes;  // noise (if any) followed by the answer frame
  double AtMs = 0;            // when its last byte leaves the device
  int32_t Baud = 0;           // the line speed it goes out at (the old one after a speed change)
};

struct Timing {
  double ThinkMs = 0;   // added before every answer
  double EraseMs = 0;   // added before the answer to an erase
  bool LineRate = false;  // answers also take their wire time (10 bit times a byte)
};

class Bus {
  // Fault bookkeeping of one device: sends spoilt so far, per fault.
  struct DeviceState {
    std::vector<int> Spoilt;
  };

 public:
  // startBaud: the speed at which every device listens until a speed change.
  explicit Bus(int32_t startBaud, Timing timing = {});

  // Adds a device; false (nothing added) when a device with that address is already there.
  bool AddDevice(const DeviceId& id, AutoReset reset = AutoReset::Never, int passes = 1);
  void AddFault(const Fault& fault);

  // Takes bytes that arrived on the line at lineBaud, their last one at nowMs. Bytes at a
  // speed other than the one the devices listen at are garbled and lost, together with any
  // packet they interrupt; lineBaud 0 means "whatever the devices listen at", a negative one
  // a speed that none does. Returns the
  // answers due, in order; each packet that a device took gets at most one.
  std::vector<Reply> Receive(const uint8_t* bytes, size_t count, int32_t lineBaud, double nowMs);

  // Every device loses power and comes back: its boot loader idle at the start speed, no
  // image under way; its flash keeps the image bytes it had taken. A packet half-received is
  // lost.
  void PowerCycle(double nowMs);

  // Logs a packet still half-received (at the end of a session).
  void Flush(double nowMs);

  // Logs the bytes of an answer that found the line full from `sent` on: they are lost, as on
  // a wire whose receiver does not listen.
  void Lost(const Reply& reply, size_t sent, double nowMs);

  int32_t ListenBaud() const { return listenBaud_; }
  const std::vector<Device>& Devices() const { return devices_; }
  const Device* FindDevice(uint8_t address) const;
  const std::vector<LogEntry>& Log() const { return log_; }
  // Wire time of every byte logged, both directions.
  double WireMsTotal() const;

 private:
  enum class ParseState { Idle, Header, Length, Data, Crc };

  void Take(uint8_t byte, int32_t baud, double nowMs, std::vector<Reply>& replies);
  void EndFrame(int32_t baud, double nowMs, std::vector<Reply>& replies);
  void Broken(const std::string& why, int32_t baud, double nowMs);
  void FlushJunk(int32_t baud, double nowMs);
  void Deliver(int32_t baud, double nowMs, std::vector<Reply>& replies);
  void AfterProgramming(Device& device, double atMs);
  void SetListenBaud(int32_t baud);
  std::optional<Reply> Answer(Device& device, DeviceState& state, const std::vector<uint8_t>& data,
                              int32_t baud, double nowMs);
  void AddLog(LogEntry entry);

  int32_t startBaud_;
  int32_t listenBaud_;
  Timing timing_;
  std::vector<Device> devices_;
  std::vector<DeviceState> states_;
  std::vector<Fault> faults_;
  std::vector<LogEntry> log_;

  // The packet being reassembled.
  ParseState parse_ = ParseState::Idle;
  std::vector<uint8_t> raw_;     // every byte of the packet so far, as it came
  std::vector<uint8_t> frame_;   // the current frame from its first CRC-covered byte
  std::vector<uint8_t> data_;    // decoded data of the frames so far
  uint8_t header_[4] = {};
  int frameLength_ = 0;
  bool more_ = false;
  bool firstFrame_ = true;
  int frames_ = 0;               // frames of the packet so far
  std::vector<uint8_t> junk_;    // bytes outside any packet
};

// Writes dir/device-0xAA.bin for every device and dir/log.jsonl; false with *error set when
// a file cannot be written.
bool WriteOutput(const Bus& bus, const std::string& dir, std::string* error);

// A packet has at most this many frames and this many data bytes; a longer one is broken.
inline constexpr int kMaxFrames = 30;
inline constexpr size_t kMaxPacketData = 125 * 30;

// One log entry as a line of JSON (without the newline).
std::string LogLine(const LogEntry& entry);

}  // namespace korvane::devsim
