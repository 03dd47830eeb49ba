// The whole sequence against the simulated boot loaders of korvane-devsim, behind the
// in-memory port: what the devices end up holding, speed changes included.
#include <gtest/gtest.h>

#include "ProgrammingFixture.h"
#include "devsim/SimBus.h"

namespace korvane::test {
namespace {

class SimulatedBusTest : public ProgrammingTest {
 protected:
  devsim::Bus bus{9600};

  void SetUp() override {
    ProgrammingTest::SetUp();
    port.OnPacket = nullptr;
    port.OnSend = [this](MemoryPort& p, const Bytes& bytes) {
      // The devices hear the bytes at the speed the port was set to.
      for (const devsim::Reply& reply :
           bus.Receive(bytes.data(), bytes.size(), p.Speed(), static_cast<double>(p.ElapsedMs)))
        p.Arrive(reply.Bytes);
    };
  }
};

TEST_F(SimulatedBusTest, ThreeDevicesHoldTheImageAndTheBusEndsAtTheStartSpeed) {
  for (uint8_t address : {0x10, 0x12, 0x14}) ASSERT_TRUE(bus.AddDevice({address, 1, 0}));
  Bytes image = Plain(2000);
  image[0] = 0xFF;
  image[777] = 0xFE;
  ASSERT_EQ(Run("NUM_DEV=3\nADD_INCR=2\nSYNC_TRIM=Y\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=300\n"
                "AUTO_SW_RESET=N\n",
                image),
            RunResult::Succeeded)
      << op.LastError();
  for (const devsim::Device& device : bus.Devices()) {
    SCOPED_TRACE(int(device.Id.Address));
    EXPECT_EQ(device.Image, image);
    ASSERT_FALSE(device.Commands.empty());
    EXPECT_EQ(device.Commands.back(), Bytes{0x01});
  }
  EXPECT_EQ(bus.ListenBaud(), 9600);
}

TEST_F(SimulatedBusTest, ADeviceAtTheWrongSpeedNeverAnswers) {
  // The devices already listen at 115200 (a stopped run left them there): the speed command
  // sent at 9600 is garbled and every try of it goes unanswered.
  devsim::Bus fast(115200);
  ASSERT_TRUE(fast.AddDevice({0x10, 1, 0}));
  port.OnSend = [&fast](MemoryPort& p, const Bytes& bytes) {
    for (const devsim::Reply& reply :
         fast.Receive(bytes.data(), bytes.size(), p.Speed(), static_cast<double>(p.ElapsedMs)))
      p.Arrive(reply.Bytes);
  };
  EXPECT_EQ(Run("", Plain(10)), RunResult::Failed);
  EXPECT_EQ(op.LastError(), "Changing baud rate to 115200 failed!");
  EXPECT_TRUE(fast.Devices()[0].Commands.empty());
}

}  // namespace
}  // namespace korvane::test
