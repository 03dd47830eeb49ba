// The Win32 serial backend on a real COM port: run by tools/windows/e2e.sh under Wine, with
// KORVANE_TEST_PORT naming a COM port that Wine maps to korvane-devsim's pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "link/SerialPort.h"

namespace korvane::test {
namespace {

class Win32PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* name = std::getenv("KORVANE_TEST_PORT");
    if (name == nullptr || *name == '\0') GTEST_SKIP() << "KORVANE_TEST_PORT names no COM port";
    name_ = name;
  }
  std::string name_;
};

TEST_F(Win32PortTest, OpenIsExclusiveUntilTheFirstCloses) {
  const std::unique_ptr<SerialPort> first = CreateSystemSerialPort();
  const std::unique_ptr<SerialPort> second = CreateSystemSerialPort();
  first->OpenPort(name_);
  ASSERT_EQ(first->LastErrorCode(), kSerialOk);
  second->OpenPort(name_);
  EXPECT_NE(second->LastErrorCode(), kSerialOk);
  first->OpenPort(name_);  // already open: stays as it is
  EXPECT_EQ(first->LastErrorCode(), kSerialOk);
  first->ClosePort();
  EXPECT_EQ(first->LastErrorCode(), kSerialOk);
  second->OpenPort(name_);
  EXPECT_EQ(second->LastErrorCode(), kSerialOk);
  second->ClosePort();
  second->ClosePort();  // harmless when closed
  EXPECT_EQ(second->LastErrorCode(), kSerialOk);
}

TEST_F(Win32PortTest, TakesTheTableSpeedsAndRefusesOthers) {
  const std::unique_ptr<SerialPort> port = CreateSystemSerialPort();
  port->ConfigurePort(9600);  // not open yet
  EXPECT_EQ(port->LastErrorCode(), kSerialFailed);
  port->OpenPort(name_);
  ASSERT_EQ(port->LastErrorCode(), kSerialOk);
  for (int32_t speed : {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400}) {
    port->ConfigurePort(speed);
    EXPECT_EQ(port->LastErrorCode(), kSerialOk) << speed;
    EXPECT_EQ(port->Speed(), speed);
  }
  for (int32_t speed : {0, -9600, 300, 12345, 460800}) {
    port->ConfigurePort(speed);
    EXPECT_EQ(port->LastErrorCode(), kSerialFailed) << speed;
    EXPECT_EQ(port->Speed(), 230400) << speed;  // the speed applied last stays
  }
  // RTS and DTR leave the outcome of the set-up as it was, whether the port has the lines or not.
  port->ConfigurePort(9600);
  port->SetRts(true);
  port->SetDtr(false);
  EXPECT_EQ(port->LastErrorCode(), kSerialOk);
  port->ClosePort();
}

TEST_F(Win32PortTest, AReadWithoutBytesTimesOutAndWritesDrain) {
  const std::unique_ptr<SerialPort> port = CreateSystemSerialPort();
  port->OpenPort(name_);
  ASSERT_EQ(port->LastErrorCode(), kSerialOk);
  port->ConfigurePort(9600);
  ASSERT_EQ(port->LastErrorCode(), kSerialOk);
  uint8_t byte = 0;
  for (int timeout : {5, 0, -1}) {
    EXPECT_EQ(port->ReceiveBytes(&byte, 1, timeout), 0) << timeout;
    EXPECT_EQ(port->LastErrorCode(), kSerialTimeout) << timeout;
  }
  // Bytes without an FF header: the simulated devices log them as noise and answer nothing.
  const uint8_t noise[] = {0x01, 0x02, 0x03, 0x04};
  port->SendBytes(noise, sizeof noise);
  EXPECT_EQ(port->LastErrorCode(), kSerialOk);
  int rounds = 0;
  while (port->OutputPending() > 0 && rounds < 5000) {
    port->NapForOutput();
    ++rounds;
  }
  EXPECT_EQ(port->OutputPending(), 0);
  EXPECT_EQ(port->LastErrorCode(), kSerialOk);
  EXPECT_EQ(port->ReceiveBytes(&byte, 1, 5), 0);
  port->ClosePort();
}

TEST_F(Win32PortTest, NamesThatAreNoComPortDoNotOpen) {
  const std::unique_ptr<SerialPort> port = CreateSystemSerialPort();
  for (const char* name : {"COM0", "COM", "com5", "/dev/ttyS0", "NUL", "CON", "C:\\windows\\win.ini", "COM250"}) {
    port->OpenPort(name);
    EXPECT_EQ(port->LastErrorCode(), kSerialFailed) << name;
    port->ClosePort();
  }
}

}  // namespace
}  // namespace korvane::test
