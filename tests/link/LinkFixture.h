// A session on the in-memory port, with the parameters of the framing examples
// (PROT_VER 00, FAM_ID 01, RX_ADD 10) and a device that answers every packet when asked to.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "core/Session.h"
#include "support/EditablePackage.h"
#include "programming/Exchange.h"
#include "support/MemoryPort.h"
#include "support/RecordingOperator.h"

namespace korvane::test {

using Bytes = std::vector<uint8_t>;

// The good status answer of the answer-frame example, and one refusing with code 01.
inline const Bytes kStatusOk{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x67};
inline const Bytes kStatusRefused{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x01, 0x39};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PackageParameters& p = package->Params;
    p.PROT_VER = 0x00;
    p.FAM_ID = 0x01;
    p.RX_ADD = 0x10;
    p.BYTE_x_PAYL = 16;
    p.PAYL_x_PCK = 1;
    p.START_BAUD = 9600;
    p.PROG_BAUD = 115200;
    p.REPEAT_PACKETS = false;
    session.PortName = "COM3";
    port.OpenPort("COM3");
    port.ConfigurePort(9600);
    port.Events.clear();
  }

  // The device answers every packet with answer (from the nth packet on).
  void AnswerEveryPacket(const Bytes& answer, size_t fromPacket = 1) {
    port.OnPacket = [answer, fromPacket](MemoryPort& p, const Packet&) {
      if (p.Packets.size() >= fromPacket) p.Arrive(answer);
    };
  }

  std::vector<Bytes> Frames() const {
    std::vector<Bytes> frames;
    for (const Write& w : port.Writes) frames.push_back(w.Bytes);
    return frames;
  }

  RecordingOperator op;
  MemoryPort port;
  Session session{op, port};
  std::shared_ptr<CheckedPackage> package = EditablePackage(session);
};

}  // namespace korvane::test
