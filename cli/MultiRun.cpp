#include "cli/MultiRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/TerminalOperator.h"
#include "core/Session.h"
#include "link/PortList.h"
#include "link/SerialPort.h"
#include "programming/Programming.h"
#include "programming/Run.h"

namespace korvane::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Where one port stands, for the board and the summary.
struct PortState {
  std::string Address;  // the device being served, "" between devices
  int64_t Sent = 0;     // packets answered in the current transfer
  int64_t Total = 0;    // packets of the current transfer
  int DevicesDone = 0;  // devices whose whole image was answered
  uint64_t Bytes = 0;   // bytes sent on the line
  std::string Last;     // the last status or error line
  std::string Reason;   // the last error text
  bool Finished = false;
};

// stdout and stderr shared by every port's thread: each line is written whole under one
// lock, so lines never mix and each port's lines keep their order. On a terminal, stderr
// also holds a board with one line per port, taken away before any other line is written
// and drawn again by the main thread.
class Console {
 public:
  Console(const std::vector<std::string>& ports, std::FILE* out, std::FILE* board)
      : ports_(ports), states_(ports.size()), out_(out), board_(board) {}

  void Line(size_t port, const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    EraseBoard();
    std::fprintf(out_, "[%s] %s\n", ports_[port].c_str(), text.c_str());
    std::fflush(out_);
    states_[port].Last = text;
  }

  // A line on stderr (the summary), after the board has been taken away for good.
  void ErrLine(const std::string& text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    EraseBoard();
    board_ = nullptr;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }

  template <typename Change>
  void Update(size_t port, Change change) {
    const std::lock_guard<std::mutex> lock(mutex_);
    change(states_[port]);
  }

  PortState State(size_t port) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return states_[port];
  }

  void DrawBoard() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!board_) return;
    EraseBoard();
    for (size_t i = 0; i < states_.size(); ++i) std::fprintf(board_, "%s\033[K\n", BoardLine(i).c_str());
    std::fflush(board_);
    drawnLines_ = states_.size();
  }

 private:
  void EraseBoard() {
    if (!board_ || drawnLines_ == 0) return;
    std::fprintf(board_, "\033[%zuF\033[J", drawnLines_);
    std::fflush(board_);
    drawnLines_ = 0;
  }

  std::string BoardLine(size_t port) const {
    const PortState& s = states_[port];
    std::string line = "[" + ports_[port] + "] ";
    char text[160];
    if (s.Finished || s.Address.empty() || s.Total <= 0) {
      std::snprintf(text, sizeof text, "%d devices done, %llu bytes  %s", s.DevicesDone,
                    static_cast<unsigned long long>(s.Bytes), s.Last.c_str());
    } else {
      constexpr int kWidth = 20;
      const int64_t sent = std::min(s.Sent, s.Total);
      const int filled = static_cast<int>(sent * kWidth / s.Total);
      std::snprintf(text, sizeof text, "%s [%s%s] %lld/%lld packets, %d devices done, %llu bytes",
                    s.Address.c_str(), std::string(filled, '#').c_str(),
                    std::string(kWidth - filled, '-').c_str(), static_cast<long long>(sent),
                    static_cast<long long>(s.Total), s.DevicesDone, static_cast<unsigned long long>(s.Bytes));
    }
    return line + text;
  }

  std::mutex mutex_;
  const std::vector<std::string>& ports_;
  std::vector<PortState> states_;
  std::FILE* out_;
  std::FILE* board_;
  size_t drawnLines_ = 0;
};

// The operator of one port: the terminal operator's lines, prefixed with the port through
// the console, and its progress kept for the board and the summary.
class PortOperator : public TerminalOperator {
 public:
  PortOperator(Console& console, size_t port, const CountingPort& counter)
      : TerminalOperator(stdout, nullptr, &counter), console_(console), port_(port), counter_(counter) {
    SetLineSink([this](const std::string& line) { console_.Line(port_, line); });
  }

  void PutStatusString(const std::string& text, bool isError, Source source) override {
    if (isError && !text.empty()) console_.Update(port_, [&](PortState& s) { s.Reason = text; });
    TerminalOperator::PutStatusString(text, isError, source);
  }

  void SetAddressText(const std::string& text) override {
    TerminalOperator::SetAddressText(text);
    newDevice_ = !text.empty();
    console_.Update(port_, [&](PortState& s) { s.Address = text; });
  }

  // As the terminal's bar: the first change after a device's address is the set-up of its
  // transfer, every later one a packet answered.
  void ShowProgress(Bar bar, const BarState& state) override {
    if (bar != Bar::ProgressBar1) return;
    const bool setup = newDevice_;
    newDevice_ = false;
    const uint64_t bytes = counter_.BytesSent();
    console_.Update(port_, [&](PortState& s) {
      if (setup) {
        s.Sent = 0;
        s.Total = state.Max - state.Min + 1;
      } else if (++s.Sent == s.Total) {
        ++s.DevicesDone;
      }
      s.Bytes = bytes;
    });
  }

 private:
  Console& console_;
  size_t port_;
  const CountingPort& counter_;
  bool newDevice_ = false;
};

// The package as read and checked once, for every port's session.
struct CheckedPackage {
  PackageParameters Params;
  std::string FileName;
  bool IsIniFile = false;
  bool IsZipFile = false;
};

struct PortRun {
  PortOutcome Outcome = PortOutcome::Failed;
  double Seconds = 0;
};

PortOutcome RunOnePort(Console& console, size_t index, const std::string& name, const CheckedPackage& package) {
  const std::unique_ptr<SerialPort> system = CreateSystemSerialPort();
  CountingPort port(*system);
  PortOperator op(console, index, port);
  Session session(op, port);
  session.PortName = name;
  session.FileName = package.FileName;
  session.IsIniFile = package.IsIniFile;
  session.IsZipFile = package.IsZipFile;
  session.PackageParams = package.Params;

  SetErrorStatus(op, Source::None, "Downloading..");
  op.ProcessEvents();
  if (op.SignalledOutsideRun()) return PortOutcome::Stopped;

  op.SetRunning(true);
  const RunResult result = korvane::Download(session);
  op.SetRunning(false);
  console.Update(index, [&](PortState& s) { s.Bytes = port.BytesSent(); });
  switch (result) {
    case RunResult::Succeeded: return PortOutcome::Ok;
    case RunResult::Stopped: return PortOutcome::Stopped;
    default: return port.OpenFailed() ? PortOutcome::NotOpened : PortOutcome::Failed;
  }
}

// Anything that escapes a port's run (a thread that cannot start, memory) fails that port only.
void RunPortGuarded(Console& console, size_t index, const std::string& name, const CheckedPackage& package,
                    PortRun& run) {
  const Clock::time_point start = Clock::now();
  try {
    run.Outcome = RunOnePort(console, index, name, package);
  } catch (const std::exception& e) {
    console.Line(index, std::string("Error: Unexpected error: ") + e.what() + "!");
    run.Outcome = PortOutcome::Failed;
  } catch (...) {
    console.Line(index, "Error: Unexpected error!");
    run.Outcome = PortOutcome::Failed;
  }
  run.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
}

const char* OutcomeText(PortOutcome outcome) {
  switch (outcome) {
    case PortOutcome::Ok: return "OK";
    case PortOutcome::Failed: return "failed";
    case PortOutcome::NotOpened: return "not opened";
    case PortOutcome::Stopped: return "stopped";
  }
  return "";
}

void PrintSummary(Console& console, const std::vector<std::string>& ports, const std::vector<PortRun>& runs,
                  double seconds) {
  int ok = 0, failed = 0, stopped = 0, devices = 0;
  uint64_t bytes = 0;
  char text[256];
  console.ErrLine("Summary:");
  for (size_t i = 0; i < ports.size(); ++i) {
    const PortState s = console.State(i);
    const PortOutcome outcome = runs[i].Outcome;
    ok += outcome == PortOutcome::Ok;
    stopped += outcome == PortOutcome::Stopped;
    failed += outcome == PortOutcome::Failed || outcome == PortOutcome::NotOpened;
    devices += s.DevicesDone;
    bytes += s.Bytes;
    const std::string reason =
        outcome == PortOutcome::Failed || outcome == PortOutcome::NotOpened ? " (" + s.Reason + ")" : "";
    std::snprintf(text, sizeof text, "[%s] %s%s: %d device%s, %llu bytes, %.1f s", ports[i].c_str(),
                  OutcomeText(outcome), reason.c_str(), s.DevicesDone, s.DevicesDone == 1 ? "" : "s",
                  static_cast<unsigned long long>(s.Bytes), runs[i].Seconds);
    console.ErrLine(text);
  }
  std::snprintf(text, sizeof text, "Total: %d ports OK, %d failed, %d stopped; %d device%s, %llu bytes, %.1f s",
                ok, failed, stopped, devices, devices == 1 ? "" : "s", static_cast<unsigned long long>(bytes), seconds);
  console.ErrLine(text);
}

bool CheckPortTexts(const std::vector<std::string>& ports) {
  bool good = true;
  for (const std::string& port : ports) {
    if (IsValidPortText(port)) continue;
    std::printf("[%s] Error: Wrong COM port\n", port.c_str());
    good = false;
  }
  std::fflush(stdout);
  return good;
}

}  // namespace

std::string RepeatedPort(const std::vector<std::string>& ports) {
  // std::filesystem::equivalent refuses devices, so the files are compared by stat.
  const auto sameFile = [](const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return !a.empty() && !b.empty() && ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  };
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::string path = PortDevicePath(ports[i]);
    for (size_t j = 0; j < i; ++j) {
      const std::string earlier = PortDevicePath(ports[j]);
      if (ports[i] == ports[j] || (!path.empty() && path == earlier) || sameFile(path, earlier)) return ports[i];
    }
  }
  return {};
}

int CombinedExitCode(const std::vector<PortOutcome>& outcomes) {
  const auto any = [&](PortOutcome o) { return std::find(outcomes.begin(), outcomes.end(), o) != outcomes.end(); };
  if (!outcomes.empty() && std::all_of(outcomes.begin(), outcomes.end(),
                                       [](PortOutcome o) { return o == PortOutcome::Ok; }))
    return static_cast<int>(RunResult::Succeeded);
  if (any(PortOutcome::Stopped)) return static_cast<int>(RunResult::Stopped);
  if (any(PortOutcome::NotOpened)) return 4;
  return static_cast<int>(RunResult::Failed);
}

int RunOnPorts(const std::vector<std::string>& ports, const std::string& packageFile) {
  InstallStopSignals();
  const std::string repeated = RepeatedPort(ports);
  if (!repeated.empty()) {
    std::fprintf(stderr, "korvane-cli: the port %s is given more than once\n", repeated.c_str());
    return static_cast<int>(RunResult::WrongChoice);
  }
  if (!CheckPortTexts(ports)) return static_cast<int>(RunResult::WrongChoice);

  // The package is read, validated and counted once; its reports name no port.
  CheckedPackage package;
  {
    const std::unique_ptr<SerialPort> port = CreateSystemSerialPort();
    TerminalOperator op(stdout, nullptr, nullptr);
    Session session(op, *port);
    ChoosePackage(session, packageFile);
    RunResult result = ReadPackage(session);
    if (result == RunResult::Succeeded) result = ValidatePackage(session);
    if (result == RunResult::Succeeded && !CountImagePackets(session)) result = RunResult::Refused;
    if (result != RunResult::Succeeded) return static_cast<int>(result);
    op.ProcessEvents();
    if (op.SignalledOutsideRun()) return static_cast<int>(RunResult::Stopped);
    package = {session.PackageParams, session.FileName, session.IsIniFile, session.IsZipFile};
  }

  Console console(ports, stdout, isatty(STDERR_FILENO) ? stderr : nullptr);
  std::vector<PortRun> runs(ports.size());
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  size_t done = 0;
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  threads.reserve(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    auto body = [&, i] {
      RunPortGuarded(console, i, ports[i], package, runs[i]);
      console.Update(i, [](PortState& s) { s.Finished = true; });
      const std::lock_guard<std::mutex> lock(doneMutex);
      ++done;
      doneSignal.notify_all();
    };
    try {
      threads.emplace_back(body);
    } catch (const std::system_error& e) {
      console.Line(i, std::string("Error: Unexpected error: ") + e.what() + "!");
      const std::lock_guard<std::mutex> lock(doneMutex);
      ++done;
    }
  }
  {
    std::unique_lock<std::mutex> lock(doneMutex);
    while (done < ports.size()) {
      lock.unlock();
      console.DrawBoard();
      lock.lock();
      doneSignal.wait_for(lock, std::chrono::milliseconds(200), [&] { return done == ports.size(); });
    }
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  PrintSummary(console, ports, runs, seconds);
  std::vector<PortOutcome> outcomes;
  for (const PortRun& run : runs) outcomes.push_back(run.Outcome);
  return CombinedExitCode(outcomes);
}

}  // namespace korvane::cli
