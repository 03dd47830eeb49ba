// A package on disk, a session on the in-memory port and a device model that answers every
// packet with a good status answer unless a test tells it to stay silent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/Session.h"
#include "programming/Run.h"
#include "support/MemoryPort.h"
#include "support/RecordingOperator.h"
#include "support/TestFolder.h"

namespace korvane::test {

using Bytes = std::vector<uint8_t>;

// n image bytes without FE or FF, starting 00 01 02 (no command starts so); no run of 500
// repeats the one before, so every packet of a transfer differs from the previous one.
inline Bytes Plain(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  return bytes;
}

// One device: 0x10 on the bus, 9600 and 115200 bit/s, 500 bytes a packet.
inline const char* const kBaseDescriptor =
    "PROT_VER=0\n"
    "FAM_ID=1\n"
    "RX_ADD=0x10\n"
    "START_BAUD=9600\n"
    "PROG_BAUD=115200\n"
    "BYTE_x_PAYL=125\n"
    "PAYL_x_PCK=4\n"
    "NUM_DEV=1\n"
    "BIN_FILE=fw.bin\n";

class ProgrammingTest : public ::testing::Test {
 protected:
  RecordingOperator op;
  MemoryPort port;
  Session session{op, port};
  std::filesystem::path dir;
  // Decides whether the device answers a packet; sends counts earlier packets with the same
  // address and data (0 for the first). A silent device lets the answer wait run out.
  std::function<bool(const Packet&, int sends)> Answers = [](const Packet&, int) { return true; };
  // A refusing device answers with the status code 01 instead of keeping silent.
  bool Refuse = false;

  void SetUp() override {
    dir = TestFolder("korvane-programming");
    session.PortName = "COM7";
    port.OnPacket = [this](MemoryPort& p, const Packet& packet) {
      int sends = 0;
      for (size_t i = 0; i + 1 < p.Packets.size(); ++i)
        if (p.Packets[i].RxAdd == packet.RxAdd && p.Packets[i].Data == packet.Data) ++sends;
      if (Answers(packet, sends))
        p.Arrive(MemoryPort::AnswerFrame({0x00, 0x01, packet.RxAdd, 0xFC}, {0x00, 0x00}));
      else if (Refuse)
        p.Arrive(MemoryPort::AnswerFrame({0x00, 0x01, packet.RxAdd, 0xFC}, {0x00, 0x01}));
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Writes fw.ini (the base descriptor, then extra lines that override it) and fw.bin, and
  // reads them as the Start button does.
  RunResult Load(const std::string& extra, const Bytes& image) {
    std::ofstream(dir / "fw.ini") << kBaseDescriptor << extra;
    std::ofstream bin(dir / "fw.bin", std::ios::binary);
    bin.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    bin.close();
    ChoosePackage(session, (dir / "fw.ini").string());
    op.Reports.clear();
    return CheckAndRead(session);
  }

  // Loads the package and runs the download as the Start button does.
  RunResult Run(const std::string& extra, const Bytes& image) {
    const RunResult checked = Load(extra, image);
    EXPECT_EQ(checked, RunResult::Succeeded) << op.LastError();
    if (checked != RunResult::Succeeded) return checked;
    op.Running = true;
    const RunResult result = Download(session);
    op.Running = false;
    return result;
  }

  // The packets as (address, data), commands and image packets alike.
  std::vector<std::pair<uint8_t, Bytes>> Sent() const {
    std::vector<std::pair<uint8_t, Bytes>> sent;
    for (const Packet& p : port.Packets) sent.emplace_back(p.RxAdd, p.Data);
    return sent;
  }

  // The speeds that the port was set to, in order.
  std::vector<int64_t> Speeds() const {
    std::vector<int64_t> speeds;
    for (const PortEvent& e : port.Events)
      if (e.What == PortEvent::Configure) speeds.push_back(e.Value);
    return speeds;
  }

  bool Opened() const {
    for (const PortEvent& e : port.Events)
      if (e.What == PortEvent::Open) return true;
    return false;
  }

  bool Reported(const std::string& text) const {
    for (const Report& r : op.Reports)
      if (r.Text == text) return true;
    return false;
  }
};

}  // namespace korvane::test
