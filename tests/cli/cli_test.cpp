// korvane-cli against korvane-devsim over a pseudo-terminal: what each device received, in
// what order, and what the command line printed and returned.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sstream>

#include "cli/CliFixture.h"

namespace korvane::test {
namespace {

// --- Downloads into simulated devices -------------------------------------------------

struct Download {
  const char* Name;
  std::string Lines;             // descriptor lines over the base
  std::vector<std::string> Sim;  // further simulator options
  Bytes Image;
  Entries Commands;              // every command the devices took, in order
  std::vector<uint8_t> Devices;  // whose image must equal the package's
};

void PrintTo(const Download& d, std::ostream* os) { *os << d.Name; }

class DownloadTest : public CliTest, public ::testing::WithParamInterface<Download> {};

TEST_P(DownloadTest, EveryDeviceGetsTheImageAndItsCommandsInOrder) {
  const Download& d = GetParam();
  const std::string package = Package(d.Lines, d.Image);
  Simulator sim = StartSimulator(d.Sim);
  ASSERT_FALSE(sim.Port.empty()) << "korvane-devsim gave no PORT line";

  Child cli(Cli({"--port", sim.Port, package}));
  ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  EXPECT_EQ(cli.Out, "Status: Downloading..\nStatus: Downloading OK\n");
  // Without a terminal: no bar, but a closing line per device with the bytes it took.
  EXPECT_EQ(cli.Err.find('\r'), std::string::npos) << cli.Err;
  for (uint8_t address : d.Devices) {
    char line[64];
    std::snprintf(line, sizeof line, "korvane-cli: 0x%02X: ok, %zu bytes in ", address, d.Image.size());
    EXPECT_NE(cli.Err.find(line), std::string::npos) << line << "\n" << cli.Err;
  }

  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(sim.Incoming("accepted"), d.Commands);
  for (uint8_t address : d.Devices) EXPECT_EQ(sim.Image(address), d.Image) << int(address);
}

// FE and FF alternating: 16 image bytes a frame, 32 a packet, so 200 bytes make 7 packets.
Bytes Escaped() {
  Bytes bytes(200);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = i % 2 ? 0xFF : 0xFE;
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Packages, DownloadTest,
    ::testing::Values(Download{"OneDevice",
                               "",
                               {},
                               Plain(300),
                               {{"0x10", "05 07"}, {"0x10", "08"}, {"0x10", "0E 00 6A FF"}, {"0x10", "1B 00 6A 00 05"}},
                               {0x10}},
                      Download{"ThreeDevicesWithClosingCommands",
                               "NUM_DEV=3\nADD_INCR=2\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=500\n"
                               "AUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=500\n",
                               {},
                               Plain(300),
                               {{"0x10", "05 07"},
                                {"0x10", "08"},
                                {"0x10", "0E 00 6A FF"},
                                {"0x10", "1B 00 6A 00 05"},
                                {"0x12", "08"},
                                {"0x12", "0E 00 6A FF"},
                                {"0x12", "1B 00 6A 00 05"},
                                {"0x14", "08"},
                                {"0x14", "0E 00 6A FF"},
                                {"0x14", "1B 00 6A 00 05"},
                                {"0x10", "1B 00 DD"},
                                {"0x12", "1B 00 DD"},
                                {"0x14", "1B 00 DD"},
                                {"0x10", "1B 00 DD"},
                                {"0x12", "1B 00 DD"},
                                {"0x14", "1B 00 DD"},
                                {"0x14", "05 03"},
                                {"0x10", "01"},
                                {"0x12", "01"},
                                {"0x14", "01"}},
                               {0x10, 0x12, 0x14}},
                      Download{"NegativeIncrement",
                               "RX_ADD=0x20\nNUM_DEV=2\nADD_INCR=-3\n",
                               {},
                               Plain(300),
                               {{"0x20", "05 07"},
                                {"0x20", "08"},
                                {"0x20", "0E 00 6A FF"},
                                {"0x20", "1B 00 6A 00 05"},
                                {"0x1D", "08"},
                                {"0x1D", "0E 00 6A FF"},
                                {"0x1D", "1B 00 6A 00 05"}},
                               {0x20, 0x1D}},
                      // NUM_DEV=0 is refused before any traffic: TrustTest.
                      Download{"EqualSpeedsAndReboot",
                               "PROG_BAUD=9600\nAUTO_SW_RESET=N\n",
                               {},
                               Plain(300),
                               {{"0x10", "08"}, {"0x10", "0E 00 6A FF"}, {"0x10", "1B 00 6A 00 05"}, {"0x10", "01"}},
                               {0x10}},
                      Download{"SyncTrim",
                               "SYNC_TRIM=Y\nSYNC_TRIM_PRTY_H=0x12\nSYNC_TRIM_PRTY_L=0x34\nSYNC_TRIM_VAL=0xFE\n",
                               {},
                               Plain(300),
                               {{"0x10", "05 07"},
                                {"0x10", "08"},
                                {"0x10", "0E 00 6A FF"},
                                {"0x10", "0F 12 34 FE"},
                                {"0x10", "1B 00 6A 00 05"}},
                               {0x10}},
                      Download{"ImageOfFeAndFf",
                               "",
                               {},
                               Escaped(),
                               {{"0x10", "05 07"}, {"0x10", "08"}, {"0x10", "0E 00 6A FF"}, {"0x10", "1B 00 6A 00 07"}},
                               {0x10}},
                      Download{"RepeatedPacketAnsweredAtTheFourthSend",
                               "REPEAT_PACKETS=Y\n",
                               {"--fault", "drop:5:3"},
                               Plain(300),
                               {{"0x10", "05 07"}, {"0x10", "08"}, {"0x10", "0E 00 6A FF"}, {"0x10", "1B 00 6A 00 05"}},
                               {0x10}}),
    [](const ::testing::TestParamInfo<Download>& p) { return std::string(p.param.Name); });

// --- Line junk instead of an answer -----------------------------------------------------

// Packets of device 0x10 with kJunkLines and Plain(300): 1 speed up (05 07), 2 boot-mode
// check, 3 permanent parameters, 4 erase, 5 to 9 image, 10 and 11 write flash in and out,
// 12 speed down, 13 reboot.
const char* const kJunkLines =
    "SEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=500\nAUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=500\n";

struct Junk {
  const char* Name;
  std::string Fault;
  std::string Out;    // what korvane-cli prints between "Downloading.." and the last line
  Entries Accepted;   // the commands the device took before
  size_t ImageBytes;  // what it stored
};

void PrintTo(const Junk& j, std::ostream* os) { *os << j.Name; }

class JunkTest : public CliTest, public ::testing::WithParamInterface<Junk> {};

TEST_P(JunkTest, EndsWithTheStepsErrorAndExitCode1) {
  const Junk& j = GetParam();
  const Bytes image = Plain(300);
  const std::string package = Package(kJunkLines, image);
  Simulator sim = StartSimulator({"--fault", j.Fault});
  ASSERT_FALSE(sim.Port.empty()) << "korvane-devsim gave no PORT line";
  Child cli(Cli({"--port", sim.Port, package}));
  EXPECT_EQ(cli.Wait(60s), 1) << cli.Out;
  EXPECT_EQ(cli.Out, "Status: Downloading..\n" + j.Out + "Status: Process stopped\n");
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(sim.Incoming("accepted"), j.Accepted);
  EXPECT_EQ(sim.Image(0x10), Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(j.ImageBytes)));
  size_t junked = 0;
  for (const LogEntry& e : sim.Log()) junked += e.Dir == "out" && e.Event == "junk";
  EXPECT_GT(junked, 0u) << "the fault sent its junk";
}

const Entries kUpToErase{{"0x10", "05 07"}, {"0x10", "08"}, {"0x10", "0E 00 6A FF"}, {"0x10", "1B 00 6A 00 05"}};

INSTANTIATE_TEST_SUITE_P(
    EachStep, JunkTest,
    ::testing::Values(
        Junk{"BootModeCheck", "junk:7:00:2", "Error: Device is not in boot mode!\n", {{"0x10", "05 07"}}, 0},
        // The device's good answer FF 00 01 10 FC 02 00 00 67 with 55 where its FF was.
        Junk{"PermanentParametersAnswerWithoutItsFf",
             "junk:9:55000110FC02000067:3",
             "Error: Saving perm. param. failed!\n",
             {{"0x10", "05 07"}, {"0x10", "08"}},
             0},
        Junk{"Erase",
             "junk:7:00:4",
             "Error: Erasing flash timeout!\n",
             {{"0x10", "05 07"}, {"0x10", "08"}, {"0x10", "0E 00 6A FF"}},
             0},
        Junk{"FirstImagePacket", "junk:7:00:5", "Error: Timeout repeated packets!\nError: Programming failed!\n",
             kUpToErase, 0},
        Junk{"ExitingWriteFlash",
             "junk:7:00:11",
             "Error: No answer after exiting write flash!\n",
             {{"0x10", "05 07"},
              {"0x10", "08"},
              {"0x10", "0E 00 6A FF"},
              {"0x10", "1B 00 6A 00 05"},
              {"0x10", "1B 00 DD"}},
             300}),
    [](const ::testing::TestParamInfo<Junk>& p) { return std::string(p.param.Name); });

TEST_F(CliTest, RepeatsCarryTheSameBytes) {
  const Bytes image = Plain(300);
  const std::string package = Package("REPEAT_PACKETS=Y\n", image);
  Simulator sim = StartSimulator({"--fault", "drop:5:3"});
  Child cli(Cli({"--port", sim.Port, package}));
  ASSERT_EQ(cli.Wait(60s), 0) << cli.Out;
  ASSERT_EQ(sim.Stop(), 0);
  const Entries dropped = sim.Incoming("unanswered");
  ASSERT_EQ(dropped.size(), 3u);
  const Entries images = sim.Incoming("image");
  ASSERT_EQ(images.size(), 5u);
  for (const auto& d : dropped) EXPECT_EQ(d, images[0]);
}

TEST_F(CliTest, ASecondDeviceFailingItsEraseStopsEveryoneBeforeTheClosingCommands) {
  const Bytes image = Plain(300);
  const std::string package =
      Package("NUM_DEV=2\nADD_INCR=1\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=500\nAUTO_SW_RESET=N\n", image);
  Simulator sim = StartSimulator({"--fault", "refuse:0x1B@0x11"});
  Child cli(Cli({"--port", sim.Port, package}));
  EXPECT_EQ(cli.Wait(60s), 1);
  EXPECT_EQ(cli.Out,
            "Status: Downloading..\n"
            "Error: Erasing flash timeout!\n"
            "Status: Process stopped\n");
  ASSERT_EQ(sim.Stop(), 0);
  const Entries expected{{"0x10", "05 07"},          {"0x10", "08"}, {"0x10", "0E 00 6A FF"},
                         {"0x10", "1B 00 6A 00 05"}, {"0x11", "08"}, {"0x11", "0E 00 6A FF"}};
  EXPECT_EQ(sim.Incoming("accepted"), expected);
  EXPECT_EQ(sim.Incoming("refused"), (Entries{{"0x11", "1B 00 6A 00 05"}}));
  EXPECT_EQ(sim.Image(0x10), image);
  EXPECT_TRUE(sim.Image(0x11).empty());
}

TEST_F(CliTest, SigintMidTransferStopsAndReleasesThePort) {
  // 100 packets with a short think time each: the transfer lasts well beyond the signal.
  const Bytes image = Plain(6400);
  const std::string package = Package("START_BAUD=115200\nPROG_BAUD=115200\n", image);
  // The next run serves a second device: the first one is left waiting for the rest of its
  // image, as a stop leaves it.
  std::ofstream(dir / "next.ini") << kBase << "START_BAUD=115200\nPROG_BAUD=115200\nRX_ADD=0x20\n";
  Simulator sim = StartSimulator({"--device", "0x20", "--think-ms", "5"});
  ASSERT_FALSE(sim.Port.empty());

  // Standard error on a terminal, so that the progress bar tells when the transfer began.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  fcntl(master, F_SETFL, O_NONBLOCK);
  {
    Child cli(Cli({"--port", sim.Port, package}), slave);
    close(slave);
    std::string bar;
    ASSERT_TRUE(ReadUntil(master, bar, Clock::now() + 30s,
                          // The bar itself: the run's opening lines name the packets too.
                          [](const std::string& t) { return t.find("0x10 [") != std::string::npos; }))
        << bar;
    EXPECT_NE(bar.find("0x10 ["), std::string::npos) << bar;
    kill(cli.Pid(), SIGINT);
    EXPECT_EQ(cli.Wait(30s), 130) << cli.Out;
    EXPECT_NE(cli.Out.find("Status: User stopped process..\n"), std::string::npos) << cli.Out;
    EXPECT_EQ(cli.Out.find("Downloading OK"), std::string::npos) << cli.Out;
    EXPECT_EQ(cli.Out.find("Error:"), std::string::npos) << cli.Out;
  }
  close(master);

  Child again(Cli({"--port", sim.Port, (dir / "next.ini").string()}));
  EXPECT_EQ(again.Wait(60s), 0) << again.Out;
  EXPECT_EQ(again.Out, "Status: Downloading..\nStatus: Downloading OK\n");

  ASSERT_EQ(sim.Stop(), 0);
  const Entries expected{{"0x10", "08"}, {"0x10", "0E 00 6A FF"}, {"0x10", "1B 00 6A 00 64"},
                         {"0x20", "08"}, {"0x20", "0E 00 6A FF"}, {"0x20", "1B 00 6A 00 64"}};
  EXPECT_EQ(sim.Incoming("accepted"), expected);
  const Bytes cut = sim.Image(0x10);
  EXPECT_LT(cut.size(), image.size()) << "the first transfer was cut short";
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), image.begin()));
  EXPECT_EQ(sim.Image(0x20), image);
}

// --- Without devices --------------------------------------------------------------------

TEST_F(CliTest, CheckPrintsTheParametersInTableOrderAndThePacketCount) {
  const std::string package = Package(
      "VERSION_1=3\nVERSION_0=2\nDEV_ID=PUMP-7\nSYNC_TRIM=Y\nAUTO_RESET_TIME_OUT=100\nADD_INCR=-1\n", Plain(300));
  Child cli(Cli({"--check", package}));
  ASSERT_EQ(cli.Wait(30s), 0) << cli.Out;
  EXPECT_EQ(cli.Out,
            "VERSION=515\n"
            "BIN_FILE=fw.bin\n"
            "FILE_TYP=255\n"
            "START_BAUD=9600\n"
            "PROG_BAUD=115200\n"
            "BYTE_x_PAYL=32\n"
            "PAYL_x_PCK=2\n"
            "WAIT_FW_CONF=N\n"
            "FW_ASYNC_TIME_OUT=0\n"
            "SYNC_TRIM=Y\n"
            "SYNC_TRIM_PRTY_H=0\n"
            "SYNC_TRIM_PRTY_L=0\n"
            "SYNC_TRIM_VAL=0\n"
            "DEV_ID=PUMP-7\n"
            "PROT_VER=0\n"
            "FAM_ID=1\n"
            "RX_ADD=16\n"
            "NUM_DEV=1\n"
            "ADD_INCR=-1\n"
            "SEND_WRITE_FLASH_COMM=N\n"
            "WRITE_FLASH_VERIFY=N\n"
            "WR_FLASH_TIME_OUT=0\n"
            "COMPACT_LINE=N\n"
            "REPEAT_PACKETS=N\n"
            "AUTO_SW_RESET=Y\n"
            "AUTO_RESET_TIME_OUT=250\n"  // 100 as given, raised to its floor as the run takes it
            "PACKET_DELAY=0\n"
            "REPEATED_PACKET_DELAY=0\n"
            "DEVICE_ANSWER_TIMEOUT=0\n"
            "PACKETS=5\n");
}

TEST_F(CliTest, RefusalsAndWrongUsageHaveTheirExitCodes) {
  struct Case {
    std::vector<std::string> Args;  // PKG stands for the package written below
    std::string Lines;
    int Code;
    std::string Last;  // the last line printed on stdout ("" for none)
  };
  const std::vector<Case> cases{
      {{}, "", 3, ""},
      {{"--check", "PKG", "--list-ports"}, "", 3, ""},
      {{"--port", "COM3", "--check", "PKG"}, "", 3, ""},
      // A flag takes no value, not even the one that would unset it.
      {{"--check=false", "PKG"}, "", 3, ""},
      {{"--list-ports=0"}, "", 3, ""},
      {{"--port", "COM3", "--verbose=2", "PKG"}, "", 3, ""},
      {{"--port", "com3", "PKG"}, "", 3, "Error: Wrong COM port"},
      {{"--port", "COM3", (std::filesystem::path("no") / "such.ini").string()}, "", 2, "Error: Select a correct file"},
      {{"--check", (std::filesystem::path("no") / "such.ini").string()}, "", 2, "Error: Select a correct file"},
      {{"--check", "PKG"}, "PROT_VER=1\n", 2, "Error: This version does not support new protocol!"},
      {{"--check", "PKG"}, "NUM_DEV=300\n", 2, "Error: NUM_DEV is out of range 0..255!"},
      {{"--port", "COM3", "PKG"}, "NUM_DEV=300\n", 2, "Error: NUM_DEV is out of range 0..255!"},
      {{"--check", "PKG"}, "BIN_FILE=empty.bin\n", 2, "Error: Extraction of packets failed!"},
  };
  std::ofstream(dir / "empty.bin");
  for (const Case& c : cases) {
    const std::string package = Package(c.Lines, Plain(300));
    std::vector<std::string> args;
    for (const std::string& a : c.Args) args.push_back(a == "PKG" ? package : a);
    Child cli(Cli(args));
    const int code = cli.Wait(30s);
    std::string trace;
    for (const std::string& a : c.Args) trace += a + " ";
    SCOPED_TRACE(trace + c.Lines);
    EXPECT_EQ(code, c.Code) << cli.Out << cli.Err;
    std::string last = cli.Out;
    if (!last.empty()) last.pop_back();
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    EXPECT_EQ(last, c.Last) << cli.Out;
    EXPECT_EQ(cli.Out.find("Downloading.."), std::string::npos) << "refused before the run";
  }
}

// A help fits an 80-column terminal, reads as plain sentences without the option parser's
// own tags, and names the program as installed, whatever path started it.
void ExpectPlainHelp(const std::string& help, const std::string& program) {
  EXPECT_EQ(help.find("Usage: " + program + " [OPTIONS]"), help.find("Usage: ")) << help;
  EXPECT_NE(help.find("Usage: "), std::string::npos) << help;
  for (const char* tag : {"Excludes:", "Needs:", ":FILE", ":DIR", "NONNEGATIVE", "REQUIRED", "[Option", "Positionals:"})
    EXPECT_EQ(help.find(tag), std::string::npos) << tag;
  for (const char* section : {"Examples:\n", "Exit codes:\n"})
    EXPECT_NE(help.find(section), std::string::npos) << section;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank: [" << line << "]";
    // The parser's type names on an option's line.
    if (line.rfind("  -", 0) == 0) {
      for (const char* type : {" TEXT", " INT", " UINT", " FLOAT", " NUMBER"})
        EXPECT_EQ(line.find(type), std::string::npos) << line;
    }
  }
}

// Started through a link at the end of a path longer than 150 characters, as from a deep
// checkout.
std::string DeepLink(const std::filesystem::path& dir, const std::string& program, const std::string& target) {
  std::filesystem::path deep = dir;
  while (deep.string().size() < 160) deep /= "a-folder-deep-down";
  std::filesystem::create_directories(deep);
  std::filesystem::create_symlink(target, deep / program);
  return (deep / program).string();
}

TEST_F(CliTest, HelpAndVersion) {
  Child help({DeepLink(dir, "korvane-cli", KORVANE_CLI), "--help"});
  EXPECT_EQ(help.Wait(30s), 0);
  for (const char* word :
       {"--port", "--check", "--list-ports", "--version", "PACKAGE", "Status: ", "Error: ", "130", "SIGTERM"})
    EXPECT_NE(help.Out.find(word), std::string::npos) << word;

  for (const char* word : {"-p,--port PORT", "-V,--version", "--resume", "--report FILE", "--log FILE", "-q,--quiet",
                           "--all", "--keep-going", "--only", "-v,--verbose", "--append", "{time}",
                           "Examples:", "  4    the serial port could not be opened or configured"})
    EXPECT_NE(help.Out.find(word), std::string::npos) << word;
  ExpectPlainHelp(help.Out, "korvane-cli");

  for (const char* flag : {"--version", "-V"}) {
    Child version(Cli({flag}));
    EXPECT_EQ(version.Wait(30s), 0);
    EXPECT_EQ(version.Out, "korvane-cli " KORVANE_VERSION "\n");
  }
}

TEST_F(CliTest, TheSimulatorsVersionAndUsageErrors) {
  Child version({KORVANE_DEVSIM, "--version"});
  EXPECT_EQ(version.Wait(30s), 0);
  EXPECT_EQ(version.Out, "korvane-devsim " KORVANE_VERSION "\n");

  Child help({DeepLink(dir, "korvane-devsim", KORVANE_DEVSIM), "--help"});
  EXPECT_EQ(help.Wait(30s), 0);
  for (const char* word : {"--package PACKAGE", "--device ADDR[:FAM[:PROT]]", "--fault FAULT", "  2    wrong options",
                           "  noboot[@ADDR]", "  junk:COUNT[:HEX[:N]][@ADDR]"})
    EXPECT_NE(help.Out.find(word), std::string::npos) << word;
  ExpectPlainHelp(help.Out, "korvane-devsim");

  // Each usage error exits 2, as its help says.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--no-such-option"}, {"--think-ms", "-5"}, {"--auto-reset", "never"}, {"--baud"}}) {
    std::vector<std::string> argv{KORVANE_DEVSIM};
    argv.insert(argv.end(), args.begin(), args.end());
    Child sim(argv);
    EXPECT_EQ(sim.Wait(30s), 2) << args[0] << sim.Err;
    EXPECT_NE(sim.Err, "") << "the reason on stderr";
  }
}

}  // namespace
}  // namespace korvane::test

namespace korvane::test {
namespace {

// --lint: one compiler-style line a warning on stdout, the count last (or the refusal), and its
// exit codes.
TEST_F(CliTest, LintPrintsEachWarningAtItsLineThenTheCount) {
  struct Case {
    const char* What;
    std::string Lines;  // over the base's nine lines
    int Code;
    std::vector<std::string> Out;  // PKG stands for the package's path
  };
  const std::vector<Case> cases{
      {"a clean package", "", 0, {"0 warnings"}},
      {"one warning, counted in the singular",
       "BIN_FILE=fw.bin\n",
       1,
       {"PKG:10: warning: BIN_FILE is given again (first on line 9); this line wins", "1 warning"}},
      {"a comment after a value and a key given twice",
       "NUM_DEV=2 ; both\nBIN_FILE=fw.bin\n",
       1,
       {"PKG:10: warning: line ignored, so \"NUM_DEV=2\" is not read: a \";\" anywhere drops the whole line; put "
        "the comment on a line of its own",
        "PKG:11: warning: BIN_FILE is given again (first on line 9); this line wins", "2 warnings"}},
      {"no device",
       "NUM_DEV=0\n",
       1,
       {"PKG:10: warning: NUM_DEV is given again (first on line 8); this line wins",
        "PKG:10: warning: NUM_DEV is 0: no device to program: the run refuses the package (\"No device to program!\")",
        "2 warnings"}},
      {"refused, with the error of --check first",
       "BYTE_x_PAYL=126\n",
       2,
       {"Error: Wrong bytes per payload!",
        "PKG:10: warning: BYTE_x_PAYL is given again (first on line 6); this line wins",
        "PKG:10: warning: BYTE_x_PAYL=126 is outside what a frame holds (1..125 bytes): the run refuses the package "
        "(\"Wrong bytes per payload!\")",
        "refused: Wrong bytes per payload!"}},
      // A value that no warning knows of: the refusal alone, and no count of warnings.
      {"refused without a warning",
       "PROG_BAUD=11520\n",
       2,
       {"Error: Wrong baud-rates!", "PKG:10: warning: PROG_BAUD is given again (first on line 5); this line wins",
        "refused: Wrong baud-rates!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string package = Package(c.Lines, Bytes(300, 0x11));
    Child cli(Cli({"--lint", package}));
    EXPECT_EQ(cli.Wait(30s), c.Code) << cli.Out << cli.Err;
    std::string expected;
    for (std::string line : c.Out) {
      if (line.rfind("PKG", 0) == 0) line.replace(0, 3, package);
      expected += line + "\n";
    }
    EXPECT_EQ(cli.Out, expected);
  }
}

}  // namespace
}  // namespace korvane::test
