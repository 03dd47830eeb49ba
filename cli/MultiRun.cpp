/*
 * Downloads one package to the devices on several ports at once, each port on a thread of its own.
 * RunOnPorts first has PreparePorts refuse what can be refused before a port starts: repeated
 * ports, files that cannot be opened, wrong port texts, an unfit package. The checked package is
 * then shared, read-only, by every port's session. Each thread reports through its PortOperator
 * into the console's PortState, and leaves its result in its own PortRun. Once all threads are
 * joined, the summary and the exit code are made from both.
 */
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
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cli/Console.h"
#include "cli/TerminalOperator.h"
#include "core/RunFiles.h"
#include "core/RunHistory.h"
#include "core/RunRecord.h"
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
  std::string Address;  // the device whose image is under way, "" between images
  uint64_t Sent = 0;    // packets answered in the current transfer
  uint64_t Total = 0;   // packets of the current transfer
  int DevicesDone = 0;  // devices whose whole image was answered
  uint64_t Bytes = 0;   // image bytes answered, of every device
  // As the record ends the run: the devices served, those that ended ok, and the others'
  // addresses with their results.
  int Devices = 0;
  int DevicesOk = 0;
  std::string NotOk;
  std::string Last;  // the last status or error line
  bool Finished = false;
};

// A port's row of the board: the device under way with its bar, or what the port has done.
std::string BoardLine(const std::string& name, const PortState& s) {
  // The name goes into a string of its own; the rest is cut to what text holds, so a long last
  // line cannot overrun it.
  std::string line = "[" + name + "] ";
  char text[160];
  if (s.Finished || s.Address.empty() || s.Total == 0) {
    std::snprintf(text, sizeof text, "%d done, %llu bytes  %s", s.DevicesDone, static_cast<unsigned long long>(s.Bytes),
                  s.Last.c_str());
  } else {
    constexpr int kWidth = 20;
    // Kept to the total, so that the bar's second part never gets a negative length. With 50 of
    // 200 packets, 50 * 20 / 200 fills 5 of the 20 places.
    const uint64_t sent = std::min(s.Sent, s.Total);
    const int filled = static_cast<int>(sent * kWidth / s.Total);
    std::snprintf(text, sizeof text, "%s [%s%s] %llu/%llu packets, %d done", s.Address.c_str(),
                  std::string(filled, '#').c_str(), std::string(kWidth - filled, '-').c_str(),
                  static_cast<unsigned long long>(sent), static_cast<unsigned long long>(s.Total), s.DevicesDone);
  }
  return line + text;
}

using PortConsole = Console<PortState>;

// The operator of one port: the terminal operator's lines on both outputs, prefixed with the
// port through the console, and its progress kept for the board and the summary.
class PortOperator : public TerminalOperator {
 public:
  PortOperator(PortConsole& console, size_t port, ErrStyle style)
      : TerminalOperator(stdout, stderr, style), console_(console), port_(port) {
    // Both sinks hold this, so the operator has to stay where it was built for as long as lines
    // may come. The sink for standard output also makes the line the port's Last, through
    // Console::Line.
    SetLineSinks([this](const std::string& line) { console_.Line(port_, line); },
                 [this](const std::string& line) { console_.Line(port_, line, true); });
  }

  void PacketDone(uint8_t address, uint64_t packets, uint64_t total, uint64_t bytes) override {
    TerminalOperator::PacketDone(address, packets, total, bytes);
    // The change runs under the console's lock, which is not recursive: it may only touch the
    // state, and a call to Line or Get from inside it would block the thread on itself. The same
    // holds for the other updates here.
    console_.Update(port_, [&](PortState& s) {
      s.Address = AddressText(address);
      s.Sent = packets;
      s.Total = total;
    });
  }

  // Counts devices as the record ends them, for the summary; the board's own count, DevicesDone,
  // comes from ImageEnded. A device that did not end ok is added to NotOk with its address and
  // result, after a comma when it is not the first.
  void DeviceEnded(const DeviceEnd& device) override {
    TerminalOperator::DeviceEnded(device);
    console_.Update(port_, [&](PortState& s) {
      ++s.Devices;
      if (device.Result == DeviceResult::Ok) {
        ++s.DevicesOk;
        return;
      }
      s.NotOk += (s.NotOk.empty() ? "" : ", ") + AddressText(device.Address) + " " + DeviceResultName(device.Result);
    });
  }

  void ImageEnded(const ImageEnd& image) override {
    TerminalOperator::ImageEnded(image);
    console_.Update(port_, [&](PortState& s) {
      // An empty address brings the port's row back to its totals until the next PacketDone. The
      // image's bytes are added whatever its result, but only an Ok one counts as a device done.
      s.Address.clear();
      s.Bytes += image.Bytes;
      if (image.Result == StepResult::Ok) ++s.DevicesDone;
    });
  }

 private:
  PortConsole& console_;
  size_t port_;
};

// What a port's thread leaves for the summary. The outcome starts as Failed, so a port counts as
// good only once its run has said so.
struct PortRun {
  PortOutcome Outcome = PortOutcome::Failed;
  std::string Error;  // the first error of the run
  double Seconds = 0;
};

// Results without a case of their own, such as Refused or WrongChoice, count as Failed.
PortOutcome Outcome(RunResult result) {
  switch (result) {
    case RunResult::Succeeded: return PortOutcome::Ok;
    case RunResult::FilesLost: return PortOutcome::FilesLost;
    case RunResult::Stopped: return PortOutcome::Stopped;
    case RunResult::PortFailed: return PortOutcome::NotOpened;
    default: return PortOutcome::Failed;
  }
}

// Runs one port from start to end on the calling thread, with a serial port, operator and session
// of its own; only the console, the package and the files are shared. The order of the locals
// matters: the session uses the port and the operator, and the recorders use the session, so each
// is destroyed before what it relies on.
void RunOnePort(PortConsole& console, size_t index, const std::string& name, const std::shared_ptr<const CheckedPackage>& package,
                const MultiOptions& options, ErrStyle style, const RunFiles& files, PortRun& run) {
  const std::unique_ptr<SerialPort> port = CreateSystemSerialPort();
  PortOperator op(console, index, style);
  Session session(op, *port);
  // Before the recorders are made, because they take the port's name from the session.
  TakePackage(session, name, package, options);
  session.Record.Attach(op);
  PortRecorders recorders(session, files, index, &op, options.Verbose);

  TerminalFrontEnd frontEnd(op);
  const RunResult result = DriveRun(session, frontEnd, false, options.Start);
  // Checked once the port's run has ended: a line of its lost before then is its record's.
  run.Outcome = Outcome(WithFiles(result, files.Lost(index)));
  run.Error = session.Record.Error();
}

// Anything that escapes a port's run (memory, a library) fails that port only.
void RunPortGuarded(PortConsole& console, size_t index, const std::string& name, const std::shared_ptr<const CheckedPackage>& package,
                    const MultiOptions& options, ErrStyle style, const RunFiles& files, PortRun& run) {
  // The time is taken outside the try block, so that a port that failed by an exception still
  // shows how long it ran.
  const Clock::time_point start = Clock::now();
  try {
    RunOnePort(console, index, name, package, options, style, files, run);
  } catch (...) {
    run.Error = UnexpectedErrorText();
    console.Line(index, "Error: " + run.Error);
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
    case PortOutcome::FilesLost: return "OK, its files not written";
  }
  return "";
}

const char* Plural(int n) { return n == 1 ? "" : "s"; }

// Reads each port's state and run by the same index, so it must come after every thread has ended:
// runs has no lock. A port whose files were lost still counts as OK here, since its devices were
// served. Outcomes Ok, FilesLost and NotOpened give "2 ports OK, 1 failed, 0 stopped".
void PrintSummary(PortConsole& console, const std::vector<std::string>& ports, const std::vector<PortRun>& runs,
                  double seconds) {
  int ok = 0, failed = 0, stopped = 0, devicesOk = 0, devices = 0;
  uint64_t bytes = 0;
  char text[1024];
  // This first line also takes the board away for good, so the summary is not drawn over.
  console.Plain("Summary:");
  for (size_t i = 0; i < ports.size(); ++i) {
    const PortState s = console.Get(i);
    const PortRun& run = runs[i];
    ok += run.Outcome == PortOutcome::Ok || run.Outcome == PortOutcome::FilesLost;
    stopped += run.Outcome == PortOutcome::Stopped;
    failed += run.Outcome == PortOutcome::Failed || run.Outcome == PortOutcome::NotOpened;
    devicesOk += s.DevicesOk;
    devices += s.Devices;
    bytes += s.Bytes;
    const bool failure = run.Outcome == PortOutcome::Failed || run.Outcome == PortOutcome::NotOpened;
    // Only a failed or unopened port shows its error; a stopped one shows its outcome alone.
    const std::string error = failure && !run.Error.empty() ? " (" + run.Error + ")" : "";
    // How many of the port's devices ended ok, and what became of the others, as the record says.
    const std::string others = s.NotOk.empty() ? "" : " (" + s.NotOk + ")";
    // A line longer than the buffer, say from many devices in NotOk, is cut at its end, which
    // loses the bytes and seconds first.
    std::snprintf(text, sizeof text, "[%s] %s%s: %d of %d device%s ok%s, %llu bytes, %.1f s", ports[i].c_str(),
                  OutcomeText(run.Outcome), error.c_str(), s.DevicesOk, s.Devices, Plural(s.Devices), others.c_str(),
                  static_cast<unsigned long long>(s.Bytes), run.Seconds);
    console.Plain(text);
  }
  std::snprintf(text, sizeof text,
                "Total: %d ports OK, %d failed, %d stopped; %d of %d device%s ok, %llu bytes, %.1f s", ok, failed,
                stopped, devicesOk, devices, Plural(devices), static_cast<unsigned long long>(bytes), seconds);
  console.Plain(text);
}

}  // namespace

std::string LostFileLine(const std::string& what, const std::string& error) {
  return "korvane-cli: the " + what + " cannot be written: " + error +
         "; the run goes on, and its lines from here on are lost";
}

// Null has two meanings: an empty path asks for no file and says nothing, while a file that cannot
// be opened has its error printed here. A caller tells them apart by the path it gave, as
// RunFiles::Open does with its patterns. A path of "-" writes to standard output.
std::unique_ptr<LineFile> OpenRunFile(const std::string& path, bool append, const char* what) {
  if (path.empty()) return nullptr;
  auto file = path == "-" ? std::make_unique<LineFile>(stdout) : std::make_unique<LineFile>(path, append);
  if (!file->Ok()) {
    std::fprintf(stderr, "korvane-cli: the %s cannot be written: %s\n", what, file->Error().c_str());
    return nullptr;
  }
  // The handler keeps its own copy of what, since it may be called long after this function has
  // returned.
  file->OnLost([what = std::string(what)](const std::string& error) {
    std::fprintf(stderr, "%s\n", LostFileLine(what, error).c_str());
    std::fflush(stderr);
  });
  return file;
}

// Compares each port with those before it and returns the later one of the first pair found, as it
// was typed; empty when all differ. Two texts are the same port when they are equal, lead to the
// same device path, or name the same file.
std::string RepeatedPort(const std::vector<std::string>& ports) {
  // std::filesystem::equivalent refuses devices, so the files are compared by stat.
  const auto sameFile = [](const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    // Device and inode numbers also match a symbolic link with its target. A path that stat cannot
    // read matches nothing here, so it is left to the later checks.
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

// One exit code for all ports, by rank: a stop comes before a port not opened, that before a
// failure, and that before lost files. Outcomes Ok, Failed and NotOpened thus give PortFailed. An
// empty list is Failed; it needs its own test above because all_of is true for no elements.
int CombinedExitCode(const std::vector<PortOutcome>& outcomes) {
  const auto any = [&](PortOutcome o) { return std::find(outcomes.begin(), outcomes.end(), o) != outcomes.end(); };
  if (!outcomes.empty() &&
      std::all_of(outcomes.begin(), outcomes.end(), [](PortOutcome o) { return o == PortOutcome::Ok; }))
    return static_cast<int>(RunResult::Succeeded);
  if (any(PortOutcome::Stopped)) return static_cast<int>(RunResult::Stopped);
  if (any(PortOutcome::NotOpened)) return static_cast<int>(RunResult::PortFailed);
  if (outcomes.empty() || any(PortOutcome::Failed)) return static_cast<int>(RunResult::Failed);
  // Every port downloaded well; some of their files were not written.
  return static_cast<int>(RunResult::FilesLost);
}

std::string PortFileName(const std::string& pattern, const std::string& port) {
  const std::string safe = SafePortName(port);
  std::string name = pattern;
  // Replaces each "{port}", six characters long, until none is left: with the safe name ttyUSB0,
  // "run-{port}.log" becomes "run-ttyUSB0.log". The search starts again from the front each time,
  // so the safe name must not hold the mark itself.
  for (size_t at; (at = name.find("{port}")) != std::string::npos;) name.replace(at, 6, safe);
  return name;
}

// Adds one entry per port to both lists, null where no such file was asked for, so that a port's
// index finds its files in Report, Log and Lost. It stops at the first file that cannot be opened,
// leaving the lists short; they are not to be used by index after false.
bool RunFiles::Open(const std::vector<std::string>& ports, const MultiOptions& options) {
  append_ = options.Append;
  for (const std::string& port : ports) {
    reports_.push_back(Get(options.Report, port, "report"));
    logs_.push_back(Get(options.Log, port, "traffic log"));
    if ((!options.Report.empty() && !reports_.back()) || (!options.Log.empty() && !logs_.back())) return false;
  }
  return true;
}

LineFile* RunFiles::Get(const std::string& pattern, const std::string& port, const char* what) {
  if (pattern.empty()) return nullptr;
  const std::string path = PortFileName(pattern, port);
  // One path is opened once. A pattern without "{port}" gives every port the same file, and a
  // report and a log with the same path share one too; opening it again could truncate it or mix
  // two buffers.
  for (const File& file : files_)
    if (file.Path == path) return file.Lines.get();
  std::unique_ptr<LineFile> file = OpenRunFile(path, append_, what);
  if (!file) return nullptr;
  files_.push_back({path, what, std::move(file)});
  // The pointer stays good when files_ grows, because the entry owns the LineFile through a
  // unique_ptr and moving the entry does not move the file.
  return files_.back().Lines.get();
}

// A file shared by several ports counts as lost for each of them.
bool RunFiles::Lost(size_t port) const {
  return (reports_[port] != nullptr && reports_[port]->Lost()) || (logs_[port] != nullptr && logs_[port]->Lost());
}

bool RunFiles::AnyLost() const {
  return std::any_of(files_.begin(), files_.end(), [](const File& file) { return file.Lines->Lost(); });
}

// Sends later losses through line, in place of a direct write to stderr. Each handler has its own
// copy of line, but whatever line refers to must live as long as a loss can still be reported.
void RunFiles::SayLossesBy(const std::function<void(const std::string&)>& line) {
  for (File& file : files_)
    file.Lines->OnLost(
        [line, what = std::string(file.What)](const std::string& error) { line(LostFileLine(what, error)); });
}

// Attaches to the session's record whatever this port is to be recorded by: traffic shown on the
// terminal, a report, a traffic log. Without a verbose operator, as in PreparePorts, only the
// files are attached. The session's PortName must be set first, as each recorder is given it here.
PortRecorders::PortRecorders(Session& session, const RunFiles& files, size_t index, TerminalOperator* verbose,
                             int verbosity) {
  if (verbose != nullptr && verbosity > 0) {
    // The sink comes before the log that writes to it. Verbosity 1 shows exchanges, 2 and above
    // frames.
    Lines = std::make_unique<TrafficLines>(*verbose);
    Shown = std::make_unique<TrafficLog>(*Lines, session.PortName);
    Shown->SetDetail(verbosity >= 2 ? TrafficLog::Detail::Frames : TrafficLog::Detail::Exchanges);
    session.Record.Attach(*Shown);
  }
  if (LineFile* file = files.Report(index)) {
    Report = std::make_unique<RunReport>(*file, session.PortName, "korvane-cli");
    session.Record.Attach(*Report);
  }
  if (LineFile* file = files.Log(index)) {
    Log = std::make_unique<TrafficLog>(*file, session.PortName);
    session.Record.Attach(*Log);
  }
}

// Fills a port's session with the result of the one check, so that the port neither chooses nor
// reads the package again. The sessions share ownership of one const package, and none of them may
// change it.
void TakePackage(Session& session, const std::string& port, const std::shared_ptr<const CheckedPackage>& package,
                 const MultiOptions& options) {
  session.PortName = port;
  session.Options = options.Run;
  session.Chosen = static_cast<const PackageFile&>(*package);
  session.Package = package;
}

// Makes every check that needs no running port, cheapest first, and returns the checked package.
// On a refusal it returns null and sets *exitCode; on success *exitCode is left alone. The files
// are opened before the port texts are checked, so that a refusal can be recorded in them.
std::shared_ptr<const CheckedPackage> PreparePorts(const std::vector<std::string>& ports, const std::string& packageFile,
                                           const MultiOptions& options, RunFiles& files, ErrStyle style,
                                           int* exitCode, bool boardsHaveSerials) {
  const auto fail = [&](RunResult result) {
    *exitCode = static_cast<int>(result);
    return std::shared_ptr<const CheckedPackage>();
  };
  const std::string repeated = RepeatedPort(ports);
  if (!repeated.empty()) {
    std::fprintf(stderr, "korvane-cli: the port %s is given more than once\n", repeated.c_str());
    return fail(RunResult::WrongChoice);
  }
  if (!files.Open(ports, options)) return fail(RunResult::WrongChoice);

  // Every port text first: a wrong one refuses the run before anything is read or sent.
  bool wrongPort = false;
  // Goes through all ports even after a wrong one, so that a single run names every mistake.
  for (size_t i = 0; i < ports.size(); ++i) {
    const std::unique_ptr<SerialPort> port = CreateNoPort();
    TerminalOperator op(stdout, stderr, style);
    // The sinks below hold this name by reference; like the operator, it lives for one turn of the
    // loop.
    const std::string name = ports[i];
    const auto to = [&](std::FILE* file) {
      return [&name, file](const std::string& line) {
        std::fprintf(file, "[%s] %s\n", name.c_str(), line.c_str());
        std::fflush(file);
      };
    };
    op.SetLineSinks(to(stdout), to(stderr));
    Session session(op, *port);
    session.PortName = ports[i];
    session.Record.Attach(op);
    PortRecorders recorders(session, files, i);
    if (CheckPortText(session) != RunResult::Succeeded) {
      // Ends the record of this port, with its recorders attached, so its report and log get the
      // refusal.
      FinishRun(session, RunResult::WrongChoice);
      wrongPort = true;
    }
  }
  if (wrongPort) return fail(RunResult::WrongChoice);

  // The package is read, validated and counted once; its lines name no port, and each
  // port's report records a refusal.
  const std::unique_ptr<SerialPort> port = CreateNoPort();
  TerminalOperator op(stdout, stderr, style);
  Session session(op, *port);
  session.Record.Attach(op);
  // Held by pointer, so that a report already attached to the record keeps its address while the
  // vector grows.
  std::vector<std::unique_ptr<RunReport>> reports;
  for (size_t i = 0; i < ports.size(); ++i)
    if (LineFile* file = files.Report(i)) {
      reports.push_back(std::make_unique<RunReport>(*file, ports[i], "korvane-cli"));
      session.Record.Attach(*reports.back());
    }
  ChoosePackage(session, packageFile);
  session.Options = options.Run;
  RunResult result = CheckPackageOnce(session);
  // Without serials there is no value of its own for each board, so a package that
  // BoardValueRefusal finds unfit is refused here once, and not by every port in turn.
  if (result == RunResult::Succeeded && !boardsHaveSerials) {
    if (const std::optional<PackageFailure> unfit = BoardValueRefusal(session, "")) {
      ReportError(session, Source::Package, unfit->Message, unfit->Reason);
      result = RunResult::Refused;
    }
  }
  if (result == RunResult::Succeeded) {
    // Takes in a stop signal that came while the package was being checked, so that the run ends
    // here and no download begins.
    op.ProcessEvents();
    if (op.SignalledOutsideRun()) result = RunResult::Stopped;
  }
  if (result != RunResult::Succeeded) return fail(FinishRun(session, result));
  return session.Package;
}

int RunOnPorts(const std::vector<std::string>& ports, const std::string& packageFile, const MultiOptions& options) {
  // First of all, so that a stop during the checks is noticed too.
  InstallStopSignals();
  RunFiles files;
  ErrStyle style = ErrStyle::ForStderr(options.Quiet);
  int refused = 0;
  const std::shared_ptr<const CheckedPackage> package = PreparePorts(ports, packageFile, options, files, style, &refused);
  if (!package) return refused;
  // With -v the traffic runs down stderr: no board to redraw over it.
  PortConsole console(ports, style.Terminal && !style.Quiet && !options.Verbose ? stderr : nullptr, BoardLine);
  // A terminal shows the board; elsewhere each port's progress comes as lines.
  style.Progress = !console.HasBoard();
  // From here on several threads write, so a loss is told through the console's lock. The false
  // keeps the board, which is drawn again after the line.
  files.SayLossesBy([&console](const std::string& line) { console.Plain(line, stderr, false); });

  // Sized before the threads start and never resized while they run: each thread writes its own
  // element without a lock, and the elements are read only after RunEachPort has joined them all.
  std::vector<PortRun> runs(ports.size());
  const Clock::time_point start = Clock::now();
  RunEachPort(
      console, ports.size(),
      [&](size_t i) {
        RunPortGuarded(console, i, ports[i], package, options, style, files, runs[i]);
        // Set only after the run has returned, so the row changes to its totals and last line.
        console.Update(i, [](PortState& s) { s.Finished = true; });
      },
      [&](size_t i) {
        // Reached when the thread could not be started or when something got past RunPortGuarded;
        // the other ports go on.
        runs[i].Error = UnexpectedErrorText();
        console.Line(i, "Error: " + runs[i].Error);
        runs[i].Outcome = PortOutcome::Failed;
      });
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  if (!options.Quiet) PrintSummary(console, ports, runs, seconds);
  std::vector<PortOutcome> outcomes;
  for (const PortRun& run : runs) outcomes.push_back(run.Outcome);
  const int code = CombinedExitCode(outcomes);
  // A file can be lost after a port's outcome was taken, for example a shared one that another
  // port still writes to. A code of 0 then becomes FilesLost; any other code already says
  // something worse and stays.
  return code == 0 && files.AnyLost() ? static_cast<int>(RunResult::FilesLost) : code;
}

}  // namespace korvane::cli
