// korvane-devsim as a program: started, driven over its pseudo-terminal with hand-written
// frames, and stopped by its process id.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "devsim/Frames.h"
#include "support/Processes.h"
#include "support/TestFolder.h"

namespace korvane::devsim {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Hex;
using test::Packet;

constexpr int kReadTimeoutMs = 3000;

const Bytes kCheck10 = {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x01, 0x08, 0xC5};
const std::string kOk10 = "FF 00 01 10 FC 02 00 00 67";
const std::string kOk12 = "FF 00 01 12 FC 02 00 00 E4";

speed_t SpeedConstant(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 115200: return B115200;
    default: return B0;
  }
}

// korvane-devsim with the program's end of its line, opened raw as a serial port is.
class Simulator : public korvane::test::Simulator {
 public:
  using korvane::test::Simulator::Simulator;
  ~Simulator() {
    if (fd_ >= 0) close(fd_);
  }

  bool Open(int baud, const std::string& path = {}) {
    fd_ = open(path.empty() ? Port.c_str() : path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    return fd_ >= 0 && SetBaud(baud);
  }
  bool SetBaud(int baud) {
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return false;
    cfmakeraw(&t);
    cfsetispeed(&t, SpeedConstant(baud));
    cfsetospeed(&t, SpeedConstant(baud));
    return tcsetattr(fd_, TCSANOW, &t) == 0;
  }
  void Close() {
    close(fd_);
    fd_ = -1;
  }
  // The simulator's end has gone (its adapter pulled out): the port hangs up.
  bool HungUp() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, kReadTimeoutMs) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }
  void Write(const Bytes& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Writes bytes as the line takes them, until all are written or the deadline passes; how
  // many were written.
  size_t WriteUntil(const Bytes& bytes, std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 50);
    }
    return done;
  }

  // Exactly count bytes, or fewer when the time-out passed first; never more, so that a later
  // answer stays for the next Read.
  Bytes Read(size_t count, int timeoutMs = kReadTimeoutMs) {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t b[512];
      ssize_t n = read(fd_, b, std::min(sizeof b, count - got.size()));
      if (n > 0) got.insert(got.end(), b, b + n);
    }
    return got;
  }
  // Sends a packet and returns the answer of the expected length, in hex.
  std::string Exchange(const Bytes& packet, size_t answerLength = 9) {
    Write(packet);
    return Hex(Read(answerLength));
  }

 private:
  int fd_ = -1;
};

// "addr bytes" of every packet the log shows as taken, in order.
std::vector<std::string> TakenPackets(const Simulator& sim) {
  std::vector<std::string> taken;
  for (const korvane::test::LogEntry& e : sim.Log())
    if (e.Dir == "in" && (e.Event == "accepted" || e.Event == "image")) taken.push_back(e.Addr + " " + e.Data);
  return taken;
}

// A folder for the test's files, gone when it ends.
class DevsimProgram : public ::testing::Test {
 protected:
  void SetUp() override { dir = korvane::test::TestFolder("korvane-devsim"); }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

TEST_F(DevsimProgram, ProgramsTwoDevicesWithAThreePacketImage) {
  Simulator sim({"--device", "0x10", "--device", "0x12:1:0"}, dir);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  ASSERT_TRUE(sim.Open(9600));
  const Bytes pieces[] = {{0x01, 0x02, 0xFE, 0x03}, {0xFF, 0x04, 0x05}, {0x06}};
  for (uint8_t addr : {0x10, 0x12}) {
    const std::string ok = addr == 0x10 ? kOk10 : kOk12;
    EXPECT_EQ(sim.Exchange(addr == 0x10 ? kCheck10 : Packet(addr, {0x08})), ok);
    EXPECT_EQ(sim.Exchange(Packet(addr, {0x0E, 0x00, 0x6A, 0x01})), ok);
    EXPECT_EQ(sim.Exchange(Packet(addr, {0x1B, 0x00, 0x6A, 0x00, 0x03})), ok);
    for (const Bytes& piece : pieces) EXPECT_EQ(sim.Exchange(Packet(addr, piece, 4)), ok);
  }
  for (int pass = 0; pass < 2; ++pass)
    for (uint8_t addr : {0x10, 0x12})
      EXPECT_EQ(sim.Exchange(Packet(addr, {0x1B, 0x00, 0xDD})), addr == 0x10 ? kOk10 : kOk12);
  for (uint8_t addr : {0x10, 0x12}) EXPECT_EQ(sim.Exchange(Packet(addr, {0x01})), addr == 0x10 ? kOk10 : kOk12);
  ASSERT_EQ(sim.Stop(), 0) << sim.Stderr();

  const Bytes image = {0x01, 0x02, 0xFE, 0x03, 0xFF, 0x04, 0x05, 0x06};
  EXPECT_EQ(sim.Image(0x10), image);
  EXPECT_EQ(sim.Image(0x12), image);
  const std::vector<std::string> expected = {
      "0x10 08",       "0x10 0E 00 6A 01", "0x10 1B 00 6A 00 03", "0x10 01 02 FE 03", "0x10 FF 04 05", "0x10 06",
      "0x12 08",       "0x12 0E 00 6A 01", "0x12 1B 00 6A 00 03", "0x12 01 02 FE 03", "0x12 FF 04 05", "0x12 06",
      "0x10 1B 00 DD", "0x12 1B 00 DD",    "0x10 1B 00 DD",       "0x12 1B 00 DD",    "0x10 01",       "0x12 01"};
  EXPECT_EQ(TakenPackets(sim), expected);
}

TEST_F(DevsimProgram, ChangesSpeedAndIgnoresTrafficAtTheOldOne) {
  Simulator sim({"--device", "0x10", "--baud", "9600", "--echo-log"}, dir);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  ASSERT_TRUE(sim.Open(9600));
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x05, 0x07})), kOk10);  // answered at the old speed
  sim.Write(kCheck10);                                         // still at 9600: garbled
  // The simulator judges bytes by the speed set when it reads them, so they must be read
  // before the port changes speed: its echoed log says when.
  ASSERT_TRUE(sim.WaitForLine("\"event\":\"garbled\"", std::chrono::seconds(5))) << sim.Stderr();
  ASSERT_TRUE(sim.SetBaud(115200));
  EXPECT_EQ(sim.Exchange(kCheck10), kOk10);  // the first answer is this one's
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(TakenPackets(sim), (std::vector<std::string>{"0x10 05 07", "0x10 08"}));
  std::ifstream log(sim.OutDir() / "log.jsonl");
  const std::string text(std::istreambuf_iterator<char>(log), {});
  EXPECT_NE(text.find("\"event\":\"garbled\""), std::string::npos) << text;
}

TEST_F(DevsimProgram, TakesItsDevicesFromAPackage) {
  std::ofstream(dir / "two.ini") << "[Package]\nBIN_FILE=two.bin\nFILE_TYP=1\n"
                                    "PROT_VER=0\nFAM_ID=0x05\nSTART_BAUD=19200\nPROG_BAUD=19200\n"
                                    "BYTE_x_PAYL=16\nPAYL_x_PCK=1\nRX_ADD=0x20\nNUM_DEV=2\nADD_INCR=2\n";
  std::ofstream(dir / "two.bin") << "image";
  Simulator sim({"--package", (dir / "two.ini").string()});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  ASSERT_TRUE(sim.Open(19200));
  EXPECT_EQ(sim.Exchange(Packet(0x22, {0x08}, 125, 0x05)), "FF 00 05 22 FC 02 00 00 BC");
  sim.Write(Packet(0x21, {0x08}, 125, 0x05));  // no such device
  sim.Write(Packet(0x20, {0x08}));             // family 01: not this bus's devices
  EXPECT_EQ(sim.Exchange(Packet(0x20, {0x08}, 125, 0x05)), "FF 00 05 20 FC 02 00 00 3F");
  EXPECT_EQ(sim.Stop(), 0);
}

struct Step {
  Bytes Packet;
  std::string Answer;  // "" for none: the next step's answer must then be the first to come
  size_t Length = 9;
};

struct FaultCase {
  const char* Name;
  std::vector<std::string> Faults;
  std::vector<Step> Steps;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.Name; }

class DevsimFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DevsimFaults, AnswerAsTheFaultSays) {
  const FaultCase& c = GetParam();
  std::vector<std::string> args = {"--device", "0x10", "--device", "0x12"};
  for (const auto& f : c.Faults) {
    args.push_back("--fault");
    args.push_back(f);
  }
  Simulator sim(args);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  ASSERT_TRUE(sim.Open(9600));
  for (size_t i = 0; i < c.Steps.size(); ++i) {
    const Step& s = c.Steps[i];
    if (s.Answer.empty()) {
      sim.Write(s.Packet);
    } else {
      sim.Write(s.Packet);
      EXPECT_EQ(Hex(sim.Read(s.Length)), s.Answer) << "step " << i;
    }
  }
  EXPECT_EQ(sim.Stop(), 0) << sim.Stderr();
}

const Bytes kErase10 = Packet(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x01});
const Bytes kCheck12 = Packet(0x12, {0x08});

INSTANTIATE_TEST_SUITE_P(
    EachFault, DevsimFaults,
    ::testing::Values(
        FaultCase{"NotInBootMode", {"noboot@0x10"}, {{kCheck10, ""}, {kCheck12, kOk12}}},
        FaultCase{"Refuse",
                  {"refuse:0x0E:0x05@0x10"},
                  {{Packet(0x10, {0x0E, 0x00, 0x6A, 0x01}), "FF 00 01 10 FC 02 00 05 58"}, {kCheck10, kOk10}}},
        FaultCase{"DropTwice", {"drop:1:2@0x10"}, {{kCheck10, ""}, {kCheck10, ""}, {kCheck10, kOk10}}},
        FaultCase{"BadCrc", {"badcrc:1"}, {{kCheck10, "FF 00 01 10 FC 02 00 00 66"}, {kCheck10, kOk10}}},
        // The late answer of 0x10 comes after the prompt one of 0x12.
        FaultCase{"Delay", {"delay:400@0x10"}, {{kCheck10, ""}, {kCheck12, kOk12}, {{}, kOk10}}},
        FaultCase{"EraseHang", {"erasehang@0x10"}, {{kErase10, ""}, {kCheck12, kOk12}}},
        FaultCase{"Mute", {"mute:1@0x10"}, {{kCheck10, kOk10}, {kCheck10, ""}, {kCheck12, kOk12}}},
        FaultCase{"Noise", {"noise:4"}, {{kCheck10, "55 55 55 55 " + kOk10, 13}}},
        FaultCase{"Oversize", {"oversize:1@0x10"}, {{kCheck10, "FF 00 01 10 FC C8", 6}, {{}, "00 00 00 00", 4}}}),
    [](const auto& param) { return std::string(param.param.Name); });

TEST_F(DevsimProgram, ReadsFaultsFromAScenarioFile) {
  std::ofstream(dir / "faults.txt") << "# two devices, two troubles\nnoboot@0x12\n\nrefuse:0x08:0x03@0x10  # busy\n";
  Simulator sim({"--device", "0x10", "--device", "0x12", "--scenario", (dir / "faults.txt").string()});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  ASSERT_TRUE(sim.Open(9600));
  sim.Write(kCheck12);
  EXPECT_EQ(sim.Exchange(kCheck10), "FF 00 01 10 FC 02 00 03 85");
  EXPECT_EQ(sim.Stop(), 0);
}

TEST_F(DevsimProgram, SurvivesGarbageAndReopenedPorts) {
  Simulator sim({"--device", "0x10", "--baud", "115200", "--line-rate"}, dir);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  ASSERT_TRUE(sim.Open(115200));
  Bytes junk(3000);
  uint32_t seed = 7;
  for (auto& b : junk) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  sim.Write(junk);
  sim.Close();  // the program goes away and comes back
  ASSERT_TRUE(sim.Open(115200));
  sim.Write({0x10, 0xFC, 0xFE});
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x05, 0x07})), kOk10);  // speed code 07 is 115200 already
  EXPECT_EQ(sim.Exchange(kCheck10), kOk10);
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(TakenPackets(sim), (std::vector<std::string>{"0x10 05 07", "0x10 08"}));
}

TEST_F(DevsimProgram, RefusesBadOptionsWithoutAPort) {
  const std::string empty = (dir / "empty.ini").string();
  std::ofstream(empty) << "NUM_DEV=0\nRX_ADD=0x10\nSTART_BAUD=9600\nBIN_FILE=empty.bin\n";
  std::ofstream(dir / "empty.bin") << "image";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      // A fault for a device that is not there would let a test of it pass without it.
      {{"--device", "0x10", "--fault", "noboot@0x11"},
       "noboot@0x11: no device at 0x11 on the bus (the devices are at 0x10)"},
      {{"--device", "0x10", "--fault", "refuse:0E"}, "not \"0E\" (hex numbers are written with 0x, as 0x0E)"},
      {{"--device", "1B"}, "as 0x1B"},
      {{"--package", empty}, "has no device (NUM_DEV is 0): give --device as well"},
      {{"--device", "0x10", "--fault", "explode"}, "explode"},
      {{"--device", "0x100"}, "0x100"},
      {{"--device", "0x10000000000000010"}, "0x10000000000000010"},  // no wrap to 0x10
      {{"--device", "0x10", "--device", "16"}, "two devices at address 0x10"},
      {{"--device", "0x10", "--baud", "14400"}, "--baud 14400"},
      {{"--device", "0x10", "--baud", "0"}, "--baud 0"},
      {{}, "no device"},
      {{"--device", "0x10", "--buses", "0"}, "--buses 0"},
      {{"--device", "0x10", "--buses", "65"}, "--buses 65"},
      // Refused by the option parser itself.
      {{"--device", "0x10", "--no-such-option"}, "--no-such-option"},
      {{"--device", "0x10", "--auto-reset", "later"}, "later"},
      {{"--device", "0x10", "--think-ms", "-1"}, "--think-ms"},
      {{"--package", "/no/such/package.zip"}, "/no/such/package.zip"},
      // Boards.
      {{"--device", "0x10", "--boards", "2", "--board-fault", "3:noboot"},
       "--board-fault 3:noboot: there is no board 3"},
      {{"--device", "0x10", "--boards", "2", "--board-fault", "0:noboot"}, "there is no board 0"},
      {{"--device", "0x10", "--boards", "2", "--board-fault", "1:noboot@0x11"}, "no device at 0x11"},
      {{"--device", "0x10", "--boards", "2", "--board-fault", "1:explode"}, "explode"},
      {{"--device", "0x10", "--boards", "2", "--board-fault", "noboot"}, "K:FAULT"},
      {{"--device", "0x10", "--board-fault", "1:noboot"}, "--board-fault needs --boards"},
      {{"--device", "0x10", "--hold-ms", "10"}, "--hold-ms needs --boards"},
      {{"--device", "0x10", "--boards", "0"}, "--boards 0"},
      {{"--device", "0x10", "--fixture", "--boards", "1"}, "exclude each other"},
  };
  for (const auto& [args, reason] : cases) {
    SCOPED_TRACE(reason);
    Simulator sim(args);
    EXPECT_TRUE(sim.Port.empty());
    EXPECT_EQ(sim.Stop(), 2);
    EXPECT_NE(sim.Stderr().find("korvane-devsim: "), std::string::npos) << sim.Stderr();
    EXPECT_NE(sim.Stderr().find(reason), std::string::npos) << sim.Stderr();
  }
}

// korvane-devsim with a pipe on its standard input, for the commands of --fixture: the pipe
// is this process's standard input while the child starts, and ours again afterwards.
class WithInput {
 public:
  WithInput(const std::vector<std::string>& args, const fs::path& outDir) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    const int ours = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(p[0], STDIN_FILENO);  // without close-on-exec: the child keeps it
    sim = std::make_unique<Simulator>(args, outDir);
    if (ours >= 0) {
      dup2(ours, STDIN_FILENO);
      close(ours);
    }
    close(p[0]);
    input_ = p[1];
  }
  ~WithInput() { End(); }

  void Say(const std::string& text) {
    ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The end of the input.
  void End() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  std::unique_ptr<Simulator> sim;

 private:
  int input_ = -1;
};

Bytes ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

TEST_F(DevsimProgram, FixtureTakesItsBoardsFromStandardInput) {
  using namespace std::chrono_literals;
  WithInput fixture({"--device", "0x10", "--fixture", "--echo-log"}, dir / "out");
  ASSERT_TRUE(fixture.sim && !fixture.sim->Port.empty()) << (fixture.sim ? fixture.sim->Stderr() : "no pipe");
  Simulator& sim = *fixture.sim;
  ASSERT_TRUE(sim.Open(9600));
  // The empty fixture logs what it heard a frame at a time: the first once the next begins.
  sim.Write(kCheck10);
  sim.Write(kCheck10);
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"no-board\"", "\"bytes\":\"FF 00 01 10 FC 01 08 C5\""}, 5s));
  fixture.Say("insert 1 refuse:0x08:0x05@0x10\n");
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"board-in\"", "\"detail\":\"board 1\""}, 5s));
  EXPECT_EQ(sim.Exchange(kCheck10), "FF 00 01 10 FC 02 00 05 58");
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x01})), kOk10);
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x31, 0x32})), kOk10);
  // Bad lines are said and passed over; the end of the input changes nothing.
  fixture.Say("insert 2\nshake\nremove\ninsert noboot@0x11\ninsert\n");
  fixture.End();
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"board-out\"", "\"detail\":\"board 1\""}, 5s));
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"board-in\"", "\"detail\":\"board 2\""}, 5s));
  EXPECT_EQ(sim.Exchange(kCheck10), kOk10);
  ASSERT_EQ(sim.Stop(), 0) << sim.Stderr();
  for (const char* said :
       {"korvane-devsim: stdin: line 2: there is no bus 2", "korvane-devsim: stdin: line 3: unknown command \"shake\"",
        "korvane-devsim: stdin: line 5: fault noboot@0x11: no device at 0x11"})
    EXPECT_NE(sim.Stderr().find(said), std::string::npos) << sim.Stderr();
  EXPECT_EQ(ReadFile(dir / "out" / "board-1" / "device-0x10.bin"), (Bytes{0x31, 0x32}));
  EXPECT_TRUE(fs::exists(dir / "out" / "board-2" / "device-0x10.bin"));
  EXPECT_TRUE(ReadFile(dir / "out" / "board-2" / "device-0x10.bin").empty());
  EXPECT_FALSE(fs::exists(dir / "out" / "device-0x10.bin"));
}

// The adapter pulled out and put back: the program's end hangs up and the link goes; back, a
// new pseudo-terminal stands behind the same link, and the board has kept what it took. A
// wait holds the lines after it; bad lines are said.
TEST_F(DevsimProgram, AnAdapterPulledOutComesBackBehindTheSameLink) {
  using namespace std::chrono_literals;
  const fs::path link = dir / "fixture";
  WithInput fixture({"--device", "0x10", "--fixture", "--echo-log", "--link", link.string()}, dir / "out");
  ASSERT_TRUE(fixture.sim && !fixture.sim->Port.empty()) << (fixture.sim ? fixture.sim->Stderr() : "no pipe");
  Simulator& sim = *fixture.sim;
  ASSERT_TRUE(sim.Open(9600, link.string()));
  fixture.Say("insert\n");
  ASSERT_TRUE(sim.WaitForLine("\"event\":\"board-in\"", 5s));
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x02})), kOk10);
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x31})), kOk10);

  fixture.Say("unplug\n");
  ASSERT_TRUE(sim.WaitForLine("\"event\":\"adapter-gone\"", 5s));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(sim.HungUp());
  fixture.Say("unplug 1 soon\nreplug 2\n");
  fixture.Say("replug\n");
  ASSERT_TRUE(sim.WaitForLine("\"event\":\"adapter-back\"", 5s));
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_NE(fs::read_symlink(link), fs::path(sim.Port)) << "the old port is still held open here";
  sim.Close();
  ASSERT_TRUE(sim.Open(9600, link.string()));
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x32})), kOk10);

  // Back by itself; a swap in 0.3 s.
  fixture.Say("replug\nunplug 1 200\n");
  ASSERT_TRUE(sim.WaitForLine("\"event\":\"adapter-gone\"", 5s));
  ASSERT_TRUE(sim.WaitForLine("\"event\":\"adapter-back\"", 5s));
  fixture.Say("remove\nwait 300\ninsert\nwait later\n");
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"board-in\"", "\"detail\":\"board 2\""}, 5s));
  ASSERT_EQ(sim.Stop(), 0) << sim.Stderr();
  for (const char* said : {"korvane-devsim: stdin: line 3: unplug takes a bus number and a time in ms to come back, "
                           "not \"soon\"",
                           "korvane-devsim: stdin: line 4: there is no bus 2",
                           "korvane-devsim: stdin: line 6: bus 1's adapter is in",
                           "korvane-devsim: stdin: line 11: wait takes a time in ms, as in wait 200"})
    EXPECT_NE(sim.Stderr().find(said), std::string::npos) << sim.Stderr();
  EXPECT_EQ(ReadFile(dir / "out" / "board-1" / "device-0x10.bin"), (Bytes{0x31, 0x32}));
  // The board went out and the next one in 300 ms apart, by the log's clock.
  double out = -1, in = -1;
  std::ifstream log(dir / "out" / "log.jsonl");
  for (std::string line; std::getline(log, line);) {
    const auto time = [&line] { return std::stod(line.substr(line.find("\"time_ms\":") + 10)); };
    if (line.find("\"event\":\"board-out\"") != std::string::npos) out = time();
    if (line.find("\"event\":\"board-in\"") != std::string::npos && line.find("board 2") != std::string::npos)
      in = time();
  }
  ASSERT_GE(out, 0);
  EXPECT_GE(in - out, 300.0);
}

TEST_F(DevsimProgram, BoardsComeAndGoByThemselves) {
  using namespace std::chrono_literals;
  // The hold leaves time for the check after the programming, however slow the machine.
  Simulator sim({"--device", "0x10", "--auto-reset", "image", "--boards", "2", "--board-gap", "50", "--hold-ms", "400",
                 "--board-fault", "2:refuse:0x08:0x05@0x10", "--echo-log"},
                dir / "out");
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  ASSERT_TRUE(sim.Open(9600));
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"board-in\"", "\"detail\":\"board 1\""}, 5s));
  EXPECT_EQ(sim.Exchange(kCheck10), kOk10);
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x01})), kOk10);
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x41})), kOk10);
  ASSERT_TRUE(sim.WaitForLine("\"event\":\"firmware\"", 5s));
  sim.Write(kCheck10);
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"unanswered\"", "the firmware runs"}, 5s));
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"board-out\"", "\"detail\":\"board 1\""}, 5s));
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"board-in\"", "\"detail\":\"board 2\""}, 5s));
  EXPECT_EQ(sim.Exchange(kCheck10), "FF 00 01 10 FC 02 00 05 58");  // board 2's own fault
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x05, 0x03})), kOk10);       // to 9600, where it is
  ASSERT_TRUE(sim.WaitForLineWithAll({"\"event\":\"board-out\"", "\"detail\":\"board 2\""}, 5s));
  ASSERT_EQ(sim.Stop(), 0) << sim.Stderr();
  EXPECT_EQ(ReadFile(dir / "out" / "board-1" / "device-0x10.bin"), Bytes{0x41});
  EXPECT_TRUE(fs::exists(dir / "out" / "board-2" / "device-0x10.bin"));
  EXPECT_TRUE(ReadFile(dir / "out" / "board-2" / "device-0x10.bin").empty());
}

// A program that stops reading its answers fills the line; the simulator loses the answers
// that no longer fit and still ends on SIGTERM with its files.
TEST_F(DevsimProgram, EndsOnSigtermWhenTheProgramStopsReading) {
  Simulator sim({"--device", "0x10"}, dir);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  ASSERT_TRUE(sim.Open(9600));
  constexpr size_t kChecks = 8000;  // 72,000 answer bytes: more than a pseudo-terminal holds
  Bytes checks;
  for (size_t i = 0; i < kChecks; ++i) checks.insert(checks.end(), kCheck10.begin(), kCheck10.end());
  const size_t written = sim.WriteUntil(checks, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_EQ(sim.Stop(), 0) << sim.Stderr();
  EXPECT_EQ(written, checks.size());
  ASSERT_TRUE(fs::exists(dir / "log.jsonl"));
  size_t lost = 0;
  for (const korvane::test::LogEntry& e : sim.Log()) lost += e.Dir == "out" && e.Event == "lost";
  EXPECT_GT(lost, 0u);
}

TEST_F(DevsimProgram, EndsOnSigintAndWritesItsFiles) {
  Simulator sim({"--device", "0x10"}, dir);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  ASSERT_TRUE(sim.Open(9600));
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x01})), kOk10);
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x31, 0xFE, 0x32})), kOk10);
  ASSERT_EQ(sim.Stop(SIGINT), 0) << sim.Stderr();
  EXPECT_EQ(sim.Image(0x10), (Bytes{0x31, 0xFE, 0x32}));
  EXPECT_EQ(TakenPackets(sim), (std::vector<std::string>{"0x10 1B 00 6A 00 01", "0x10 31 FE 32"}));
}

TEST_F(DevsimProgram, ServesThroughItsLinkAndRemovesItAtExit) {
  const fs::path link = dir / "devsim-port";
  Simulator sim({"--device", "0x10", "--link", link.string()});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), fs::path(sim.Port));
  ASSERT_TRUE(sim.Open(9600, link.string()));
  EXPECT_EQ(sim.Exchange(kCheck10), kOk10);
  ASSERT_EQ(sim.Stop(), 0) << sim.Stderr();
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// --buses: each bus on its own port with its own speed, devices, log, files and link.
TEST_F(DevsimProgram, BusesAreIndependentEachOnItsOwnPort) {
  using namespace std::chrono_literals;
  const fs::path link = dir / "bus";
  Simulator sim({"--device", "0x10", "--link", link.string(), "--echo-log"}, dir / "out", 2);
  ASSERT_EQ(sim.Ports.size(), 2u) << sim.Stderr();
  EXPECT_NE(sim.Ports[0], sim.Ports[1]);
  EXPECT_EQ(fs::read_symlink(dir / "bus-1"), fs::path(sim.Ports[0]));
  EXPECT_EQ(fs::read_symlink(dir / "bus-2"), fs::path(sim.Ports[1]));

  ASSERT_TRUE(sim.Open(9600, sim.Ports[1]));
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x05, 0x07})), kOk10);  // bus 2 moves to 115200
  ASSERT_TRUE(sim.WaitForLineWithAll({"{\"bus\":2,", "\"event\":\"accepted\""}, 5s));
  sim.Close();
  ASSERT_TRUE(sim.Open(9600, sim.Ports[0]));  // bus 1 still listens at 9600
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x01})), kOk10);
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x31, 0xFE, 0x32})), kOk10);
  ASSERT_TRUE(sim.WaitForLineWithAll({"{\"bus\":1,", "\"event\":\"image\""}, 5s));
  sim.Close();
  ASSERT_TRUE(sim.Open(115200, sim.Ports[1]));
  EXPECT_EQ(sim.Exchange(kCheck10), kOk10);
  ASSERT_EQ(sim.Stop(), 0) << sim.Stderr();

  EXPECT_EQ(sim.Image(0x10, 1), (Bytes{0x31, 0xFE, 0x32}));
  EXPECT_TRUE(sim.Image(0x10, 2).empty());
  const auto taken = [&](const char* bus) {
    std::vector<std::string> packets;
    for (const korvane::test::LogEntry& e : korvane::test::ReadLog(dir / "out" / bus / "log.jsonl"))
      if (e.Dir == "in" && (e.Event == "accepted" || e.Event == "image")) packets.push_back(e.Addr + " " + e.Data);
    return packets;
  };
  EXPECT_EQ(taken("bus-1"), (std::vector<std::string>{"0x10 1B 00 6A 00 01", "0x10 31 FE 32"}));
  EXPECT_EQ(taken("bus-2"), (std::vector<std::string>{"0x10 05 07", "0x10 08"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "bus-1")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "bus-2")));
  EXPECT_NE(sim.Stderr().find("bus 2: "), std::string::npos) << sim.Stderr();
}

// After a run whose devices reset themselves, the bus listens at the start speed again, so
// a further run starts as the first one did.
struct ResetRun {
  const char* Name;
  std::string Package;  // the .ini, or "" for Args alone
  std::vector<std::string> Args;
  std::vector<Bytes> AtProgSpeed;  // the run's packets to 0x20 after the speed change
};

void PrintTo(const ResetRun& c, std::ostream* os) { *os << c.Name; }

class DevsimReset : public DevsimProgram, public ::testing::WithParamInterface<ResetRun> {};

TEST_P(DevsimReset, ServesTheNextRunAtTheStartSpeed) {
  const ResetRun& c = GetParam();
  std::vector<std::string> args = c.Args;
  if (!c.Package.empty()) {
    std::ofstream(dir / "reset.ini") << c.Package;
    std::ofstream(dir / "reset.bin") << "image";
    args = {"--package", (dir / "reset.ini").string()};
  }
  const std::string ok20 = "FF 00 01 20 FC 02 00 00 E3";
  const Bytes check20 = Packet(0x20, {0x08});
  Simulator sim(args, dir);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  ASSERT_TRUE(sim.Open(9600));
  EXPECT_EQ(sim.Exchange(Packet(0x20, {0x05, 0x07})), ok20);
  ASSERT_TRUE(sim.SetBaud(115200));
  for (const Bytes& data : c.AtProgSpeed) EXPECT_EQ(sim.Exchange(Packet(0x20, data)), ok20);
  ASSERT_TRUE(sim.SetBaud(9600));  // the next run
  EXPECT_EQ(sim.Exchange(check20), ok20);
  ASSERT_EQ(sim.Stop(), 0) << sim.Stderr();
  size_t resets = 0;
  for (const korvane::test::LogEntry& e : sim.Log()) resets += e.Event == "reset" && e.Addr == "0x20";
  EXPECT_EQ(resets, 1u);
}

// A package for device 0x20 (AUTO_SW_RESET left at its default, on) with the lines given.
std::string ResetPackage(const std::string& lines) {
  return "[Package]\nBIN_FILE=reset.bin\nFILE_TYP=1\nPROT_VER=0\nFAM_ID=1\nSTART_BAUD=9600\n"
         "PROG_BAUD=115200\nBYTE_x_PAYL=16\nPAYL_x_PCK=1\nRX_ADD=0x20\n" +
         lines;
}
const Bytes kErase1 = {0x1B, 0x00, 0x6A, 0x00, 0x01};
const Bytes kFlash = {0x1B, 0x00, 0xDD};

INSTANTIATE_TEST_SUITE_P(
    EachWay, DevsimReset,
    ::testing::Values(
        // ADD_INCR 0: one device takes both passes, and resets after the second image.
        ResetRun{
            "PackageWithOneAddressForTwoDevices",
            ResetPackage("NUM_DEV=2\nADD_INCR=0\n"),
            {},
            {{0x08}, {0x0E, 0x00, 0x6A, 0x01}, kErase1, {0x41}, {0x08}, {0x0E, 0x00, 0x6A, 0x01}, kErase1, {0x41}}},
        ResetRun{"PackageLeavingWriteFlash",
                 ResetPackage("NUM_DEV=1\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=500\n"),
                 {},
                 {{0x08}, kErase1, {0x41}, kFlash, kFlash}},
        ResetRun{
            "DeviceOptionAfterImage", "", {"--device", "0x20", "--auto-reset", "image"}, {{0x08}, kErase1, {0x41}}}),
    [](const auto& param) { return std::string(param.param.Name); });

// What --think-ms, --erase-ms and --line-rate add between a packet and its answer, read from
// the log's own fields.
struct TimingCase {
  const char* Name;
  std::vector<std::string> Args;
  bool LineRate;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.Name; }

class DevsimTiming : public DevsimProgram, public ::testing::WithParamInterface<TimingCase> {};

double NumberField(const std::string& line, const std::string& key) {
  const std::string start = "\"" + key + "\":";
  const size_t at = line.find(start);
  return at == std::string::npos ? -1.0 : std::strtod(line.c_str() + at + start.size(), nullptr);
}

TEST_P(DevsimTiming, AnswersComeAfterThinkEraseAndWireTime) {
  const TimingCase& c = GetParam();
  std::vector<std::string> args = {"--device", "0x10", "--think-ms", "30", "--erase-ms", "200"};
  args.insert(args.end(), c.Args.begin(), c.Args.end());
  Simulator sim(args, dir);
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  ASSERT_TRUE(sim.Open(9600));
  EXPECT_EQ(sim.Exchange(kCheck10), kOk10);
  EXPECT_EQ(sim.Exchange(Packet(0x10, {0x1B, 0x00, 0x6A, 0x00, 0x01})), kOk10);
  ASSERT_EQ(sim.Stop(), 0) << sim.Stderr();

  std::ifstream log(dir / "log.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);  // check, its answer, erase, its answer
  const double addedMs[] = {30, 30 + 200};
  for (size_t i = 0; i < 2; ++i) {
    const std::string& in = lines[2 * i];
    const std::string& out = lines[2 * i + 1];
    ASSERT_NE(in.find("\"dir\":\"in\""), std::string::npos) << in;
    ASSERT_NE(out.find("\"dir\":\"out\""), std::string::npos) << out;
    const double inMs = NumberField(in, "time_ms"), outMs = NumberField(out, "time_ms");
    const double inWire = NumberField(in, "wire_ms"), outWire = NumberField(out, "wire_ms");
    // 10 bits a byte at 9600 bit/s: 8 bytes of the check, 12 of the erase, 9 of an answer.
    EXPECT_NEAR(inWire, (i == 0 ? 8 : 12) * 10000.0 / 9600, 0.001) << in;
    EXPECT_NEAR(outWire, 9 * 10000.0 / 9600, 0.001) << out;
    // The answer leaves after the device's time, and under --line-rate also its wire time;
    // the packet itself arrived no sooner than its wire time after the start.
    EXPECT_NEAR(outMs - inMs, addedMs[i] + (c.LineRate ? outWire : 0.0), 0.002) << in << '\n' << out;
    if (c.LineRate) {
      EXPECT_GE(inMs, inWire) << in;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachMode, DevsimTiming,
                         ::testing::Values(TimingCase{"DeviceTimeOnly", {}, false},
                                           TimingCase{"LineRate", {"--line-rate"}, true}),
                         [](const auto& param) { return std::string(param.param.Name); });

}  // namespace
}  // namespace korvane::devsim
