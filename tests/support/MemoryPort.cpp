/*
 * Simulates a serial link whose clock is the count of read calls, so tests can time answers
 * without waiting. A write runs from SendBytes through the OnSend hook into Decode, which gathers
 * frames in building_ and passes a finished packet to OnPacket. Either hook may queue an answer
 * with Arrive, and later ReceiveBytes calls move due bytes into received_ and hand them out.
 * SetRts and SetDtr leave error_ as it was.
 */
#include "support/MemoryPort.h"

#include <algorithm>

#include "protocol/Crc8.h"

namespace korvane::test {

// The queue keeps call order and reads stop at the first byte not yet due, so a byte queued later
// never overtakes one before it, even with a smaller afterPolls.
void MemoryPort::Arrive(const std::vector<uint8_t>& bytes, int64_t afterPolls) {
  for (uint8_t b : bytes) incoming_.push_back({Polls + afterPolls, b});
}

std::vector<uint8_t> MemoryPort::AnswerFrame(const std::vector<uint8_t>& header, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame{0xFF};
  frame.insert(frame.end(), header.begin(), header.end());
  // Pads a short header with zeros and cuts a long one, so the length byte is at index 5.
  frame.resize(5, 0x00);
  frame.push_back(static_cast<uint8_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Passes the index of the last byte before the CRC, as Decode does: a 3-byte payload gives 8,
  // and the CRC lands at index 9.
  frame.push_back(Crc8(frame.data(), static_cast<int32_t>(frame.size()) - 1, false));
  return frame;
}

std::vector<uint8_t> MemoryPort::Sent() const {
  std::vector<uint8_t> all;
  for (const Write& w : Writes) all.insert(all.end(), w.Bytes.begin(), w.Bytes.end());
  return all;
}

void MemoryPort::OpenPort(const std::string& name) {
  Events.push_back({PortEvent::Open, 0, name, {}});
  if (IsOpen) {
    error_ = kSerialOk;  // as the system ports: opening an open port succeeds
    return;
  }
  if (Gone || AbsentNames.count(name) != 0) {
    error_ = kSerialFailed;
    return;
  }
  IsOpen = true;
  OpenName = name;
  lines_.Forget();
  error_ = kSerialOk;
}

void MemoryPort::ConfigurePort(int32_t speed) {
  Events.push_back({PortEvent::Configure, speed, {}, {}});
  if (!Usable()) return;
  // A refused speed leaves the previous one in speed_.
  if (RefusedSpeeds.count(speed) != 0) {
    error_ = kSerialFailed;
    return;
  }
  speed_ = speed;
  error_ = kSerialOk;
}

// A closed port reports kSerialFailed even when Gone is set. On success error_ is untouched, so
// callers set it themselves.
bool MemoryPort::Usable() {
  if (!IsOpen) {
    error_ = kSerialFailed;
    return false;
  }
  if (Gone) {
    error_ = kSerialGone;
    return false;
  }
  return true;
}

void MemoryPort::SetRts(bool on) {
  Events.push_back({PortEvent::Rts, on ? 1 : 0, {}, {}});
  SetLine(ModemLines::Rts, on, RtsOn);
}

void MemoryPort::SetDtr(bool on) {
  Events.push_back({PortEvent::Dtr, on ? 1 : 0, {}, {}});
  SetLine(ModemLines::Dtr, on, DtrOn);
}

void MemoryPort::SetLine(ModemLines::Line line, bool on, bool& state) {
  if (!IsOpen || !lines_.NeedsRequest(line, on)) return;
  ++LineRequests;
  if (RefusesModemLines) {
    lines_.Refused(line);
    return;
  }
  lines_.Applied(line, on);
  state = on;
}

void MemoryPort::SendBytes(const uint8_t* data, size_t count) {
  std::vector<uint8_t> bytes(data, data + count);
  Events.push_back({PortEvent::Send, 0, {}, bytes});
  if (!Usable()) return;
  error_ = kSerialOk;
  // Recorded before the hooks run, so they find this write already in Writes.
  Writes.push_back({bytes, RtsOn, DtrOn, Polls});
  pendingLeft_ = DrainQueries;
  pendingBytes_ = static_cast<int>(count);
  if (OnSend) OnSend(*this, bytes);
  Decode(bytes);
}

int MemoryPort::OutputPending() {
  ++PendingQueries;
  if (!Usable()) return 0;
  error_ = kSerialOk;
  if (NeverDrains) return std::max(pendingBytes_, 1);
  if (pendingLeft_ > 0) {
    --pendingLeft_;
    return std::max(pendingBytes_, 1);
  }
  return 0;
}

int MemoryPort::ReceiveBytes(uint8_t* buffer, int count, int timeoutMs) {
  // Runs before Polls advances, so bytes it queues with a delay of 0 are taken by this same read.
  if (OnPoll) OnPoll(*this);
  const int64_t now = Polls++;
  if (!Usable()) return 0;
  // Held bytes go out first; an interrupted poll has no effect while there are any.
  if (received_.Empty()) {
    if (InterruptedPolls.count(now) != 0) {
      error_ = kSerialTimeout;
      return 0;
    }
    // One read takes every byte that has arrived by now.
    uint8_t* room = received_.Room();
    size_t n = 0;
    while (n < ReceiveBuffer::kCapacity && !incoming_.empty() && incoming_.front().AtPoll <= now) {
      room[n++] = incoming_.front().Byte;
      incoming_.pop_front();
    }
    received_.Filled(n);
    if (n > 0) ++SystemReads;
  }
  const int got = received_.Take(buffer, count);
  if (got == 0) {
    ElapsedMs += std::max(timeoutMs, 0);
    error_ = kSerialTimeout;
    return 0;
  }
  error_ = kSerialOk;
  return got;
}

void MemoryPort::ClosePort() {
  Events.push_back({PortEvent::Close, 0, {}, {}});
  IsOpen = false;
  OpenName.clear();
  RtsOn = DtrOn = false;
  lines_.Forget();
  received_.Clear();
  speed_ = 0;
  pendingLeft_ = pendingBytes_ = 0;
  inPacket_ = false;
  error_ = kSerialOk;
}

// Rebuilds packets the way a device would read them: a frame that starts with FF opens a
// packet, a length byte without bit 7 ends it.
void MemoryPort::Decode(const std::vector<uint8_t>& frame) {
  size_t p;
  bool fromByteZero;
  if (!frame.empty() && frame[0] == 0xFF) {
    if (frame.size() < 7) return;
    building_ = Packet{};
    building_.ProtVer = frame[1];
    building_.FamId = frame[2];
    building_.RxAdd = frame[3];
    building_.Fixed = frame[4];
    inPacket_ = true;
    p = 5;
    fromByteZero = false;
  } else {
    if (!inPacket_ || frame.size() < 2) return;
    p = 0;
    fromByteZero = true;
  }
  const uint8_t length = frame[p];
  const size_t n = length & 0x7F;
  // Length byte and CRC add 2: a first frame with 3 payload bytes must have 5 + 3 + 2 = 10.
  if (frame.size() != p + n + 2) {
    building_.CrcOk = false;
  } else if (Crc8(frame.data(), static_cast<int32_t>(p + n), fromByteZero) != frame[p + n + 1]) {
    building_.CrcOk = false;
  }
  for (size_t i = p + 1; i < p + 1 + n && i < frame.size(); ++i) {
    // FE 00 becomes FE and FE 01 becomes FF; an FE that ends the payload has no partner and is
    // kept as it is.
    if (frame[i] == 0xFE && i + 1 < p + 1 + n) {
      building_.Data.push_back(frame[i + 1] == 0x00 ? 0xFE : 0xFF);
      ++i;
    } else {
      building_.Data.push_back(frame[i]);
    }
  }
  ++building_.Frames;
  if ((length & 0x80) == 0) {
    inPacket_ = false;
    // Packets with a wrong CRC are delivered too, marked by CrcOk.
    Packets.push_back(building_);
    if (OnPacket) OnPacket(*this, building_);
  }
}

}  // namespace korvane::test
