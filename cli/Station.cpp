#include "cli/Station.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/Console.h"
#include "cli/TerminalOperator.h"
#include "core/RunFiles.h"
#include "core/Session.h"
#include "link/SerialPort.h"
#include "package/FileNames.h"
#include "programming/Station.h"

namespace korvane::cli {
namespace {

using Clock = std::chrono::steady_clock;

bool StdoutIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

enum class Phase { Scan, Waiting, Unreachable, Programming, Passed, Failed, Removal, StillIn, AdapterGone, Ended };

// What a slot's row of the table shows.
struct SlotState {
  Phase Now = Phase::Waiting;
  int Board = 0;
  std::string Address;  // the device whose image is under way
  BoardProgress Progress;
  Clock::time_point BoardStart{};
  std::string Result;  // the last board's result in words
  std::string Warning;  // StillIn, AdapterGone: what the row says in place of the result
  SlotCount Count;
  std::string Last;  // the slot's last standard output line
};

std::string Counters(const SlotCount& count) {
  // Refused boards only where there were any: a station without serials never has them; no
  // yield before a board was programmed.
  const std::string refused = count.Refused > 0 ? ", refused " + std::to_string(count.Refused) : std::string();
  const std::string yield = YieldText(count);
  return "passed " + std::to_string(count.Passed) + ", failed " + std::to_string(count.Failed) + refused +
         (yield.empty() ? std::string() : ", " + yield);
}

std::string Row(const std::string& port, const SlotState& s) {
  std::string what;
  switch (s.Now) {
    case Phase::Scan: what = "Scan board"; break;
    case Phase::Unreachable: what = s.Result; break;
    case Phase::Waiting: what = "Insert board"; break;
    case Phase::Programming: {
      const double done = s.Progress.Share();
      const double left = s.Progress.SecondsLeft(std::chrono::duration<double>(Clock::now() - s.BoardStart).count());
      char text[128];
      if (left >= 0) {
        std::snprintf(text, sizeof text, "board %d  %s  %3.0f %%  %.0f s left", s.Board,
                      s.Address.empty() ? "    " : s.Address.c_str(), done * 100, left);
      } else {
        std::snprintf(text, sizeof text, "board %d  %s  %3.0f %%", s.Board,
                      s.Address.empty() ? "    " : s.Address.c_str(), done * 100);
      }
      what = text;
      break;
    }
    case Phase::Passed:
    case Phase::Failed:
    case Phase::Removal: what = s.Result + (s.Now == Phase::Removal ? "  remove the board" : ""); break;
    case Phase::StillIn:
    case Phase::AdapterGone: what = s.Warning; break;
    case Phase::Ended: what = "ended; " + s.Result; break;
  }
  if (what.size() > 60) what = what.substr(0, 57) + "...";
  what.resize(std::max<size_t>(what.size(), 60), ' ');
  return "[" + port + "] " + what + "  " + Counters(s.Count);
}

using SlotConsole = Console<SlotState>;

// The --report and --log files of the station that hold lines already, as their names were
// given ("-" is standard output, no file).
std::vector<std::string> EarlierFiles(const std::vector<std::string>& ports, const StationOptions& options) {
  std::vector<std::string> paths;
  for (const std::string& pattern : {options.Report, options.Log}) {
    if (pattern.empty() || pattern == "-") continue;
    for (const std::string& port : ports) {
      const std::string path = PortFileName(pattern, port);
      std::error_code ec;
      const auto size = std::filesystem::file_size(FileSystemPath(path), ec);
      if (!ec && size > 0 && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
    }
  }
  return paths;
}

// A slot's operator: each board's lines and progress go to the table, not to the outputs; a
// board ends in one line of its own. With -v its traffic goes to standard error.
class SlotOperator : public TerminalOperator {
 public:
  SlotOperator(SlotConsole& console, size_t slot, ErrStyle style, bool verbose)
      : TerminalOperator(stdout, stderr, style), console_(console), slot_(slot) {
    SetLineSinks([](const std::string&) {},
                 [this, verbose](const std::string& line) {
                   if (verbose) console_.Line(slot_, line, true);
                 });
  }
  void RunStarted(const RunStart& start) override {
    TerminalOperator::RunStarted(start);
    console_.Update(slot_, [&](SlotState& s) {
      s.Progress = {};
      s.Progress.Devices = start.Devices.size();
    });
  }
  void PacketDone(uint8_t address, uint64_t packets, uint64_t total, uint64_t bytes) override {
    TerminalOperator::PacketDone(address, packets, total, bytes);
    console_.Update(slot_, [&](SlotState& s) {
      s.Address = AddressText(address);
      s.Progress.Sent = packets;
      s.Progress.Total = total;
    });
  }
  void ImageEnded(const ImageEnd& image) override {
    TerminalOperator::ImageEnded(image);
    console_.Update(slot_, [&](SlotState& s) {
      s.Address.clear();
      s.Progress.Sent = s.Progress.Total = 0;
      if (image.Result == StepResult::Ok) ++s.Progress.DevicesDone;
    });
  }

 private:
  SlotConsole& console_;
  size_t slot_;
};

class SlotFrontEnd : public StationFrontEnd {
 public:
  SlotFrontEnd(SlotOperator& op, SlotConsole& console, size_t slot, const RunFiles& files, bool boardLines,
               bool reasons, std::atomic<bool>& changeSaid)
      : op_(op),
        console_(console),
        slot_(slot),
        files_(files),
        boardLines_(boardLines),
        reasons_(reasons),
        changeSaid_(changeSaid) {}

  bool StationStopped() override {
    op_.ProcessEvents();
    return op_.SignalledOutsideRun() || op_.StopRequested();
  }
  void WaitingForSerial() override {
    console_.Update(slot_, [&](SlotState& s) { s.Now = Phase::Scan; });
  }
  // In the slot's row at each try; as a line once an outage, and once it is over.
  void LedgerUnreachable(const std::string& text) override {
    console_.Update(slot_, [&](SlotState& s) {
      s.Now = Phase::Unreachable;
      s.Result = text;
    });
    if (!away_ && reasons_) console_.Line(slot_, "korvane-cli: " + text + "; trying again every " +
                                                     std::to_string(kLedgerRetryMs / 1000) + " s", true);
    away_ = true;
  }
  void WaitingForBoard(const SlotCount& count) override {
    console_.Update(slot_, [&](SlotState& s) {
      s.Now = Phase::Waiting;
      s.Count = count;
    });
  }
  void BoardFound(int number) override {
    Reached();
    console_.Update(slot_, [&](SlotState& s) {
      s.Now = Phase::Programming;
      s.Board = number;
      s.Address.clear();
      s.Progress = {};
      s.BoardStart = Clock::now();
    });
  }
  void BoardEnded(const BoardEnd& end, const SlotCount& count) override {
    Reached();
    const std::string board =
        "board " + std::to_string(end.Number) + (end.Serial.empty() ? std::string() : " (" + end.Serial + ")");
    const std::string result =
        board + ": " +
        (end.Result == RunResult::SerialRefused ? "REFUSED: " + end.Error
         : end.Passed() ? "PASS in " + TerminalOperator::Seconds(end.Milliseconds)
                        : "FAIL in " + TerminalOperator::Seconds(end.Milliseconds) + ": " + BoardFailureText(end));
    console_.Update(slot_, [&](SlotState& s) {
      s.Now = end.Passed() ? Phase::Passed : Phase::Failed;
      s.Result = result;
      s.Count = count;
    });
    if (boardLines_)
      console_.Line(slot_, result + "; " + Counters(count) + (end.RecordLost ? "; its record was not written" : ""));
    if (!end.Passed() && reasons_ && !end.Reason.empty()) console_.Line(slot_, "korvane-cli: " + end.Reason, true);
  }
  void WaitingForRemoval(const BoardEnd&) override {
    console_.Update(slot_, [&](SlotState& s) { s.Now = Phase::Removal; });
  }
  // A board line, as the boards' own: the one that passed is gone and this one is programmed.
  void NewBoardIn(const BoardEnd& last) override {
    console_.Line(slot_,
                  "a new board is in (board " + std::to_string(last.Number) + " passed and is out): programming it",
                  !boardLines_);
  }
  // Also with -q and to a file: a board left in after a fail may be taken for one programmed.
  void BoardStillIn(const BoardEnd& last, int64_t seconds) override {
    const std::string text = BoardStillInText(last, seconds);
    console_.Update(slot_, [&](SlotState& s) {
      s.Now = Phase::StillIn;
      s.Warning = (seconds < 30 ? "board still in: take it out (" : "BOARD STILL IN: TAKE IT OUT (") +
                  std::to_string(seconds) + " s)";
    });
    console_.Line(slot_, "korvane-cli: " + text, true);
  }
  void AdapterGone(const std::string& port) override {
    const std::string text = AdapterGoneText(port);
    console_.Update(slot_, [&](SlotState& s) {
      s.Now = Phase::AdapterGone;
      s.Warning = text;
    });
    console_.Line(slot_, "korvane-cli: " + text, true);
  }
  void AdapterBack(const std::string& port) override {
    console_.Line(slot_, "korvane-cli: the adapter is back at " + port + ": the slot goes on", true);
  }
  // Once for the station, whichever slot notices first, also with -q and to a file: what the
  // boards get is not what lies on disk now.
  void PackageChanged(const std::string& text) override {
    if (!changeSaid_.exchange(true)) console_.Plain("korvane-cli: " + text, stderr);
  }
  // A file lost stays lost: every board after the first line lost has an incomplete record.
  bool RecordLost() override { return files_.Lost(slot_); }
  // RunFrontEnd: as korvane-cli's one run.
  bool MayStart() override { return !op_.SignalledOutsideRun(); }
  void Running(bool running) override {
    op_.SetRunning(running);
    // A board whose claim waited for the ledger is programmed now: its row says so again.
    if (running && away_) {
      Reached();
      console_.Update(slot_, [&](SlotState& s) { s.Now = Phase::Programming; });
    }
  }

 private:
  void Reached() {
    if (away_ && reasons_) console_.Line(slot_, "korvane-cli: the ledger answers again", true);
    away_ = false;
  }

  SlotOperator& op_;
  SlotConsole& console_;
  size_t slot_;
  const RunFiles& files_;
  bool boardLines_;
  bool reasons_;
  std::atomic<bool>& changeSaid_;
  bool away_ = false;  // the ledger's database was out of reach at the last try
};

void ServeOneSlot(SlotConsole& console, size_t index, const std::string& name, const std::shared_ptr<const CheckedPackage>& package,
                  const StationOptions& options, SerialSource* serials, ErrStyle style, const RunFiles& files,
                  bool boardLines, std::atomic<bool>& changeSaid, SlotEnd& end) {
  const std::unique_ptr<SerialPort> port = CreateSystemSerialPort();
  SlotOperator op(console, index, style, options.Verbose > 0);
  Session session(op, *port);
  TakePackage(session, name, package, options);
  session.Record.Attach(op);
  PortRecorders recorders(session, files, index, &op, options.Verbose);
  SlotFrontEnd frontEnd(op, console, index, files, boardLines, !options.Quiet, changeSaid);
  SlotPlan plan;
  plan.Count = options.Count;
  if (serials != nullptr) {
    plan.Serials.Source = serials;
    plan.Serials.LedgerPath = options.Ledger;
    plan.Serials.AllowRepeat = options.AllowRepeat;
    plan.Serials.Slot = index;
    plan.Serials.Station = true;
    plan.Serials.RecordFile = RecordFileOf(options.Report, name);
  }
  end = ServeSlot(session, frontEnd, plan, {StationHostName(), StableNameOf(name)});
}

}  // namespace

std::string RecordFileOf(const std::string& report, const std::string& port) {
  if (report.empty() || report == "-") return {};
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(FileSystemPath(PortFileName(report, port)), ec);
  return ec ? PortFileName(report, port) : Utf8Text(full);
}

std::shared_ptr<SerialSource> StartSerialSource(const StationOptions& options, size_t slots) {
  if (options.Serial.empty()) return nullptr;
  std::string error;
  std::shared_ptr<SerialSource> source =
      MakeLedgerSerialSource(options.Serial, slots, options.SerialPattern, options.Ledger, &error);
  if (auto scans = std::dynamic_pointer_cast<ScanSource>(source)) {
    // The reader outlives no one it needs: it holds the source, and writes to stderr alone.
    std::thread([scans, quiet = options.Quiet] {
      std::string line;
      while (std::getline(std::cin, line)) {
        const std::string refusal = scans->Feed(line);
        if (!refusal.empty() && !quiet) std::fprintf(stderr, "korvane-cli: %s\n", refusal.c_str());
      }
      scans->Close();
    }).detach();
  }
  return source;
}

int RunStation(const std::vector<std::string>& ports, const std::string& packageFile, const StationOptions& given) {
  InstallStopSignals();
  // A shift's report and log are added to, never replaced: the shift before keeps its boards.
  StationOptions options = given;
  options.Append = true;
  const std::vector<std::string> earlier = EarlierFiles(ports, options);
  RunFiles files;
  ErrStyle style = ErrStyle::ForStderr(options.Quiet);
  int refused = 0;
  const std::shared_ptr<const CheckedPackage> package = PreparePorts(ports, packageFile, options, files, style, &refused,
                                                                     !options.Serial.empty());
  if (!package) return refused;
  // A terminal shows the table of the slots in place of the boards' lines (unless standard
  // output goes elsewhere, where they are kept); -v runs the traffic down standard error.
  const bool table = style.Terminal && !style.Quiet && !options.Verbose;
  const bool boardLines = !table || !StdoutIsTerminal();
  SlotConsole console(ports, table ? stderr : nullptr, Row);
  style.Progress = false;
  if (!options.Quiet) {
    console.Plain("korvane-cli: station on " + std::to_string(ports.size()) + (ports.size() == 1 ? " slot" : " slots") +
                      ": put a board into a fixture; Ctrl-C ends the station",
                  stderr, false);
    for (const std::string& path : earlier)
      console.Plain("korvane-cli: " + path + " holds earlier runs: this station's are added after them", stderr, false);
  }
  files.SayLossesBy([&console](const std::string& line) { console.Plain(line, stderr, false); });

  const std::shared_ptr<SerialSource> serials = StartSerialSource(options, ports.size());
  std::vector<SlotEnd> ends(ports.size());
  std::atomic<bool> changeSaid{false};
  const Clock::time_point start = Clock::now();
  // What escapes a slot (memory, a library), or a slot that cannot start, ends that slot only.
  const auto failed = [&](size_t i) {
    ends[i].Kind = SlotEndKind::PortFailed;
    ends[i].Error = UnexpectedErrorText();
    console.Line(i, "Error: " + ends[i].Error);
  };
  RunEachPort(
      console, ports.size(),
      [&](size_t i) {
        try {
          ServeOneSlot(console, i, ports[i], package, options, serials.get(), style, files, boardLines, changeSaid,
                       ends[i]);
        } catch (...) {
          failed(i);
        }
        console.Update(i, [&](SlotState& s) {
          s.Now = Phase::Ended;
          s.Result = SlotEndName(ends[i].Kind);
        });
      },
      failed);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

  // Each slot's counters and the total, on standard output: they are the station's result.
  SlotCount total;
  for (size_t i = 0; i < ports.size(); ++i) {
    const SlotEnd& end = ends[i];
    total = total + end.Count;
    std::string line = "[" + ports[i] + "] " + Counters(end.Count) + " (" + SlotEndName(end.Kind) + ")";
    if (!end.Error.empty()) line += ": " + end.Error;
    if (!end.RecordsLost.empty())
      line += std::string("; record not written of board") + (end.RecordsLost.size() == 1 ? " " : "s ") +
              BoardNumbersText(end.RecordsLost);
    if (!end.RowsUnwritten.empty()) {
      std::string rows;
      for (const LedgerRun& row : end.RowsUnwritten)
        rows += (rows.empty() ? " " : ", ") + std::to_string(row.Board) + " (" + row.Serial + " " + row.Result + ")";
      line += std::string("; ledger row not written of board") + (end.RowsUnwritten.size() == 1 ? "" : "s") + rows;
    }
    console.Plain(line, stdout);
  }
  console.Plain("Station: " + BoardsText(total.Boards()) + ", " + Counters(total) + ", " +
                    TerminalOperator::Seconds(ms),
                stdout);

  // The station's own line closes each report file, with the slots that wrote to it.
  std::map<LineFile*, std::vector<StationSlot>> reports;
  for (size_t i = 0; i < ports.size(); ++i)
    if (LineFile* file = files.Report(i))
      reports[file].push_back({ports[i], ends[i].Count, SlotEndName(ends[i].Kind), ends[i].Error});
  for (const auto& [file, slots] : reports)
    WriteStationLine(*file, "korvane-cli", StationHostName(), package->FileName, package->Sha256, slots, ms);
  // The station's own line lost counts as a board's record lost.
  const int code = StationExitCode(ends);
  return code == 0 && files.AnyLost() ? static_cast<int>(RunResult::FilesLost) : code;
}

}  // namespace korvane::cli
