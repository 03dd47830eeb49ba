// korvane-cli against korvane-devsim over a pseudo-terminal: the bytes of repeats, a stop by
// SIGINT, and what the command line printed and returned without devices. The downloads and
// the faults that end a run, through korvane-cli and the window alike: both_programs_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sstream>

#include "cli/CliFixture.h"

namespace korvane::test {
namespace {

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
  // CLI11 tags a checked value with its type ("TEXT:FILE"); "counter:FILE" is --serial's own words.
  for (const char* tag :
       {"Excludes:", "Needs:", "TEXT:FILE", "TEXT:DIR", "NONNEGATIVE", "REQUIRED", "[Option", "Positionals:"})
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
