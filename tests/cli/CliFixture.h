// The fixture of korvane-cli's end-to-end tests: a package in a folder of its own,
// korvane-devsim serving it, and korvane-cli's command line.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/Processes.h"
#include "support/TestFolder.h"

namespace korvane::test {

using Entries = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// n image bytes without FE or FF.
inline Bytes Plain(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 % 251);
  return bytes;
}

// One device at 0x10, 9600 then 115200 bit/s, 64 image bytes a packet: 300 plain bytes
// make 5 packets.
inline const char* const kBase =
    "PROT_VER=0\nFAM_ID=1\nRX_ADD=0x10\nSTART_BAUD=9600\nPROG_BAUD=115200\n"
    "BYTE_x_PAYL=32\nPAYL_x_PCK=2\nNUM_DEV=1\nBIN_FILE=fw.bin\n";

class CliTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;

  void SetUp() override {
    dir = TestFolder("korvane-cli");
    std::filesystem::create_directories(dir / "out");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Writes fw.ini (the base, then lines that override it) and fw.bin; the descriptor's path.
  std::string Package(const std::string& lines, const Bytes& image) {
    std::ofstream(dir / "fw.ini") << kBase << lines;
    std::ofstream bin(dir / "fw.bin", std::ios::binary);
    bin.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return (dir / "fw.ini").string();
  }

  Simulator StartSimulator(std::vector<std::string> args) {
    args.insert(args.begin(), {"--package", (dir / "fw.ini").string()});
    return Simulator(args, dir / "out");
  }
};

// How many times needle stands in text.
inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

inline std::vector<std::string> Cli(std::vector<std::string> args) {
  args.insert(args.begin(), KORVANE_CLI);
  return args;
}

}  // namespace korvane::test
