/*
 * Runs the system's serial port against a real pseudo-terminal: the fixture holds the master side
 * and plays the device, while the port under test opens the other side by its path. Mostly one
 * thread works both ends in turn, which the terminal's buffers allow. A port has to be open before
 * it takes settings, and LastErrorCode speaks of the latest call, so it is read right after the
 * call it judges. The last two tests go through a Session and the bus calls instead.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <string>

#include "link/Bus485.h"
#include "programming/Exchange.h"
#include "link/PortList.h"
#include "link/SerialPort.h"
#include "LinkFixture.h"

namespace korvane::test {
namespace {

// The other end of a pseudo-terminal, playing the device.
class PtyTest : public ::testing::Test {
 protected:
  // The other side can be opened once grantpt and unlockpt have succeeded. ptsname returns a
  // buffer that a later call may overwrite, so the name is copied into path_.
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    path_ = ptsname(master_);
  }
  void TearDown() override { CloseMaster(); }

  // A test may call this before TearDown does. Setting -1 keeps the second call from closing a
  // descriptor number that has been reused since.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // Reads exactly count bytes from the device's end, or fails after ten seconds.
  Bytes ReadMaster(size_t count) {
    Bytes got;
    while (got.size() < count) {
      pollfd p{master_, POLLIN, 0};
      // The ten seconds start afresh for each piece that arrives. On a time-out the loop ends, and
      // the short result makes the caller's comparison fail.
      if (poll(&p, 1, 10000) <= 0) break;
      uint8_t buf[256];
      const ssize_t n = read(master_, buf, std::min(sizeof buf, count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  void WriteMaster(const Bytes& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  int master_ = -1;
  std::string path_;
};

TEST_F(PtyTest, ExchangesBytesBothWaysAndKeepsTheConnectionOverASpeedChange) {
  auto port = CreateSystemSerialPort();
  port->OpenPort(path_);
  ASSERT_EQ(port->LastErrorCode(), kSerialOk);
  port->ConfigurePort(9600);
  ASSERT_EQ(port->LastErrorCode(), kSerialOk);
  port->SetRts(true);
  port->SetDtr(false);
  EXPECT_EQ(port->LastErrorCode(), kSerialOk) << "modem lines refused by a pty are ignored";

  const Bytes frame{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x01, 0x08, 0xC5};
  port->SendBytes(frame.data(), frame.size());
  EXPECT_EQ(port->LastErrorCode(), kSerialOk);
  EXPECT_EQ(ReadMaster(frame.size()), frame);

  // The raw mode passes every byte unchanged, the line-discipline specials included.
  const Bytes special{0x03, 0x0A, 0x0D, 0x11, 0x13, 0x7F, 0xFF};
  // With a terminal's usual settings 03 would raise a signal, 0D would turn into 0A, and 11 and 13
  // would be swallowed as flow control.
  WriteMaster(special);
  Bytes got;
  for (int polls = 0; polls < 4000 && got.size() < special.size(); ++polls) {
    uint8_t b = 0;
    if (port->ReceiveBytes(&b, 1, 5) == 1) got.push_back(b);
  }
  EXPECT_EQ(got, special);

  port->OpenPort(path_);  // already open: stays as it is
  EXPECT_EQ(port->LastErrorCode(), kSerialOk);
  port->ConfigurePort(115200);
  ASSERT_EQ(port->LastErrorCode(), kSerialOk);
  EXPECT_EQ(port->Speed(), 115200);
  termios tio{};
  // On Linux the master side reports the settings of the side the port opened, so they can be
  // checked without going through the port.
  ASSERT_EQ(tcgetattr(master_, &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), B115200);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);

  port->SendBytes(frame.data(), frame.size());
  EXPECT_EQ(ReadMaster(frame.size()), frame) << "the same connection after the speed change";

  port->ConfigurePort(14400);
  EXPECT_NE(port->LastErrorCode(), kSerialOk) << "a speed outside the table";
  port->ClosePort();
  EXPECT_EQ(port->LastErrorCode(), kSerialOk);
  port->ConfigurePort(9600);
  EXPECT_NE(port->LastErrorCode(), kSerialOk) << "a closed port takes no settings";
}

TEST_F(PtyTest, ReceiveTimesOutWithoutBytes) {
  auto port = CreateSystemSerialPort();
  port->OpenPort(path_);
  uint8_t b = 0;
  EXPECT_EQ(port->ReceiveBytes(&b, 1, 5), 0);
  EXPECT_EQ(port->LastErrorCode(), kSerialTimeout);
}

// ConfigurePort is not called and the answer holds no newline, so the port must have left
// line-by-line input without it.
TEST_F(PtyTest, BurstIsHandedOutOneByteAtATimeInOrder) {
  auto port = CreateSystemSerialPort();
  port->OpenPort(path_);
  ASSERT_EQ(port->LastErrorCode(), kSerialOk);
  const Bytes answer{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x00, 0x00, 0x67};
  WriteMaster(answer);
  Bytes got;
  for (size_t i = 0; i < answer.size(); ++i) {
    uint8_t b = 0;
    // The wait is long, so that only a fault could make a poll come back empty.
    ASSERT_EQ(port->ReceiveBytes(&b, 1, 10000), 1) << "byte " << i;
    EXPECT_EQ(port->LastErrorCode(), kSerialOk);
    got.push_back(b);
  }
  EXPECT_EQ(got, answer);

  // A larger request takes what is held, and the port forgets it when it closes.
  WriteMaster({0x01, 0x02, 0x03});
  uint8_t first = 0;
  ASSERT_EQ(port->ReceiveBytes(&first, 1, 10000), 1);
  uint8_t rest[8] = {};
  // Gives the 2 bytes left instead of failing for want of 8, so a caller must go by the count
  // returned.
  ASSERT_EQ(port->ReceiveBytes(rest, 8, 10000), 2);
  EXPECT_EQ(first, 0x01);
  EXPECT_EQ(rest[0], 0x02);
  EXPECT_EQ(rest[1], 0x03);
}

TEST_F(PtyTest, PseudoTerminalQueueIsEmptyRightAfterAWrite) {
  auto port = CreateSystemSerialPort();
  port->OpenPort(path_);
  port->ConfigurePort(115200);
  // Refused lines, asked again and again, leave the port working.
  for (int i = 0; i < 3; ++i) {
    port->SetRts(i % 2 == 0);
    port->SetDtr(i % 2 != 0);
  }
  const Bytes frame{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x01, 0x08, 0xC5};
  port->SendBytes(frame.data(), frame.size());
  // Asked before the device's end has read anything: bytes that have crossed to the other side no
  // longer count as pending.
  EXPECT_EQ(port->OutputPending(), 0);
  EXPECT_EQ(port->LastErrorCode(), kSerialOk);
  EXPECT_EQ(ReadMaster(frame.size()), frame);
}

volatile sig_atomic_t g_signals = 0;
extern "C" void CountSignal(int) { g_signals = g_signals + 1; }

TEST_F(PtyTest, SignalEndsTheWaitAtOnce) {
  // As korvane-cli installs its handlers: restarting calls, which poll() never is.
  // The handler stays: a signal still on its way must not end the test program.
  struct sigaction action {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
  g_signals = 0;

  auto port = CreateSystemSerialPort();
  port->OpenPort(path_);
  ASSERT_EQ(port->LastErrorCode(), kSerialOk);
  // A wait of ten minutes, which only the signal can end before the test's own time limit.
  std::atomic<bool> returned{false};
  // Taken here, since inside the lambda pthread_self would name the signalling thread.
  const pthread_t waiter = pthread_self();
  std::thread signaller([&] {
    // A single signal could land before the wait has begun and not interrupt it, so they are
    // repeated until the call has returned.
    while (!returned.load()) {
      pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  uint8_t b = 0;
  const int got = port->ReceiveBytes(&b, 1, 600000);
  // No ASSERT may leave the function before the join, because destroying a thread that is still
  // joinable ends the program. The results are therefore kept in locals and judged afterwards, and
  // returned is set first, or join would wait for ever.
  const int error = port->LastErrorCode();
  returned = true;
  signaller.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(error, kSerialTimeout) << "an interrupted wait is a time-out, not a failure";
  EXPECT_GE(g_signals, 1);

  // The port still works afterwards.
  WriteMaster({0x5A});
  ASSERT_EQ(port->ReceiveBytes(&b, 1, 10000), 1);
  EXPECT_EQ(b, 0x5A);
}

TEST_F(PtyTest, SecondOpenOfTheSamePortFailsUntilTheFirstCloses) {
  std::string dirTemplate = ::testing::TempDir() + "korvane-link-XXXXXX";
  // mkdtemp writes the final name over the X's in place, so it needs the string's own buffer.
  ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
  const std::string dir = dirTemplate;
  const std::string link = std::string(dir) + "/bus";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);

  // Something else holds the device open without claiming it, as the simulator does.
  const int bystander = open(path_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(bystander, 0);

  auto first = CreateSystemSerialPort();
  auto second = CreateSystemSerialPort();
  // The first port opens through the link and the second tries both names, so the claim has to
  // hold for the device itself, not for one spelling of its path. The bystander's plain open must
  // not count as a claim.
  first->OpenPort(link);
  EXPECT_EQ(first->LastErrorCode(), kSerialOk) << "a symbolic link names the device";
  second->OpenPort(path_);
  EXPECT_NE(second->LastErrorCode(), kSerialOk);
  second->OpenPort(link);
  EXPECT_NE(second->LastErrorCode(), kSerialOk);

  first->ClosePort();
  second->OpenPort(path_);
  EXPECT_EQ(second->LastErrorCode(), kSerialOk) << "free again once closed";
  second->ClosePort();

  close(bystander);
  unlink(link.c_str());
  rmdir(dir.c_str());
}

// /dev/null exists and can be opened like a file, so a successful open is not enough: the port
// also has to notice that it is no terminal.
TEST_F(PtyTest, NamesThatAreNoDeviceDoNotOpen) {
  auto port = CreateSystemSerialPort();
  for (const char* name : {"/nonexistent/port", "not-a-port", "/dev/null"}) {
    port->OpenPort(name);
    EXPECT_NE(port->LastErrorCode(), kSerialOk) << name;
  }
}

TEST_F(PtyTest, OtherEndClosingEndsTheWaitAsAFailure) {
  auto port = CreateSystemSerialPort();
  RecordingOperator op;
  Session session{op, *port};
  session.PortName = path_;
  ASSERT_TRUE(ConnectToCom(session, 9600));

  // Called from inside the receive, so the device vanishes during the wait and not before it.
  op.OnEvents = [this](RecordingOperator& o) {
    if (o.EventRounds == 2) CloseMaster();
  };
  EXPECT_FALSE(Bus485Receive(session.Bus, 20000));
  // Read before the next bus call, which may replace the code. kSerialGone keeps a vanished device
  // apart from a silent one, which gives kSerialTimeout.
  EXPECT_EQ(port->LastErrorCode(), kSerialGone);
  EXPECT_EQ(op.EventRounds, 3) << "the first poll after the close ends the wait";

  const Bytes frame{0x01};
  Bus485Transmit(session.Bus, frame.data(), 1);  // returns on a vanished port
  Bus485Disconnect(session.Bus);
  EXPECT_EQ(port->LastErrorCode(), kSerialOk);
}

TEST_F(PtyTest, AnswerFromTheOtherEndIsCollected) {
  auto port = CreateSystemSerialPort();
  RecordingOperator op;
  Session session{op, *port};
  session.PortName = path_;
  ASSERT_TRUE(ConnectToCom(session, 115200));
  const Bytes frame{0xFF, 0x00, 0x01, 0x10, 0xFC, 0x01, 0x08, 0xC5};
  Bus485Transmit(session.Bus, frame.data(), static_cast<int32_t>(frame.size()));
  EXPECT_EQ(ReadMaster(frame.size()), frame);
  // The answer is already on its way before Bus485Receive starts, so a receive that began by
  // discarding input would lose it.
  WriteMaster(kStatusOk);
  EXPECT_TRUE(Bus485Receive(session.Bus, 20000));
  Bus485Disconnect(session.Bus);
}

}  // namespace
}  // namespace korvane::test
