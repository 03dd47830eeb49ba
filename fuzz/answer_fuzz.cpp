// The answer reception: Bus485Receive alone, or SendMsg with its packet, over the in-memory
// port, with a stop request or a vanishing port at a chosen poll.
//
// Input: eight option bytes, then (for SendMsg) the packet's data, then the line bytes that
// arrive. Option bytes: 0 mode (bit 0 SendMsg, bit 1 count only, bit 2 REPEAT_PACKETS),
// 1 the answer time-out ((b * 8) - 20 ms, negative ones included), 2 the poll at which a stop
// is requested (0: none), 3 the poll at which the port vanishes (0: never), 4 the polls
// between two arriving bytes (b % 4), 5 BYTE_x_PAYL (1 + b % 125), 6 PAYL_x_PCK (1 + b % 30),
// 7 the data length (b * 16, as far as the input goes).
//
// What must always hold: a good answer is a complete frame that begins with its FF, whose
// length byte matches its size and whose CRC-8 is right, and no refusing status answer;
// bytes before the first FF are never judged, so junk alone never ends the wait early, and
// every byte taken is recorded once, as skipped, echoed or received; an echo of what was sent
// is never judged as an answer; the wait never takes more polls than the time-out allows; a
// packet that was answered carried exactly the bytes SendMsg says it took.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "core/Session.h"
#include "link/Bus485.h"
#include "programming/Exchange.h"
#include "link/Message.h"
#include "support/MemoryPort.h"
#include "support/TrafficRecorder.h"

using namespace korvane;

namespace {

// The answer CRC, written out apart from the code under test: the reflected CRC-8 with the
// constant 8C from 00, over offsets 1 to last, with FE and FF moved on by 2.
uint8_t OwnCrc(const std::vector<uint8_t>& frame, size_t last) {
  uint8_t crc = 0;
  for (size_t i = 1; i <= last; ++i) {
    uint8_t b = frame[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = ((crc ^ b) & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : static_cast<uint8_t>(crc >> 1);
      b >>= 1;
    }
  }
  return crc >= 0xFE ? static_cast<uint8_t>(crc + 2) : crc;
}

void RequireGoodAnswer(const std::vector<uint8_t>& frame) {
  FUZZ_REQUIRE(frame.size() >= 7 && frame.size() <= 133);
  FUZZ_REQUIRE(frame[0] == 0xFF);
  FUZZ_REQUIRE(static_cast<size_t>(frame[5]) + 7 == frame.size());
  FUZZ_REQUIRE(OwnCrc(frame, frame.size() - 2) == frame.back());
  FUZZ_REQUIRE(!(frame.size() == 9 && frame[6] == 0x00 && frame[7] != 0x00));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kOptions = 8;
  if (size < kOptions) return 0;
  const bool sendMsg = data[0] & 1;
  const bool countOnly = data[0] & 2;
  const int32_t timeout = int32_t{data[1]} * 8 - 20;
  const int64_t stopAt = data[2];
  const int64_t goneAt = data[3];
  const int64_t spacing = data[4] % 4;
  const size_t dataLength = sendMsg ? std::min<size_t>(size_t{data[7]} * 16, size - kOptions) : 0;
  const std::vector<uint8_t> packet(data + kOptions, data + kOptions + dataLength);
  const std::vector<uint8_t> line(data + kOptions + dataLength, data + size);

  test::RecordingOperator op;
  test::MemoryPort port;
  Session session(op, port);
  const auto package = std::make_shared<CheckedPackage>();
  session.Package = package;
  PackageParameters& p = package->Params;
  p.PROT_VER = 0x00;
  p.FAM_ID = 0x01;
  p.RX_ADD = 0x10;
  p.BYTE_x_PAYL = 1 + data[5] % 125;
  p.PAYL_x_PCK = 1 + data[6] % 30;
  p.REPEAT_PACKETS = data[0] & 4;
  p.PACKET_DELAY = 1;
  test::TrafficRecorder traffic;
  session.Record.Attach(traffic);
  port.OpenPort("COM3");
  port.ConfigurePort(9600);

  op.Running = true;
  bool stopped = false;
  bool gone = false;
  op.OnEvents = [&](test::RecordingOperator& o) {
    if (stopAt > 0 && port.Polls >= stopAt) o.Stop = stopped = true;
  };
  port.OnPoll = [&](test::MemoryPort& m) {
    if (goneAt > 0 && m.Polls + 1 >= goneAt) m.Gone = gone = true;
  };
  bool arrived = false;  // SendMsg without a packet to send never listens for the line
  auto arrive = [&line, &arrived, spacing](test::MemoryPort& m) {
    arrived = true;
    for (size_t i = 0; i < line.size(); ++i) m.Arrive({line[i]}, static_cast<int64_t>(i) * spacing);
  };

  bool good = false;
  int32_t taken = 0;
  if (sendMsg) {
    port.OnPacket = [&arrive](test::MemoryPort& m, const test::Packet&) { arrive(m); };
    taken = SendMsg(session.Bus, FormatOf(p), p.RX_ADD, packet.data(), static_cast<int32_t>(packet.size()), countOnly,
                    timeout);
    FUZZ_REQUIRE(taken >= 0 && static_cast<size_t>(taken) <= packet.size());
    if (countOnly) {
      FUZZ_REQUIRE(port.Writes.empty() && port.Polls == 0);
      return 0;
    }
    good = taken > 0;
  } else {
    arrive(port);
    good = Bus485Receive(session.Bus, timeout);
  }

  const int64_t maxPolls = timeout < -4 ? 0 : timeout / 5 + 1;
  const std::vector<uint8_t> consumed(line.begin(),
                                      arrived ? line.end() - static_cast<std::ptrdiff_t>(port.Unread()) : line.begin());
  const auto firstFf = std::find(consumed.begin(), consumed.end(), 0xFF);
  // After an oversized frame (which begins with an FF) the wait runs on: its bytes do not use
  // up the wait's polls, and the line must then fall quiet, each bounded by a longest frame
  // (255 + 7). Every such poll takes a byte, but for the one that finds the line quiet.
  const int64_t oversizePolls =
      firstFf == consumed.end() ? 0 : static_cast<int64_t>(std::min<size_t>(consumed.size(), 2 * (255 + 7))) + 1;
  // The bytes that follow what was sent, as an echo would, do not use up polls either.
  const int64_t echoPolls = static_cast<int64_t>(port.Sent().size());
  FUZZ_REQUIRE(port.Polls <= maxPolls + oversizePolls + echoPolls);
  // Every byte taken is recorded once, as skipped or as the frame received; a stop request
  // ends the wait without recording what it held.
  const size_t skipped = traffic.BytesOf(LinkEvent::Skipped) + traffic.BytesOf(LinkEvent::Echoed);
  const auto received = traffic.Of(LinkEvent::Received);
  FUZZ_REQUIRE(received.size() <= 1);
  const size_t recorded = skipped + (received.empty() ? 0 : received[0].size());
  FUZZ_REQUIRE(stopped ? recorded <= consumed.size() : recorded == consumed.size());
  session.Record.Detach(traffic);
  if (good) {
    FUZZ_REQUIRE(!stopped && !gone);
    FUZZ_REQUIRE(received.size() == 1);
    RequireGoodAnswer(received[0]);
    FUZZ_REQUIRE(std::search(consumed.begin(), consumed.end(), received[0].begin(), received[0].end()) !=
                 consumed.end());
    FUZZ_REQUIRE(op.Bars[static_cast<int>(Bar::Answer)].Position == 0);
    if (sendMsg) {
      FUZZ_REQUIRE(!port.Packets.empty());
      const test::Packet& sent = port.Packets.back();
      FUZZ_REQUIRE(sent.CrcOk);
      FUZZ_REQUIRE(sent.Frames <= p.PAYL_x_PCK);
      FUZZ_REQUIRE(sent.Data == std::vector<uint8_t>(packet.begin(), packet.begin() + taken));
      // The frames sent, coming back whole, are the echo; only after it may the same bytes be
      // the device's answer.
      FUZZ_REQUIRE(received[0] != port.Sent() || !traffic.Of(LinkEvent::Echoed).empty());
    }
  } else if (firstFf == consumed.end() && !stopped && !gone && (!sendMsg || !port.Packets.empty())) {
    // Junk alone never ends the wait: it runs to its last poll.
    FUZZ_REQUIRE(port.Polls == maxPolls);
  }
  return 0;
}
