// A production station: each port is a slot (a fixture) where boards are put in, programmed
// and taken out, one after the other, and counted. A slot waits for a board, runs one
// download into it through the one run driver, shows the result, waits until the board is
// gone, and begins again. Slots share nothing: each runs on its own thread with its own
// session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/RunRecord.h"
#include "core/Session.h"
#include "core/StationCount.h"
#include "link/Pause.h"
#include "programming/BoardSerials.h"
#include "programming/RunDriver.h"

namespace korvane {

// One board's end as the slot counts it.
struct BoardEnd {
  int Number = 0;  // on its slot, from 1
  std::string Serial;  // its serial, where boards have one
  // SerialRefused: a serial that passed before, refused before anything was sent to it.
  RunResult Result = RunResult::Failed;
  bool Passed() const { return Result == RunResult::Succeeded; }
  // What failed, as the record has it: each device that did not end ok, with its step and
  // error, or the run's own error where no device's step failed (the bus, the port).
  std::vector<DeviceEnd> Devices;
  std::string Error;
  std::string Reason;
  int64_t Milliseconds = 0;  // the run, from its start to its end
  bool RecordLost = false;   // its report or traffic log was not written whole
};

// The failing devices in a few words for a tile or a line: "0x11 erase (0E): Erasing
// failed!", several joined by "; "; the run's error when no device failed.
std::string BoardFailureText(const BoardEnd& end);

// How a slot ended.
enum class SlotEndKind {
  Counted,         // the boards asked for have passed
  Stopped,         // the station was stopped while no board was under way
  StoppedInBoard,  // a stop came during a board, which is left unfinished (and not counted)
  PortFailed,      // the port could not be opened when the slot started
  Refused,         // the package was refused at a board's run (its file changed or went away)
  SerialFailed,    // no serial for the next board (a list ran out, a counter or list file failed,
                   // no more scans), or the ledger could not be opened or written
};

// The end's word in the report: "counted", "stopped", "stopped-in-board", "port-failed",
// "refused", "serial-failed".
const char* SlotEndName(SlotEndKind kind);

struct SlotEnd {
  SlotEndKind Kind = SlotEndKind::Stopped;
  SlotCount Count;
  std::string Error;  // PortFailed, Refused: why
  // The boards (their numbers on the slot) whose record was not written whole, in order.
  std::vector<int> RecordsLost;
  // The boards that ran but whose row the ledger's database never took (it stayed out of
  // reach until the station ended), with their serials and ends.
  std::vector<LedgerRun> RowsUnwritten;
};

// What a slot that was stopped in the middle of board says of it: the board in the fixture is
// half-programmed, and its next run finishes it.
std::string StoppedInBoardText(int board);

// Board numbers as a summary names them: "3", "2, 5", "3-600, 602".
std::string BoardNumbersText(const std::vector<int>& numbers);

// Where a slot's front end differs; every hook does nothing unless overridden. The RunFrontEnd
// hooks serve each board's run.
class StationFrontEnd : public RunFrontEnd {
 public:
  // True once the station is to end (a signal, the Stop button); asked between the waits'
  // polls, and before each board.
  virtual bool StationStopped() = 0;
  // The slot's next board has no serial yet: it waits for a scan, and sends nothing meanwhile.
  virtual void WaitingForSerial() {}
  // The ledger's database cannot be reached (text: "Ledger unreachable: ..."): the slot
  // programs nothing and tries again every kLedgerRetryMs; said at each try.
  virtual void LedgerUnreachable(const std::string& /*text*/) {}
  // The fixture is empty: a board is awaited.
  virtual void WaitingForBoard(const SlotCount& /*count*/) {}
  // A device of the package answered: board number (from 1) is in, its run begins.
  virtual void BoardFound(int /*number*/) {}
  virtual void BoardEnded(const BoardEnd& /*end*/, const SlotCount& /*count*/) {}
  // The board that ended is still in the fixture: the slot waits until it is gone.
  virtual void WaitingForRemoval(const BoardEnd& /*end*/) {}
  // After a pass a device answered while the slot waited for the board's removal: the devices
  // that passed left their boot loader for their firmware, so this is a new board, and the
  // slot programs it at once (BoardFound follows).
  virtual void NewBoardIn(const BoardEnd& /*last*/) {}
  // After a fail or a refused serial, a board is still in the fixture seconds after "take the
  // board out" (at 10 s, 30 s, then each minute): the bus cannot tell the board that ended
  // from a new one swapped in at once, which is not programmed. Not the last board's result.
  virtual void BoardStillIn(const BoardEnd& /*last*/, int64_t /*seconds*/) {}
  // The slot's adapter went away (pulled out, a USB reset): the slot waits for port, the name
  // it comes back under, and then goes on where it was with its counters.
  virtual void AdapterGone(const std::string& /*port*/) {}
  virtual void AdapterBack(const std::string& /*port*/) {}
  // The package's files changed on disk since the station checked them (text: what, and that
  // the station goes on with what it checked); said once a slot, before its next board.
  virtual void PackageChanged(const std::string& /*text*/) {}
  // Asked once a board's run has ended, before BoardEnded: true when its record (its report
  // or traffic log) could not be written whole.
  virtual bool RecordLost() { return false; }
  // The report of the board just found, for its row in the ledger, where each board has a
  // report of its own; empty: the plan's (the slot's report file).
  virtual std::string BoardRecordFile() { return {}; }
};

// How a slot runs.
struct SlotPlan {
  int Count = 0;  // end once this many boards have passed; 0: until stopped
  // The polls of the waits (the tests shorten nothing: these are the line's times).
  int32_t ArrivalPeriodMs = 500;  // at most two looks a second for a board
  int32_t GoneAfterMs = 1000;     // a board is gone after this long without an answer
  int32_t AskWaitMs = 100;        // the answer wait of each look
  int32_t ReturnPollMs = 500;     // how often a port that went away is looked for
  // The clock of the waits; the steady clock when none (the tests give one that needs no time).
  PauseClock* Clock = nullptr;
  // Where each board's serial comes from and the ledger it goes into; none by default.
  SerialPlan Serials;
};

// The facts of the station that each board's record carries.
struct StationFacts {
  std::string Host;        // the station's host name
  std::string StableName;  // the slot's port under a name that survives a replug, if any
};
// This machine's host name ("" when unknown).
std::string StationHostName();
// The name of /dev/serial/by-path (or else by-id) that leads to port, "" when none.
std::string StableNameOf(const std::string& port);

// What a station says when files of its package changed after its check: which, and that
// every board still gets the checked image until the station is started again.
std::string PackageChangedText(const CheckedPackage& package, const std::vector<std::string>& changed);

// The station's words on a board still in the fixture seconds after last ended as a fail or
// a refused serial: more urgent from 30 s on.
std::string BoardStillInText(const BoardEnd& last, int64_t seconds);
// When the slot says so (BoardStillIn), in seconds after "take the board out": the notice
// numbered from 0 is due at 10 s, 30 s, 60 s, 120 s, 180 s, ...
int64_t StillInNoticeAt(int notice);
// "Adapter gone: waiting for PORT".
std::string AdapterGoneText(const std::string& port);

// The exit code of a station (korvane-cli's codes): 1 when any board failed, else 4 when a
// slot's port failed, else 2 when the package was refused at a board, else 6 when a board's
// serial was refused or a slot ended for its serials, else 130 when a board was stopped
// half-way, else 5 when a board's record or ledger row was lost, else 0.
int StationExitCode(const std::vector<SlotEnd>& slots);

// Serves the slot of session until a stop, a port that cannot be opened at its start, or
// plan.Count boards passed; a port that goes away later is waited for (facts.StableName, or
// the name given) and taken again when it comes back. The session holds its package, checked
// already (as a run over several ports holds it); each board is one run of DriveRun, recorded
// with its number and facts.
SlotEnd ServeSlot(Session& session, StationFrontEnd& frontEnd, const SlotPlan& plan, const StationFacts& facts);

}  // namespace korvane
