// What a production line trusts korvane-cli for: a package that addresses no device, or has
// warnings under --strict, is refused before any traffic; a reader that goes away or a hang-up
// never cuts a download short; --probe tells which devices answer; one failure, one message.
#include <csignal>

#include "cli/CliFixture.h"

namespace korvane::test {
namespace {

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string LastLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

class TrustTest : public CliTest {};

TEST_F(TrustTest, APackageThatAddressesNoDeviceIsRefusedBeforeAnyTraffic) {
  struct Case {
    const char* Name;
    const char* NumDev;  // replaces the base's NUM_DEV=1 line (line 8)
    const char* Reason;  // in the reason line
  };
  const Case cases[] = {
      {"a comment after the value", "NUM_DEV=2  # two devices", "fw.ini:8: NUM_DEV: "},
      {"no NUM_DEV", "", "fw.ini has no NUM_DEV line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string base = kBase;
    base.replace(base.find("NUM_DEV=1"), 9, c.NumDev);
    std::ofstream(dir / "fw.ini") << base;
    const Bytes image = Plain(300);
    std::ofstream(dir / "fw.bin", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 300);
    const std::string package = (dir / "fw.ini").string();

    Child check(Cli({"--check", package}));
    EXPECT_EQ(check.Wait(30s), 2) << check.Out << check.Err;
    EXPECT_NE(check.Out.find("Error: No device to program!\n"), std::string::npos) << check.Out;
    EXPECT_NE(check.Err.find(c.Reason), std::string::npos) << check.Err;

    Simulator sim = StartSimulator({"--device", "0x10"});
    ASSERT_FALSE(sim.Port.empty());
    Child run(Cli({"-p", sim.Port, package}));
    EXPECT_EQ(run.Wait(30s), 2) << run.Out << run.Err;
    EXPECT_EQ(run.Out, "Error: No device to program!\n");
    EXPECT_EQ(Count(run.Err, c.Reason), 1u) << run.Err;
    ASSERT_EQ(sim.Stop(), 0);
    EXPECT_TRUE(sim.Log().empty()) << "nothing was sent";
  }
}

TEST_F(TrustTest, WarningsComeBeforeTrafficAndStrictRefusesThem) {
  // A comment after a value: the lint warns, the run goes on without --strict.
  const std::string package = Package("REPEAT_PACKETS=Y ; always\n", Plain(300));
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty());
  {
    Child run(Cli({"-p", sim.Port, package}));
    EXPECT_EQ(run.Wait(30s), 0) << run.Out << run.Err;
    const size_t warning = run.Err.find("korvane-cli: " + package + ":10: warning: ");
    EXPECT_NE(warning, std::string::npos) << run.Err;
    EXPECT_LT(warning, run.Err.find("korvane-cli: " + sim.Port + ", package")) << "before the run's banner";
  }
  {
    Child strict(Cli({"-p", sim.Port, "--strict", package}));
    EXPECT_EQ(strict.Wait(30s), 2) << strict.Out << strict.Err;
    EXPECT_EQ(strict.Out, "Error: Package has lint warnings!\n");
    Child check(Cli({"--check", "--strict", package}));
    EXPECT_EQ(check.Wait(30s), 2);
  }
  ASSERT_EQ(sim.Stop(), 0);
  const std::vector<LogEntry> log = sim.Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const LogEntry& e) { return e.Data == "05 07"; }), 1)
      << "the refused runs sent nothing";
}

TEST_F(TrustTest, AReaderThatGoesAwayOrAHangUpNeverCutsADownloadShort) {
  const Bytes image = Plain(6400);
  const std::string package = Package("", image);
  Simulator sim = StartSimulator({"--think-ms", "2"});
  ASSERT_FALSE(sim.Port.empty());
  // korvane-cli ... 2>&1 | head -1: the reader is gone after the first line.
  const std::string report = (dir / "piped.jsonl").string();
  Child piped({"/bin/bash", "-c", "\"$@\" 2>&1 | head -1; exit ${PIPESTATUS[0]}", "bash", KORVANE_CLI, "-p", sim.Port,
               "--report", report, package});
  EXPECT_EQ(piped.Wait(60s), 0) << piped.Out;
  EXPECT_EQ(piped.Out, "Status: Downloading..\n");
  EXPECT_NE(LastLine(report).find("\"type\":\"end\","), std::string::npos);
  EXPECT_NE(LastLine(report).find("\"result\":\"ok\""), std::string::npos) << LastLine(report);

  // A hang-up is a stop: the report ends, and says how to finish.
  const std::string hung = (dir / "hung.jsonl").string();
  Child run(Cli({"-p", sim.Port, "--report", hung, package}));
  std::string err;
  ASSERT_TRUE(ReadUntil(run.ErrFd(), err, Clock::now() + 30s,
                        [](const std::string& t) { return t.find("0x10: 20 %") != std::string::npos; }));
  kill(run.Pid(), SIGHUP);
  EXPECT_EQ(run.Wait(30s), 130);
  EXPECT_NE(LastLine(hung).find("\"result\":\"stopped\""), std::string::npos) << LastLine(hung);
  EXPECT_NE(LastLine(hung).find("run again to finish"), std::string::npos) << LastLine(hung);
  EXPECT_NE((err + run.Err).find("korvane-cli: Stopped: run again to finish"), std::string::npos) << err + run.Err;

  // The next run finishes it.
  Child again(Cli({"-p", sim.Port, package}));
  EXPECT_EQ(again.Wait(60s), 0) << again.Out << again.Err;
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(sim.Image(0x10), image);
}

TEST_F(TrustTest, ProbeTellsWhichDevicesAnswerAndWhere) {
  const std::string package = Package("NUM_DEV=2\nADD_INCR=1\n", Plain(6400));
  // 0x11 is missing from the bus.
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty());
  Simulator one({"--device", "0x10"}, dir / "out-one");
  ASSERT_FALSE(one.Port.empty());
  {
    Child probe(Cli({"-p", sim.Port, "--probe", package}));
    EXPECT_EQ(probe.Wait(30s), 0) << probe.Out << probe.Err;
    EXPECT_EQ(probe.Out,
              "0x10: boot loader answers at 9600 bit/s\n0x11: boot loader answers at 9600 bit/s\n"
              "echo: none, the adapter does not hand back what it sends\n");
  }
  {
    Child probe(Cli({"-p", one.Port, "--probe", package}));
    EXPECT_EQ(probe.Wait(30s), 1) << probe.Out << probe.Err;
    EXPECT_EQ(probe.Out,
              "0x10: boot loader answers at 9600 bit/s\n0x11: no answer at 9600 bit/s nor at 115200 bit/s\n"
              "echo: none, the adapter does not hand back what it sends\n");
  }
  // A stopped download leaves 0x10 half-way at 115200; the probe finds it there and says so.
  {
    Child run(Cli({"-p", sim.Port, package}));
    std::string err;
    ASSERT_TRUE(ReadUntil(run.ErrFd(), err, Clock::now() + 30s,
                          [](const std::string& t) { return t.find("0x10: 20 %") != std::string::npos; }));
    kill(run.Pid(), SIGINT);
    EXPECT_EQ(run.Wait(30s), 130);
    Child probe(Cli({"-p", sim.Port, "--probe", package}));
    EXPECT_EQ(probe.Wait(30s), 0) << probe.Out << probe.Err;
    EXPECT_EQ(probe.Out,
              "0x10: boot loader answers at 115200 bit/s, half-way through an image (the next download finishes it)\n"
              "0x11: boot loader answers at 115200 bit/s, not sent back to 9600 bit/s\n"
              "echo: none, the adapter does not hand back what it sends\n");
  }
  ASSERT_EQ(sim.Stop(), 0);
  // Nothing erased or written by the probes: no erase after the stopped run's.
  size_t erases = 0;
  for (const auto& [addr, data] : sim.Incoming("accepted")) erases += data.rfind("1B 00 6A", 0) == 0;
  EXPECT_EQ(erases, 1u);
}

TEST_F(TrustTest, OneFailureOneMessage) {
  const std::string package = Package("REPEAT_PACKETS=Y\n", Plain(300));
  // Mute after the boot check, the parameter save, the erase and one image packet (and the
  // speed change): the second image packet goes unanswered ten times.
  Simulator sim = StartSimulator({"--fault", "mute:5"});
  ASSERT_FALSE(sim.Port.empty());
  const std::string report = (dir / "run.jsonl").string();
  Child run(Cli({"-p", sim.Port, "--report", report, package}));
  EXPECT_EQ(run.Wait(60s), 1);
  EXPECT_EQ(run.Out,
            "Status: Downloading..\nError: Timeout repeated packets!\nError: Programming failed!\n"
            "Status: Process stopped\n");
  EXPECT_EQ(Count(run.Err, "no answer in 10 tries"), 1u) << run.Err;
  // The report's image agrees with its tries: one packet answered at its first send, the
  // second sent ten times.
  std::ifstream in(report);
  std::string image;
  for (std::string line; std::getline(in, line);)
    if (line.find("\"type\":\"image\"") != std::string::npos) image = line;
  EXPECT_NE(image.find("\"repeats\":9"), std::string::npos) << image;
  ASSERT_EQ(sim.Stop(), 0);
}

}  // namespace
}  // namespace korvane::test
