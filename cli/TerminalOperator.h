// The operator of korvane-cli: reports as "Status: " and "Error: " lines, a progress bar per
// device on a terminal, and SIGINT or SIGTERM as the stop request.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/Operator.h"
#include "link/SerialPort.h"

namespace korvane::cli {

// Installs the handlers of SIGINT and SIGTERM; a signal is only noted, and the next
// ProcessEvents() turns it into the stop request.
void InstallStopSignals();

// Forwards to the real port and counts the bytes written, for the progress bar's rate.
class CountingPort : public SerialPort {
 public:
  explicit CountingPort(SerialPort& port) : port_(port) {}
  uint64_t BytesSent() const { return sent_; }

  void OpenPort(const std::string& name) override { port_.OpenPort(name); }
  void ConfigurePort(int32_t speed) override { port_.ConfigurePort(speed); }
  void SetRts(bool on) override { port_.SetRts(on); }
  void SetDtr(bool on) override { port_.SetDtr(on); }
  void SendBytes(const uint8_t* data, size_t count) override {
    sent_ += count;
    port_.SendBytes(data, count);
  }
  int OutputPending() override { return port_.OutputPending(); }
  int64_t NapForOutput() override { return port_.NapForOutput(); }
  int ReceiveBytes(uint8_t* buffer, int count, int timeoutMs) override {
    return port_.ReceiveBytes(buffer, count, timeoutMs);
  }
  void ClosePort() override { port_.ClosePort(); }
  int LastErrorCode() const override { return port_.LastErrorCode(); }
  int32_t Speed() const override { return port_.Speed(); }

 private:
  SerialPort& port_;
  uint64_t sent_ = 0;
};

class TerminalOperator : public Operator {
 public:
  // Lines go to out; the bar goes to bar (nullptr: no bar), its rate read from port.
  TerminalOperator(std::FILE* out, std::FILE* bar, const CountingPort* port)
      : out_(out), bar_(bar), port_(port) {}

  void SetRunning(bool running) { running_ = running; }
  // A signal came while no run was under way.
  bool SignalledOutsideRun() const { return signalledOutsideRun_; }

  bool InProgress() const override { return running_; }
  bool StopRequested() const override { return stop_; }
  void PutStatusString(const std::string& text, bool isError, Source source) override;
  void ProcessEvents() override;
  void ShowProgress(Bar bar, const BarState& state) override;
  void SetAddressText(const std::string& text) override {
    address_ = text;
    newDevice_ = !text.empty();
  }
  void Pause(int64_t milliseconds) override;

 private:
  using Clock = std::chrono::steady_clock;
  void EndBarLine();
  void DrawBar(bool force);

  std::FILE* out_;
  std::FILE* bar_;
  const CountingPort* port_;
  bool running_ = false;
  bool stop_ = false;
  bool signalledOutsideRun_ = false;

  std::string address_;
  bool newDevice_ = false;
  bool barLineOpen_ = false;
  int64_t sent_ = 0;   // packets answered in the current transfer
  int64_t total_ = 0;  // packets of the current transfer
  Clock::time_point started_;
  Clock::time_point drawn_;
  uint64_t bytesAtStart_ = 0;
};

}  // namespace korvane::cli
