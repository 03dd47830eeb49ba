// What a front end holds for the core while it lives: its operator and serial port, the run
// options, the chosen package file and the package checked from it (CheckedPackage), and the
// record, progress bars and bus through which a run reports. What belongs to one run alone is its RunContext, given with the run.
// The window, the command line and the tests each own one Session for as long as they live.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Operator.h"
#include "core/RunRecord.h"
#include "link/LinkSink.h"
#include "package/CheckedPackage.h"
#include "package/Signature.h"

namespace korvane {

class SerialPort;

// The session's side of the link: what the link sees goes into the record, its answer waits
// onto the answer bar, and its waits let the operator's events run.
class SessionLinkSink : public LinkSink {
 public:
  SessionLinkSink(Operator& op, RunRecord& record, ProgressBar& bar) : op_(op), record_(record), bar_(bar) {}
  void OnTraffic(const Traffic& traffic) override { record_.Link(traffic); }
  void NoteAnswer(Answer answer, uint8_t code) override { record_.NoteAnswer(answer, code); }
  void CountTry() override { record_.CountTry(); }
  void WaitBegan(int32_t ms, int32_t pollMs) override { bar_.Setup(0, ms, 0, pollMs); }
  void WaitPolled() override { bar_.StepIt(); }
  void WaitEnded() override { bar_.SetPosition(0); }
  void ProcessEvents() override { op_.ProcessEvents(); }
  bool StopRequested() const override { return op_.StopRequested(); }
  void Pause(int64_t milliseconds) override { op_.Pause(milliseconds); }

 private:
  Operator& op_;
  RunRecord& record_;
  ProgressBar& bar_;
};

// What the operator asked of a run beside the package and the port: set once by the front end
// (korvane-cli's options, the window's defaults), read by the run.
struct RunOptions {
  // The devices already listen at PROG_BAUD (left there by a stopped or failed run): the
  // search for them begins there.
  bool Resume = false;
  // A device that fails does not end the run: the others are still served, and the closing
  // commands go to every device that has not failed.
  bool KeepGoing = false;
  // The package's devices to serve, by address; empty for all of them.
  std::vector<uint8_t> OnlyDevices;
  // A package with any lint warning is refused (for production lines).
  bool Strict = false;
  // The keys of the packages that this station trusts: with any, a package must be signed by
  // one of them. AllowUnsigned lets a package without any signature run all the same.
  TrustStore Trust;
  bool AllowUnsigned = false;
};

// What a front end tells of one run beside its session, given with that run alone (DriveRun), so
// that nothing of it is left over for the next.
struct RunContext {
  // When the front end began the run (the time in its files' names); unset: when the
  // sequence starts. The traffic log counts from here.
  std::chrono::system_clock::time_point StartWall{};
  std::chrono::steady_clock::time_point StartSteady{};
  // A production station's board: its number on the slot (0 outside a station), the
  // station's host name and the slot's port under a name that survives a replug.
  int BoardNumber = 0;
  std::string StationHost;
  std::string PortStableName;
  // The board's serial, and its source's kind ("scan", "counter", "list", "value"); empty
  // when boards have none.
  std::string Serial;
  std::string SerialSource;
};

struct Session {
  Session(Operator& op, SerialPort& port) : Op(op), SerialPort(port) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Operator& Op;
  korvane::SerialPort& SerialPort;
  RunOptions Options;

  // The chosen package file, and the package that its last check made of it: read once, never
  // changed, shared with the other ports and slots that run it (null until a check passed).
  PackageFile Chosen;
  std::shared_ptr<const CheckedPackage> Package;
  std::string PortName;  // the chosen port, as given

  // The facts of the run, for the reason lines, the report and the traffic log.
  RunRecord Record;

  korvane::ProgressBar PacketsBar{Op, Bar::Packets};
  korvane::ProgressBar AnswerBar{Op, Bar::Answer};

  // The link over SerialPort, reporting into this session.
  SessionLinkSink Sink{Op, Record, AnswerBar};
  korvane::Bus Bus{SerialPort, Sink};
};

// SetErrorStatus for the core: the error and its reason go to the operator and into the
// session's record. A status text (source None) is shown as SetErrorStatus shows it.
void ReportError(Session& session, Source source, const std::string& message, const std::string& reason = {});

// Reports the exception being handled (call it only inside a catch block) as the error
// Inside a catch block: "Unexpected error: <what>!" for what was caught ("Unexpected error!"
// for what is no std::exception). Every thread and handler that catches everything says it so.
std::string UnexpectedErrorText();

// "Unexpected error: <what>!" on source, instead of losing it; never throws.
void ReportUnexpected(Session& session, Source source);

}  // namespace korvane
