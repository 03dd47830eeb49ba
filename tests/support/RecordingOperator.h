// The operator of the tests: records every report, bar change and pause, and lets a test
// raise the stop request from inside the run (as the Stop button would).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/Operator.h"

namespace korvane::test {

struct Report {
  std::string Text;
  bool IsError;
  Source From;
  bool operator==(const Report& o) const { return Text == o.Text && IsError == o.IsError && From == o.From; }
};

class RecordingOperator : public Operator {
 public:
  bool Running = false;
  bool Stop = false;
  std::vector<Report> Reports;
  std::vector<int64_t> Pauses;
  std::vector<std::string> Addresses;
  BarState Bars[2];
  int EventRounds = 0;
  // Called at every ProcessEvents(); a test sets Stop from here.
  std::function<void(RecordingOperator&)> OnEvents;

  bool InProgress() const override { return Running; }
  bool StopRequested() const override { return Stop; }
  void PutStatusString(const std::string& text, bool isError, Source source) override {
    Reports.push_back({text, isError, source});
    ProcessEvents();
  }
  void ProcessEvents() override {
    ++EventRounds;
    if (OnEvents) OnEvents(*this);
  }
  void ShowProgress(Bar bar, const BarState& state) override { Bars[static_cast<int>(bar)] = state; }
  void SetAddressText(const std::string& text) override { Addresses.push_back(text); }
  // With PauseForReal, a pause is also waited as a front end waits it (on the clock given to
  // UsePauseClock), not only recorded.
  bool PauseForReal = false;
  void Pause(int64_t milliseconds) override {
    Pauses.push_back(milliseconds);
    if (PauseForReal) Operator::Pause(milliseconds);
  }

  // The last error text shown (empty when none), and the last status text.
  std::string LastError() const { return Last(true); }
  std::string LastStatus() const { return Last(false); }

 private:
  std::string Last(bool isError) const {
    for (auto it = Reports.rbegin(); it != Reports.rend(); ++it)
      if (it->IsError == isError) return it->Text;
    return {};
  }
};

}  // namespace korvane::test
