// korvane-devsim: boot-loader devices on a pseudo-terminal, for trying Korvane and packages
// without hardware.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "devsim/SimBus.h"
#include "help/PlainHelp.h"
#include "protocol/Speeds.h"
#include "package/Package.h"

namespace {

using korvane::devsim::Bus;
using korvane::devsim::Fault;
using korvane::devsim::Reply;

constexpr int kMaxBuses = 64;

const char* const kDevsimFooter = R"(
Examples:
  korvane-devsim --package demo.zip --line-rate --out sim
  korvane-devsim --device 0x10 --device 0x11 --fault refuse:0x0E@0x11
  korvane-devsim --device 0x10 --buses 4 --link /tmp/bus
  korvane-devsim --package demo.zip --boards 3 --board-fault 2:noboot@0x11

Exit codes:
  0    ended by SIGINT or SIGTERM, the --out files written (also --help and
       --version)
  1    no pseudo-terminal could be opened, or a link or an --out file could
       not be written
  2    wrong options, or devices or faults that cannot be built; the reason
       is on standard error)";

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
// SIGUSR1: the devices of every bus lose power and come back.
volatile sig_atomic_t g_powerCycles = 0;
void OnPowerCycle(int) { g_powerCycles = g_powerCycles + 1; }

struct SpeedName {
  speed_t Constant;
  int32_t Baud;
};
constexpr SpeedName kSpeeds[] = {
    {B300, 300},       {B600, 600},       {B1200, 1200},     {B2400, 2400},   {B4800, 4800},
    {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600}, {B115200, 115200},
    {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
};

// The speed that the program under test set on its end of the line (the master reports
// the slave's settings).
int32_t LineBaud(int master) {
  termios t{};
  if (tcgetattr(master, &t) != 0) return 0;
  const speed_t s = cfgetospeed(&t);
  for (const auto& k : kSpeeds)
    if (k.Constant == s) return k.Baud;
  return -1;  // a speed that no device listens at
}

void SetSpeed(int fd, int32_t baud) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  for (const auto& k : kSpeeds)
    if (k.Baud == baud) {
      cfsetispeed(&t, k.Constant);
      cfsetospeed(&t, k.Constant);
    }
  tcsetattr(fd, TCSANOW, &t);
}

// Puts an answer on the line without waiting: when the program under test does not read
// and the line is full, what does not fit is lost, as on a wire, and logged. A wait here
// would keep the simulator from ever seeing SIGINT or SIGTERM.
void PutOnLine(Bus& bus, int fd, const Reply& reply, double nowMs) {
  size_t done = 0;
  while (done < reply.Bytes.size()) {
    const ssize_t n = write(fd, reply.Bytes.data() + done, reply.Bytes.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  if (done < reply.Bytes.size()) bus.Lost(reply, done, nowMs);
}

// --echo-log: the log entries as JSON lines on stdout as they are logged, so that a test
// can wait for an event. stdout is written without blocking; a reader that does not keep up
// loses lines beyond kEchoLimit (counted on stderr at the end).
class Echo {
 public:
  static constexpr size_t kEchoLimit = 1 << 20;

  // With several buses every line also names its bus: {"bus":1,...}.
  Echo(bool on, size_t buses) : on_(on), echoed_(buses, 0), tagBus_(buses > 1) {
    if (!on_) return;
    flags_ = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags_ >= 0) fcntl(STDOUT_FILENO, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~Echo() {
    if (on_ && flags_ >= 0) fcntl(STDOUT_FILENO, F_SETFL, flags_);  // the descriptor may be shared
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

  // Queues the entries that bus number index (from 0) logged since the last call.
  void Take(const Bus& bus, size_t index) {
    if (!on_) return;
    const auto& log = bus.Log();
    for (size_t& echoed = echoed_[index]; echoed < log.size(); ++echoed) {
      std::string line = korvane::devsim::LogLine(log[echoed]) + '\n';
      if (tagBus_) line = "{\"bus\":" + std::to_string(index + 1) + "," + line.substr(1);
      if (queued_.size() + line.size() > kEchoLimit)
        ++droppedLines_;
      else
        queued_ += line;
    }
  }
  bool Pending() const { return !queued_.empty(); }
  void Write() {
    while (!queued_.empty()) {
      const ssize_t n = write(STDOUT_FILENO, queued_.data(), queued_.size());
      if (n > 0)
        queued_.erase(0, static_cast<size_t>(n));
      else if (!(n < 0 && errno == EINTR))
        break;
    }
  }
  // What was never written: lines dropped, and bytes still queued at the end.
  void Report() const {
    if (droppedLines_ > 0 || !queued_.empty())
      std::fprintf(stderr, "korvane-devsim: --echo-log lost %zu lines and %zu bytes: nobody read them\n", droppedLines_,
                   queued_.size());
  }

 private:
  bool on_;
  int flags_ = -1;
  std::vector<size_t> echoed_;
  bool tagBus_;
  size_t droppedLines_ = 0;
  std::string queued_;
};

bool Fail(const std::string& message) {
  std::cerr << "korvane-devsim: " << message << '\n';
  return false;
}

struct Options {
  std::string Package;
  std::vector<std::string> Devices;
  int32_t Baud = 9600;
  bool BaudGiven = false;
  std::string Link;
  std::string Out;
  std::vector<std::string> Faults;
  std::string Scenario;
  bool LineRate = false;
  double ThinkMs = 0;
  double EraseMs = 0;
  std::string AutoReset;  // for the --device devices: "", "image" or "write-flash"
  bool EchoLog = false;
  bool HearsItself = false;  // --echo
  double LatencyMs = 0;      // --latency
  int Buses = 1;
  bool Fixture = false;
  int Boards = 0;  // --boards; 0 without
  double BoardGapMs = 500;
  double HoldMs = 1500;
  std::vector<std::string> BoardFaults;
};

// A device to put on the bus, and how many programming passes it takes.
struct Planned {
  korvane::devsim::DeviceId Id;
  korvane::devsim::AutoReset Reset = korvane::devsim::AutoReset::Never;
  int Passes = 1;
  bool FromPackage = false;
};

bool SpeedInTable(int32_t baud) { return korvane::GetBaudSymbol(baud) != 0xFF; }

bool AddPackageDevices(const Options& o, std::vector<Planned>& devices, int32_t& baud) {
  // The package's refusals go to stderr as they come.
  const auto refused = [](const korvane::PackageFailure& failure) {
    std::cerr << "korvane-devsim: " << failure.Message << '\n';
  };
  korvane::PackageFile file;
  file.FileName = o.Package;
  const korvane::Result<korvane::PackageFile> chosen = korvane::ChooseFile(o.Package);
  if (chosen)
    file = chosen.Value();
  else
    refused(chosen.Failure());
  korvane::PackageParameters p;
  const korvane::Result<korvane::Done> read = korvane::ReadPackageFile(file, p);
  if (!read) {
    refused(read.Failure());
    return Fail("cannot take devices from " + o.Package);
  }
  if (p.NUM_DEV < 0 || p.NUM_DEV > 256) return Fail("the package's NUM_DEV is out of 0..256");
  using korvane::devsim::AutoReset;
  const AutoReset reset = !p.AUTO_SW_RESET          ? AutoReset::Never
                          : p.SEND_WRITE_FLASH_COMM ? AutoReset::AfterWriteFlash
                                                    : AutoReset::AfterImage;
  for (int64_t i = 0; i < p.NUM_DEV; ++i) {
    const int64_t address = p.RX_ADD + static_cast<int64_t>(p.ADD_INCR) * i;
    if (address < 0 || address > 255) return Fail("the package's device addresses leave 0..255");
    // An address that comes again (ADD_INCR 0, or a wrap) is one device taking every pass.
    auto same = std::find_if(devices.begin(), devices.end(), [&](const Planned& d) { return d.Id.Address == address; });
    if (same != devices.end())
      ++same->Passes;
    else
      devices.push_back({{static_cast<uint8_t>(address), p.FAM_ID, p.PROT_VER}, reset, 1, true});
  }
  if (!o.BaudGiven) {
    baud = p.START_BAUD;
    if (!SpeedInTable(baud))
      return Fail("the package's START_BAUD " + std::to_string(baud) + " is no speed a program can set");
  }
  return true;
}

// A fault in the option syntax for the planned devices; none, with *error set, when the text
// is no fault or names an address where no device is: a test of that fault would pass
// without it.
std::optional<Fault> CheckedFault(const std::string& text, const std::vector<Planned>& devices, std::string* error) {
  auto fault = korvane::devsim::ParseFault(text, error);
  if (!fault) return std::nullopt;
  if (fault->Address &&
      std::none_of(devices.begin(), devices.end(), [&](const Planned& d) { return d.Id.Address == *fault->Address; })) {
    std::string present;
    char address[8];
    for (const auto& d : devices) {
      std::snprintf(address, sizeof address, "0x%02X", d.Id.Address);
      present += (present.empty() ? "" : ", ") + std::string(address);
    }
    std::snprintf(address, sizeof address, "0x%02X", *fault->Address);
    *error = std::string("no device at ") + address + " on the bus (the devices are at " + present + ")";
    return std::nullopt;
  }
  return fault;
}

// Builds one bus; *planned receives its devices.
bool BuildBus(const Options& o, std::unique_ptr<Bus>& bus, std::vector<Planned>* planned) {
  using korvane::devsim::AutoReset;
  if (o.BaudGiven && !SpeedInTable(o.Baud))
    return Fail("--baud " + std::to_string(o.Baud) +
                " is no speed a program can set: 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400");
  std::vector<Planned> devices;
  int32_t baud = o.Baud;
  if (!o.Package.empty() && !AddPackageDevices(o, devices, baud)) return false;
  const AutoReset handReset = o.AutoReset == "image"         ? AutoReset::AfterImage
                              : o.AutoReset == "write-flash" ? AutoReset::AfterWriteFlash
                                                             : AutoReset::Never;
  std::string error;
  for (const auto& text : o.Devices) {
    auto id = korvane::devsim::ParseDeviceId(text, &error);
    if (!id) return Fail("--device " + text + ": " + error);
    devices.push_back({*id, handReset, 1, false});
  }
  // An echoing adapter with nothing behind it is a line worth playing: it answers every
  // command with the command itself.
  if (devices.empty() && !o.HearsItself) {
    if (!o.Package.empty())
      return Fail("the package " + o.Package + " has no device (NUM_DEV is 0): give --device as well");
    return Fail("no device on the bus: give --package or --device");
  }

  std::vector<std::string> faults = o.Faults;
  if (!o.Scenario.empty()) {
    std::ifstream file(o.Scenario);
    if (!file) return Fail("cannot read the scenario " + o.Scenario);
    for (std::string line; std::getline(file, line);) {
      line = line.substr(0, line.find('#'));
      const auto first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos) continue;
      faults.push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
    }
  }

  bus = std::make_unique<Bus>(baud, korvane::devsim::Timing{o.ThinkMs, o.EraseMs, o.LineRate});
  for (const auto& d : devices) {
    // Two --device options (or one and the package) naming one address are a mistake of hand.
    if (!bus->AddDevice(d.Id, d.Reset, d.Passes)) {
      char text[64];
      std::snprintf(text, sizeof text, "two devices at address 0x%02X", d.Id.Address);
      return Fail(text);
    }
  }
  for (const auto& text : faults) {
    auto fault = CheckedFault(text, devices, &error);
    if (!fault) return Fail("fault " + text + ": " + error);
    bus->AddFault(*fault);
  }
  *planned = std::move(devices);
  return true;
}

// --board-fault [BUS/]K:FAULT, each fault under its bus (0: every bus) and its board's
// number; false after saying why.
using BoardFaultMap = std::map<std::pair<int, int>, std::vector<Fault>>;
bool BoardFaults(const Options& o, const std::vector<Planned>& devices, BoardFaultMap* faults) {
  for (const std::string& text : o.BoardFaults) {
    const size_t colon = text.find(':');
    const std::string where = colon == std::string::npos ? std::string() : text.substr(0, colon);
    const size_t slash = where.find('/');
    const auto bus =
        slash == std::string::npos ? std::optional<int64_t>(0) : korvane::devsim::ParseNumber(where.substr(0, slash));
    const auto board = korvane::devsim::ParseNumber(slash == std::string::npos ? where : where.substr(slash + 1));
    if (where.empty() || !bus || !board)
      return Fail("--board-fault " + text +
                  ": it is written [BUS/]K:FAULT, K the number of a board from 1, BUS that of a bus from 1");
    if (*board < 1 || *board > o.Boards)
      return Fail("--board-fault " + text + ": there is no board " + std::to_string(*board) + " among the " +
                  std::to_string(o.Boards) + " of --boards");
    if (slash != std::string::npos && (*bus < 1 || *bus > o.Buses))
      return Fail("--board-fault " + text + ": there is no bus " + std::to_string(*bus) + " among the " +
                  std::to_string(o.Buses) + " of --buses");
    std::string error;
    auto fault = CheckedFault(text.substr(colon + 1), devices, &error);
    if (!fault) return Fail("--board-fault " + text + ": " + error);
    (*faults)[{static_cast<int>(*bus), static_cast<int>(*board)}].push_back(*fault);
  }
  return true;
}

// How late the answers went out against their due time, in microseconds.
class Lateness {
 public:
  void Note(double lateMs) { late_.push_back(std::max(0.0, lateMs) * 1000.0); }
  void Report() {
    if (late_.empty()) return;
    std::sort(late_.begin(), late_.end());
    const auto at = [this](double q) { return late_[static_cast<size_t>(q * (late_.size() - 1))]; };
    std::fprintf(stderr,
                 "korvane-devsim: %zu answers, late by median %.0f us, 99th percentile %.0f us, "
                 "at most %.0f us\n",
                 late_.size(), at(0.5), at(0.99), late_.back());
  }

 private:
  std::vector<double> late_;
};

// A timer wakes 0.1 to 0.2 ms late. A wait for a moment that matters (an answer due, the
// line free again) sleeps until this long before it and waits out the rest awake, so that
// answers leave within a few microseconds of their time and a benchmark measures the
// program, not the simulator.
constexpr double kEarlyWakeMs = 0.3;

// One bus on its pseudo-terminal, and the answers waiting to go on its line.
struct Line {
  Bus* Devices = nullptr;
  bool HearsItself = false;  // the adapter hands back every byte the program sends
  int Master = -1;
  int Slave = -1;
  std::string Path;
  std::string Link;            // its --link, "" without
  bool Unplugged = false;      // the adapter is pulled out: no pseudo-terminal, no link
  std::optional<double> ReplugAt;  // an unplug MS: when it comes back by itself
  std::vector<Reply> Pending;  // in order of AtMs, first due first
  double LineFreeAt = 0;       // under --line-rate: when the bytes read so far have all arrived
  size_t BackToBack = 0;       // bytes written while the line was still busy, not yet read
  double LatencyMs = 0;        // --latency: how long the adapter holds what it receives
  double HeldUntil = -1;       // when what the adapter holds now goes to the program
};

// An adapter with a latency timer holds the first byte it receives, and all that follow it,
// until the timer runs out; the program gets them together then.
double Held(Line& line, double dueMs) {
  if (line.LatencyMs <= 0) return dueMs;
  if (dueMs > line.HeldUntil) line.HeldUntil = dueMs + line.LatencyMs;
  return line.HeldUntil;
}

// --fixture: the commands on standard input, read without ever waiting, a line at a time.
class Commands {
 public:
  static constexpr size_t kLongest = 4096;  // characters of a command line

  explicit Commands(bool on) {
    if (!on) return;
    flags_ = fcntl(STDIN_FILENO, F_GETFL);
    open_ = flags_ >= 0;
    if (open_) fcntl(STDIN_FILENO, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~Commands() {
    if (flags_ >= 0) fcntl(STDIN_FILENO, F_SETFL, flags_);  // the descriptor may be shared
  }
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  // Until the end of the input: nothing to poll after it.
  bool Open() const { return open_; }

  // The whole lines that have come, and at the end of the input the last one without its
  // newline. A line longer than kLongest is cut to kLongest + 1 characters, which no
  // command is.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    char buffer[4096];
    // A bounded number of reads, so that a flood on standard input cannot hold the answers.
    for (int reads = 0; open_ && reads < 16; ++reads) {
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        open_ = false;
        if (!partial_.empty()) lines.push_back(std::move(partial_));
        partial_.clear();
        break;
      }
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          lines.push_back(std::move(partial_));
          partial_.clear();
        } else if (partial_.size() <= kLongest) {
          partial_ += buffer[i];
        }
      }
    }
    return lines;
  }

 private:
  int flags_ = -1;
  bool open_ = false;
  std::string partial_;
};

// How boards come and go: by the commands of standard input (--fixture) or by themselves
// (--boards, a schedule for each bus); neither outside board mode.
struct Fixture {
  Commands* Input = nullptr;
  std::vector<korvane::devsim::BoardSchedule> Schedules;
  std::vector<Planned> Devices;  // what --fixture's faults may name
  // The commands read and not yet carried out (after a wait), with their line numbers, and
  // until when a wait holds them.
  std::vector<std::pair<size_t, std::string>> Queued;
  double HoldUntil = 0;
};

bool OpenLine(Line& line);
bool MakeLink(const std::string& link, const std::string& target);

// The adapter of a bus pulled out: its pseudo-terminal closed (the program's end hangs up) and
// its link removed, as the device node of a USB adapter goes.
void Unplug(Line& line, double nowMs) {
  line.Devices->Adapter(false, "the port " + line.Path + " is gone", nowMs);
  if (line.Slave >= 0) close(line.Slave);
  if (line.Master >= 0) close(line.Master);
  line.Slave = line.Master = -1;
  if (!line.Link.empty()) unlink(line.Link.c_str());
  line.Unplugged = true;
  line.ReplugAt.reset();
  line.Pending.clear();  // the answers under way have no line to go on
  line.LineFreeAt = 0;
  line.BackToBack = 0;
}

// Puts the adapter back: a new pseudo-terminal behind the same link. "" when done, else why not.
std::string Replug(Line& line, double nowMs) {
  line.ReplugAt.reset();
  if (!OpenLine(line)) return "cannot put the adapter back: no pseudo-terminal";
  if (!line.Link.empty() && !MakeLink(line.Link, line.Path)) return "cannot make the link " + line.Link + " again";
  line.Unplugged = false;
  line.Devices->Adapter(true, "the port is back as " + line.Path, nowMs);
  return "";
}

// Carries out one --fixture command at nowMs: "" when done (or a blank line), otherwise
// what is wrong with it.
std::string FixtureCommand(const std::string& text, std::vector<Line>& lines, const std::vector<Planned>& devices,
                           double nowMs) {
  if (text.size() > Commands::kLongest) return "longer than " + std::to_string(Commands::kLongest) + " characters";
  std::istringstream words(text.substr(0, text.find('#')));
  std::vector<std::string> w;
  for (std::string word; words >> word;) w.push_back(word);
  if (w.empty()) return "";
  const bool insert = w[0] == "insert";
  const bool unplug = w[0] == "unplug";
  const bool replug = w[0] == "replug";
  if (!insert && !unplug && !replug && w[0] != "remove")
    return "unknown command \"" + w[0] +
           "\": the commands are insert [BUS] [FAULT...], remove [BUS], unplug [BUS] [MS], replug [BUS] "
           "and wait MS";
  size_t next = 1;
  size_t index = 0;
  if (w.size() > 1) {
    if (const auto n = korvane::devsim::ParseNumber(w[1])) {
      if (*n < 1 || *n > static_cast<int64_t>(lines.size()))
        return "there is no bus " + w[1] + " (" +
               (lines.size() == 1 ? std::string("one bus") : "buses 1 to " + std::to_string(lines.size())) + ")";
      index = static_cast<size_t>(*n - 1);
      next = 2;
    }
  }
  Line& line = lines[index];
  Bus& bus = *line.Devices;
  const std::string name = "bus " + std::to_string(index + 1);
  if (unplug) {
    std::optional<int64_t> back;
    if (next < w.size()) {
      back = korvane::devsim::ParseNumber(w[next]);
      if (!back || *back < 0 || next + 1 < w.size())
        return "unplug takes a bus number and a time in ms to come back, not \"" + w[next] + "\"";
    }
    if (line.Unplugged) return name + "'s adapter is out already";
    Unplug(line, nowMs);
    if (back) line.ReplugAt = nowMs + static_cast<double>(*back);
    return "";
  }
  if (replug) {
    if (next < w.size()) return "replug takes a bus number only, not \"" + w[next] + "\"";
    if (!line.Unplugged) return name + "'s adapter is in";
    return Replug(line, nowMs);
  }
  if (!insert) {
    if (next < w.size()) return "remove takes a bus number only, not \"" + w[next] + "\"";
    if (!bus.HasBoard()) return name + " has no board to remove";
    bus.TakeOut(nowMs);
    line.Pending.clear();  // a board taken out sends nothing more
    return "";
  }
  // Putting a board into a full fixture is a slip of the script: say so rather than swap.
  if (bus.HasBoard()) return name + " holds board " + std::to_string(bus.BoardNumber()) + ": remove it first";
  std::vector<Fault> faults;
  for (; next < w.size(); ++next) {
    std::string error;
    auto fault = CheckedFault(w[next], devices, &error);
    if (!fault) return "fault " + w[next] + ": " + error;
    faults.push_back(*fault);
  }
  bus.PutIn(nowMs, faults);
  return "";
}

// One command line of --fixture at nowMs: "wait MS" holds the lines after it for MS ms (the
// script's own timing, as an operator's hands take it); any other goes to FixtureCommand.
std::string FixtureStep(const std::string& text, std::vector<Line>& lines, Fixture& fixture, double nowMs) {
  std::istringstream words(text.substr(0, std::min(text.find('#'), Commands::kLongest + 1)));
  std::string first, ms, more;
  words >> first >> ms >> more;
  if (first != "wait") return FixtureCommand(text, lines, fixture.Devices, nowMs);
  const auto length = korvane::devsim::ParseNumber(ms);
  if (!length || *length < 0 || !more.empty()) return "wait takes a time in ms, as in wait 200";
  fixture.HoldUntil = nowMs + static_cast<double>(*length);
  return "";
}

// Serves every bus on its master side until SIGINT or SIGTERM. The buses share nothing but
// this loop: each has its own line, speed, devices and log.
void Serve(std::vector<Line>& lines, bool lineRate, Echo& echo, Lateness& lateness, Fixture& fixture) {
  const auto start = std::chrono::steady_clock::now();
  auto now = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  sigset_t waitMask;
  sigprocmask(SIG_SETMASK, nullptr, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGUSR1);
  sig_atomic_t powerCyclesSeen = 0;
  size_t commandLines = 0;

  uint8_t buffer[4096];
  std::vector<pollfd> fds(lines.size() + 2);
  while (!g_stop) {
    if (g_powerCycles != powerCyclesSeen) {
      powerCyclesSeen = g_powerCycles;
      // A device without power sends nothing: answers still due are lost.
      for (Line& line : lines) {
        line.Pending.clear();
        line.Devices->PowerCycle(now());
      }
    }
    double t = now();
    double wakeAt = t + 1000;
    for (Line& line : lines)
      if (line.ReplugAt && *line.ReplugAt <= t) {
        const std::string error = Replug(line, t);
        if (!error.empty()) std::fprintf(stderr, "korvane-devsim: %s\n", error.c_str());
      }
    // The commands held by a wait are carried out once it has passed, in order.
    while (!fixture.Queued.empty() && t >= fixture.HoldUntil) {
      const auto [number, text] = fixture.Queued.front();
      fixture.Queued.erase(fixture.Queued.begin());
      const std::string error = FixtureStep(text, lines, fixture, t);
      if (!error.empty()) std::fprintf(stderr, "korvane-devsim: stdin: line %zu: %s\n", number, error.c_str());
      t = now();
    }
    if (!fixture.Queued.empty()) wakeAt = std::min(wakeAt, fixture.HoldUntil);
    for (const Line& line : lines)
      if (line.ReplugAt) wakeAt = std::min(wakeAt, *line.ReplugAt);
    for (size_t i = 0; i < fixture.Schedules.size(); ++i) {
      Line& line = lines[i];
      const int board = line.Devices->BoardNumber();
      if (const auto next = fixture.Schedules[i].Run(*line.Devices, t)) wakeAt = std::min(wakeAt, *next);
      if (line.Devices->BoardNumber() != board) line.Pending.clear();  // a board taken out sends nothing more
    }
    bool exact = false;  // wakeAt is a moment that matters
    for (size_t i = 0; i < lines.size(); ++i) {
      Line& line = lines[i];
      while (!line.Pending.empty() && line.Pending.front().AtMs <= t) {
        lateness.Note(now() - line.Pending.front().AtMs);
        PutOnLine(*line.Devices, line.Master, line.Pending.front(), t);
        line.Pending.erase(line.Pending.begin());
      }
      echo.Take(*line.Devices, i);
      if (!line.Pending.empty()) {
        wakeAt = std::min(wakeAt, line.Pending.front().AtMs);
        exact = true;
      }
      const bool mayRead = !lineRate || t >= line.LineFreeAt;
      if (!mayRead) {
        wakeAt = std::min(wakeAt, line.LineFreeAt);
        exact = true;
      }
      // An unplugged bus has no descriptor: poll passes over a negative one.
      fds[i] = {line.Master, static_cast<short>(mayRead ? POLLIN : 0), 0};
    }
    echo.Write();
    if (exact && wakeAt - t <= kEarlyWakeMs) {
      // Signals wait for the ppoll() below; this lasts kEarlyWakeMs at most.
      while (now() < wakeAt) {
      }
      continue;
    }
    size_t polled = lines.size();
    if (echo.Pending()) fds[polled++] = {STDOUT_FILENO, POLLOUT, 0};
    const size_t input = fixture.Input && fixture.Input->Open() ? polled : fds.size();
    if (input < fds.size()) fds[polled++] = {STDIN_FILENO, POLLIN, 0};
    const double waitMs = std::max(0.0, wakeAt - t - (exact ? kEarlyWakeMs : 0.0));
    timespec timeout{static_cast<time_t>(waitMs / 1000), static_cast<long>(std::fmod(waitMs, 1000.0) * 1e6)};
    // The only wait of the simulator: SIGINT and SIGTERM are let in here.
    const int ready = ppoll(fds.data(), polled, &timeout, &waitMask);
    if (ready <= 0) continue;
    if (input < fds.size() && fds[input].revents != 0) {
      for (const std::string& text : fixture.Input->Lines()) fixture.Queued.emplace_back(++commandLines, text);
      // What no wait holds is carried out at once.
      while (!fixture.Queued.empty() && now() >= fixture.HoldUntil) {
        const auto [number, text] = fixture.Queued.front();
        fixture.Queued.erase(fixture.Queued.begin());
        const std::string error = FixtureStep(text, lines, fixture, now());
        if (!error.empty()) std::fprintf(stderr, "korvane-devsim: stdin: line %zu: %s\n", number, error.c_str());
      }
    }
    bool hungUp = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      const pollfd& p = fds[i];
      if (!(p.revents & POLLIN)) {
        hungUp = hungUp || (p.revents & (POLLHUP | POLLERR));
        continue;
      }
      Line& line = lines[i];
      const int32_t baud = LineBaud(line.Master);
      size_t chunk = sizeof buffer;
      const double byteMs = baud > 0 ? 10000.0 / baud : 0.0;
      if (lineRate && byteMs > 0) chunk = std::max<size_t>(1, static_cast<size_t>(1.0 / byteMs));
      if (line.BackToBack > 0) chunk = std::min(chunk, line.BackToBack);
      const ssize_t n = read(line.Master, buffer, chunk);
      if (n <= 0) continue;
      // The adapter's receiver hears the bytes as they go out, before any device can answer.
      if (line.HearsItself) {
        Reply echoed;
        echoed.Bytes.assign(buffer, buffer + n);
        PutOnLine(*line.Devices, line.Master, echoed, now());
      }
      double arrived = now();
      if (lineRate) {
        // Bytes that were already waiting behind the previous ones follow them on the wire
        // without a gap, however late this read came.
        const double from = line.BackToBack > 0 ? line.LineFreeAt : std::max(line.LineFreeAt, arrived);
        line.LineFreeAt = from + static_cast<double>(n) * byteMs;
        arrived = line.LineFreeAt;
        const size_t got = static_cast<size_t>(n);
        line.BackToBack = line.BackToBack > got ? line.BackToBack - got : 0;
        int queued = 0;
        if (line.BackToBack == 0 && ioctl(line.Master, FIONREAD, &queued) == 0 && queued > 0)
          line.BackToBack = static_cast<size_t>(queued);
      }
      for (auto& reply : line.Devices->Receive(buffer, static_cast<size_t>(n), baud, arrived)) {
        reply.AtMs = Held(line, reply.AtMs);
        auto at = std::upper_bound(line.Pending.begin(), line.Pending.end(), reply.AtMs,
                                   [](double v, const Reply& r) { return v < r.AtMs; });
        line.Pending.insert(at, std::move(reply));
      }
    }
    if (hungUp) {
      // Nobody holds a slave (cannot happen while we keep it open); do not spin.
      timespec nap{0, 5000000};
      nanosleep(&nap, nullptr);
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    lines[i].Devices->Flush(now());
    echo.Take(*lines[i].Devices, i);
  }
  echo.Write();
}

// Opens a pseudo-terminal for one bus; false after saying why.
bool OpenLine(Line& line) {
  line.Master = posix_openpt(O_RDWR | O_NOCTTY);
  if (line.Master < 0 || grantpt(line.Master) != 0 || unlockpt(line.Master) != 0)
    return Fail(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
  line.Path = ptsname(line.Master);
  // Held open for our whole life, so that the master sees no hang-up between the program's opens.
  line.Slave = open(line.Path.c_str(), O_RDWR | O_NOCTTY);
  if (line.Slave < 0) return Fail("cannot open " + line.Path + ": " + std::strerror(errno));
  SetSpeed(line.Slave, line.Devices->ListenBaud());
  fcntl(line.Master, F_SETFL, fcntl(line.Master, F_GETFL) | O_NONBLOCK);
  return true;
}

bool MakeLink(const std::string& link, const std::string& target) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link.c_str());
  if (symlink(target.c_str(), link.c_str()) != 0)
    return Fail("cannot make the link " + link + ": " + std::strerror(errno));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // The program names itself, however it was started (argv[0] may be a long build path).
  CLI::App app{"korvane-devsim " KORVANE_VERSION
               ": boot-loader devices on an RS-485 bus, played on\n"
               "a pseudo-terminal, for trying korvane-cli, the window or a package without\n"
               "hardware. Its first line is \"PORT <path>\" (one a bus). It serves until SIGINT or\n"
               "SIGTERM, then writes the --out files and exits. It never waits for the program\n"
               "under test: an answer that finds the line full is lost, and logged. SIGUSR1\n"
               "power-cycles every device: each comes back idle in its boot loader at the\n"
               "start speed, with the image bytes it had taken. With --fixture or --boards\n"
               "it plays the fixture of a production line, into which boards (fresh sets of\n"
               "the devices) are put and from which they are taken out.",
               "korvane-devsim"};
  korvane::PlainHelp::Use(app, 24);
  app.set_help_flag("-h,--help", "Print this help and exit.");
  app.set_version_flag("-V,--version", "korvane-devsim " KORVANE_VERSION, "Print the version and exit.");
  app.add_option("--package", o.Package,
                 "Take the devices from a package (.zip, or .ini with its image): NUM_DEV devices from "
                 "RX_ADD, stepping by ADD_INCR, with its FAM_ID and PROT_VER, listening at START_BAUD. "
                 "An address that comes again is one device that takes every pass.")
      ->check(CLI::ExistingFile)
      ->option_text("PACKAGE");
  app.add_option("--device", o.Devices,
                 "A device at address ADDR, with family FAM (1 by default) and protocol version "
                 "PROT (0 by default); decimal or 0x hex. Give it once for each device.")
      ->option_text("ADDR[:FAM[:PROT]]")
      ->allow_extra_args(false);
  auto* baud = app.add_option("--baud", o.Baud,
                              "The speed at which the devices listen at first: 1200, 2400, 4800, 9600, "
                              "19200, 38400, 57600, 115200 or 230400 (9600, or the package's START_BAUD, "
                              "by default).")
                   ->option_text("N");
  app.add_option("--auto-reset", o.AutoReset,
                 "The --device devices reset themselves after programming and listen at the first "
                 "speed again: after their whole image (image), or after the command that leaves "
                 "write flash (write-flash). Devices of --package follow its AUTO_SW_RESET and "
                 "SEND_WRITE_FLASH_COMM.")
      ->check(CLI::IsMember({"image", "write-flash"}))
      ->option_text("image|write-flash");
  app.add_option("--link", o.Link, "Also make a symbolic link PATH to the port; it is removed on exit.")
      ->option_text("PATH");
  app.add_option("--out", o.Out,
                 "On exit, write each device's image to DIR/device-0xAA.bin and every packet to "
                 "DIR/log.jsonl. With --fixture or --boards, the images of board K go to "
                 "DIR/board-K/device-0xAA.bin, of every board the bus had.")
      ->option_text("DIR");
  app.add_option("--fault", o.Faults, "Play a fault (see Faults below); give it once for each fault.")
      ->option_text("FAULT")
      ->allow_extra_args(false);
  app.add_option("--scenario", o.Scenario, "Play the faults of FILE, one a line; # starts a comment.")
      ->check(CLI::ExistingFile)
      ->option_text("FILE");
  app.add_flag("--line-rate", o.LineRate,
               "Let every byte take its time on the wire (10 bit times at the speed the program "
               "set), both ways.");
  app.add_option("--think-ms", o.ThinkMs, "A device's time before each answer, in ms (0 by default).")
      ->check(CLI::NonNegativeNumber)
      ->option_text("MS");
  app.add_option("--erase-ms", o.EraseMs, "A device's extra time for an erase, in ms (0 by default).")
      ->check(CLI::NonNegativeNumber)
      ->option_text("MS");
  app.add_option("--latency", o.LatencyMs,
                 "Play a USB adapter with a latency timer of MS ms (FTDI's is 16 by default): what the "
                 "devices answer reaches the program only when the timer has run out since the "
                 "answer it holds.")
      ->check(CLI::NonNegativeNumber)
      ->option_text("MS");
  app.add_flag("--echo-log", o.EchoLog,
               "After the PORT line, also print every log entry on standard output as a JSON line "
               "(as in log.jsonl), as soon as it is logged.");
  app.add_flag("--echo", o.HearsItself,
               "Play an adapter that hears its own transmission (a two-wire adapter whose receiver "
               "stays on): every byte the program sends comes back to it, before any answer. With "
               "--echo the bus may have no device at all.");
  app.add_option("--buses", o.Buses,
                 "Offer N independent buses (1 to 64) with the same devices, each on a pseudo-terminal "
                 "of its own: one PORT line each, --out files in DIR/bus-1, DIR/bus-2, ..., links "
                 "PATH-1, PATH-2, ...")
      ->option_text("N");
  app.add_flag("--fixture", o.Fixture,
               "Play a fixture into which boards are put by hand: every bus starts empty, and "
               "standard input takes one command a line. \"insert [BUS] [FAULT...]\" puts a new "
               "board (the devices fresh in their boot loader) into bus BUS (1 by default), "
               "playing the FAULTs (as --fault) on that board as well; \"remove [BUS]\" takes it "
               "out. \"unplug [BUS] [MS]\" pulls the bus's adapter out: its pseudo-terminal closes "
               "(the program's end hangs up) and its --link goes, the board staying as it is; "
               "\"replug [BUS]\", or MS ms after \"unplug BUS MS\" by itself, puts it back as a new "
               "pseudo-terminal behind the same --link. \"wait MS\" holds the lines after it for MS "
               "ms. A bad line is said on standard error and passed over; the end of the input "
               "changes nothing. Bytes sent to an empty fixture reach nobody, and a device that "
               "completes its programming (or takes the reboot command) starts its firmware and "
               "answers nothing more. Not with --boards.");
  auto* boards = app.add_option("--boards", o.Boards,
                                "Play N boards in turn on every bus, as --fixture does but by themselves: the "
                                "first goes in --board-gap ms after the start, each is taken out --hold-ms "
                                "ms after its last programming packet (a board never programmed stays), and "
                                "the next goes in --board-gap ms after that. After the Nth the fixture stays "
                                "empty.")
                     ->option_text("N");
  auto* gap = app.add_option("--board-gap", o.BoardGapMs,
                             "With --boards: the time before each board goes in, from the start or from "
                             "the last board's removal, in ms (500 by default).")
                  ->check(CLI::NonNegativeNumber)
                  ->option_text("MS");
  auto* hold = app.add_option("--hold-ms", o.HoldMs,
                              "With --boards: how long a board stays after its last programming packet (a "
                              "command 05, 0E, 0F, 1B or 01, or an image packet, to one of its devices, taken "
                              "or refused) or its answer, in ms (1500 by default).")
                   ->check(CLI::NonNegativeNumber)
                   ->option_text("MS");
  app.add_option("--board-fault", o.BoardFaults,
                 "Board K of --boards (from 1) plays FAULT as well as the --fault ones: on every "
                 "bus, or with BUS/ on bus BUS (from 1) alone; give it once for each fault.")
      ->option_text("[BUS/]K:FAULT")
      ->allow_extra_args(false);
  app.footer(std::string(korvane::devsim::FaultSyntax()) + kDevsimFooter);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version exit 0; every option the parser refuses is a bad option like the others: 2.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "korvane-devsim: ";
    app.exit(e);
    return 2;
  }
  o.BaudGiven = baud->count() > 0;
  // Two ways of bringing boards would fight over the fixture.
  if (o.Fixture && boards->count() > 0) {
    Fail("--fixture and --boards exclude each other: boards come by hand or by themselves");
    return 2;
  }
  if (boards->count() > 0 && o.Boards < 1) {
    Fail("--boards " + std::to_string(o.Boards) + " is not 1 or more");
    return 2;
  }
  if (boards->count() == 0) {
    for (const auto& [option, given] : {std::pair<const char*, bool>{"--board-gap", gap->count() > 0},
                                        {"--hold-ms", hold->count() > 0},
                                        {"--board-fault", !o.BoardFaults.empty()}})
      if (given) {
        Fail(std::string(option) + " needs --boards");
        return 2;
      }
  }

  if (o.Buses < 1 || o.Buses > kMaxBuses) {
    Fail("--buses " + std::to_string(o.Buses) + " is not 1 to " + std::to_string(kMaxBuses));
    return 2;
  }
  // Every bus gets the same devices and faults, and lives on its own.
  std::vector<std::unique_ptr<Bus>> buses(static_cast<size_t>(o.Buses));
  Fixture fixture;
  for (auto& bus : buses)
    if (!BuildBus(o, bus, &fixture.Devices)) return 2;
  if (o.Boards > 0) {
    BoardFaultMap faults;
    if (!BoardFaults(o, fixture.Devices, &faults)) return 2;
    for (size_t i = 0; i < buses.size(); ++i) {
      // This bus's boards: the faults for every bus, and those for it alone.
      std::map<int, std::vector<Fault>> mine;
      for (const auto& [at, list] : faults)
        if (at.first == 0 || at.first == static_cast<int>(i + 1))
          mine[at.second].insert(mine[at.second].end(), list.begin(), list.end());
      fixture.Schedules.emplace_back(o.Boards, o.BoardGapMs, o.HoldMs, mine);
    }
  }
  if (o.Fixture || o.Boards > 0)
    for (auto& bus : buses) bus->UseBoards();

  // Signals wait until ppoll() so that a stop never lands between two system calls.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction power {};
  power.sa_handler = OnPowerCycle;
  sigaction(SIGUSR1, &power, nullptr);

  const bool several = buses.size() > 1;
  // Bus k (from 1) of several: its link PATH-k, its files in DIR/bus-k.
  auto numbered = [&](const std::string& base, size_t i, const char* separator) {
    return several ? base + separator + std::to_string(i + 1) : base;
  };
  std::vector<Line> lines(buses.size());
  std::vector<std::string> links;
  int status = 0;
  for (size_t i = 0; i < buses.size() && status == 0; ++i) {
    lines[i].Devices = buses[i].get();
    lines[i].HearsItself = o.HearsItself;
    lines[i].LatencyMs = o.LatencyMs;
    if (!OpenLine(lines[i])) {
      status = 1;
    } else if (!o.Link.empty()) {
      if (MakeLink(numbered(o.Link, i, "-"), lines[i].Path)) {
        links.push_back(numbered(o.Link, i, "-"));
        lines[i].Link = links.back();
      } else {
        status = 1;
      }
    }
  }
  if (status == 0) {
    for (const Line& line : lines) std::cout << "PORT " << line.Path << '\n';
    std::cout.flush();

#ifdef __linux__
    // Timers as exact as the system allows (the default slack is 50 us).
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
#endif
    Echo echo(o.EchoLog, lines.size());
    Commands commands(o.Fixture);
    if (o.Fixture) fixture.Input = &commands;
    Lateness lateness;
    Serve(lines, o.LineRate, echo, lateness, fixture);
    echo.Report();
    lateness.Report();

    if (!o.Out.empty()) {
      for (size_t i = 0; i < buses.size(); ++i) {
        std::string error;
        const std::string dir = several ? o.Out + "/bus-" + std::to_string(i + 1) : o.Out;
        if (!korvane::devsim::WriteOutput(*buses[i], dir, &error)) {
          Fail(error);
          status = 1;
        }
      }
    }
    for (size_t i = 0; i < buses.size(); ++i)
      std::fprintf(stderr, "korvane-devsim: %s%zu log entries, %.3f ms on the wire\n",
                   several ? ("bus " + std::to_string(i + 1) + ": ").c_str() : "", buses[i]->Log().size(),
                   buses[i]->WireMsTotal());
  }
  for (const std::string& link : links) unlink(link.c_str());
  for (const Line& line : lines) {
    if (line.Slave >= 0) close(line.Slave);
    if (line.Master >= 0) close(line.Master);
  }
  return status;
}
