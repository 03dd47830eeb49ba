// The whole sequence against the simulated boot loaders of korvane-devsim, behind the
// in-memory port: what the devices end up holding, speed changes included.
#include <gtest/gtest.h>

#include "ProgrammingFixture.h"
#include "core/RunSummary.h"
#include "devsim/SimBus.h"
#include "support/TrafficRecorder.h"

namespace korvane::test {
namespace {

class SimulatedBusTest : public ProgrammingTest {
 protected:
  devsim::Bus bus{9600};
  // The adapter hears its own transmission: every byte sent comes back before any answer.
  bool echo = false;

  void SetUp() override {
    ProgrammingTest::SetUp();
    port.OnPacket = nullptr;
    port.OnSend = [this](MemoryPort& p, const Bytes& bytes) {
      if (echo) p.Arrive(bytes);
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

TEST_F(SimulatedBusTest, ADeviceLeftAtTheProgrammingSpeedIsFoundThere) {
  // The devices already listen at 115200 (a stopped run left them there): the speed command
  // sent at 9600 is garbled and every try of it goes unanswered; the run looks at 115200,
  // where the device refuses the 00 that tells an idle boot loader, and goes on there.
  devsim::Bus fast(9600);
  ASSERT_TRUE(fast.AddDevice({0x10, 1, 0}));
  const uint8_t up[] = {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x05, 0x07, 0x1B};
  ASSERT_EQ(fast.Receive(up, sizeof up, 9600, 0).size(), 1u);
  ASSERT_EQ(fast.ListenBaud(), 115200);
  port.OnSend = [&fast](MemoryPort& p, const Bytes& bytes) {
    for (const devsim::Reply& reply :
         fast.Receive(bytes.data(), bytes.size(), p.Speed(), static_cast<double>(p.ElapsedMs)))
      p.Arrive(reply.Bytes);
  };
  const Bytes image = Plain(10);
  EXPECT_EQ(Run("AUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=250\n", image), RunResult::Succeeded) << op.LastError();
  EXPECT_EQ(fast.Devices()[0].Image, image);
  EXPECT_EQ(fast.ListenBaud(), 9600) << "moved back at the end";
}

TEST_F(SimulatedBusTest, ADeviceAtNeitherSpeedFailsSayingSo) {
  // A device at a speed that the package names nowhere (as one already rebooted into its
  // firmware would be): neither the speed change nor the look at 115200 is answered.
  devsim::Bus fast(57600);
  ASSERT_TRUE(fast.AddDevice({0x10, 1, 0}));
  port.OnSend = [&fast](MemoryPort& p, const Bytes& bytes) {
    for (const devsim::Reply& reply :
         fast.Receive(bytes.data(), bytes.size(), p.Speed(), static_cast<double>(p.ElapsedMs)))
      p.Arrive(reply.Bytes);
  };
  EXPECT_EQ(Run("", Plain(10)), RunResult::Failed);
  EXPECT_EQ(op.LastError(), "Changing baud rate to 115200 failed!");
  EXPECT_NE(session.Record.Reason().find("neither at 9600 bit/s (START_BAUD) nor at 115200 bit/s (PROG_BAUD)"),
            std::string::npos)
      << session.Record.Reason();
  EXPECT_TRUE(fast.Devices()[0].Commands.empty());
}

// The steps that the record ends, as (step, result), in order.
class StepLog : public RunObserver {
 public:
  std::vector<StepEnd> Steps;
  void StepEnded(const StepEnd& step) override { Steps.push_back(step); }
  bool Has(const std::string& step, StepResult result) const {
    for (const StepEnd& s : Steps)
      if (s.Step == step && s.Result == result) return true;
    return false;
  }
};

// No device behind an adapter that echoes: every command comes back as it was sent, with the
// shape of an answer. Whatever the package's geometry and speeds, the run never ends ok.
struct GeometryCase {
  const char* Name;
  const char* Descriptor;
  bool Resume = false;
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.Name; }

class EchoWithoutDevices : public SimulatedBusTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(EchoWithoutDevices, NeverEndsOk) {
  echo = true;
  session.Options.Resume = GetParam().Resume;
  EXPECT_EQ(Run(GetParam().Descriptor, Plain(3000)), RunResult::Failed);
  EXPECT_FALSE(Reported("Downloading OK"));
  EXPECT_NE(session.Record.Reason().find("echo"), std::string::npos) << session.Record.Reason();
  EXPECT_EQ(session.Bus.Echo, EchoState::Echoes);
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, EchoWithoutDevices,
    ::testing::Values(GeometryCase{"OneFrameOf64APacket",
                                   "BYTE_x_PAYL=64\nPAYL_x_PCK=1\nNUM_DEV=2\nADD_INCR=1\nAUTO_SW_RESET=Y\n"},
                      GeometryCase{"TwoFramesOf64",
                                   "BYTE_x_PAYL=64\nPAYL_x_PCK=2\nNUM_DEV=2\nADD_INCR=1\nSEND_WRITE_FLASH_COMM=Y\n"
                                   "WR_FLASH_TIME_OUT=300\nAUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=300\n"},
                      GeometryCase{"ThirtyFramesOf125", "BYTE_x_PAYL=125\nPAYL_x_PCK=30\n"},
                      GeometryCase{"OneByteFrames", "BYTE_x_PAYL=1\nPAYL_x_PCK=1\n"},
                      GeometryCase{"OneSpeed", "PROG_BAUD=9600\nBYTE_x_PAYL=64\nPAYL_x_PCK=1\nSYNC_TRIM=Y\n"},
                      GeometryCase{"OneSpeedResumed", "PROG_BAUD=9600\nBYTE_x_PAYL=16\nPAYL_x_PCK=1\n", true},
                      GeometryCase{"Resumed", "BYTE_x_PAYL=64\nPAYL_x_PCK=1\n", true}),
    [](const ::testing::TestParamInfo<GeometryCase>& p) { return std::string(p.param.Name); });

TEST_F(SimulatedBusTest, DevicesBehindAnEchoingAdapterTakeTheirImage) {
  echo = true;
  for (uint8_t address : {0x10, 0x11}) ASSERT_TRUE(bus.AddDevice({address, 1, 0}));
  Bytes image = Plain(3000);
  image[5] = 0xFF;
  image[600] = 0xFE;
  ASSERT_EQ(Run("NUM_DEV=2\nADD_INCR=1\nBYTE_x_PAYL=64\nPAYL_x_PCK=2\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=300\n"
                "AUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=300\n",
                image),
            RunResult::Succeeded)
      << op.LastError() << ": " << session.Record.Reason();
  for (const devsim::Device& device : bus.Devices()) EXPECT_EQ(device.Image, image) << int(device.Id.Address);
}

// The first device of the package is dead; the second hears the speed change as every device
// does, and answers it.
class DeadFirstDevice : public SimulatedBusTest {
 protected:
  void SetUp() override {
    SimulatedBusTest::SetUp();
    for (uint8_t address : {0x10, 0x11}) ASSERT_TRUE(bus.AddDevice({address, 1, 0}));
    std::string error;
    const auto fault = devsim::ParseFault("noboot@0x10", &error);
    ASSERT_TRUE(fault) << error;
    bus.AddFault(*fault);
    session.Record.Attach(steps);
  }
  void TearDown() override {
    session.Record.Detach(steps);
    SimulatedBusTest::TearDown();
  }
  const std::string kTwoDevices = "NUM_DEV=2\nADD_INCR=1\nAUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=300\n";
  StepLog steps;
};

TEST_F(DeadFirstDevice, KeepGoingProgramsTheOthers) {
  session.Options.KeepGoing = true;
  const Bytes image = Plain(1500);
  EXPECT_EQ(Run(kTwoDevices, image), RunResult::Failed);
  EXPECT_EQ(bus.FindDevice(0x11)->Image, image);
  EXPECT_TRUE(bus.FindDevice(0x10)->Image.empty());
  EXPECT_EQ(session.Record.DeviceResultOf(0), DeviceResult::Failed);
  EXPECT_EQ(session.Record.DeviceResultOf(1), DeviceResult::Ok);
  EXPECT_TRUE(steps.Has(steps::kSpeedChange, StepResult::Ok));
  EXPECT_TRUE(Reported("Device is not in boot mode!"));
}

TEST_F(DeadFirstDevice, APlainRunFailsAtTheDeadDevice) {
  EXPECT_EQ(Run(kTwoDevices, Plain(1500)), RunResult::Failed);
  EXPECT_EQ(op.LastError(), "Device is not in boot mode!");
  EXPECT_EQ(session.Record.Reason().rfind("0x10, boot-mode check (08): no answer", 0), 0u) << session.Record.Reason();
}

TEST_F(SimulatedBusTest, AnUnansweredSpeedChangeIsRecordedAsTheSearchItWas) {
  // The devices wait at 115200, where a stopped run left them: the speed change at 9600 goes
  // unanswered, then the search finds them. The record holds one search that ended ok, at
  // the speed where they were, and no failed step.
  devsim::Bus fast(9600);
  ASSERT_TRUE(fast.AddDevice({0x10, 1, 0}));
  const uint8_t up[] = {0xFF, 0x00, 0x01, 0x10, 0xFC, 0x02, 0x05, 0x07, 0x1B};
  ASSERT_EQ(fast.Receive(up, sizeof up, 9600, 0).size(), 1u);
  port.OnSend = [&fast](MemoryPort& p, const Bytes& bytes) {
    for (const devsim::Reply& reply :
         fast.Receive(bytes.data(), bytes.size(), p.Speed(), static_cast<double>(p.ElapsedMs)))
      p.Arrive(reply.Bytes);
  };
  StepLog steps;
  session.Record.Attach(steps);
  ASSERT_EQ(Run("AUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=250\n", Plain(10)), RunResult::Succeeded) << op.LastError();
  session.Record.Detach(steps);
  ASSERT_FALSE(steps.Steps.empty());
  const StepEnd& first = steps.Steps.front();
  EXPECT_EQ(first.Step, steps::kFindDevices);
  EXPECT_EQ(first.Result, StepResult::Ok);
  EXPECT_EQ(first.Speed, 115200);
  EXPECT_EQ(first.Tries, 13) << "twelve speed changes and the look that found them";
  for (const StepEnd& step : steps.Steps) EXPECT_EQ(step.Result, StepResult::Ok) << step.Step;
}

// The details view's model and the run's record say the same of every device, whatever the
// run's outcome: the one is fed by the other, and the owner of each step is decided once.
class DeviceEnds : public RunObserver {
 public:
  std::vector<DeviceEnd> Ends;
  void DeviceEnded(const DeviceEnd& end) override { Ends.push_back(end); }
};

struct OutcomeCase {
  const char* Name;
  const char* Fault;                                             // for the simulated bus, "" for none
  std::function<void(RecordingOperator&, MemoryPort&)> Disturb;  // a stop, a lost port
  RunResult Result;
  std::vector<DeviceResult> Devices;  // 0x10, 0x11
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.Name; }

class DetailsAndRecord : public SimulatedBusTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(DetailsAndRecord, AgreeOnEveryDevice) {
  const OutcomeCase& c = GetParam();
  for (uint8_t address : {0x10, 0x11}) ASSERT_TRUE(bus.AddDevice({address, 1, 0}));
  if (*c.Fault) {
    std::string error;
    const auto fault = devsim::ParseFault(c.Fault, &error);
    ASSERT_TRUE(fault) << error;
    bus.AddFault(*fault);
  }
  RunSummary summary;
  DeviceEnds ends;
  session.Record.Attach(summary);
  session.Record.Attach(ends);
  if (c.Disturb) c.Disturb(op, port);
  const RunResult result =
      Run("NUM_DEV=2\nADD_INCR=1\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=300\nAUTO_SW_RESET=N\n"
          "AUTO_RESET_TIME_OUT=300\n",
          Plain(1500));
  FinishRun(session, result);
  session.Record.Detach(summary);
  session.Record.Detach(ends);
  EXPECT_EQ(result, c.Result) << op.LastError();
  ASSERT_EQ(ends.Ends.size(), c.Devices.size());
  const RunSummaryView view = summary.Snapshot();
  ASSERT_EQ(view.Devices.size(), c.Devices.size());
  for (size_t i = 0; i < c.Devices.size(); ++i) {
    SCOPED_TRACE(AddressText(ends.Ends[i].Address));
    EXPECT_EQ(ends.Ends[i].Result, c.Devices[i]) << DeviceResultName(ends.Ends[i].Result);
    const DeviceState expected = [&] {
      switch (c.Devices[i]) {
        case DeviceResult::Ok: return DeviceState::Done;
        case DeviceResult::Failed: return DeviceState::Failed;
        case DeviceResult::Stopped: return DeviceState::Stopped;
        case DeviceResult::NotReached: return DeviceState::NotReached;
        case DeviceResult::Unfinished: return DeviceState::Unfinished;
      }
      return DeviceState::Waiting;
    }();
    EXPECT_EQ(view.Devices[i].State, expected) << DeviceStateText(view.Devices[i]);
    EXPECT_EQ(view.Devices[i].Reason, ends.Ends[i].Reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachOutcome, DetailsAndRecord,
    ::testing::Values(OutcomeCase{"Success", "", nullptr, RunResult::Succeeded, {DeviceResult::Ok, DeviceResult::Ok}},
                      // 0x10 took its image, but the run ended before its write flash and reboot.
                      OutcomeCase{"DeadSecondDevice",
                                  "noboot@0x11",
                                  nullptr,
                                  RunResult::Failed,
                                  {DeviceResult::Unfinished, DeviceResult::Failed}},
                      OutcomeCase{"RefusedCommand",
                                  "refuse:0x0E@0x10",
                                  nullptr,
                                  RunResult::Failed,
                                  {DeviceResult::Failed, DeviceResult::NotReached}},
                      OutcomeCase{"Stop",
                                  "",
                                  [](RecordingOperator& o, MemoryPort& p) {
                                    o.OnEvents = [&p](RecordingOperator& r) {
                                      if (p.Packets.size() >= 6) r.Stop = true;  // in 0x10's image
                                    };
                                  },
                                  RunResult::Stopped,
                                  {DeviceResult::Stopped, DeviceResult::NotReached}},
                      OutcomeCase{"LostPort",
                                  "",
                                  [](RecordingOperator&, MemoryPort& p) {
                                    p.OnPoll = [](MemoryPort& m) {
                                      if (m.Packets.size() >= 6) m.Gone = true;
                                    };
                                  },
                                  RunResult::Failed,
                                  {DeviceResult::Failed, DeviceResult::NotReached}}),
    [](const ::testing::TestParamInfo<OutcomeCase>& p) { return std::string(p.param.Name); });

// Junk instead of one step's answer, at every send of it: the run ends with that step's
// error and never with "Downloading OK". Seven 00 bytes (a line held low) and the good
// answer with its FF hit (55 in its place) were both taken for good answers once.
struct JunkCase {
  const char* Name;
  const char* Fault;
  const char* Error;
};

void PrintTo(const JunkCase& c, std::ostream* os) { *os << c.Name; }

class JunkedStep : public SimulatedBusTest, public ::testing::WithParamInterface<JunkCase> {};

TEST_P(JunkedStep, EndsWithTheStepsError) {
  const JunkCase& c = GetParam();
  ASSERT_TRUE(bus.AddDevice({0x10, 1, 0}));
  std::string error;
  auto fault = devsim::ParseFault(c.Fault, &error);
  ASSERT_TRUE(fault) << error;
  bus.AddFault(*fault);
  TrafficRecorder traffic;
  session.Record.Attach(traffic);
  // Packets of device 0x10: 1 speed up, 2 boot-mode check, 3 permanent parameters, 4 temporary
  // parameters, 5 erase, 6 and 7 image, 8 and 9 write flash in and out, 10 speed down, 11 reboot.
  EXPECT_EQ(Run("SYNC_TRIM=Y\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=300\nAUTO_SW_RESET=N\n"
                "AUTO_RESET_TIME_OUT=300\n",
                Plain(1000)),
            RunResult::Failed);
  EXPECT_EQ(op.LastError(), c.Error);
  EXPECT_FALSE(Reported("Downloading OK"));
  EXPECT_GT(traffic.BytesOf(LinkEvent::Skipped), 0u) << "the junk was skipped, not judged";
  session.Record.Detach(traffic);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, JunkedStep,
    ::testing::Values(
        JunkCase{"SpeedChange", "junk:7:00:1", "Changing baud rate to 115200 failed!"},
        JunkCase{"BootModeCheck", "junk:7:00:2", "Device is not in boot mode!"},
        JunkCase{"PermanentParameters", "junk:7:00:3", "Saving perm. param. failed!"},
        JunkCase{"PermanentParametersAnswerWithoutItsFf", "junk:9:55000110FC02000067:3", "Saving perm. param. failed!"},
        JunkCase{"TemporaryParameters", "junk:7:00:4", "Saving temp. param. failed!"},
        JunkCase{"Erase", "junk:7:00:5", "Erasing flash timeout!"},
        JunkCase{"FirstImagePacket", "junk:7:00:6", "Programming failed!"},
        JunkCase{"LastImagePacket", "junk:7:00:7", "Programming failed!"},
        JunkCase{"FirstImagePacketAnswerWithoutItsFf", "junk:9:55000110FC02000067:6", "Programming failed!"},
        JunkCase{"EnteringWriteFlash", "junk:7:00:8", "No answer after entering write flash!"},
        JunkCase{"ExitingWriteFlash", "junk:7:00:9", "No answer after exiting write flash!"},
        JunkCase{"SpeedDown", "junk:7:00:10", "Changing baud rate to 9600 failed!"},
        JunkCase{"Reboot", "junk:7:00:11", "Device is not rebooting!"},
        JunkCase{"EveryAnswerALineHeldLow", "junk:64", "Changing baud rate to 115200 failed!"}),
    [](const ::testing::TestParamInfo<JunkCase>& p) { return std::string(p.param.Name); });

}  // namespace
}  // namespace korvane::test
