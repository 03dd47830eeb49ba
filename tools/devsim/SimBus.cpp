/*
 * Simulates the devices of a serial bus byte by byte, with their answers, their faults and a log.
 * Receive passes bytes to Take, which parses frames; EndFrame checks and unescapes them, Deliver
 * finds the addressed device and Answer decides its reply. Time comes from the caller as nowMs and
 * a reply carries the time it is due, so nothing here waits. states_ runs parallel to devices_,
 * and each Spoilt list runs parallel to faults_, so they must change together. BoardSchedule puts
 * boards in and takes them out through the same Bus.
 */
#include "devsim/SimBus.h"

#include <algorithm>
#include <cstdio>

#include "protocol/Speeds.h"
#include "protocol/Crc8.h"

namespace korvane::devsim {

namespace {

constexpr uint8_t kStart = 0xFF;
// Within a packet FE 00 stands for a data byte FE and FE 01 for FF, which leaves a bare FF free to
// mean the start of a packet.
constexpr uint8_t kEscape = 0xFE;
constexpr uint8_t kHeaderEnd = 0xFC;
constexpr uint8_t kNoise = 0x55;  // sets a long expected length when it lands at offset 5
constexpr int kOversizePayload = 200;

// Refusing codes of the simulated boot loader itself.
constexpr uint8_t kUnknownCommand = 0x01;
constexpr uint8_t kBadOperands = 0x02;

// Counts ten bits a byte: 9 bytes at 9600 baud take 9 * 10 * 1000 / 9600 = 9.375 ms. Without a
// speed the result is 0 instead of a division by zero.
double WireMs(size_t bytes, int32_t baud) { return baud > 0 ? static_cast<double>(bytes) * 10.0 * 1000.0 / baud : 0.0; }

// The last two bytes are left open: they hold the number of image packets to come, high byte
// first, so 1B 00 6A 01 02 announces 258.
bool IsErase(const std::vector<uint8_t>& d) { return d.size() == 5 && d[0] == 0x1B && d[1] == 0x00 && d[2] == 0x6A; }

bool Applies(const Fault& f, const Device& d) { return !f.Address || *f.Address == d.Id.Address; }

// The commands of a programming run. Not the boot-mode check, nor any other packet a station
// may send to see whether a board is there: those must not keep a board in the fixture.
bool IsProgramming(const std::vector<uint8_t>& d) {
  return !d.empty() && (d[0] == 0x05 || d[0] == 0x0E || d[0] == 0x0F || d[0] == 0x1B || d[0] == 0x01);
}

std::string Hex2(int v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", v & 0xFF);
  return text;
}

}  // namespace

Bus::Bus(int32_t startBaud, Timing timing) : startBaud_(startBaud), listenBaud_(startBaud), timing_(timing) {}

// Returns false for an address already planned. plan_ is the lasting list from which PutIn fills
// each new board; a device is made at once only when a board is in place. Passes below 1 count as
// 1.
bool Bus::AddDevice(const DeviceId& id, AutoReset reset, int passes) {
  if (std::any_of(plan_.begin(), plan_.end(), [&](const Planned& p) { return p.Id.Address == id.Address; }))
    return false;
  plan_.push_back({id, reset, std::max(1, passes)});
  if (!hasBoard_) return true;
  Device device;
  device.Id = id;
  device.Reset = reset;
  device.Passes = std::max(1, passes);
  // A device that joins while the line is away from the start speed counts among those that hold
  // it there, as FollowMovedDevices sees it.
  device.Moved = listenBaud_ != startBaud_;
  devices_.push_back(device);
  states_.push_back(DeviceState{std::vector<int>(faults_.size(), 0)});
  return true;
}

// busFaults_ outlives a change of board, while faults_ is rebuilt by PutIn. The new counter in
// every state keeps Spoilt as long as faults_.
void Bus::AddFault(const Fault& fault) {
  busFaults_.push_back(fault);
  faults_.push_back(fault);
  for (auto& s : states_) s.Spoilt.push_back(0);
}

// The plan and the bus faults stay, but the fixture starts empty. Numbering starts from 0, so the
// first PutIn makes board 1.
void Bus::UseBoards() {
  boardMode_ = true;
  hasBoard_ = false;
  boards_ = 0;
  devices_.clear();
  states_.clear();
  lastActivity_.reset();
}

// Logs the pending bytes before the caller adds the event that cut them off, so the log keeps its
// order.
void Bus::DropPacket(const std::string& why, double nowMs) {
  FlushJunk(listenBaud_, nowMs);
  if (parse_ != ParseState::Idle) Broken(why, listenBaud_, nowMs);
}

// With an empty fixture this only switches to board mode, so PutIn can call it without asking
// first. A board taken out keeps its devices and their images in takenOut_ for WriteOutput.
void Bus::TakeOut(double nowMs) {
  boardMode_ = true;
  if (!hasBoard_) return;
  DropPacket("the board was taken out", nowMs);
  takenOut_.push_back({boards_, std::move(devices_)});
  devices_.clear();
  states_.clear();
  hasBoard_ = false;
  // BoardSchedule counts its hold time from this value, so activity on the old board must not
  // carry over to the next.
  lastActivity_.reset();
  LogEntry e;
  e.TimeMs = nowMs;
  e.Incoming = false;
  e.Baud = listenBaud_;
  e.Event = "board-out";
  e.Detail = "board " + std::to_string(boards_);
  AddLog(std::move(e));
}

// Replaces a board that is still in place. The new one gets fresh devices from the plan, the start
// speed and fault counters at zero, so a fault limited to a number of sends works anew on each
// board.
void Bus::PutIn(double nowMs, const std::vector<Fault>& boardFaults) {
  TakeOut(nowMs);
  FlushUnheard();
  // Bytes heard with the fixture empty were logged as they came: nothing is half-received.
  raw_.clear();
  frame_.clear();
  data_.clear();
  parse_ = ParseState::Idle;
  listenBaud_ = startBaud_;
  faults_ = busFaults_;
  // Board faults go behind the bus faults, and Answer takes the first that fits, so a bus fault
  // wins over a board fault of the same kind.
  faults_.insert(faults_.end(), boardFaults.begin(), boardFaults.end());
  for (const Planned& p : plan_) {
    Device device;
    device.Id = p.Id;
    device.Reset = p.Reset;
    device.Passes = p.Passes;
    devices_.push_back(device);
    states_.push_back(DeviceState{std::vector<int>(faults_.size(), 0)});
  }
  hasBoard_ = true;
  ++boards_;
  LogEntry e;
  e.TimeMs = nowMs;
  e.Incoming = false;
  e.Baud = startBaud_;
  e.Event = "board-in";
  e.Detail = "board " + std::to_string(boards_);
  AddLog(std::move(e));
}

// Collects bytes until an FF, a change of speed, a new board, Flush or the loss of the adapter
// closes the entry. A lineBaud of 0 means the speed is not stated, and the listening speed is
// logged instead.
void Bus::NoBoard(const uint8_t* bytes, size_t count, int32_t lineBaud, double nowMs) {
  // One entry a frame, however the bytes were read: a frame begins with its FF.
  const int32_t baud = lineBaud != 0 ? lineBaud : listenBaud_;
  for (size_t i = 0; i < count; ++i) {
    if ((bytes[i] == 0xFF || baud != unheardBaud_) && !unheard_.empty()) FlushUnheard();
    unheard_.push_back(bytes[i]);
    unheardBaud_ = baud;
  }
  unheardAt_ = nowMs;
}

void Bus::FlushUnheard() {
  if (unheard_.empty()) return;
  LogEntry e;
  e.TimeMs = unheardAt_;
  e.Bytes = std::move(unheard_);
  e.Baud = unheardBaud_;
  e.WireMs = WireMs(e.Bytes.size(), e.Baud);
  e.Event = "no-board";
  e.Detail = "the fixture is empty: nobody hears";
  AddLog(std::move(e));
  unheard_.clear();
}

const Device* Bus::FindDevice(uint8_t address) const {
  for (const auto& d : devices_)
    if (d.Id.Address == address) return &d;
  return nullptr;
}

double Bus::WireMsTotal() const {
  double total = 0;
  for (const auto& e : log_) total += e.WireMs;
  return total;
}

void Bus::AddLog(LogEntry entry) { log_.push_back(std::move(entry)); }

// Replies come back in the order of their packets, each with its due time in AtMs. A lineBaud of 0
// skips the speed check. A packet may be spread over several calls, as the parser's state stays in
// the members.
std::vector<Reply> Bus::Receive(const uint8_t* bytes, size_t count, int32_t lineBaud, double nowMs) {
  std::vector<Reply> replies;
  if (count == 0) return replies;
  if (!hasBoard_) {
    NoBoard(bytes, count, lineBaud, nowMs);
    return replies;
  }
  if (lineBaud != 0 && lineBaud != listenBaud_) {
    // A UART at another speed turns these into garbage, and the packet they cut is lost. What
    // came before them came at the speed the devices listen at, and is logged so.
    FlushJunk(listenBaud_, nowMs);
    if (parse_ != ParseState::Idle) Broken("cut by garbled bytes", listenBaud_, nowMs);
    LogEntry e;
    e.TimeMs = nowMs;
    e.Bytes.assign(bytes, bytes + count);
    e.Baud = lineBaud;
    e.WireMs = WireMs(count, lineBaud);
    e.Event = "garbled";
    e.Detail = "sent at " + std::to_string(lineBaud) + " baud, devices listen at " + std::to_string(listenBaud_);
    AddLog(std::move(e));
    return replies;
  }
  // A speed change takes effect after its packet: later bytes of this chunk are judged anew.
  const int32_t baud = listenBaud_;
  for (size_t i = 0; i < count; ++i) {
    // With a speed command and a second packet in one chunk, the first is answered and the rest
    // goes through Receive again, where it is garbled if lineBaud is still the old speed. The
    // change comes at the end of a packet, so no half packet is split by this.
    if (listenBaud_ != baud) {
      FlushJunk(baud, nowMs);
      auto rest = Receive(bytes + i, count - i, lineBaud, nowMs);
      replies.insert(replies.end(), rest.begin(), rest.end());
      return replies;
    }
    Take(bytes[i], baud, nowMs, replies);
  }
  // Stray bytes are logged at the end of the chunk, but an unfinished packet stays in raw_ and
  // goes on with the next call.
  FlushJunk(baud, nowMs);
  return replies;
}

// An unfinished packet is not in the log until something ends it, so this belongs before the log
// is written.
void Bus::Flush(double nowMs) {
  FlushUnheard();
  DropPacket("incomplete packet", nowMs);
}

// The devices keep their state and the line its listening speed in both cases; only bytes still
// pending are dropped when the adapter goes.
void Bus::Adapter(bool present, const std::string& detail, double nowMs) {
  if (!present) {
    FlushUnheard();
    DropPacket("the adapter was pulled out", nowMs);
  }
  LogEntry e;
  e.TimeMs = nowMs;
  e.Incoming = false;
  e.Baud = listenBaud_;
  e.Event = present ? "adapter-back" : "adapter-gone";
  e.Detail = detail;
  AddLog(std::move(e));
}

// A half-received packet is discarded without an entry of its own, unlike in DropPacket. An image
// cut short is not resumed: with ImagePacketsExpected at 0, the next packet is read as a command.
void Bus::PowerCycle(double nowMs) {
  junk_.clear();
  raw_.clear();
  frame_.clear();
  data_.clear();
  parse_ = ParseState::Idle;
  for (auto& d : devices_) {
    d.ImagePacketsExpected = 0;
    d.ResetSteps = 0;
    d.Moved = false;
  }
  listenBaud_ = startBaud_;
  LogEntry e;
  e.TimeMs = nowMs;
  e.Incoming = false;
  e.Baud = startBaud_;
  e.Event = "power-cycle";
  e.Detail = "every device restarted in its boot loader at " + std::to_string(startBaud_) + " baud";
  AddLog(std::move(e));
}

// Logs the tail of a reply: with 5 of 9 bytes sent, the last 4 are logged as "4 of 9". WireMs is
// left alone because the answer's own entry already counted the full reply. The min keeps the
// iterator in range if sent is larger than the reply.
void Bus::Lost(const Reply& reply, size_t sent, double nowMs) {
  LogEntry e;
  e.TimeMs = nowMs;
  e.Incoming = false;
  e.Address = reply.Address;
  e.Bytes.assign(reply.Bytes.begin() + static_cast<std::ptrdiff_t>(std::min(sent, reply.Bytes.size())),
                 reply.Bytes.end());
  e.Baud = reply.Baud;
  e.Event = "lost";
  e.Detail = "the line was full: " + std::to_string(e.Bytes.size()) + " of " + std::to_string(reply.Bytes.size()) +
             " answer bytes not sent";
  AddLog(std::move(e));
}

void Bus::FlushJunk(int32_t baud, double nowMs) {
  if (junk_.empty()) return;
  LogEntry e;
  e.TimeMs = nowMs;
  e.Bytes = std::move(junk_);
  e.Baud = baud;
  e.WireMs = WireMs(e.Bytes.size(), baud);
  e.Event = "noise";
  e.Detail = "bytes outside any packet";
  AddLog(std::move(e));
  // A moved-from vector is valid but its content is not specified, so it is emptied explicitly
  // before it is used again.
  junk_.clear();
}

void Bus::Broken(const std::string& why, int32_t baud, double nowMs) {
  LogEntry e;
  e.TimeMs = nowMs;
  // raw_ starts with FF, the protocol version and the family id, so the address is known once a
  // fourth byte has come.
  if (raw_.size() >= 4) e.Address = raw_[3];
  e.Bytes = raw_;
  e.Baud = baud;
  e.WireMs = WireMs(raw_.size(), baud);
  // The event hangs on this exact text, which EndFrame passes, so the two strings must change
  // together.
  e.Event = why == "bad CRC" ? "bad-crc" : "broken";
  e.Detail = why;
  AddLog(std::move(e));
  raw_.clear();
  frame_.clear();
  data_.clear();
  parse_ = ParseState::Idle;
}

void Bus::Take(uint8_t byte, int32_t baud, double nowMs, std::vector<Reply>& replies) {
  // An FF starts a new packet in whatever state the parser is, since data carries it only in
  // escaped form. This is how parsing recovers after a broken packet.
  if (byte == kStart) {
    FlushJunk(baud, nowMs);
    if (parse_ != ParseState::Idle) Broken("cut by a new packet", baud, nowMs);
    raw_.assign(1, byte);
    frame_.clear();
    data_.clear();
    firstFrame_ = true;
    frames_ = 0;
    parse_ = ParseState::Header;
    return;
  }
  // After Broken the parser is idle, so the rest of a bad packet ends up here as noise until the
  // next FF.
  if (parse_ == ParseState::Idle) {
    junk_.push_back(byte);
    return;
  }
  raw_.push_back(byte);
  switch (parse_) {
    case ParseState::Header:
      frame_.push_back(byte);
      if (frame_.size() == 4) {
        // The header is kept apart because EndFrame empties frame_ after each frame, while Deliver
        // needs the header once the last frame is in.
        std::copy(frame_.begin(), frame_.end(), header_);
        if (header_[3] != kHeaderEnd)
          Broken("header without FC", baud, nowMs);
        else
          parse_ = ParseState::Length;
      }
      break;
    case ParseState::Length:
      frame_.push_back(byte);
      // The low seven bits are the length before unescaping and the top bit announces another
      // frame: 0x85 means 5 bytes here and more to come. A length of 0 goes straight to the CRC.
      frameLength_ = byte & 0x7F;
      more_ = (byte & 0x80) != 0;
      parse_ = frameLength_ > 0 ? ParseState::Data : ParseState::Crc;
      break;
    case ParseState::Data:
      frame_.push_back(byte);
      // The first frame holds four header bytes and the length byte ahead of its data, later ones
      // only the length byte. With a length of 3 the first is complete at 8 bytes, a later one at
      // 4.
      if (frame_.size() == static_cast<size_t>((firstFrame_ ? 5 : 1) + frameLength_)) parse_ = ParseState::Crc;
      break;
    case ParseState::Crc:
      frame_.push_back(byte);
      EndFrame(baud, nowMs, replies);
      break;
    case ParseState::Idle: break;
  }
}

void Bus::EndFrame(int32_t baud, double nowMs, std::vector<Reply>& replies) {
  // frame_ holds the CRC-covered bytes, then the CRC.
  const int32_t last = static_cast<int32_t>(frame_.size()) - 2;
  // Crc8 gets the index of the last covered byte, not a count: with 9 bytes in frame_ the CRC is
  // at index 8 and last is 7. The opening FF is not covered, as Take does not put it in frame_.
  if (Crc8(frame_.data(), last, true) != frame_.back()) {
    Broken("bad CRC", baud, nowMs);
    return;
  }
  const size_t begin = firstFrame_ ? 5 : 1;
  const size_t end = frame_.size() - 1;
  for (size_t i = begin; i < end; ++i) {
    if (frame_[i] != kEscape) {
      data_.push_back(frame_[i]);
      continue;
    }
    // The length counts escaped bytes, so a frame can end on an FE. Its partner must be 00 or 01
    // and in the same frame.
    if (i + 1 >= end || frame_[i + 1] > 0x01) {
      Broken(i + 1 >= end ? "escape pair split across frames" : "bad escape pair", baud, nowMs);
      return;
    }
    data_.push_back(frame_[++i] == 0x00 ? 0xFE : 0xFF);
  }
  // Only the frame is emptied: data_ goes on growing over the frames of the packet, and raw_ keeps
  // the bytes as they came for the log.
  frame_.clear();
  ++frames_;
  // A packet of exactly kMaxFrames frames still passes, because more_ is false at its last one.
  if (more_ && frames_ >= kMaxFrames) {
    // Without a bound a chain of frames would grow the packet for as long as it is fed.
    Broken("more than " + std::to_string(kMaxFrames) + " frames", baud, nowMs);
    return;
  }
  if (data_.size() > kMaxPacketData) {
    Broken("more than " + std::to_string(kMaxPacketData) + " data bytes", baud, nowMs);
    return;
  }
  if (more_) {
    // A following frame has no FF and no header of its own; it starts at its length byte.
    firstFrame_ = false;
    parse_ = ParseState::Length;
    return;
  }
  Deliver(baud, nowMs, replies);
}

void Bus::Deliver(int32_t baud, double nowMs, std::vector<Reply>& replies) {
  LogEntry in;
  in.TimeMs = nowMs;
  in.Address = header_[2];
  in.Bytes = data_;
  in.Baud = baud;
  // Taken from raw_ before it is cleared: the wire time includes the FF, header, lengths, escapes
  // and CRCs, while Bytes shows the unescaped data alone.
  in.WireMs = WireMs(raw_.size(), baud);
  raw_.clear();
  parse_ = ParseState::Idle;

  size_t index = devices_.size();
  for (size_t i = 0; i < devices_.size(); ++i) {
    const DeviceId& id = devices_[i].Id;
    // Address, family and protocol version must all match. A packet with the right address but
    // another family is logged as ignored and gets no reply.
    if (id.Address == header_[2] && id.FamilyId == header_[1] && id.ProtocolVersion == header_[0]) {
      index = i;
      break;
    }
  }
  if (index == devices_.size()) {
    in.Event = "ignored";
    in.Detail =
        "no device " + Hex2(header_[2]) + " of family " + Hex2(header_[1]) + " and protocol " + Hex2(header_[0]);
    AddLog(std::move(in));
    return;
  }
  // What became of the packet is logged on its own entry, which Answer() completes.
  log_.push_back(std::move(in));
  const Device& device = devices_[index];
  // Worked out before Answer changes the device: the last image packet brings ImagePacketsExpected
  // to 0 and may start the firmware, yet it still counts as programming.
  const bool programming = boardMode_ && !device.Firmware && (device.ImagePacketsExpected > 0 || IsProgramming(data_));
  auto reply = Answer(devices_[index], states_[index], data_, baud, nowMs);
  // Activity lasts until the reply is due, so a slow erase does not look like a finished board to
  // BoardSchedule. The max keeps the time from going backwards.
  if (programming) lastActivity_ = std::max({lastActivity_.value_or(nowMs), nowMs, reply ? reply->AtMs : nowMs});
  if (reply) replies.push_back(std::move(*reply));
}

// Decides in a fixed order: silence, refusal by a fault, the boot loader's own checks, then a
// spoilt answer. The device's progress changes only when the packet is taken, so a refused or
// spoilt packet keeps its number for the repeat.
std::optional<Reply> Bus::Answer(Device& device, DeviceState& state, const std::vector<uint8_t>& data, int32_t baud,
                                 double nowMs) {
  LogEntry& in = log_.back();  // valid until the answer is logged, at the very end
  auto firstFault = [&](FaultKind kind, auto&& test) -> int {
    for (size_t i = 0; i < faults_.size(); ++i)
      if (faults_[i].Kind == kind && Applies(faults_[i], device) && test(faults_[i], i)) return static_cast<int>(i);
    return -1;
  };
  auto always = [](const Fault&, size_t) { return true; };
  // Packets count from 1. With drop:3:2, the third packet's first two sends raise Spoilt to 1 and
  // 2; the next send finds 2 < 2 false and goes through under the same number 3.
  const int number = device.PacketsTaken + 1;
  // A fault that spoils the sends of packet `number` a given number of times.
  auto spoils = [&](const Fault& f, size_t i) { return f.Packet == number && state.Spoilt[i] < f.Times; };
  auto forThis = [&](const Fault& f, size_t) { return f.Packet == 0 || f.Packet == number; };

  if (device.Firmware) {
    in.Event = "unanswered";
    in.Detail = "the firmware runs; the boot loader answers no more";
    return std::nullopt;
  }
  if (firstFault(FaultKind::NotInBootMode, always) >= 0) {
    in.Event = "unanswered";
    in.Detail = "not in boot mode";
    return std::nullopt;
  }
  // PacketsAnswered also counts refusals, junk and spoilt answers, so these use up the count of a
  // mute fault too.
  if (firstFault(FaultKind::Mute, [&](const Fault& f, size_t) { return device.PacketsAnswered >= f.Count; }) >= 0) {
    in.Event = "unanswered";
    in.Detail = "muted after " + std::to_string(device.PacketsAnswered) + " answers";
    return std::nullopt;
  }
  if (int f = firstFault(FaultKind::Drop, spoils); f >= 0) {
    ++state.Spoilt[f];
    in.Event = "unanswered";
    in.Detail = "packet " + std::to_string(number) + " dropped, time " + std::to_string(state.Spoilt[f]);
    return std::nullopt;
  }

  // While image packets are due, the data is not read as a command: one that begins with 1B is
  // stored, not obeyed.
  const bool image = device.ImagePacketsExpected > 0;
  const bool erase = !image && IsErase(data);
  uint8_t code = 0x00;
  std::string refusal;
  if (int f = firstFault(FaultKind::Refuse,
                         [&](const Fault& x, size_t) {
                           return image ? x.Command == kImagePackets : !data.empty() && x.Command == data[0];
                         });
      f >= 0) {
    code = faults_[f].Code;
    refusal = "refused by fault";
  }
  // A refused erase is answered with its refusal and does not hang, so this comes after the
  // refusal has been looked up.
  if (refusal.empty() && erase && firstFault(FaultKind::EraseHang, always) >= 0) {
    in.Event = "unanswered";
    in.Detail = "erase never ends";
    return std::nullopt;
  }

  int32_t newBaud = 0;
  if (refusal.empty() && !image) {
    // What the boot loader makes of a command it does not know or cannot carry out.
    if (data.empty()) {
      code = kUnknownCommand, refusal = "empty packet";
    } else {
      switch (data[0]) {
        case 0x08:
        case 0x0E:
        case 0x0F:
        case 0x01: break;
        case 0x05:
          if (data.size() == 2) newBaud = SpeedOfCode(data[1]);
          // newBaud is also still 0 when the packet has the wrong length, so both cases are
          // refused here.
          if (newBaud == 0) code = kBadOperands, refusal = "unknown speed code";
          break;
        case 0x1B:
          if (!erase && !(data.size() == 3 && data[1] == 0x00 && data[2] == 0xDD))
            code = kBadOperands, refusal = "unknown flash operation";
          break;
        default: code = kUnknownCommand, refusal = "unknown command";
      }
    }
  }

  FaultKind spoilt = FaultKind::Drop;
  int spoiltBy = -1;
  // Junk takes the place of any answer, a refusal's too.
  if (int j = firstFault(FaultKind::Junk, forThis); j >= 0) {
    spoilt = FaultKind::Junk;
    spoiltBy = j;
    ++state.Spoilt[j];
  } else if (refusal.empty()) {
    // One fault spoils a send: a fitting BadCrc comes first, and the break leaves the counter of
    // an Oversize fault for a later send.
    for (FaultKind kind : {FaultKind::BadCrc, FaultKind::Oversize}) {
      if (int f = firstFault(kind, spoils); f >= 0) {
        spoilt = kind;
        spoiltBy = f;
        ++state.Spoilt[f];
        break;
      }
    }
  }

  const bool taken = refusal.empty() && spoiltBy < 0;
  const bool junk = spoiltBy >= 0 && spoilt == FaultKind::Junk;
  bool step = false;  // a step towards the device's automatic reset
  bool reboot = false;
  if (taken) {
    ++device.PacketsTaken;
    if (image) {
      device.Image.insert(device.Image.end(), data.begin(), data.end());
      --device.ImagePacketsExpected;
      in.Event = "image";
      in.Detail = std::to_string(device.ImagePacketsExpected) + " image packets to come";
      step = device.Reset == AutoReset::AfterImage && device.ImagePacketsExpected == 0;
    } else {
      device.Commands.push_back(data);
      in.Event = "accepted";
      if (erase) {
        device.Image.clear();
        device.ImagePacketsExpected = (data[3] << 8) | data[4];
        in.Detail = "erase for " + std::to_string(device.ImagePacketsExpected) + " image packets";
        // An erase for 0 image packets has no last image packet to wait for, so its pass is
        // complete at once.
        step = device.Reset == AutoReset::AfterImage && device.ImagePacketsExpected == 0;
      } else if (data.size() == 3 && data[0] == 0x1B) {
        // The checks above let no three-byte 1B command through but 1B 00 DD, so the size is
        // enough to tell it from an erase.
        step = device.Reset == AutoReset::AfterWriteFlash;
      } else if (data[0] == 0x01) {
        // Outside board mode the device stays in its boot loader, ready for the next run.
        reboot = boardMode_;
      }
    }
  } else if (junk) {
    in.Event = "spoilt";
    in.Detail = "answered with junk";
  } else {
    in.Event = refusal.empty() ? "spoilt" : "refused";
    in.Detail = refusal.empty()
                    ? (spoilt == FaultKind::BadCrc ? "answer with a wrong CRC" : "answer announcing 200 bytes")
                    : refusal;
  }

  // The answer: FF, the device's own header, then the status answer or the spoilt variant.
  Reply reply;
  reply.Address = device.Id.Address;
  reply.Baud = baud;
  LogEntry out;
  out.Incoming = false;
  out.Address = device.Id.Address;
  out.Baud = baud;
  out.Event = "answer";

  double waitMs = timing_.ThinkMs + (erase && taken ? timing_.EraseMs : 0.0);
  // Unlike firstFault, this applies every delay and noise fault that fits: delays of 100 and 50 ms
  // add up to 150, while Detail shows the last one alone. Noise bytes go into the reply first and
  // so precede junk as well.
  for (size_t i = 0; i < faults_.size(); ++i) {
    const Fault& f = faults_[i];
    if (!Applies(f, device) || !forThis(f, i)) continue;
    if (f.Kind == FaultKind::Delay) {
      waitMs += static_cast<double>(f.Milliseconds);
      out.Detail = "delayed " + std::to_string(f.Milliseconds) + " ms";
    } else if (f.Kind == FaultKind::Noise) {
      reply.Bytes.insert(reply.Bytes.end(), static_cast<size_t>(f.Count), kNoise);
      out.Detail = std::to_string(f.Count) + " noise bytes first";
    }
  }

  std::vector<uint8_t> frame = {kStart, device.Id.ProtocolVersion, device.Id.FamilyId, device.Id.Address, kHeaderEnd};
  if (junk) {
    const Fault& f = faults_[static_cast<size_t>(spoiltBy)];
    // The pattern starts again when it runs out: a Count of 5 with 55 AA gives 55 AA 55 AA 55.
    for (int i = 0; i < f.Count; ++i) reply.Bytes.push_back(f.Bytes[static_cast<size_t>(i) % f.Bytes.size()]);
    out.Event = "junk";
    out.Detail = std::to_string(f.Count) + " junk bytes instead of the answer";
  } else if (spoiltBy >= 0 && spoilt == FaultKind::Oversize) {
    frame.push_back(static_cast<uint8_t>(kOversizePayload));
    frame.insert(frame.end(), kOversizePayload, 0x00);
    out.Event = "oversize";
  } else {
    // A length byte of 2, then two payload bytes of which the second is the status: 00 when the
    // packet was taken, otherwise the refusing code.
    frame.insert(frame.end(), {0x02, 0x00, code});
    if (!refusal.empty()) out.Event = "refusal";
  }
  if (!junk) {
    // Computed over frame and not over reply.Bytes, so noise bytes put in front do not enter the
    // CRC.
    uint8_t crc = Crc8(frame.data(), static_cast<int32_t>(frame.size()) - 1, false);
    if (spoiltBy >= 0 && spoilt == FaultKind::BadCrc) {
      crc ^= 0x01;  // never FE or FF, so the frame still ends where it should
      out.Event = "bad-crc";
    }
    frame.push_back(crc);
    reply.Bytes.insert(reply.Bytes.end(), frame.begin(), frame.end());
  }

  // At line rate the reply is due when its last byte, noise included, would have crossed at the
  // speed of the request.
  if (timing_.LineRate) waitMs += WireMs(reply.Bytes.size(), baud);
  reply.AtMs = nowMs + waitMs;
  ++device.PacketsAnswered;

  out.TimeMs = reply.AtMs;
  out.Bytes = reply.Bytes;
  out.WireMs = WireMs(reply.Bytes.size(), baud);
  AddLog(std::move(out));

  // Done once the reply is built with the old speed, so the speed command is answered at the speed
  // it was sent at.
  if (taken && newBaud != 0) SetListenBaud(newBaud);
  if (step) {
    // Each pass brings one whole image, or one write-flash command entering and one leaving.
    ++device.ResetSteps;
    // With Passes at 2, a device that resets after writing flash needs four such commands, and one
    // that resets after its image needs two images.
    const int needed = device.Reset == AutoReset::AfterWriteFlash ? 2 * device.Passes : device.Passes;
    if (device.ResetSteps >= needed) AfterProgramming(device, reply.AtMs);
  }
  if (reboot) StartFirmware(device, reply.AtMs, "after the reboot");
  return reply;
}

// The speed belongs to the line, so a speed command taken by one device moves every entry of
// devices_.
void Bus::SetListenBaud(int32_t baud) {
  listenBaud_ = baud;
  for (auto& d : devices_) d.Moved = baud != startBaud_;
}

// The caller must clear Moved on the device that leaves before calling this. With two moved
// devices, the first to leave keeps the line at its speed and the second brings it back to the
// start speed.
void Bus::FollowMovedDevices(std::string& detail) {
  // The line keeps one speed: it follows the device that left when no moved device is left.
  if (listenBaud_ == startBaud_) return;
  if (std::none_of(devices_.begin(), devices_.end(), [](const Device& d) { return d.Moved; })) {
    listenBaud_ = startBaud_;
    detail += "; the bus is back at " + std::to_string(startBaud_) + " baud";
  } else {
    detail += "; the bus stays at " + std::to_string(listenBaud_) + " baud for the devices still moved";
  }
}

void Bus::StartFirmware(Device& device, double atMs, const std::string& after) {
  // Once its last answer has left, the device leaves its boot loader for good: a board is
  // programmed once, and only a new board answers again.
  device.Firmware = true;
  device.ResetSteps = 0;
  device.ImagePacketsExpected = 0;
  device.Moved = false;
  LogEntry e;
  e.TimeMs = atMs;
  e.Incoming = false;
  e.Address = device.Id.Address;
  e.Event = "firmware";
  e.Detail = after + " the firmware runs; the boot loader answers no more";
  // This may change listenBaud_, so it comes before the speed is put in the entry.
  FollowMovedDevices(e.Detail);
  e.Baud = listenBaud_;
  AddLog(std::move(e));
}

// In board mode programming ends in the firmware; otherwise the device can take another run. The
// image is kept in both cases, and the next erase is what empties it.
void Bus::AfterProgramming(Device& device, double atMs) {
  if (boardMode_) {
    StartFirmware(device, atMs, "after its programming");
    return;
  }
  // The device restarts once its last answer has left, and its boot loader listens at the
  // start speed.
  device.ResetSteps = 0;
  device.ImagePacketsExpected = 0;
  device.Moved = false;
  ++device.Resets;
  LogEntry e;
  e.TimeMs = atMs;
  e.Incoming = false;
  e.Address = device.Id.Address;
  e.Baud = startBaud_;
  e.Event = "reset";
  e.Detail = "automatic reset after programming, back in the boot loader at " + std::to_string(startBaud_) + " baud";
  FollowMovedDevices(e.Detail);
  AddLog(std::move(e));
}

BoardSchedule::BoardSchedule(int boards, double gapMs, double holdMs, std::map<int, std::vector<Fault>> faults)
    : boards_(boards), gapMs_(gapMs), holdMs_(holdMs), faults_(std::move(faults)), insertAt_(gapMs) {}

// Does one step of the schedule and returns when the next is due. nullopt means that no time is
// set: a board waits for its first programming packet, or the last one has been taken out.
std::optional<double> BoardSchedule::Run(Bus& bus, double nowMs) {
  if (!bus.BoardMode()) bus.UseBoards();
  if (bus.HasBoard()) {
    const std::optional<double> last = bus.LastActivityMs();
    if (!last) return std::nullopt;
    // The hold time starts again with each programming packet: with the last activity at 5000 and
    // a hold of 2000 ms, a call at 6500 returns 7000.
    if (nowMs < *last + holdMs_) return *last + holdMs_;
    bus.TakeOut(nowMs);
    // The gap counts from the actual removal, so a late call shifts the next board too. With a gap
    // of 0 the code below puts it in during this same call.
    insertAt_ = nowMs + gapMs_;
  }
  if (bus.Boards() >= boards_) return std::nullopt;
  if (nowMs < insertAt_) return insertAt_;
  // Boards() counts the boards put in so far, so the one about to go in has the next number, and
  // the keys of faults_ start at 1.
  const auto own = faults_.find(bus.Boards() + 1);
  bus.PutIn(nowMs, own != faults_.end() ? own->second : std::vector<Fault>{});
  return std::nullopt;
}

}  // namespace korvane::devsim
