// The simulated RS-485 bus of korvane-devsim: boot-loader devices that hear the bytes the
// program sends and give the answers that a real boot loader would give.
//
// No terminal, clock or thread in here: the caller feeds the bytes that arrived on the line
// together with the line speed and the time, and writes out the answers it gets back at the
// time each one names. korvane-devsim drives it over a pseudo-terminal; the unit tests drive
// it behind the in-memory serial port.
#pragma once

#include <cstdint>
#include <map>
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
  std::optional<uint8_t> Address;    // none: every device
  int Packet = 0;                    // Drop, BadCrc, Oversize; Delay, Noise, Junk: 0 = every packet
  int Times = 1;                     // Drop, BadCrc, Oversize: how many sends are spoilt
  int Count = 0;                     // Noise, Junk: bytes; Mute: packets answered before silence
  std::vector<uint8_t> Bytes{0x00};  // Junk: the pattern, repeated to Count bytes
  int64_t Milliseconds = 0;          // Delay
  int Command = -1;                  // Refuse: the command code, or kImagePackets
  uint8_t Code = 0x01;               // Refuse: the status code sent back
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
  double TimeMs = 0;           // when the last byte arrived (in) or left (out)
  bool Incoming = true;        // in: from the program; out: a device's answer
  int Address = -1;            // the device concerned; -1 when the bytes name none
  std::vector<uint8_t> Bytes;  // a taken packet: its decoded data; otherwise the raw bytes
  int32_t Baud = 0;            // the line speed of the bytes
  double WireMs = 0;           // what the raw bytes take on the wire: 10 bits each at Baud
  std::string Event;           // what became of them (see the README of korvane-devsim)
  std::string Detail;          // optional words on it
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
  int Passes = 1;      // programming passes it takes before it resets (a package may
                       // send several to one address)
  int ResetSteps = 0;  // images taken, or write-flash commands, since its last reset
  bool Moved = false;  // it listens at a speed that a speed change set
  int Resets = 0;
  bool Firmware = false;  // on a board, once programmed: its firmware runs and the boot
                          // loader answers no more
};

// The devices of one bus as they were put into the fixture, and what they took there.
struct Board {
  int Number = 0;  // from 1 on each bus
  std::vector<Device> Devices;
};

// An answer to put on the line.
struct Reply {
  uint8_t Address = 0;         // the device that answers
  std::vector<uint8_t> Bytes;  // noise (if any) followed by the answer frame
  double AtMs = 0;             // when its last byte leaves the device
  int32_t Baud = 0;            // the line speed it goes out at (the old one after a speed change)
};

struct Timing {
  double ThinkMs = 0;     // added before every answer
  double EraseMs = 0;     // added before the answer to an erase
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
  // Every board put in later has it as well.
  bool AddDevice(const DeviceId& id, AutoReset reset = AutoReset::Never, int passes = 1);
  // A fault of the bus: every board put in later plays it as well.
  void AddFault(const Fault& fault);

  // Boards: the bus plays a fixture of a production line into which boards (a fresh set of
  // its devices each) are put and from which they are taken out. The bus starts with its
  // devices in as board 1; the first UseBoards(), PutIn() or TakeOut() starts board mode, in
  // which a device that completes its programming (where it would reset itself, or on the
  // reboot command) starts its firmware and answers nothing more.
  //
  // Board mode with the fixture empty, before any traffic: the devices added so far are
  // only the plan of every board.
  void UseBoards();
  // A new board: the planned devices idle in their boot loader at the start speed with empty
  // flash, the line back at the start speed, the bus's faults and boardFaults played afresh.
  // A board still in is taken out first.
  void PutIn(double nowMs, const std::vector<Fault>& boardFaults = {});
  // The board leaves the fixture with a packet still half-received; from then on the bytes
  // on the line reach nobody until the next PutIn(). Nothing when the fixture is empty.
  void TakeOut(double nowMs);
  bool BoardMode() const { return boardMode_; }
  bool HasBoard() const { return hasBoard_; }
  // The number of the board in the fixture, 0 when it is empty.
  int BoardNumber() const { return hasBoard_ ? boards_ : 0; }
  // How many boards the bus has had, the one in the fixture included.
  int Boards() const { return boards_; }
  // The boards taken out so far, in order.
  const std::vector<Board>& BoardsTakenOut() const { return takenOut_; }
  // In board mode, when the board in the fixture last heard a programming packet (a command
  // 05, 0E, 0F, 1B or 01, or an image packet, to one of its devices, whether taken or
  // refused), or sent its answer to one; none before the first, and with the fixture empty.
  std::optional<double> LastActivityMs() const { return lastActivity_; }

  // Takes bytes that arrived on the line at lineBaud, their last one at nowMs. Bytes at a
  // speed other than the one the devices listen at are garbled and lost, together with any
  // packet they interrupt; lineBaud 0 means "whatever the devices listen at", a negative one
  // a speed that none does. Returns the
  // answers due, in order; each packet that a device took gets at most one.
  std::vector<Reply> Receive(const uint8_t* bytes, size_t count, int32_t lineBaud, double nowMs);

  // The adapter between the program and the bus was pulled out (present false) or put back:
  // the devices keep their state (the fixture powers them), a packet half-received is lost.
  // Logged as adapter-gone or adapter-back with detail.
  void Adapter(bool present, const std::string& detail, double nowMs);

  // Every device loses power and comes back: its boot loader idle at the start speed, no
  // image under way; its flash keeps the image bytes it had taken. A packet half-received is
  // lost. A device whose firmware runs starts it again.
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
  void StartFirmware(Device& device, double atMs, const std::string& after);
  void FollowMovedDevices(std::string& detail);
  void NoBoard(const uint8_t* bytes, size_t count, int32_t lineBaud, double nowMs);
  void FlushUnheard();
  void DropPacket(const std::string& why, double nowMs);
  void SetListenBaud(int32_t baud);
  std::optional<Reply> Answer(Device& device, DeviceState& state, const std::vector<uint8_t>& data, int32_t baud,
                              double nowMs);
  void AddLog(LogEntry entry);

  // What every board is made of.
  struct Planned {
    DeviceId Id;
    AutoReset Reset = AutoReset::Never;
    int Passes = 1;
  };

  int32_t startBaud_;
  int32_t listenBaud_;
  Timing timing_;
  std::vector<Planned> plan_;
  std::vector<Device> devices_;  // of the board in the fixture
  std::vector<DeviceState> states_;
  std::vector<Fault> busFaults_;
  std::vector<Fault> faults_;  // the bus's, then the board's own
  std::vector<LogEntry> log_;

  bool boardMode_ = false;
  bool hasBoard_ = true;
  int boards_ = 1;
  std::vector<Board> takenOut_;
  std::optional<double> lastActivity_;

  // The packet being reassembled.
  ParseState parse_ = ParseState::Idle;
  std::vector<uint8_t> raw_;    // every byte of the packet so far, as it came
  std::vector<uint8_t> frame_;  // the current frame from its first CRC-covered byte
  std::vector<uint8_t> data_;   // decoded data of the frames so far
  uint8_t header_[4] = {};
  int frameLength_ = 0;
  bool more_ = false;
  bool firstFrame_ = true;
  int frames_ = 0;             // frames of the packet so far
  std::vector<uint8_t> junk_;  // bytes outside any packet
  // Bytes sent into an empty fixture, logged a frame at a time.
  std::vector<uint8_t> unheard_;
  double unheardAt_ = 0;
  int32_t unheardBaud_ = 0;
};

// --boards: a number of boards in turn on one bus, played on the caller's clock (which starts
// at 0). The first goes in gapMs after the start; each is taken out holdMs after its last
// programming activity (a board never programmed stays) and the next goes in gapMs after
// that; after the last one the fixture stays empty. faults: a board's own, by its number.
class BoardSchedule {
 public:
  BoardSchedule(int boards, double gapMs, double holdMs, std::map<int, std::vector<Fault>> faults = {});

  // Puts the bus into board mode when it is not, then puts in or takes out what is due at
  // nowMs. Returns when the next change is due, or none when no time alone brings one (a
  // board that waits for its programming, or the last one gone).
  std::optional<double> Run(Bus& bus, double nowMs);

 private:
  int boards_;
  double gapMs_;
  double holdMs_;
  std::map<int, std::vector<Fault>> faults_;
  double insertAt_;  // when the next board goes in, while the fixture is empty
};

// Writes dir/device-0xAA.bin for every device and dir/log.jsonl; false with *error set when
// a file cannot be written. In board mode the images of board K go to dir/board-K/ instead,
// of every board the bus has had.
bool WriteOutput(const Bus& bus, const std::string& dir, std::string* error);

// A packet has at most this many frames and this many data bytes; a longer one is broken.
inline constexpr int kMaxFrames = 30;
inline constexpr size_t kMaxPacketData = 125 * 30;

// One log entry as a line of JSON (without the newline).
std::string LogLine(const LogEntry& entry);

}  // namespace korvane::devsim
