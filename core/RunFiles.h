// The files a run leaves behind: the run report (JSON Lines) and the traffic log. Both are
// observers of a Session's RunRecord that write through a LineFile, which several sessions
// (one per port, each on its own thread) may share: every line names its port, and a line is
// written whole and flushed at once, so a crash keeps everything up to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/RunRecord.h"
#include "core/StationCount.h"
#include "protocol/Frame.h"

namespace korvane {

class LineFile {
 public:
  // Creates (or empties) path for writing, or with append adds to what it holds; Ok() tells
  // whether that worked, Error() why not.
  explicit LineFile(const std::string& path, bool append = false);
  // Writes to a stream that stays open after this file: stdout for a --log of "-". A reader
  // that closed it (a pipe into head) took what it wanted: that loses no record.
  explicit LineFile(std::FILE* stream, std::string name = "standard output");
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  bool Ok() const { return file_ != nullptr; }
  // Why the file could not be opened, or once Lost(), written: "/full/path: No space left on
  // device".
  std::string Error() const;
  // Writes line and a newline as one piece and flushes it; safe from several threads.
  void WriteLine(const std::string& line);
  // Flushes and, for a file on a disk, has the system write it through (fsync,
  // FlushFileBuffers): what has been written outlives a power cut.
  void Sync();

  // A line or a sync failed: the file does not hold the record whole. It takes no line after
  // that, so that what it holds ends where the loss began rather than with a hole.
  bool Lost() const;
  // Called once, with Error(), on the thread whose line or sync failed first (never under a
  // lock of this file); a later call replaces it for the losses to come.
  void OnLost(std::function<void(const std::string& error)> note);

 private:
  // Notes the system's error code as the loss; returns the note to call, if any.
  std::function<void(const std::string&)> Lose(int error);
  void Notify(const std::function<void(const std::string&)>& note);

  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  bool owned_ = true;
  std::string name_;  // the full path, or the stream's name
  std::string error_;
  bool lost_ = false;
  bool readerGone_ = false;  // a stream whose reader closed it
  std::function<void(const std::string&)> note_;
};

// The file name that a --report or --log gives for a run that started at start: each
// "{time}" replaced by the start in UTC, "20261216T173655Z".
std::string TimeFileName(const std::string& pattern, std::chrono::system_clock::time_point start);

// The current time in UTC as "2026-12-16T05:30:00.123Z".
std::string UtcNow();
// A time in UTC with microseconds: "2026-12-16T05:30:00.123456Z".
std::string UtcMicros(std::chrono::system_clock::time_point time);
// A time in UTC with milliseconds: "2026-12-16T05:30:00.123Z" (the ledger's times).
std::string UtcMillis(std::chrono::system_clock::time_point time);

// The version of the report's format, in every start line: raised when a reader must know of a
// change. docs/report.schema.json describes the format; the tests hold every report to it.
inline constexpr int kReportSchemaVersion = 1;

// The run report: one JSON object a line for the run's start, each step of each device, each
// image transfer and the run's end. program names the front end ("korvane-cli").
class RunReport : public RunObserver {
 public:
  RunReport(LineFile& file, std::string port, std::string program);

  void RunStarted(const RunStart& start) override;
  void StepEnded(const StepEnd& step) override;
  void ImageEnded(const ImageEnd& image) override;
  void DeviceEnded(const DeviceEnd& device) override;
  void AdapterNoted(const AdapterNote& note) override;
  void RunEnded(const RunEnd& end) override;

 private:
  LineFile& file_;
  std::string port_;
  std::string program_;
};

// A production station's own line in the report, after its boards' runs: how each slot
// ended, its counters, and the total. program names the front end ("korvane-cli").
struct StationSlot {
  std::string Port;
  SlotCount Count;
  std::string End;    // "counted", "stopped", "stopped-in-board", "port-failed", "refused"
  std::string Error;  // why a slot ended early, where it did
};
void WriteStationLine(LineFile& file, const std::string& program, const std::string& host,
                      const std::string& packagePath, const std::string& sha256, const std::vector<StationSlot>& slots,
                      int64_t milliseconds);

// A run's report and traffic log as a pair of files in a records folder (named as RunHistory
// names them), attached to a record while open: every run of the window, and each board of
// its station.
class RecordedRun {
 public:
  RecordedRun() = default;
  RecordedRun(const RecordedRun&) = delete;
  RecordedRun& operator=(const RecordedRun&) = delete;
  ~RecordedRun() { Close(); }

  // Creates folder (UTF-8) when needed, removes the oldest pairs in it so that keep remain with
  // this one (keep 0: none is removed; PruneRunFiles leaves a subfolder's alone), and opens the
  // pair of a run on port by program. A file that cannot be opened or written does not hold
  // the run back: Problem() names it. Returns the report's path, empty when none.
  std::string Open(RunRecord& record, const std::string& folder, const std::string& port, const std::string& program,
                   size_t keep);
  // Detaches and closes the files; harmless when none are open. Problem() stays.
  void Close();
  // Closes, and forgets the last run's Problem() and Removed(): a run without a record.
  void Forget();

  // The pairs that the last Open removed.
  size_t Removed() const { return removed_; }
  // Why the last run's record is not whole, with the file and the system's reason ("the
  // traffic log /path: No space left on device"); empty while it is. Asked on the thread that
  // opens and closes, also while the run writes on another.
  std::string Problem() const;

 private:
  RunRecord* record_ = nullptr;
  std::unique_ptr<LineFile> reportFile_;
  std::unique_ptr<LineFile> logFile_;
  std::unique_ptr<RunObserver> report_;
  std::unique_ptr<RunObserver> log_;
  size_t removed_ = 0;
  std::string problem_;  // of the files closed, or that could not be opened
};

// Takes the traffic log's lines instead of a LineFile: a front end that shows them as they come.
class TrafficSink {
 public:
  virtual ~TrafficSink() = default;
  virtual void WriteLine(const std::string& line) = 0;
};

// The traffic log: a first line that names the run (its start's date and time, the program
// and its version, the port, the package and its SHA-256), then a line for every frame
// sent, answer received, bytes skipped, time-out, speed change, and port open or close, with
// microseconds since that start. program names the front end ("korvane-cli").
class TrafficLog : public RunObserver {
 public:
  TrafficLog(LineFile& file, std::string port, std::string program = "korvane-cli");
  TrafficLog(TrafficSink& sink, std::string port, std::string program = "korvane-cli");

  // How much it says: every frame (the log's own lines), or one EXCHANGE line for each packet
  // sent and what became of it ("addr 0x10, image: answered ok in 4.1 ms"), with the lines
  // of the port (open, speed, close, line faults) as they are.
  enum class Detail { Frames, Exchanges };
  void SetDetail(Detail detail) { detail_ = detail; }

  void RunStarted(const RunStart& start) override;
  void OnTraffic(const Traffic& traffic) override;
  void AdapterNoted(const AdapterNote& note) override;

  // What the bytes of one frame say: "addr 0x10, fam 01, prot 00, len 2, crc ok". Sent
  // bytes are payload frames, received ones answers.
  static std::string ReadFrame(FrameKind kind, const uint8_t* bytes, size_t count);

 private:
  void Write(const std::string& line);

  LineFile* file_ = nullptr;
  TrafficSink* sink_ = nullptr;
  std::string port_;
  std::string program_;
  std::chrono::steady_clock::time_point start_;
  Detail detail_ = Detail::Frames;
  // The exchange under way: when and to whom its first frame went.
  std::chrono::steady_clock::time_point exchangeAt_{};
  int exchangeAddress_ = -1;
};

}  // namespace korvane
