// korvane-cli: the download of the window without a window, for production lines, scripts
// and CI.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/DeviceList.h"
#include "cli/MultiRun.h"
#include "cli/Station.h"
#include "cli/TerminalOperator.h"
#include "core/CommandLine.h"
#include "core/Ledger.h"
#include "core/RunFiles.h"
#include "core/Session.h"
#include "core/TrustedKeys.h"
#include "help/PlainHelp.h"
#include "link/Pause.h"
#include "link/PortList.h"
#include "link/SerialPort.h"
#include "package/Lint.h"
#include "package/Package.h"
#include "link/Bus485.h"
#include "programming/FindBus.h"
#include "programming/BoardSerials.h"
#include "programming/Exchange.h"
#include "programming/Programming.h"
#include "programming/Run.h"
#include "programming/Station.h"
#include "package/Rules.h"

namespace korvane::cli {
namespace {

constexpr int kWrongUsage = static_cast<int>(RunResult::WrongChoice);

int ExitCode(RunResult result) { return static_cast<int>(result); }

// The footer's last section, from the table of exit codes.
std::string ExitCodeHelp() {
  std::string text = "\nExit codes:\n";
  for (const ExitCodeRow& row : kExitCodes) {
    std::string code = std::to_string(static_cast<int>(row.Result));
    code.resize(5, ' ');
    text += "  " + code + PlainHelp::Wrap(row.Meaning, PlainHelp::kWidth - 7, std::string(7, ' '));
  }
  for (const char* rule : {kSeveralPortsExit, kStationExit})
    text += "  " + PlainHelp::Wrap(rule, PlainHelp::kWidth - 2, "  ");
  return text;
}

// The slot of each board's own bytes and the packets that hold it:
// "0x1F00..0x1F03 (u32le, 4 bytes, fill FF) in packet 62 of 128".
std::string SlotLine(const CheckedPackage& package) {
  const SlotPackets& span = package.SlotSpan;
  const size_t count = span.Lengths.size();
  const std::string packets = count == 1 ? "packet " + std::to_string(span.First)
                                         : "packets " + std::to_string(span.First) + ".." +
                                               std::to_string(span.First + count - 1);
  return SlotText(*package.Slot) + " in " + packets + " of " + std::to_string(package.PacketCount);
}

void PrintParameters(std::FILE* out, const PackageParameters& p) {
  for (const auto& [key, value] : ParameterListing(p)) std::fprintf(out, "%s=%s\n", key.c_str(), value.c_str());
  std::fflush(out);
}

// One port's download takes what several ports and a station take, and the kernel's RS-485
// mode.
struct DownloadOptions : StationOptions {
  bool KernelRs485 = false;  // let the UART's driver switch the bus direction
};

// One port's run of a board with its serial, a scan read from standard input. *rowLost when
// the board's row could not be ended.
RunResult RunWithSerial(Session& session, RunFrontEnd& frontEnd, TerminalOperator& op,
                        const DownloadOptions& options, const std::string& portName, bool* rowLost) {
  // Standard input ending without a scan is said when the serial is taken.
  const auto scan = [quiet = options.Quiet](ScanSource& scans) {
    if (!quiet) std::fprintf(stderr, "korvane-cli: scan the board's label\n");
    std::string line;
    while (std::getline(std::cin, line)) {
      const std::string refusal = scans.Feed(line);
      if (refusal.empty()) return std::string();
      if (!quiet) std::fprintf(stderr, "korvane-cli: %s\n", refusal.c_str());
    }
    scans.Close();
    return std::string();
  };
  const SerialRequest request{options.Serial, options.SerialPattern, options.Ledger, options.AllowRepeat,
                              RecordFileOf(options.Report, portName)};
  RunContext context = options.Start;
  context.StationHost = StationHostName();
  const auto signalled = [&op] { return op.SignalledOutsideRun(); };
  // The line's database out of reach: said once for each reason, tried again every few
  // seconds until it answers or Ctrl-C.
  std::string said;
  const auto away = [&](const std::string& text) {
    if (text != said && !options.Quiet)
      std::fprintf(stderr, "korvane-cli: %s; trying again every %d s\n", text.c_str(),
                   static_cast<int>(kLedgerRetryMs / 1000));
    said = text;
    return PauseUnlessStopped(kLedgerRetryMs, signalled);
  };
  std::string rowError;
  const RunResult result =
      korvane::DriveWithSerial(session, frontEnd, request, context, signalled, scan, away, &rowError);
  if (!rowError.empty()) {
    *rowLost = true;
    if (!options.Quiet) std::fprintf(stderr, "korvane-cli: the board's row was not ended: %s\n", rowError.c_str());
  }
  return result;
}

int RunDownload(const std::string& portName, const std::string& package, const DownloadOptions& options) {
  InstallStopSignals();
  // {port} in a file's name works with one port as with several.
  const std::unique_ptr<LineFile> reportFile =
      OpenRunFile(PortFileName(options.Report, portName), options.Append, "report");
  const std::unique_ptr<LineFile> logFile =
      OpenRunFile(PortFileName(options.Log, portName), options.Append, "traffic log");
  if ((!options.Report.empty() && !reportFile) || (!options.Log.empty() && !logFile)) return kWrongUsage;

  const std::unique_ptr<SerialPort> port = CreateSystemSerialPort();
  if (options.KernelRs485) port->RequestKernelRs485();
  ErrStyle style = ErrStyle::ForStderr(options.Quiet);
  // With -v the traffic runs down stderr: progress comes as lines, not as a redrawn bar.
  if (options.Verbose) style.Terminal = false;
  TerminalOperator op(stdout, stderr, style);
  // A file lost during the run is said after any progress bar, as the run's own lines are.
  const auto sayLoss = [&op](LineFile* file, const std::string& what) {
    if (file != nullptr)
      file->OnLost([&op, what](const std::string& error) { op.TrafficLine(LostFileLine(what, error)); });
  };
  sayLoss(reportFile.get(), "report");
  sayLoss(logFile.get(), "traffic log");
  Session session(op, *port);
  session.PortName = portName;
  session.Options = options.Run;
  session.Record.Attach(op);
  TrafficLines trafficLines(op);
  TrafficLog shownTraffic(trafficLines, portName);
  shownTraffic.SetDetail(options.Verbose >= 2 ? TrafficLog::Detail::Frames : TrafficLog::Detail::Exchanges);
  if (options.Verbose > 0) session.Record.Attach(shownTraffic);
  std::unique_ptr<RunReport> report;
  std::unique_ptr<TrafficLog> log;
  if (reportFile) {
    report = std::make_unique<RunReport>(*reportFile, portName, "korvane-cli");
    session.Record.Attach(*report);
  }
  if (logFile) {
    log = std::make_unique<TrafficLog>(*logFile, portName);
    session.Record.Attach(*log);
  }
  ChoosePackage(session, package);

  // The note on the kernel's RS-485 mode comes after the download, before the run's end.
  class FrontEnd : public TerminalFrontEnd {
   public:
    FrontEnd(TerminalOperator& terminal, SerialPort& serial, const std::string& name, bool quietRun)
        : TerminalFrontEnd(terminal), port_(serial), name_(name), quiet_(quietRun) {}
    void AfterDownload() override {
      if (port_.KernelRs485State() == KernelRs485::NotOffered && !quiet_)
        std::fprintf(stderr,
                     "korvane-cli: the driver of %s does not offer the kernel's RS-485 mode: "
                     "RTS and DTR switched the bus as without --rs485-kernel\n",
                     name_.c_str());
    }

   private:
    SerialPort& port_;
    const std::string& name_;
    bool quiet_;
  } frontEnd(op, *port, portName, options.Quiet);
  RunResult result = RunResult::Succeeded;
  bool rowLost = false;
  if (options.Serial.empty()) {
    result = DriveRun(session, frontEnd, true, options.Start);
  } else {
    result = RunWithSerial(session, frontEnd, op, options, portName, &rowLost);
  }
  const bool lost = (reportFile && reportFile->Lost()) || (logFile && logFile->Lost());
  if (rowLost && result == RunResult::Succeeded) return ExitCode(RunResult::SerialRefused);
  return ExitCode(WithFiles(result, lost));
}

// Asks each device of the package whether its boot loader answers, and at which speed,
// erasing and writing nothing; the bus is left at START_BAUD. 0 when every device answered.
int Probe(const std::string& portName, const std::string& package, const DownloadOptions& options) {
  InstallStopSignals();
  const std::unique_ptr<SerialPort> port = CreateSystemSerialPort();
  if (options.KernelRs485) port->RequestKernelRs485();
  TerminalOperator op(stdout, stderr, ErrStyle::ForStderr(options.Quiet));
  Session session(op, *port);
  session.PortName = portName;
  session.Options = options.Run;
  ChoosePackage(session, package);
  const RunResult checked = CheckAndRead(session);
  if (checked != RunResult::Succeeded) return ExitCode(checked);
  op.ProcessEvents();
  if (op.SignalledOutsideRun()) return ExitCode(RunResult::Stopped);

  op.SetRunning(true);
  const std::vector<DeviceFound> found = ProbeBus(session);
  // A few more looks at an idle boot loader at the port's speed time the adapter; one
  // half-way through an image would take them as image bytes, and is not asked.
  for (const DeviceFound& d : found) {
    if (d.State != LoaderState::Idle || d.Speed != session.SerialPort.Speed()) continue;
    for (int i = 0; i < kLatencySamples && !session.Record.Latency().AddedMs() && !op.StopRequested(); ++i)
      ProbeDevice(session, d.Address, kRetryWaitMs);
    break;
  }
  const std::string latency = AdapterLatencyNote(session, true);
  if (!latency.empty()) op.ShowWarning(latency);
  Bus485Disconnect(session.Bus);
  op.SetRunning(false);
  if (op.StopRequested()) return ExitCode(RunResult::Stopped);
  if (session.Record.Failure() == FailureKind::Port) return ExitCode(RunResult::PortFailed);
  const PackageParameters& params = session.Package->Params;
  bool all = true;
  for (const DeviceFound& d : found) {
    std::string text = AddressText(d.Address) + ": ";
    if (d.Speed == 0) {
      all = false;
      text += "no answer at " + std::to_string(params.START_BAUD) + " bit/s" +
              (params.PROG_BAUD != params.START_BAUD ? " nor at " + std::to_string(params.PROG_BAUD) + " bit/s" : "");
    } else {
      text += "boot loader answers at " + std::to_string(d.Speed) + " bit/s";
      if (d.State == LoaderState::InImage)
        text += ", half-way through an image (the next download finishes it)";
      else if (d.MovedBack)
        text += ", sent back to " + std::to_string(params.START_BAUD) + " bit/s";
      else if (d.Speed != params.START_BAUD)
        text += ", not sent back to " + std::to_string(params.START_BAUD) + " bit/s";
    }
    std::printf("%s\n", text.c_str());
  }
  // The echo is the adapter's, not a device's: whether the port hands back what it sends.
  switch (session.Bus.Echo) {
    case EchoState::Echoes:
      std::printf(
          "echo: the adapter hands back every frame it sends (its receiver stays on); "
          "the echo is told apart from the answers\n");
      break;
    case EchoState::NoEcho: std::printf("echo: none, the adapter does not hand back what it sends\n"); break;
    case EchoState::Unknown: std::printf("echo: not known, nothing came back\n"); break;
  }
  if (session.Record.AdapterNoted())
    std::printf("latency: the adapter adds %ld ms to each answer\n",
                std::lround(*session.Record.Latency().AddedMsSoFar()));
  std::fflush(stdout);
  return all ? 0 : 1;
}

int Check(const std::string& package, const DownloadOptions& options) {
  const std::unique_ptr<SerialPort> port = CreateNoPort();
  TerminalOperator op(stdout, stderr, ErrStyle::ForStderr(options.Quiet));
  Session session(op, *port);
  session.Options = options.Run;
  ChoosePackage(session, package);

  // The parameters as the run takes them, also of a package that a later check refused.
  const RunResult result = CheckPackageOnce(session, [](const PackageCheck& check) {
    if (check.Reached >= CheckStep::Read) PrintParameters(stdout, check.Package.Params);
  });
  if (result != RunResult::Succeeded) return ExitCode(result);
  std::printf("PACKETS=%u\n", static_cast<unsigned>(session.Package->PacketCount));
  if (session.Package->Slot) std::printf("SLOT=%s\n", SlotLine(*session.Package).c_str());
  // The signature, where there is one or keys are trusted: how it stands, by whom, and what
  // its signer said of the package.
  const PackageSignature& signature = session.Package->Signature;
  if (signature.State != SignatureState::Unsigned || session.Options.Trust.Checks()) {
    const char* state = signature.State == SignatureState::Verified      ? "verified"
                        : signature.State == SignatureState::NotVerified ? "not verified (no key is trusted here)"
                                                                         : "none (allowed by --allow-unsigned)";
    std::printf("SIGNATURE=%s\n", state);
    for (const SignedFile& file : signature.Files)
      std::printf("SIGNED=%s\t%s\t%s\n", file.Path.c_str(), file.HasSignature ? file.KeyId.c_str() : "unsigned",
                  file.TrustedComment.c_str());
  }
  return ExitCode(RunResult::Succeeded);
}

// Reads the package as a run would, then says compiler-style what its descriptor makes the
// run do silently. Refusals print as in --check; the warnings and their count come last.
int Lint(const std::string& package, bool quiet) {
  const std::unique_ptr<SerialPort> port = CreateNoPort();
  TerminalOperator op(stdout, stderr, ErrStyle::ForStderr(quiet));
  Session session(op, *port);
  ChoosePackage(session, package);

  // The check of a run, without its keys: the warnings come from the same reading.
  const PackageCheck check = CheckPackage(session.Chosen, TrustStore{}, false);
  if (check.Reached < CheckStep::Linted) {
    if (check.Failure) ReportPackageFailure(session, *check.Failure);
    return ExitCode(RunResult::Refused);
  }
  const std::vector<LintWarning>& warnings = check.Package.Warnings;
  const bool refused = !check.Ok();
  if (refused) ReportPackageFailure(session, *check.Failure);
  for (const LintWarning& w : warnings)
    std::printf("%s\n", LintWarningLine(package, check.Package.DescriptorName, w).c_str());
  // A package that a run refuses is not one with some warnings: it says so in place of the count.
  if (refused) {
    std::printf("refused: %s\n", session.Record.Error().c_str());
    return ExitCode(RunResult::Refused);
  }
  if (check.Package.Slot)
    std::printf("%s%s: note: each board's own value goes into the slot %s\n", package.c_str(),
                check.Package.DescriptorName.empty() ? "" : ("(" + check.Package.DescriptorName + ")").c_str(),
                SlotLine(check.Package).c_str());
  const size_t count = warnings.size();
  std::printf("%zu %s\n", count, count == 1 ? "warning" : "warnings");
  return warnings.empty() ? 0 : 1;
}

// One port a line, its fields tab-separated; the stable names, space-separated, come last.
int ListPorts(bool all) {
  const auto stable = [](const PortInfo& info) {
    std::string names;
    for (const std::string& name : info.StableNames) names += (names.empty() ? "" : " ") + name;
    return names;
  };
  if (all) {
    for (const PortState& state : SystemPortStates()) {
      std::string line =
          state.Port.Name + "\t" + PortFaultName(state.Fault) + "\t" + state.Port.Description + "\t" + state.Reason;
      if (!state.Port.StableNames.empty()) line += "\t" + stable(state.Port);
      std::printf("%s\n", line.c_str());
    }
    return 0;
  }
  for (const PortInfo& info : ListOpenablePorts()) {
    std::string line = info.Name;
    if (!info.Description.empty() || !info.StableNames.empty()) line += "\t" + info.Description;
    if (!info.StableNames.empty()) line += "\t" + stable(info);
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

// One run of the ledger as a line: "2026-12-18 08:12  passed  SN-004711  line-3 /dev/ttyUSB0
// slot 1 board 4  /lines/fw.ini  image sha256 ...  3.2 s", a repeat marked, a reason after.
std::string HistoryLine(const LedgerRun& run) {
  std::string line = LedgerLocalMinute(run.Start) + "  " + run.Result + "  " + run.Serial + "  " +
                     (run.Host.empty() ? std::string("?") : run.Host) + " " + run.Port;
  if (run.Slot > 0) line += " slot " + std::to_string(run.Slot) + " board " + std::to_string(run.Board);
  line += "  " + run.Package + "  image sha256 " + run.ImageSha256 + "  " + TerminalOperator::Seconds(run.Milliseconds);
  if (run.Repeat) line += "  (repeat, --allow-repeat)";
  if (!run.Reason.empty()) line += ": " + run.Reason;
  return line;
}

// --by's WHAT; nullopt for another word.
std::optional<LedgerBy> ByOf(const std::string& what) {
  if (what == "station") return LedgerBy::Station;
  if (what == "package") return LedgerBy::Package;
  if (what == "step") return LedgerBy::Step;
  return std::nullopt;
}

// The sums of --history --by as a table: one line a station, package or failing step.
std::string SumsTable(LedgerBy by, const std::vector<LedgerSum>& sums) {
  std::vector<std::vector<std::string>> rows;
  const auto percent = [](int64_t part, int64_t whole) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / whole);
    return std::string(text);
  };
  if (by == LedgerBy::Step) {
    rows.push_back({"step", "failed runs", "boards", "of all runs"});
    for (const LedgerSum& sum : sums)
      rows.push_back({sum.Key.empty() ? std::string("(no step known)") : DescribeStep(sum.Key),
                      std::to_string(sum.Runs), std::to_string(sum.Boards), percent(sum.Runs, sum.AllRuns)});
  } else {
    rows.push_back({by == LedgerBy::Station ? "station" : "package", "boards", "passed", "first-pass yield",
                    "mean time a board", "refused", "steps that failed most"});
    for (const LedgerSum& sum : sums) {
      std::string steps;
      for (const auto& [step, count] : sum.FailedSteps)
        steps += (steps.empty() ? "" : ", ") + step + " " + std::to_string(count);
      rows.push_back({sum.Key.empty() ? std::string("?") : sum.Key, std::to_string(sum.Boards),
                      std::to_string(sum.Passed), percent(sum.FirstPass, sum.Boards),
                      TerminalOperator::Seconds(sum.Boards == 0 ? 0 : sum.Milliseconds / sum.Boards),
                      std::to_string(sum.Refused), steps.empty() ? std::string("-") : steps});
    }
  }
  // The first column to the left, the figures to the right, the steps to the left at the end.
  std::vector<size_t> width(rows.front().size(), 0);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      const std::string pad(width[i] - row[i].size(), ' ');
      const bool left = i == 0 || (by != LedgerBy::Step && i + 1 == row.size());
      line += (i == 0 ? "" : "  ") + (left ? row[i] + (i + 1 == row.size() ? "" : pad) : pad + row[i]);
    }
    text += line + "\n";
  }
  return text;
}

// --history: the runs of a serial, newest first, or of a span of days, as lines or as CSV, or
// the span summed up (--by).
int History(const std::string& ledgerPath, const std::string& serial, const std::string& since,
            const std::string& until, bool csv, const std::optional<LedgerBy>& by) {
  std::string error;
  const std::unique_ptr<Ledger> ledger = Ledger::Open(ledgerPath, &error, 5000, true);
  if (!ledger) {
    std::fprintf(stderr, "korvane-cli: %s\n", error.c_str());
    return ExitCode(RunResult::SerialRefused);
  }
  if (by) {
    const std::optional<std::vector<LedgerSum>> sums = ledger->Summary(*by, since, until, &error);
    if (!sums) {
      std::fprintf(stderr, "korvane-cli: %s\n", error.c_str());
      return ExitCode(RunResult::SerialRefused);
    }
    std::fputs(SumsTable(*by, *sums).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  const std::optional<std::vector<LedgerRun>> runs =
      serial.empty() ? ledger->Between(since, until, &error) : ledger->History(serial, &error);
  if (!runs) {
    std::fprintf(stderr, "korvane-cli: %s\n", error.c_str());
    return ExitCode(RunResult::SerialRefused);
  }
  if (csv) {
    std::fputs(LedgerCsv(*runs).c_str(), stdout);
  } else {
    for (const LedgerRun& run : *runs) std::printf("%s\n", HistoryLine(run).c_str());
  }
  std::fflush(stdout);
  return 0;
}

const char* const kFooter = R"(Examples:
  korvane-cli -p /dev/ttyUSB0 firmware.zip
  korvane-cli -p COM3 --report run.jsonl --log bus.log firmware.ini
  korvane-cli -p /dev/ttyUSB0 --resume firmware.zip    after a stopped run
  korvane-cli -p /dev/ttyUSB0 --probe firmware.zip     which devices answer
  korvane-cli -p /dev/ttyUSB0 -p /dev/ttyUSB1 --log 'bus-{port}.log' fw.zip
  korvane-cli -p /dev/ttyUSB0 --keep-going --report 'run-{time}.jsonl' fw.zip
  korvane-cli -p /dev/ttyUSB0 --only 0x11,0x14-0x16 -v fw.zip
  korvane-cli --station -p /dev/ttyUSB0 -p /dev/ttyUSB1 --count 100 fw.zip
  korvane-cli --station -p /dev/ttyUSB0 --serial counter:next-serial.txt fw.zip
  korvane-cli --history SN-004711
  korvane-cli --history --since 2026-12-01 --until 2026-12-18 --csv > runs.csv
  korvane-cli --check firmware.zip
  korvane-cli --list-ports --all

Output:
  Every status text is printed as "Status: <text>" and every error text as
  "Error: <text>", both on standard output, in the order they occur. Once a
  stop has been requested, later errors are not printed; an error during a
  download is followed by "Status: Process stopped".
  Standard error tells why each error happened and what to do, as a line
  "korvane-cli: <reason>"; it shows a banner, the progress of each device (a
  bar on a terminal, a line at each 10 % otherwise) and a line per device at
  the end. -q leaves only the standard output lines.

  The package's kind comes from its extension, in any case: .zip or .ini. A
  .ini package has its image file beside it.

Stopping:
  Ctrl-C (SIGINT), SIGTERM or SIGHUP during a download (on Windows: Ctrl-C or
  Ctrl-Break) asks it to stop, as the window's Stop button does: "Status: User
  stopped process.." is printed, the run ends within one wait, and the port is
  closed and released. A closed standard output or error (SIGPIPE) does not
  stop a download. Run again to finish a stopped, killed or failed run: when
  the speed change at START_BAUD goes unanswered, the run looks for the
  devices at PROG_BAUD and takes each up as it is (idle, or half-way through
  an image). --resume looks at PROG_BAUD first.

Warnings:
  A download and --check print the warnings of --lint on standard error
  before anything is sent; --strict refuses a package with any (exit code 2).
  A package that addresses no device (NUM_DEV missing, 0, or not a number)
  is refused with "No device to program!" (exit code 2).

--probe (with one --port) asks each device of the package, without erasing
or writing, whether its boot loader answers: first at START_BAUD, then at
PROG_BAUD; one line a device on standard output. Devices found idle at
PROG_BAUD are sent back to START_BAUD. Exit code 0 when every device
answered, 1 otherwise.

Several ports:
  -p given more than once (up to 32 times) downloads the package through
  every port at once, each on its own thread. The package is read and
  checked once, before any port is opened. Every line, on both outputs,
  starts with its port: "[/dev/ttyUSB1] Status: Downloading OK". A port that
  fails does not stop the others; Ctrl-C or SIGTERM stops every port.
  Standard error shows a board of every port's progress on a terminal (a
  line at each 10 % otherwise) and ends with a line per port and a total.
  --report and --log take every port's lines into one file, or one file per
  port when FILE holds {port} (the port's name made safe for a file name).
  A port given twice is refused (exit code 3) before anything is sent.

Station:
  --station serves each --port as a fixture: it waits for a board (the
  boot-mode check at START_BAUD, at most twice a second), programs it,
  prints one line with PASS or FAIL and the slot's counters ("[PORT] board
  4: PASS in 3.2 s; passed 4, failed 0, yield 100.0 %"), waits until the
  board is gone (no answer at either speed for a second) and serves the
  next. A terminal shows a table of the slots instead. Ctrl-C ends the
  station with each slot's counters and the total; --count N ends it once
  N boards have passed on each port. Exit code 1 when any board failed.

Production lines:
  --keep-going: a device that fails does not stop the run; the other
  devices on its bus are still programmed. Each failure is printed as it
  happens, without "Status: Process stopped"; the run then ends with
  "Error: Downloading failed for N of M devices!" and "Status: Process
  stopped" (exit code 1), and the report has a "device" line for each
  device. A device that failed gets none of the closing commands (write
  flash, reboot): it is not made to keep or start an image it did not
  take whole, and stays in its boot loader, ready for a run with --only
  (and --resume while it still listens at PROG_BAUD). Without
  --keep-going the run stops at the first failure.
  --only ADDR[,ADDR...] programs only these of the package's devices, in
  the package's order; a range such as 0x10-0x13 counts every address in
  it. An address that the package does not have is refused before
  anything is sent (exit code 3), with the package's addresses.
  -v shows the traffic log's lines on standard error as they happen;
  --log - writes the traffic log to standard output.
  {time} in the FILE of --report or --log is the run's start in UTC, as
  20261216T173655Z; --append adds to an existing file instead of
  replacing it. The traffic log begins with a line "# " naming the date
  and time, the program and its version, the port, the package and its
  SHA-256; each later line counts microseconds from that time.

--check prints the package's parameters as KEY=value lines (VERSION is the
package version, VERSION_0 x 256 + VERSION_1, so 256 is version 1.0; flags are
Y or N, numbers decimal), then validates them and prints PACKETS=<n>, the
number of packets the image takes. Nothing is sent.

--lint reads the package as a run would and prints, compiler style, what its
descriptor makes the run do silently: "PATH:LINE: warning: TEXT" (for a .zip,
PATH(fw.ini):LINE; warnings on the package as a whole have no LINE), then the
count ("1 warning", "3 warnings"). It exits 0 without warnings, 1 with
warnings, 2 when the package is refused (with the errors of --check).
)";

// korvane-cli's rows of the option table as CLI11 options, in the table's order, each bound
// to a value of its kind; then PACKAGE; then the rows' needs and excludes between them.
// CLI11 says what a command line breaks ("--x requires --y", "--x excludes --y").
class CliOptions {
 public:
  explicit CliOptions(CLI::App& app) {
    for (const OptionRow& row : kOptions) {
      if (!Offers(row, Program::Cli)) continue;
      const size_t i = Index(row.Id);
      CLI::Option* option = nullptr;
      switch (row.Kind) {
        case OptionKind::Flag: option = app.add_flag(row.Names, flags_[i], row.CliHelp); break;
        case OptionKind::Counted: option = app.add_flag(row.Names, numbers_[i], row.CliHelp); break;
        case OptionKind::Value: option = app.add_option(row.Names, values_[i], row.CliHelp); break;
        case OptionKind::Values:
          // "-p A B" is a port and a package, not two ports.
          option = app.add_option(row.Names, lists_[i], row.CliHelp)->allow_extra_args(false);
          break;
        case OptionKind::OptionalValue:
          option = app.add_option(row.Names, values_[i], row.CliHelp)->expected(0, 1);
          break;
        case OptionKind::PositiveNumber:
          option = app.add_option(row.Names, numbers_[i], row.CliHelp)->check(CLI::PositiveNumber);
          break;
      }
      if (row.ValueName != nullptr) {
        // The layout shows this in place of CLI11's type names.
        option->option_text(row.ValueName);
      } else {
        // A flag takes no value: "--check=false" would count as given and mean not given.
        option->disable_flag_override();
      }
      options_[i] = option;
    }
    packageOption_ = app.add_option(kPackage.Name, package_, kPackage.CliHelp);
    // Said in words by the descriptions; the layout leaves CLI11's own tags out.
    for (const OptionRow& row : kOptions) {
      CLI::Option* option = options_[Index(row.Id)];
      if (option == nullptr) continue;
      for (const OptionRow& other : kOptions) {
        CLI::Option* otherOption = options_[Index(other.Id)];
        if (otherOption == nullptr) continue;
        if (row.Needs.Has(other.Id)) option->needs(otherOption);
        if (row.Excludes.Has(other.Id)) option->excludes(otherOption);
      }
      if (row.Package == PackageUse::Refused) option->excludes(packageOption_);
    }
  }
  CliOptions(const CliOptions&) = delete;
  CliOptions& operator=(const CliOptions&) = delete;

  bool Given(Option id) const { return options_[Index(id)]->count() > 0; }
  bool Flag(Option id) const { return flags_[Index(id)]; }
  int Number(Option id) const { return numbers_[Index(id)]; }
  const std::string& Value(Option id) const { return values_[Index(id)]; }
  const std::vector<std::string>& Values(Option id) const { return lists_[Index(id)]; }
  bool PackageGiven() const { return packageOption_->count() > 0; }
  const std::string& Package() const { return package_; }

 private:
  std::array<CLI::Option*, kOptionCount> options_{};  // nullptr: not korvane-cli's
  std::array<bool, kOptionCount> flags_{};
  std::array<int, kOptionCount> numbers_{};
  std::array<std::string, kOptionCount> values_;
  std::array<std::vector<std::string>, kOptionCount> lists_;
  CLI::Option* packageOption_ = nullptr;
  std::string package_;
};

#ifdef _WIN32
// The arguments as UTF-8, the encoding of every file name inside the program: the narrow
// argv of a Windows program holds them in the ANSI code page, where a package name with
// letters outside it cannot even be spelt.
std::vector<std::string> Utf8Arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 0; i < count; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? static_cast<size_t>(size) : 1, '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    text.resize(text.size() - 1);
    arguments.push_back(std::move(text));
  }
  LocalFree(wide);
  return arguments;
}
#endif

}  // namespace
}  // namespace korvane::cli

int main(int argc, char** argv) {
#ifdef _WIN32
  std::vector<std::string> utf8 = korvane::cli::Utf8Arguments();
  std::vector<char*> utf8Pointers;
  for (std::string& argument : utf8) utf8Pointers.push_back(argument.data());
  utf8Pointers.push_back(nullptr);
  if (!utf8.empty()) {
    argc = static_cast<int>(utf8.size());
    argv = utf8Pointers.data();
  }
#endif
  using namespace korvane::cli;
  using korvane::Option;
  // The program names itself, however it was started (argv[0] may be a long build path).
  KeepStandardStreams();
  CLI::App app{"korvane-cli " KORVANE_VERSION
               ": downloads a firmware package into the devices on an\n"
               "RS-485 bus through their boot loader, as the Korvane window does.",
               "korvane-cli"};
  app.footer(std::string(kFooter) + ExitCodeHelp());
  // CLI11 takes "/name" as an option on Windows: a package path such as /fw/pack.zip (the root
  // of the current drive) would be misread. The options are the "-" ones on every system.
  app.allow_windows_style_options(false);
  korvane::PlainHelp::Use(app, 22);
  app.set_help_flag("-h,--help", "Print this help and exit.");
  app.set_version_flag("-V,--version", "korvane-cli " KORVANE_VERSION, "Print the version and exit.");

  CliOptions parsed(app);
  // The values, read where they are used.
  const std::vector<std::string>& ports = parsed.Values(Option::Port);
  const std::string& package = parsed.Package();
  DownloadOptions options;
  try {
    app.parse(argc, argv);
    const bool history = parsed.Given(Option::History);
    if (!parsed.Given(Option::Port) && !parsed.Given(Option::Check) && !parsed.Given(Option::ListPorts) &&
        !parsed.Given(Option::Lint) && !history)
      throw CLI::ValidationError("one of --port, --check, --lint, --list-ports or --history is required");
    // Every mode but --list-ports and --history reads PACKAGE (PackageUse says why this is no row's).
    if (!parsed.Flag(Option::ListPorts) && !history && !parsed.PackageGiven()) throw CLI::RequiredError("PACKAGE");
    if (history && parsed.Value(Option::History).empty() == !parsed.Given(Option::Since))
      throw CLI::ValidationError("--history", "takes a SERIAL, or --since DATE without one");
    for (const Option bound : {Option::Since, Option::Until})
      if (parsed.Given(bound) && !korvane::LedgerDateBound(parsed.Value(bound), bound == Option::Until))
        throw CLI::ValidationError(bound == Option::Since ? "--since" : "--until",
                                   "\"" + parsed.Value(bound) + "\" is no date: give one as 2026-12-18");
    if (parsed.Given(Option::Serial)) {
      korvane::SerialChoice choice;
      choice.Source = parsed.Value(Option::Serial);
      choice.PatternGiven = parsed.Given(Option::SerialPattern);
      choice.Pattern = parsed.Value(Option::SerialPattern);
      choice.Ports = ports.size();
      choice.Station = parsed.Flag(Option::Station);
      choice.LedgerGiven = !parsed.Value(Option::Ledger).empty();
      if (const auto problem = korvane::SerialChoiceProblem(choice))
        throw CLI::ValidationError(problem->first, problem->second);
    }
    if (parsed.Given(Option::By) && !ByOf(parsed.Value(Option::By)))
      throw CLI::ValidationError("--by", "\"" + parsed.Value(Option::By) + "\" is none of station, package and step");
    if (parsed.Given(Option::By) && !parsed.Value(Option::History).empty())
      throw CLI::ValidationError("--by", "sums up a span of days: give --history --since DATE without a SERIAL");
    if (const std::string refusal = korvane::LedgerRefusal(parsed.Value(Option::Ledger)); !refusal.empty())
      throw CLI::ValidationError("--ledger", refusal);
    if (parsed.Given(Option::Serial)) {
      std::string error;
      if (!korvane::MakeLedgerSerialSource(parsed.Value(Option::Serial), 1, "", parsed.Value(Option::Ledger), &error))
        throw CLI::ValidationError("--serial", error);
    }
    if ((parsed.Given(Option::Serial) || history) && parsed.Value(Option::Ledger).empty() &&
        korvane::DefaultLedgerPath().empty())
      throw CLI::ValidationError("--ledger", "no data folder is known for the ledger (no HOME): give --ledger FILE");
    if (parsed.Flag(Option::Probe) && ports.size() > 1) throw CLI::ValidationError("--probe", "takes one --port");
    if (ports.size() > korvane::kMaxPorts)
      throw CLI::ValidationError("--port", "at most " + std::to_string(korvane::kMaxPorts) + " ports at once");
    if (parsed.Given(Option::Append) && parsed.Value(Option::Report).empty() && parsed.Value(Option::Log).empty())
      throw CLI::ValidationError("--append", "needs --report or --log");
    for (const std::string& text : parsed.Values(Option::Only)) {
      std::string error;
      const std::optional<std::vector<uint8_t>> addresses = ParseDeviceList(text, &error);
      if (!addresses) throw CLI::ValidationError("--only", error);
      for (uint8_t address : *addresses)
        if (std::find(options.Run.OnlyDevices.begin(), options.Run.OnlyDevices.end(), address) ==
            options.Run.OnlyDevices.end())
          options.Run.OnlyDevices.push_back(address);
    }
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kWrongUsage;
  }
  const bool listPorts = parsed.Flag(Option::ListPorts);
  const bool lint = parsed.Flag(Option::Lint);
  options.Run.Resume = parsed.Flag(Option::Resume);
  options.Run.KeepGoing = parsed.Flag(Option::KeepGoing);
  options.Run.Strict = parsed.Flag(Option::Strict);
  options.Run.AllowUnsigned = parsed.Flag(Option::AllowUnsigned);
  options.Report = parsed.Value(Option::Report);
  options.Log = parsed.Value(Option::Log);
  options.Append = parsed.Flag(Option::Append);
  options.KernelRs485 = parsed.Flag(Option::Rs485Kernel);
  options.Quiet = parsed.Flag(Option::Quiet);
  options.Verbose = parsed.Number(Option::Verbose);
  options.Count = parsed.Number(Option::BoardCount);
  options.Serial = parsed.Value(Option::Serial);
  options.SerialPattern = parsed.Value(Option::SerialPattern);
  options.AllowRepeat = parsed.Flag(Option::AllowRepeat);
  options.Ledger = parsed.Value(Option::Ledger).empty() ? korvane::DefaultLedgerPath() : parsed.Value(Option::Ledger);
  if (parsed.Given(Option::History)) {
    const std::string since =
        parsed.Given(Option::Since) ? *korvane::LedgerDateBound(parsed.Value(Option::Since), false) : std::string();
    const std::string until =
        parsed.Given(Option::Until) ? *korvane::LedgerDateBound(parsed.Value(Option::Until), true) : std::string();
    return History(options.Ledger, parsed.Value(Option::History), since, until, parsed.Flag(Option::Csv),
                   parsed.Given(Option::By) ? ByOf(parsed.Value(Option::By)) : std::nullopt);
  }

  // The station's trusted keys, and those given for this run, as the station's policy lets
  // them count: what it refuses is a wrong usage, what it leaves out is said before the run.
  if (!listPorts && !lint) {
    korvane::StationTrust trust = korvane::LoadStationTrust(korvane::ProgramStationFiles(),
                                                            parsed.Values(Option::Trust), options.Run.AllowUnsigned);
    for (const std::string& note : trust.Notes)
      if (!options.Quiet) std::fprintf(stderr, "korvane-cli: %s\n", note.c_str());
    if (!trust.Refusal.empty()) {
      std::fprintf(stderr, "korvane-cli: %s\n", trust.Refusal.c_str());
      return kWrongUsage;
    }
    options.Run.Trust = std::move(trust.Trust);
  }

  // {time} in a file's name: the run's start, the same for every port.
  options.Start.StartWall = std::chrono::system_clock::now();
  options.Start.StartSteady = std::chrono::steady_clock::now();
  options.Report = korvane::TimeFileName(options.Report, options.Start.StartWall);
  options.Log = korvane::TimeFileName(options.Log, options.Start.StartWall);

  if (listPorts) return ListPorts(parsed.Flag(Option::All));
  if (parsed.Flag(Option::Check)) return Check(package, options);
  if (parsed.Flag(Option::Probe)) return Probe(ports.front(), package, options);
  if (lint) return Lint(package, options.Quiet);
  if (parsed.Flag(Option::Station)) return RunStation(ports, package, options);
  if (ports.size() > 1) {
    return RunOnPorts(ports, package, options);
  }
  return RunDownload(ports.front(), package, options);
}
