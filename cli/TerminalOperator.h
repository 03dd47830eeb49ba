// The operator of korvane-cli: reports as "Status: " and "Error: " lines on standard output;
// on standard error the reason of each error, a banner, the progress of each device and a
// summary; SIGINT or SIGTERM (on Windows Ctrl-C or Ctrl-Break) as the stop request.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/Operator.h"
#include "core/RunFiles.h"
#include "core/RunRecord.h"
#include "programming/RunDriver.h"

namespace korvane::cli {

// Installs the handlers of SIGINT, SIGTERM and SIGHUP, and ignores SIGPIPE; a signal is
// only noted, and the next ProcessEvents() turns it into the stop request.
void InstallStopSignals();

// Puts /dev/null on standard input, output or error where the program was started with one
// of them closed, before anything else is opened.
void KeepStandardStreams();

// How standard error is written.
struct ErrStyle {
  bool Quiet = false;     // nothing at all: only the standard output lines remain
  bool Terminal = false;  // a terminal: one redrawn bar per device; otherwise a line per 10 %
  bool Dumb = false;      // TERM=dumb: the bar is redrawn with a carriage return only
  int Columns = 80;       // the terminal's width
  bool Progress = true;   // the progress of each device (off where the caller shows its own)

  // The style for the process's own standard error: a terminal or not, TERM, its width.
  static ErrStyle ForStderr(bool quiet);
};

class TerminalOperator : public Operator, public RunObserver {
 public:
  // Lines go to out, everything else to err (in the given style).
  TerminalOperator(std::FILE* out, std::FILE* err, ErrStyle style) : out_(out), err_(err), style_(style) {}

  void SetRunning(bool running) {
    running_ = running;
    if (!running) FlushStopped();
  }
  // Hands each standard output line, and each standard error line, whole and without its
  // newline to these instead of printing it (several ports share one terminal). Standard
  // error then has no bar: the progress comes as a line at each 10 %.
  void SetLineSinks(std::function<void(const std::string&)> out, std::function<void(const std::string&)> err) {
    outLines_ = std::move(out);
    errLines_ = std::move(err);
  }
  // A signal came while no run was under way.
  bool SignalledOutsideRun() const { return signalledOutsideRun_; }

  // Operator
  bool InProgress() const override { return running_; }
  bool StopRequested() const override { return stop_; }
  void PutStatusString(const std::string& text, bool isError, Source source) override;
  // Held back while a run goes on, and printed once after the last error of the chain.
  void ShowProcessStopped() override;
  void ProcessEvents() override;
  void ShowProgress(Bar, const BarState&) override {}
  void SetAddressText(const std::string&) override {}
  void ShowReason(const std::string& reason) override;
  void ShowWarning(const std::string& line) override;
  std::string Words(Advice advice) const override;

  // RunObserver
  void RunStarted(const RunStart& start) override;
  void StepEnded(const StepEnd& step) override;
  void PacketDone(uint8_t address, uint64_t packets, uint64_t total, uint64_t bytes) override;
  void ImageEnded(const ImageEnd& image) override;
  void DeviceEnded(const DeviceEnd& device) override;
  void RunEnded(const RunEnd& end) override;

  // A line of the traffic log (-v), on standard error as it is, after any bar.
  void TrafficLine(const std::string& line);

  // A rate as the progress shows it: "850 B/s", "12.3 kB/s".
  static std::string Rate(double bytesPerSecond);
  // A time as the lines show it: "3.2 s".
  static std::string Seconds(int64_t milliseconds);

 private:
  using Clock = std::chrono::steady_clock;
  struct Device {
    uint8_t Address = 0;
    bool Reached = false;
    bool HasImage = false;
    ImageEnd Image;
    DeviceEnd End;  // as the record ended it
  };

  void Line(const std::string& text);  // "korvane-cli: text" on err, after any bar
  void EndBarLine();
  void DrawBar(uint8_t address, uint64_t packets, uint64_t total, uint64_t bytes, bool force);

  std::FILE* out_;
  std::FILE* err_;
  ErrStyle style_;
  bool running_ = false;
  bool stop_ = false;
  // "Process stopped" follows every error of a run; printed once, after the last error of a
  // chain ("Timeout repeated packets!", then "Programming failed!").
  std::string lastReason_;  // the reason line shown last
  bool busMissed_ = false;  // the last speed change or look for the devices went unanswered
  int32_t startBaud_ = 0;   // the run's START_BAUD
  bool stoppedPending_ = false;
  void FlushStopped();
  bool signalledOutsideRun_ = false;
  unsigned signalsSeen_ = 0;
  std::function<void(const std::string&)> outLines_;
  std::function<void(const std::string&)> errLines_;

  std::vector<Device> devices_;
  bool started_ = false;

  bool barLineOpen_ = false;
  size_t barLength_ = 0;  // characters of the bar line drawn last
  uint64_t lastDecile_ = 0;
  Clock::time_point imageStart_;
  Clock::time_point drawn_;
};

// korvane-cli's part in a run (DriveRun): a signal before the download stops the run, and the
// operator knows while the download runs.
class TerminalFrontEnd : public RunFrontEnd {
 public:
  explicit TerminalFrontEnd(TerminalOperator& op) : op_(op) {}
  bool MayStart() override { return !op_.SignalledOutsideRun(); }
  void Running(bool running) override { op_.SetRunning(running); }

 private:
  TerminalOperator& op_;
};

// -v: the traffic log's lines go to standard error through the operator, which keeps them
// apart from its progress.
class TrafficLines : public TrafficSink {
 public:
  explicit TrafficLines(TerminalOperator& op) : op_(op) {}
  void WriteLine(const std::string& line) override { op_.TrafficLine(line); }

 private:
  TerminalOperator& op_;
};

}  // namespace korvane::cli
