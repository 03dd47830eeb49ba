// The one seam through which the core reaches the operator.
//
// The window, the command line and the tests' recording double implement it. The core calls
// it on the thread that runs the download: korvane-cli's one thread, the window's worker
// thread. The core calls ProcessEvents() while it waits: korvane-cli turns a signal into the
// stop request there; the window does nothing there (its Stop and close box set the request
// from the window's own thread, and its other calls reach the controls queued).
#pragma once

#include <cstdint>
#include <string>

#include "link/Pause.h"

namespace korvane {

// What an error concerns: the port, the package, or the package's version against the
// devices'; each front end shows it at its own control. None marks a plain status text.
enum class Source { None, Port, Package, Version };

// The two progress bars: the packets of one transfer, and each wait for an answer.
enum class Bar { Packets, Answer };

// Advice in a reason that each front end words in its own terms, so that none names an option
// or a control it does not have.
enum class Advice {
  ListPorts,  // where the ports are listed
  RunAgain,   // run again, to find devices that an earlier run left at PROG_BAUD
};

// The status texts that end a run; a front end tells them apart by these names, never by
// comparing what it shows.
inline constexpr char kProcessStopped[] = "Process stopped";      // after the error that ended a run
inline constexpr char kUserStopped[] = "User stopped process..";  // each time a stop is asked for

struct BarState {
  int64_t Min = 0;
  int64_t Max = 100;
  int64_t Position = 0;
  int64_t Step = 1;
};

class Operator {
 public:
  virtual ~Operator() = default;

  // True while the programming sequence runs.
  virtual bool InProgress() const = 0;
  // True once the operator asked to stop the run; only ever true while InProgress().
  virtual bool StopRequested() const = 0;

  // Writes text into the status bar (isError false) or the error bar (isError true; an
  // empty text clears the error bar), shows it at once and lets pending events run.
  // Only SetErrorStatus calls it; source is passed along for front ends that show it.
  virtual void PutStatusString(const std::string& text, bool isError, Source source) = 0;

  // The status kProcessStopped after the error that ends a run; a front end may hold it back
  // until the run's last error has been shown.
  virtual void ShowProcessStopped() { PutStatusString(kProcessStopped, false, Source::None); }

  // Lets the front end handle its pending events (repaints, Stop, the close box, signals).
  virtual void ProcessEvents() = 0;

  // A progress bar changed; the core keeps the bar's state (see ProgressBar below).
  virtual void ShowProgress(Bar bar, const BarState& state) = 0;

  // The text of the address box: "0x0A" while a device is served, empty otherwise.
  virtual void SetAddressText(const std::string& text) = 0;

  // A pause of the message layer (the package's PACKET_DELAY, REPEATED_PACKET_DELAY): it lets
  // the events run and ends at once when a stop is asked for, at most kPauseNapMs after it.
  virtual void Pause(int64_t milliseconds) {
    PauseUnlessStopped(
        milliseconds,
        [this] {
          ProcessEvents();
          return StopRequested();
        },
        pauseClock_);
  }

  // Why the error just shown happened and what to do about it (korvane-cli's line on
  // standard error, the window's tooltip of the error bar). Comes right after the
  // PutStatusString of that error; an error without a reason gets no call.
  virtual void ShowReason(const std::string& /*reason*/) {}

  // One warning of the lint on the chosen package, before anything is sent
  // ("PATH:LINE: warning: TEXT").
  virtual void ShowWarning(const std::string& /*line*/) {}

  // The words of advice in this front end: by default its port list and another run.
  virtual std::string Words(Advice advice) const {
    return advice == Advice::ListPorts ? "the port list shows the ports" : "run again";
  }

  // The clock of Pause: the tests' own, which needs no time; by default the steady clock.
  void UsePauseClock(PauseClock& clock) { pauseClock_ = &clock; }

 private:
  PauseClock* pauseClock_ = nullptr;
};

// Shows a status text (source None) or an error text. Errors are dropped once a stop has
// been requested; an error during a run is followed by the status "Process stopped". A
// non-empty reason is shown with the error, before "Process stopped". runEnds false: the run
// goes on past this error (a device's failure in a run that keeps going), so no "Process
// stopped" follows it.
void SetErrorStatus(Operator& op, Source source, const std::string& message, const std::string& reason = {},
                    bool runEnds = true);

// The status kUserStopped, shown each time the operator asks to stop.
inline void ShowUserStopped(Operator& op) { SetErrorStatus(op, Source::None, kUserStopped); }

// The state of one progress bar, kept in the core so that every front end steps alike.
class ProgressBar {
 public:
  ProgressBar(Operator& op, Bar bar) : op_(op), bar_(bar) {}
  void Setup(int64_t min, int64_t max, int64_t position, int64_t step);
  void SetPosition(int64_t position);
  // Advances by one step; the position never passes the maximum.
  void StepIt();
  const BarState& State() const { return state_; }

 private:
  Operator& op_;
  Bar bar_;
  BarState state_;
};

}  // namespace korvane
