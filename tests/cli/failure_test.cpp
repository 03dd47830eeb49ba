// korvane-cli when something goes wrong: a missing file named with its full path, --quiet, a
// stopped run taken up again with --resume, the port's settings left as they were found. Each
// port cause and a device's failure at each step, through korvane-cli and the window alike:
// both_programs_test.cpp.
#include <termios.h>

#include <cstring>

#include "cli/CliFixture.h"

namespace korvane::test {
namespace {

// The stderr lines that begin with "korvane-cli: " and contain needle.
bool HasLine(const std::string& err, const std::string& needle) {
  size_t start = 0;
  while (start < err.size()) {
    const size_t end = err.find('\n', start);
    const std::string line = err.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.rfind("korvane-cli: ", 0) == 0 && line.find(needle) != std::string::npos) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

class FailureTest : public CliTest {};

TEST_F(FailureTest, AMissingFileIsNamedWithItsFullPathAndItsNameInOtherCase) {
  const std::string package = Package("BIN_FILE=fw.bin\n", Plain(300));
  std::filesystem::rename(dir / "fw.bin", dir / "FW.BIN");
  std::ofstream(dir / "Other.ini") << kBase;
  struct Case {
    std::string Package;
    std::string Error;
    std::vector<std::string> Reason;
  };
  const std::vector<Case> cases{
      {package,
       "No binary file has found!",
       {"There is no image (BIN_FILE) file " + (dir / "fw.bin").string() + ".",
        "There is " + (dir / "FW.BIN").string() + ", whose name differs in letter case"}},
      {(dir / "other.ini").string(),
       "Select a correct file",
       {"There is no package file " + (dir / "other.ini").string() + ".",
        "There is " + (dir / "Other.ini").string() + ", whose name differs in letter case"}},
      {(dir / "none.zip").string(),
       "Select a correct file",
       {"There is no package file " + (dir / "none.zip").string() + "."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Package);
    for (const char* mode : {"--check", "--port"}) {
      std::vector<std::string> args{mode};
      if (std::string(mode) == "--port") args.push_back("COM1");
      args.push_back(c.Package);
      Child cli(Cli(args));
      EXPECT_EQ(cli.Wait(30s), 2) << cli.Out;
      EXPECT_NE(cli.Out.find("Error: " + c.Error + "\n"), std::string::npos) << cli.Out;
      for (const std::string& words : c.Reason) EXPECT_TRUE(HasLine(cli.Err, words)) << words << "\n" << cli.Err;
    }
  }
}

TEST_F(FailureTest, QuietLeavesOnlyTheStdoutLines) {
  const std::string package = Package("", Plain(300));
  Child cli(Cli({"-q", "-p", (dir / "no-such-port").string(), package}));
  EXPECT_EQ(cli.Wait(30s), 4);
  EXPECT_EQ(cli.Out, "Status: Downloading..\nError: Error in COM port! @9600\nStatus: Process stopped\n");
  EXPECT_EQ(cli.Err, "");
}

TEST_F(FailureTest, AStoppedRunIsTakenUpWithResume) {
  // 100 packets with a think time each: the transfer lasts well beyond the signal.
  const Bytes image = Plain(6400);
  const Entries firstRun{{"0x10", "05 07"}, {"0x10", "08"}, {"0x10", "0E 00 6A FF"}, {"0x10", "1B 00 6A 00 64"}};
  struct Case {
    const char* Lines;
    Entries Resumed;  // the commands the resumed run got accepted
    size_t Refused;   // probes refused: the one that found the device waiting for commands
  };
  const std::vector<Case> cases{
      // The device takes the rest of its image from the resume's probes and resets itself
      // to START_BAUD: the resumed run starts over with the speed change.
      {"AUTO_SW_RESET=Y\n",
       {{"0x10", "05 07"}, {"0x10", "08"}, {"0x10", "0E 00 6A FF"}, {"0x10", "1B 00 6A 00 64"}},
       0},
      // Without its own reset it stays at PROG_BAUD and refuses the probe once its image is
      // complete: the resumed run goes on at PROG_BAUD, and moves it back at the end.
      {"AUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=500\n",
       {{"0x10", "08"}, {"0x10", "0E 00 6A FF"}, {"0x10", "1B 00 6A 00 64"}, {"0x10", "05 03"}, {"0x10", "01"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Lines);
    const std::string package = Package(c.Lines, image);
    Simulator sim = StartSimulator({"--think-ms", "5"});
    ASSERT_FALSE(sim.Port.empty());
    {
      Child cli(Cli({"-p", sim.Port, package}));
      std::string err;
      // Without a terminal the progress comes as a line at each 10 %.
      ASSERT_TRUE(ReadUntil(cli.ErrFd(), err, Clock::now() + 30s, [](const std::string& t) {
        return t.find("0x10: 20 % (20/100 packets") != std::string::npos;
      })) << err;
      kill(cli.Pid(), SIGINT);
      EXPECT_EQ(cli.Wait(30s), 130) << cli.Out;
      EXPECT_TRUE(HasLine(err + cli.Err, "0x10: stopped at the image transfer")) << err + cli.Err;
    }
    Child resumed(Cli({"-p", sim.Port, "--resume", package}));
    EXPECT_EQ(resumed.Wait(60s), 0) << resumed.Out << resumed.Err;
    EXPECT_EQ(resumed.Out, "Status: Downloading..\nStatus: Downloading OK\n");
    EXPECT_TRUE(HasLine(resumed.Err, "0x10: ok, 6400 bytes in ")) << resumed.Err;

    ASSERT_EQ(sim.Stop(), 0);
    Entries expected = firstRun;
    expected.insert(expected.end(), c.Resumed.begin(), c.Resumed.end());
    EXPECT_EQ(sim.Incoming("accepted"), expected);
    EXPECT_EQ(sim.Incoming("refused").size(), c.Refused);
    EXPECT_EQ(sim.Image(0x10), image) << "the whole image, taken since the resumed run's erase";
  }
}

TEST_F(FailureTest, APseudoTerminalKeepsItsSettings) {
  const std::string package = Package("", Plain(300));
  int master = -1, slave = -1;
  char name[256] = "";
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  // A terminal as a shell leaves it: canonical, echoing, 38400 bit/s.
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_oflag |= OPOST | ONLCR;
  before.c_iflag |= ICRNL | IXON;
  cfsetispeed(&before, B38400);
  cfsetospeed(&before, B38400);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(slave, &before), 0);

  // Nobody answers on this terminal: the run fails at its first exchange, after setting the line.
  Child cli(Cli({"-p", name, "--log", (dir / "bus.log").string(), package}));
  EXPECT_EQ(cli.Wait(60s), 1) << cli.Out;
  std::ifstream log(dir / "bus.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("SPEED"), std::string::npos) << "the run did set the line: " << text;

  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B38400));
  EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
  close(slave);
  close(master);
}

}  // namespace
}  // namespace korvane::test

namespace korvane::test {
namespace {

// The bar on a terminal of 60 columns: every redraw fits; with TERM=dumb no escape sequence.
TEST_F(FailureTest, TheBarFitsTheTerminalAndKeepsToItsTerm) {
  const std::string package = Package("", Plain(6400));
  for (const char* term : {"dumb", "xterm"}) {
    SCOPED_TRACE(term);
    Simulator sim = StartSimulator({"--think-ms", "1"});
    ASSERT_FALSE(sim.Port.empty());
    int master = -1, slave = -1;
    winsize size{};
    size.ws_col = 60;
    size.ws_row = 24;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    fcntl(master, F_SETFL, O_NONBLOCK);
    const std::string saved = std::getenv("TERM") ? std::getenv("TERM") : "";
    setenv("TERM", term, 1);
    std::string shown;
    {
      Child cli(Cli({"-p", sim.Port, package}), slave);
      close(slave);
      EXPECT_EQ(cli.Wait(60s), 0) << cli.Out;
      ReadUntil(master, shown, Clock::now() + 5s,
                [](const std::string& t) { return t.find("0x10: ok") != std::string::npos; });
    }
    saved.empty() ? unsetenv("TERM") : setenv("TERM", saved.c_str(), 1);
    close(master);
    EXPECT_EQ(sim.Stop(), 0);

    ASSERT_NE(shown.find("0x10 ["), std::string::npos) << shown;
    ASSERT_NE(shown.find("] 100/100 packets"), std::string::npos) << shown;
    // Each redraw begins with a carriage return; the text after it stays within 59 columns.
    size_t start = 0;
    while ((start = shown.find('\r', start)) != std::string::npos) {
      ++start;
      const size_t end = shown.find_first_of("\r\n\033", start);
      if (shown.compare(start, 4, "0x10") != 0) continue;  // the pty's own CR of a newline
      EXPECT_LE((end == std::string::npos ? shown.size() : end) - start, 59u) << shown.substr(start, 80);
    }
    if (std::string(term) == "dumb")
      EXPECT_EQ(shown.find('\033'), std::string::npos);
    else
      EXPECT_NE(shown.find("\033[K"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvane::test
