// korvane-cli on a production line: going on past a failed device, programming a choice of
// the package's devices, the traffic as it happens, and run files that keep their history.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>

#include "cli/CliFixture.h"

namespace korvane::test {
namespace {

using Json = nlohmann::json;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> FileLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return Lines(text.str());
}

bool Has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Three devices from 0x10 with closing commands; 300 plain bytes make 5 packets.
const char* const kThreeDevices =
    "NUM_DEV=3\nADD_INCR=1\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=500\nAUTO_SW_RESET=N\n"
    "AUTO_RESET_TIME_OUT=500\n";

// The commands of a device's first pass, as korvane-devsim logs them.
Entries FirstPass(const std::string& a) { return {{a, "08"}, {a, "0E 00 6A FF"}, {a, "1B 00 6A 00 05"}}; }

Entries Joined(std::initializer_list<Entries> parts) {
  Entries all;
  for (const Entries& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The closing passes for the devices given: write flash entered by all, left by all, the
// speed back through the last of them, then a reboot each.
Entries Closing(const std::vector<std::string>& devices) {
  Entries all;
  for (int round = 0; round < 2; ++round)
    for (const std::string& a : devices) all.emplace_back(a, "1B 00 DD");
  all.emplace_back(devices.back(), "05 03");
  for (const std::string& a : devices) all.emplace_back(a, "01");
  return all;
}

struct DeviceLine {
  std::string Result;
  std::string Step;
  std::string Error;
};

// The report's "device" lines by address, and its "end" line.
std::map<std::string, DeviceLine> DeviceLines(const std::filesystem::path& report, Json* end) {
  std::map<std::string, DeviceLine> devices;
  for (const std::string& line : FileLines(report)) {
    const Json o = Json::parse(line);
    if (o.at("type") == "device") devices[o.at("addr")] = {o.at("result"), o.at("step"), o.at("error")};
    if (o.at("type") == "end") *end = o;
  }
  return devices;
}

class ProductionTest : public CliTest {};

TEST_F(ProductionTest, KeepGoingServesEveryOtherDeviceAndEachEndsWithItsOwnResult) {
  const std::string package = Package(kThreeDevices, Plain(300));
  struct Case {
    const char* Name;
    bool KeepGoing;
    std::string Fault;
    Entries Commands;                  // every command the devices accepted, in order
    std::vector<std::string> Results;  // the report's result for 0x10, 0x11, 0x12
    std::vector<std::string> Summary;  // the stderr line of each device starts so
    std::vector<uint8_t> Whole;        // the devices that hold the whole image
    std::string LastLines;             // stdout's last lines
  };
  const std::string failedEnd = "Error: Downloading failed for 1 of 3 devices!\nStatus: Process stopped\n";
  const std::vector<Case> cases{
      {"the first device refuses its image",
       true,
       "refuse:image:0x05@0x10",
       Joined(
           {{{"0x10", "05 07"}}, FirstPass("0x10"), FirstPass("0x11"), FirstPass("0x12"), Closing({"0x11", "0x12"})}),
       {"failed", "ok", "ok"},
       {"0x10: failed at the image transfer", "0x11: ok, 300 bytes", "0x12: ok, 300 bytes"},
       {0x11, 0x12},
       failedEnd},
      // The speed change back goes through the last device that is still served.
      {"the last device refuses its image",
       true,
       "refuse:image@0x12",
       Joined(
           {{{"0x10", "05 07"}}, FirstPass("0x10"), FirstPass("0x11"), FirstPass("0x12"), Closing({"0x10", "0x11"})}),
       {"ok", "ok", "failed"},
       {"0x10: ok", "0x11: ok", "0x12: failed at the image transfer"},
       {0x10, 0x11},
       failedEnd},
      {"the middle device is not in boot mode",
       true,
       "noboot@0x11",
       Joined({{{"0x10", "05 07"}}, FirstPass("0x10"), FirstPass("0x12"), Closing({"0x10", "0x12"})}),
       {"ok", "failed", "ok"},
       {"0x10: ok", "0x11: failed at the boot-mode check", "0x12: ok"},
       {0x10, 0x12},
       failedEnd},
      // Without --keep-going the run stops at the first failure, as it always did.
      {"without --keep-going",
       false,
       "refuse:image:0x05@0x10",
       Joined({{{"0x10", "05 07"}}, FirstPass("0x10")}),
       {"failed", "not-reached", "not-reached"},
       {"0x10: failed at the image transfer", "0x11: not reached", "0x12: not reached"},
       {},
       "Error: Programming failed!\nStatus: Process stopped\n"},
      {"without --keep-going, on the last device",
       false,
       "refuse:image@0x12",
       Joined({{{"0x10", "05 07"}}, FirstPass("0x10"), FirstPass("0x11"), FirstPass("0x12")}),
       {"unfinished", "unfinished", "failed"},
       {"0x10: unfinished", "0x11: unfinished", "0x12: failed at the image transfer"},
       {0x10, 0x11},
       "Error: Programming failed!\nStatus: Process stopped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::filesystem::remove_all(dir / "out");
    Simulator sim = StartSimulator({"--fault", c.Fault});
    ASSERT_FALSE(sim.Port.empty());
    const std::filesystem::path report = dir / "run.jsonl";
    std::vector<std::string> args{"-p", sim.Port, "--report", report.string(), package};
    if (c.KeepGoing) args.insert(args.begin(), "--keep-going");
    Child cli(Cli(args));
    EXPECT_EQ(cli.Wait(60s), 1) << cli.Out << cli.Err;
    ASSERT_EQ(sim.Stop(), 0);

    EXPECT_EQ(sim.Incoming("accepted"), c.Commands);
    for (uint8_t address : {0x10, 0x11, 0x12}) {
      const bool whole = std::find(c.Whole.begin(), c.Whole.end(), address) != c.Whole.end();
      EXPECT_EQ(sim.Image(address) == Plain(300), whole) << int(address);
    }

    // stdout: each failure as it happened; with --keep-going "Process stopped" comes only
    // where the run ended.
    ASSERT_GE(cli.Out.size(), c.LastLines.size());
    EXPECT_EQ(cli.Out.substr(cli.Out.size() - c.LastLines.size()), c.LastLines) << cli.Out;
    const std::vector<std::string> out = Lines(cli.Out);
    if (c.KeepGoing) {
      EXPECT_EQ(std::count(out.begin(), out.end(), "Status: Process stopped"), 1) << cli.Out;
    }

    Json end;
    const std::map<std::string, DeviceLine> devices = DeviceLines(report, &end);
    ASSERT_EQ(devices.size(), 3u);
    const char* const addresses[] = {"0x10", "0x11", "0x12"};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(addresses[i]);
      const DeviceLine& d = devices.at(addresses[i]);
      EXPECT_EQ(d.Result, c.Results[i]);
      EXPECT_EQ(d.Step.empty(), d.Result != "failed");
      EXPECT_EQ(d.Error.empty(), d.Result != "failed");
      EXPECT_TRUE(Has(cli.Err, "korvane-cli: " + c.Summary[i])) << c.Summary[i] << "\n" << cli.Err;
    }
    EXPECT_EQ(end.at("result"), "failed");
    EXPECT_EQ(end.at("exit_code"), 1);
  }
}

TEST_F(ProductionTest, KeepGoingEndsAtAFailureOfTheWholeBusOnce) {
  const std::string package = Package(kThreeDevices, Plain(300));
  // No device takes the speed change: nothing can go on past that.
  Simulator sim = StartSimulator({"--fault", "refuse:0x05"});
  ASSERT_FALSE(sim.Port.empty());
  const std::filesystem::path report = dir / "run.jsonl";
  Child cli(Cli({"-p", sim.Port, "--keep-going", "--report", report.string(), package}));
  EXPECT_EQ(cli.Wait(60s), 1) << cli.Out << cli.Err;
  EXPECT_EQ(cli.Out, "Status: Downloading..\nError: Changing baud rate to 115200 failed!\nStatus: Process stopped\n");
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_TRUE(sim.Incoming("accepted").empty());
  Json end;
  const std::map<std::string, DeviceLine> devices = DeviceLines(report, &end);
  ASSERT_EQ(devices.size(), 3u);
  for (const auto& [address, device] : devices) EXPECT_EQ(device.Result, "not-reached") << address;
  EXPECT_EQ(end.at("error"), "Changing baud rate to 115200 failed!");
}

TEST_F(ProductionTest, OnlyTheChosenDevicesHearAnything) {
  const std::string package = Package(kThreeDevices, Plain(300));
  struct Case {
    std::string Only;
    Entries Commands;
    std::vector<uint8_t> Whole;
  };
  const std::vector<Case> cases{
      // The speed change goes to the first chosen device, not to the package's first.
      {"0x11", Joined({{{"0x11", "05 07"}}, FirstPass("0x11"), Closing({"0x11"})}), {0x11}},
      // The package's order, whatever the order given; a range counts each address once.
      {"0x12,16-0x10",
       Joined({{{"0x10", "05 07"}}, FirstPass("0x10"), FirstPass("0x12"), Closing({"0x10", "0x12"})}),
       {0x10, 0x12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Only);
    std::filesystem::remove_all(dir / "out");
    Simulator sim = StartSimulator({});
    ASSERT_FALSE(sim.Port.empty());
    const std::filesystem::path report = dir / "run.jsonl";
    Child cli(Cli({"-p", sim.Port, "--only", c.Only, "--report", report.string(), package}));
    EXPECT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
    EXPECT_EQ(cli.Out, "Status: Downloading..\nStatus: Downloading OK\n");
    ASSERT_EQ(sim.Stop(), 0);

    EXPECT_EQ(sim.Incoming("accepted"), c.Commands);
    // Nothing at all reached another address: no image packet, no refused or stray frame.
    for (const LogEntry& e : sim.Log()) {
      if (e.Dir != "in" || e.Addr.empty() || e.Addr == "null") continue;
      const bool chosen = std::any_of(c.Commands.begin(), c.Commands.end(),
                                      [&](const auto& command) { return command.first == e.Addr; });
      EXPECT_TRUE(chosen) << e.Addr << " " << e.Event << " " << e.Data;
    }
    for (uint8_t address : {0x10, 0x11, 0x12}) {
      const bool whole = std::find(c.Whole.begin(), c.Whole.end(), address) != c.Whole.end();
      EXPECT_EQ(sim.Image(address) == Plain(300), whole) << int(address);
    }
    Json end;
    EXPECT_EQ(DeviceLines(report, &end).size(), c.Whole.size());
    const Json start = Json::parse(FileLines(report).front());
    EXPECT_EQ(start.at("package_devices"), Json::array({"0x10", "0x11", "0x12"}));
    EXPECT_EQ(start.at("devices").size(), c.Whole.size());
  }
}

TEST_F(ProductionTest, AnAddressThePackageLacksIsRefusedBeforeAnyTraffic) {
  const std::string package = Package(kThreeDevices, Plain(300));
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty());
  const std::filesystem::path report = dir / "run.jsonl";
  struct Case {
    std::string Only;
    std::string Out;     // stdout, whole
    std::string Reason;  // on stderr
  };
  const std::vector<Case> cases{
      {"0x20", "Error: Wrong device address\n",
       "korvane-cli: 0x20 is not among the package's devices: 0x10, 0x11, 0x12."},
      {"0x11,0x13-0x14", "Error: Wrong device address\n",
       "korvane-cli: 0x13, 0x14 are not among the package's devices: 0x10, 0x11, 0x12."},
      // Texts that are no address list are wrong usage, refused before the package is read.
      {"0x1G", "", "--only: \"0x1G\" is not an address 0..255"},
      {"256", "", "--only: \"256\" is not an address 0..255"},
      {"0x12-0x10", "", "--only: the range \"0x12-0x10\" runs backwards"},
      {"0x10,,0x11", "", "--only: an empty address in \"0x10,,0x11\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Only);
    std::filesystem::remove(report);
    Child cli(Cli({"-p", sim.Port, "--only", c.Only, "--report", report.string(), package}));
    EXPECT_EQ(cli.Wait(30s), 3) << cli.Out << cli.Err;
    EXPECT_EQ(cli.Out, c.Out);
    EXPECT_TRUE(Has(cli.Err, c.Reason)) << cli.Err;
  }
  // The refusal is in the report, as its own kind.
  Child cli(Cli({"-p", sim.Port, "--only", "0x20", "--report", report.string(), package}));
  EXPECT_EQ(cli.Wait(30s), 3);
  const std::vector<std::string> lines = FileLines(report);
  ASSERT_EQ(lines.size(), 1u);
  const Json end = Json::parse(lines.front());
  EXPECT_EQ(end.at("result"), "wrong-device");
  EXPECT_EQ(end.at("exit_code"), 3);
  EXPECT_EQ(sim.Stop(), 0);
  EXPECT_TRUE(sim.Log().empty()) << "nothing was sent";
}

// The traffic lines of a text: those with a microseconds column.
std::vector<std::string> TrafficLines(const std::string& text) {
  std::vector<std::string> lines;
  static const std::regex traffic(R"(^ *[0-9]+ us  [A-Z-]+ +[0-9]+  .*)");
  for (const std::string& line : Lines(text))
    if (std::regex_match(line, traffic)) lines.push_back(line);
  return lines;
}

TEST_F(ProductionTest, VerboseShowsTheTrafficAsTheLogHasIt) {
  const std::string package = Package(kThreeDevices, Plain(300));
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty());
  // -vv on stderr, and the log itself on stdout, in one run.
  Child cli(Cli({"-p", sim.Port, "-vv", "--log", "-", package}));
  ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  ASSERT_EQ(sim.Stop(), 0);

  const std::vector<std::string> shown = TrafficLines(cli.Err);
  const std::vector<std::string> logged = TrafficLines(cli.Out);
  EXPECT_EQ(shown, logged);
  // stdout keeps its status lines around the log's.
  EXPECT_EQ(cli.Out.rfind("Status: Downloading..\n", 0), 0u) << cli.Out;
  EXPECT_TRUE(Has(cli.Out, "\nStatus: Downloading OK\n")) << cli.Out;

  // Each command sent is a command that a device accepted, in order; each answer received
  // is one the simulator sent.
  Entries commands;
  size_t answers = 0;
  for (const std::string& line : shown) {
    std::istringstream in(line);
    std::string time, unit, kind, speed, port;
    in >> time >> unit >> kind >> speed >> port;
    if (kind == "RECV") ++answers;
    if (kind != "SEND") continue;
    Bytes frame;
    for (std::string word; in >> word && word != "|";)
      frame.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    // A command's frame: FF, protocol, family, address, FC, a length of at most 5, the data.
    if (frame.size() < 7 || frame[0] != 0xFF || frame[5] > 5) continue;
    char address[8];
    std::snprintf(address, sizeof address, "0x%02X", frame[3]);
    std::string data;
    for (size_t i = 6; i < 6u + frame[5]; ++i) {
      // FE 00 stands for FE, FE 01 for FF.
      const uint8_t b = frame[i] == 0xFE && i + 1 < 6u + frame[5] ? (frame[++i] == 0x00 ? 0xFE : 0xFF) : frame[i];
      char byte[4];
      std::snprintf(byte, sizeof byte, "%s%02X", data.empty() ? "" : " ", b);
      data += byte;
    }
    commands.emplace_back(address, data);
  }
  EXPECT_EQ(commands, sim.Incoming("accepted"));
  size_t simAnswers = 0;
  for (const LogEntry& e : sim.Log()) simAnswers += e.Dir == "out" && e.Event == "answer";
  EXPECT_EQ(answers, simAnswers);
  EXPECT_EQ(answers, 1u + 3 * (3 + 5) + 6 + 1 + 3) << "05; 08, 0E, erase, 5 packets each; write flash; 05; reboots";

  // -v: one line an exchange, each naming its device and step, instead of the frames.
  Simulator again = StartSimulator({});
  ASSERT_FALSE(again.Port.empty());
  Child brief(Cli({"-p", again.Port, "-v", package}));
  ASSERT_EQ(brief.Wait(60s), 0) << brief.Out << brief.Err;
  ASSERT_EQ(again.Stop(), 0);
  size_t exchanges = 0;
  for (const std::string& line : TrafficLines(brief.Err)) {
    EXPECT_EQ(line.find(" SEND "), std::string::npos) << line;
    if (line.find(" EXCHANGE ") == std::string::npos) continue;
    ++exchanges;
    EXPECT_NE(line.find(": answered ok in "), std::string::npos) << line;
  }
  EXPECT_EQ(exchanges, answers);
  EXPECT_TRUE(Has(brief.Err, "  addr 0x12, boot-check: answered ok in ")) << brief.Err;
}

// The SHA-256 of a file by sha256sum, a program apart from the one under test.
std::string Sha256Sum(const std::filesystem::path& file) {
  const std::string command = "sha256sum '" + file.string() + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char digest[65] = {};
  const size_t n = std::fread(digest, 1, 64, pipe);
  pclose(pipe);
  return std::string(digest, n);
}

TEST_F(ProductionTest, TimeInTheFileNamesAndAppendKeepEveryRun) {
  const std::string package = Package("", Plain(300));
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty());
  const auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };

  // {time}: the run's start in UTC, in the report's and the log's names alike.
  const std::time_t before = now();
  Child first(Cli({"-p", sim.Port, "--report", (dir / "run-{time}.jsonl").string(), "--log",
                   (dir / "bus-{time}.log").string(), package}));
  ASSERT_EQ(first.Wait(60s), 0) << first.Out << first.Err;
  const std::time_t after = now();
  std::vector<std::string> stamps;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    static const std::regex named(R"((run|bus)-([0-9]{8}T[0-9]{6}Z)\.(jsonl|log))");
    std::smatch match;
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, match, named)) stamps.push_back(match[2]);
  }
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_EQ(stamps[0], stamps[1]);
  std::tm utc{};
  ASSERT_NE(strptime(stamps[0].c_str(), "%Y%m%dT%H%M%SZ", &utc), nullptr);
  const std::time_t stamp = timegm(&utc);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  // The log's first line: the start's date and time, the program and its version, the port,
  // the package and its SHA-256, and that of the image sent.
  const std::vector<std::string> log = FileLines(dir / ("bus-" + stamps[0] + ".log"));
  ASSERT_GE(log.size(), 2u);
  const std::regex header("# ([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})\\.[0-9]{6}Z  START  " + sim.Port +
                          "  korvane-cli " KORVANE_VERSION ", package (.*), sha256 ([0-9a-f]{64}), image sha256 ([0-9a-f]{64})");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(log[0], match, header)) << log[0];
  std::tm logged{};
  ASSERT_NE(strptime(match[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &logged), nullptr);
  EXPECT_EQ(timegm(&logged), stamp);
  EXPECT_EQ(match[2], package);
  EXPECT_EQ(match[3], Sha256Sum(package));
  EXPECT_EQ(match[4], Sha256Sum(dir / "fw.bin"));
  EXPECT_TRUE(std::regex_match(log[1], std::regex(" *[0-9]+ us  OPEN .*"))) << log[1];

  // --append adds a run to what a file holds; without it the file starts afresh.
  const std::string report = (dir / "station.jsonl").string();
  const std::string bus = (dir / "station.log").string();
  const auto countIn = [](const std::vector<std::string>& lines, const std::string& needle) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return Has(l, needle); });
  };
  for (const bool append : {true, true, false}) {
    std::vector<std::string> args{"-p", sim.Port, "--report", report, "--log", bus, package};
    if (append) args.insert(args.begin(), "--append");
    Child run(Cli(args));
    ASSERT_EQ(run.Wait(60s), 0) << run.Out << run.Err;
  }
  // The two appended runs were replaced by the last one.
  EXPECT_EQ(countIn(FileLines(report), "\"type\":\"start\""), 1);
  EXPECT_EQ(countIn(FileLines(bus), "  START  "), 1);
  for (int runs = 1; runs <= 2; ++runs) {
    Child run(Cli({"-p", sim.Port, "--append", "--report", report, "--log", bus, package}));
    ASSERT_EQ(run.Wait(60s), 0) << run.Out << run.Err;
  }
  const std::vector<std::string> reports = FileLines(report);
  const std::vector<std::string> logs = FileLines(bus);
  EXPECT_EQ(countIn(reports, "\"type\":\"start\""), 3);
  EXPECT_EQ(countIn(reports, "\"type\":\"end\""), 3);
  EXPECT_EQ(countIn(logs, "  START  "), 3);
  EXPECT_EQ(countIn(logs, "  OPEN  "), 3);
  EXPECT_EQ(countIn(logs, "  CLOSE  "), 3);
  EXPECT_EQ(sim.Stop(), 0);

  // --append alone has nothing to add to.
  Child lone(Cli({"-p", sim.Port, "--append", package}));
  EXPECT_EQ(lone.Wait(30s), 3);
  EXPECT_TRUE(Has(lone.Err, "--append: needs --report or --log")) << lone.Err;
}

}  // namespace
}  // namespace korvane::test
