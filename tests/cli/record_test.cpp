// What a run leaves behind: the --report JSON Lines and the --log traffic, each held against
// what korvane-devsim logged on its side of the wire.
#include <nlohmann/json.hpp>
#include <map>
#include <sstream>

#include "cli/CliFixture.h"

namespace korvane::test {
namespace {

using Json = nlohmann::json;

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    std::snprintf(byte, sizeof byte, "%s%02X", text.empty() ? "" : " ", b);
    text += byte;
  }
  return text;
}

// Two devices, closing commands and a reboot, so that every kind of step shows.
const char* const kTwoDevices =
    "NUM_DEV=2\nADD_INCR=1\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=500\nAUTO_SW_RESET=N\n"
    "AUTO_RESET_TIME_OUT=500\n";

// The command each step sends, as korvane-devsim logs it, for the two devices of kTwoDevices
// (5 packets: erase count 00 05).
std::string CommandOf(const std::string& step) {
  if (step == "speed-change") return "05 07";
  if (step == "boot-check") return "08";
  if (step == "save-permanent") return "0E 00 6A FF";
  if (step == "erase") return "1B 00 6A 00 05";
  if (step == "write-flash-enter" || step == "write-flash-exit") return "1B 00 DD";
  if (step == "speed-back") return "05 03";
  if (step == "reboot") return "01";
  return "?" + step;
}

class RecordTest : public CliTest {};

TEST_F(RecordTest, TheReportAgreesWithTheSimulatorsLog) {
  const std::string package = Package(kTwoDevices, Plain(300));
  // 0x11's first image packet (its fourth packet, after 08, 0E and the erase) goes
  // unanswered twice: the repeats show in the report.
  std::ofstream(dir / "fw.ini", std::ios::app) << "REPEAT_PACKETS=Y\nVERSION_0=2\nVERSION_1=5\n";
  Simulator sim = StartSimulator({"--fault", "drop:4:2@0x11"});
  ASSERT_FALSE(sim.Port.empty());
  const std::filesystem::path report = dir / "run.jsonl";
  Child cli(Cli({"-p", sim.Port, "--report", report.string(), package}));
  ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  ASSERT_EQ(sim.Stop(), 0);

  std::vector<Json> objects;
  for (const std::string& line : Lines(report)) objects.push_back(Json::parse(line));
  ASSERT_GE(objects.size(), 3u);
  for (const Json& o : objects) EXPECT_EQ(o.at("port"), sim.Port);

  const Json& start = objects.front();
  EXPECT_EQ(start.at("type"), "start");
  EXPECT_EQ(start.at("program"), "korvane-cli");
  EXPECT_EQ(start.at("version"), KORVANE_VERSION);
  EXPECT_EQ(start.at("package"), package);
  // VERSION_0 is the high byte: the report keeps the number, the banner shows it as people write it.
  EXPECT_EQ(start.at("package_version"), 2 * 256 + 5);
  EXPECT_NE(cli.Err.find("(version 2.5)"), std::string::npos) << cli.Err;
  EXPECT_EQ(start.at("start_baud"), 9600);
  EXPECT_EQ(start.at("prog_baud"), 115200);
  EXPECT_EQ(start.at("image_bytes"), 300);
  EXPECT_EQ(start.at("packets"), 5);
  EXPECT_EQ(start.at("devices"), Json::array({"0x10", "0x11"}));
  EXPECT_EQ(start.at("sha256").get<std::string>().size(), 64u);
  EXPECT_EQ(start.at("time").get<std::string>().back(), 'Z');

  const Json& end = objects.back();
  EXPECT_EQ(end.at("type"), "end");
  EXPECT_EQ(end.at("result"), "ok");
  EXPECT_EQ(end.at("exit_code"), 0);
  EXPECT_EQ(end.at("error"), "");

  // Every command step, in order, is a command that a device accepted, in the same order.
  Entries steps;
  std::map<std::string, Json> images;
  for (const Json& o : objects) {
    if (o.at("type") == "step" && o.at("step") != "image") {
      EXPECT_EQ(o.at("result"), "ok") << o.dump();
      steps.emplace_back(o.at("addr"), CommandOf(o.at("step")));
    }
    if (o.at("type") == "image") images[o.at("addr")] = o;
  }
  EXPECT_EQ(steps, sim.Incoming("accepted"));

  // Each device's image: as many packets as it took, with the repeats it made us send.
  ASSERT_EQ(images.size(), 2u);
  for (const char* address : {"0x10", "0x11"}) {
    SCOPED_TRACE(address);
    size_t taken = 0;
    for (const auto& [addr, bytes] : sim.Incoming("image")) taken += addr == address;
    const Json& image = images[address];
    EXPECT_EQ(image.at("result"), "ok");
    EXPECT_EQ(image.at("packets"), taken);
    EXPECT_EQ(taken, 5u);
    EXPECT_EQ(image.at("bytes"), 300);
  }
  EXPECT_EQ(images["0x10"].at("repeats"), 0);
  EXPECT_EQ(images["0x11"].at("repeats"), 2);
  EXPECT_EQ(sim.Incoming("unanswered").size(), 2u);
}

TEST_F(RecordTest, AFailedRunsReportEndsWithItsErrorAndReason) {
  const std::string package = Package("", Plain(300));
  const std::filesystem::path report = dir / "run.jsonl";
  Child cli(Cli({"-p", (dir / "gone").string(), "--report", report.string(), package}));
  EXPECT_EQ(cli.Wait(30s), 4);
  const std::vector<std::string> lines = Lines(report);
  ASSERT_EQ(lines.size(), 3u) << "start, the device and end";
  const Json device = Json::parse(lines[1]);
  EXPECT_EQ(device.at("type"), "device");
  EXPECT_EQ(device.at("addr"), "0x10");
  EXPECT_EQ(device.at("result"), "not-reached");
  const Json end = Json::parse(lines.back());
  EXPECT_EQ(end.at("result"), "port-failed");
  EXPECT_EQ(end.at("exit_code"), 4);
  EXPECT_EQ(end.at("error"), "Error in COM port! @9600");
  EXPECT_EQ(end.at("reason").get<std::string>().rfind((dir / "gone").string() + ": no such device", 0), 0u)
      << end.dump();
}

// One line of the traffic log: its kind and the bytes of its hex column.
struct LogLine {
  std::string Kind;
  Bytes Frame;
};

std::vector<LogLine> ReadTraffic(const std::filesystem::path& file) {
  std::vector<LogLine> lines;
  for (const std::string& text : Lines(file)) {
    std::istringstream in(text);
    std::string time, unit, kind, speed, port;
    in >> time >> unit >> kind >> speed >> port;
    LogLine line{kind, {}};
    if (kind == "SEND" || kind == "RECV" || kind == "SKIP") {
      for (std::string word; in >> word && word != "|";)
        line.Frame.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    }
    lines.push_back(line);
  }
  return lines;
}

// A first frame's data with the escape pairs undone, as korvane-devsim logs a command.
Bytes Unescaped(const Bytes& frame) {
  Bytes data;
  const size_t length = frame[5] & 0x7F;
  for (size_t i = 6; i < 6 + length; ++i) {
    if (frame[i] == 0xFE && i + 1 < 6 + length) {
      data.push_back(frame[++i] == 0x00 ? 0xFE : 0xFF);
    } else {
      data.push_back(frame[i]);
    }
  }
  return data;
}

TEST_F(RecordTest, TheTrafficLogShowsTheFramesTheSimulatorSaw) {
  const std::string package = Package(kTwoDevices, Plain(300));
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty());
  const std::filesystem::path log = dir / "bus.log";
  Child cli(Cli({"-p", sim.Port, "--log", log.string(), package}));
  ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  ASSERT_EQ(sim.Stop(), 0);

  const std::vector<LogLine> lines = ReadTraffic(log);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0].Kind, "START") << "the line that names the run";
  EXPECT_EQ(lines[1].Kind, "OPEN");
  EXPECT_EQ(lines.back().Kind, "CLOSE");

  // Each packet begins with a frame that starts FF: a command carries at most 5 bytes, an
  // image packet's first frame 32.
  Entries commands;
  std::map<std::string, int> imagePackets;
  size_t answers = 0;
  for (const LogLine& line : lines) {
    if (line.Kind == "RECV") ++answers;
    if (line.Kind != "SEND" || line.Frame.empty() || line.Frame[0] != 0xFF) continue;
    char address[8];
    std::snprintf(address, sizeof address, "0x%02X", line.Frame[3]);
    const Bytes data = Unescaped(line.Frame);
    if (data.size() > 5)
      ++imagePackets[address];
    else
      commands.emplace_back(address, Hex(data));
  }
  EXPECT_EQ(commands, sim.Incoming("accepted"));
  EXPECT_EQ(imagePackets, (std::map<std::string, int>{{"0x10", 5}, {"0x11", 5}}));
  size_t simAnswers = 0;
  for (const LogEntry& e : sim.Log()) simAnswers += e.Dir == "out" && e.Event == "answer";
  EXPECT_EQ(answers, simAnswers);
  EXPECT_EQ(answers, 24u) << "05; 08, 0E, erase and 5 packets for each device; 4 write-flash; 05; 2 reboots";
}

#ifdef __linux__
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A file that cannot be written: /dev/full takes the open and refuses every byte with ENOSPC,
// as a full file system does (one needs a mount to make; the program meets the same refusal).
// The run goes on to its end and the devices take their images; the file is named once with
// the system's reason; the exit code is never 0: 5 where the run ended well, and a failed run
// keeps its 1. The report, where it is the file that works, holds the run's own end.
TEST_F(RecordTest, AFileThatCannotBeWrittenIsNamedAndTheRunNeverEndsZero) {
  const std::string package = Package(kTwoDevices, Plain(300));
  const std::string report = (dir / "run.jsonl").string();
  const std::string noSpace = " cannot be written: /dev/full: No space left on device";
  struct Case {
    std::vector<std::string> Files;
    std::vector<std::string> Fault;
    int Code;
    std::string Said;
    const char* Ended;  // the report's end line, where the report is written
  };
  const Case cases[] = {
      {{"--report", "/dev/full"}, {}, 5, "korvane-cli: the report" + noSpace, nullptr},
      {{"--log", "/dev/full", "--report", report},
       {},
       5,
       "korvane-cli: the traffic log" + noSpace,
       R"("result":"ok","exit_code":0)"},
      {{"--log", "/dev/full", "--report", report},
       {"--fault", "noboot@0x11"},
       1,
       "korvane-cli: the traffic log" + noSpace,
       R"("result":"failed","exit_code":1)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Said + " / " + std::to_string(c.Code));
    std::filesystem::remove(report);
    std::vector<std::string> args{"--package", (dir / "fw.ini").string()};
    args.insert(args.end(), c.Fault.begin(), c.Fault.end());
    Simulator sim(args, dir / ("out-" + std::to_string(++n)));
    ASSERT_FALSE(sim.Port.empty());
    std::vector<std::string> cli{"-p", sim.Port};
    cli.insert(cli.end(), c.Files.begin(), c.Files.end());
    cli.push_back(package);
    Child run(Cli(cli));
    EXPECT_EQ(run.Wait(60s), c.Code) << run.Out << run.Err;
    EXPECT_EQ(Count(run.Err, c.Said), 1u) << run.Err;
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_EQ(sim.Image(0x10), Plain(300)) << "the run went on";
    if (c.Code == 5) {
      EXPECT_NE(run.Out.find("Status: Downloading OK"), std::string::npos) << run.Out;
      EXPECT_EQ(sim.Image(0x11), Plain(300));
    }
    if (c.Ended != nullptr) {
      const std::vector<std::string> lines = Lines(report);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find(c.Ended), std::string::npos) << lines.back();
    }
  }
}

// Several ports into one report on /dev/full: every port programs its devices, the shared
// file is named once, and the run ends 5.
TEST_F(RecordTest, SeveralPortsSayALostFileOnceAndEndFive) {
  const std::string package = Package(kTwoDevices, Plain(300));
  Simulator sim({"--package", (dir / "fw.ini").string()}, dir / "out", 2);
  ASSERT_EQ(sim.Ports.size(), 2u);
  Child run(Cli({"-p", sim.Ports[0], "-p", sim.Ports[1], "--report", "/dev/full", package}));
  EXPECT_EQ(run.Wait(60s), 5) << run.Out << run.Err;
  EXPECT_EQ(Count(run.Err, "korvane-cli: the report cannot be written: /dev/full: No space left on device"), 1u)
      << run.Err;
  EXPECT_EQ(Count(run.Out, "Status: Downloading OK"), 2u) << run.Out;
  EXPECT_EQ(sim.Stop(), 0);
}
#endif

}  // namespace
}  // namespace korvane::test
