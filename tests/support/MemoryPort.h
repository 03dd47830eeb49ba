// The serial port of the tests: plays the device in memory.
//
// It records every operation (with the RTS/DTR state of each write), answers from a script
// and costs no wall-clock time: a read that finds no byte returns at once and only advances
// a virtual clock. Bytes queued with Arrive() become readable at a given poll, where a poll
// is one ReceiveBytes() call. Like the system backends it reads everything that has arrived
// into its receive buffer at once (one "system read") and hands it out as asked, and it keeps
// the modem lines' state as they do. A device model hooks OnSend (every write) or OnPacket (every
// complete packet of payload frames) and queues its answer from there.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "link/PortIo.h"
#include "link/SerialPort.h"

namespace korvane::test {

struct PortEvent {
  enum Kind { Open, Configure, Rts, Dtr, Send, Close };
  Kind What;
  int64_t Value = 0;           // Configure: the speed; Rts, Dtr: 1 on, 0 off
  std::string Name;            // Open: the name asked for
  std::vector<uint8_t> Bytes;  // Send: the bytes written
  bool operator==(const PortEvent& o) const {
    return What == o.What && Value == o.Value && Name == o.Name && Bytes == o.Bytes;
  }
};

struct Write {
  std::vector<uint8_t> Bytes;
  bool Rts;
  bool Dtr;
  int64_t AtPoll;  // the poll count when it was written
};

// A packet as the device sees it, rebuilt from the payload frames written to the port.
struct Packet {
  uint8_t ProtVer = 0, FamId = 0, RxAdd = 0, Fixed = 0;  // header bytes 1 to 4
  std::vector<uint8_t> Data;                             // escape pairs undone
  int Frames = 0;
  bool CrcOk = true;  // every frame's CRC byte was right
};

class MemoryPort : public SerialPort {
 public:
  // --- The script ---
  // Names whose OpenPort() fails (absent, or held by another program).
  std::set<std::string> AbsentNames;
  // Speeds that ConfigurePort() refuses.
  std::set<int32_t> RefusedSpeeds;
  // How many OutputPending() queries after each write still report bytes queued.
  int DrainQueries = 0;
  // The output queue never empties.
  bool NeverDrains = false;
  // The device has gone (adapter pulled): everything but ClosePort fails with kSerialGone,
  // reads return at once.
  bool Gone = false;
  // The port has no modem lines (a pseudo-terminal): it refuses every RTS or DTR request.
  bool RefusesModemLines = false;
  // Polls whose wait a signal interrupts: they return at once without a byte, as a
  // time-out, and take no virtual time.
  std::set<int64_t> InterruptedPolls;
  // What each NapForOutput() says it stood for.
  int64_t NapMicroseconds = 100;

  // Called after every write, with the bytes written.
  std::function<void(MemoryPort&, const std::vector<uint8_t>&)> OnSend;
  // Called once the last payload frame of a packet (length byte bit 7 clear) was written.
  std::function<void(MemoryPort&, const Packet&)> OnPacket;
  // Called at the start of every ReceiveBytes(), before any byte is taken.
  std::function<void(MemoryPort&)> OnPoll;

  // Queues bytes that become readable afterPolls polls from now (0: at the next poll).
  void Arrive(const std::vector<uint8_t>& bytes, int64_t afterPolls = 0);
  // An answer frame: FF, the four header bytes, the payload length, the payload and its CRC.
  static std::vector<uint8_t> AnswerFrame(const std::vector<uint8_t>& header, const std::vector<uint8_t>& payload);

  // --- What happened ---
  std::vector<PortEvent> Events;
  std::vector<Write> Writes;
  std::vector<Packet> Packets;
  int64_t Polls = 0;           // ReceiveBytes() calls
  int64_t ElapsedMs = 0;       // virtual time spent in reads that timed out
  int64_t PendingQueries = 0;  // OutputPending() calls
  int64_t Naps = 0;            // NapForOutput() calls
  int64_t SystemReads = 0;     // reads that found bytes (a backend's read system calls)
  int64_t LineRequests = 0;    // RTS or DTR requests that reached the port (its ioctls)
  bool IsOpen = false;
  std::string OpenName;
  bool RtsOn = false;
  bool DtrOn = false;

  // Every byte written, in order.
  std::vector<uint8_t> Sent() const;
  // Bytes queued that no read has taken yet.
  size_t Unread() const { return incoming_.size() + received_.Held(); }

  // --- SerialPort ---
  void OpenPort(const std::string& name) override;
  void ConfigurePort(int32_t speed) override;
  void SetRts(bool on) override;
  void SetDtr(bool on) override;
  void SendBytes(const uint8_t* data, size_t count) override;
  int OutputPending() override;
  int64_t NapForOutput() override {
    ++Naps;
    return NapMicroseconds;
  }
  int ReceiveBytes(uint8_t* buffer, int count, int timeoutMs) override;
  void ClosePort() override;
  int LastErrorCode() const override { return error_; }
  int32_t Speed() const override { return speed_; }

 private:
  struct Incoming {
    int64_t AtPoll;
    uint8_t Byte;
  };
  // The failure every operation on a closed or vanished port reports: false with it set.
  bool Usable();
  void SetLine(ModemLines::Line line, bool on, bool& state);
  void Decode(const std::vector<uint8_t>& frame);

  std::deque<Incoming> incoming_;
  ReceiveBuffer received_;
  ModemLines lines_;
  int error_ = kSerialOk;
  int32_t speed_ = 0;
  int pendingLeft_ = 0;   // queries still to report bytes queued
  int pendingBytes_ = 0;  // bytes of the last write
  Packet building_;
  bool inPacket_ = false;
};

}  // namespace korvane::test
