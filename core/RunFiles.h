// The files a run leaves behind: the run report (JSON Lines) and the traffic log. Both are
// observers of a Session's RunRecord that write through a LineFile, which several sessions
// (one per port, each on its own thread) may share: every line names its port, and a line is
// written whole and flushed at once, so a crash keeps everything up to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/RunRecord.h"
#include "protocol/Frame.h"

namespace korvane {

class LineFile {
 public:
  // Creates (or empties) path for writing; Ok() tells whether that worked, Error() why not.
  explicit LineFile(const std::string& path);
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  bool Ok() const { return file_ != nullptr; }
  const std::string& Error() const { return error_; }
  // Writes line and a newline as one piece and flushes it; safe from several threads.
  void WriteLine(const std::string& line);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::string error_;
};

// The SHA-256 of a file as 64 lower-case hex digits; empty when it cannot be read.
std::string FileSha256(const std::string& path);

// The current time in UTC as "2026-12-16T05:30:00.123Z".
std::string UtcNow();

// The run report: one JSON object a line for the run's start, each step of each device, each
// image transfer and the run's end. program names the front end ("korvane-cli").
class RunReport : public RunObserver {
 public:
  RunReport(LineFile& file, std::string port, std::string program);

  void RunStarted(const RunStart& start) override;
  void StepEnded(const StepEnd& step) override;
  void ImageEnded(const ImageEnd& image) override;
  void RunEnded(const RunEnd& end) override;

 private:
  LineFile& file_;
  std::string port_;
  std::string program_;
};

// The traffic log: a line for every frame sent, answer received, bytes skipped, time-out,
// speed change, and port open or close, with microseconds since the log began.
class TrafficLog : public RunObserver {
 public:
  TrafficLog(LineFile& file, std::string port);

  void OnTraffic(const Traffic& traffic) override;

  // What the bytes of one frame say: "addr 0x10, fam 01, prot 00, len 2, crc ok". Sent
  // bytes are payload frames, received ones answers.
  static std::string ReadFrame(FrameKind kind, const uint8_t* bytes, size_t count);

 private:
  LineFile& file_;
  std::string port_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace korvane
