// A board's serial bound to its run and kept in the ledger: taken from its source, refused when
// it passed before, and the board's row written before anything is sent to the board. One for
// each slot (and for a plain run), each with its own connection to the ledger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Ledger.h"
#include "core/RunResult.h"
#include "core/SerialSource.h"
#include "core/Session.h"

namespace korvane {

struct SerialPlan {
  SerialSource* Source = nullptr;  // null: boards have no serial, and no ledger is kept
  std::string LedgerPath;
  bool AllowRepeat = false;
  size_t Slot = 0;         // the slot's index (from 0); a plain run's is 0
  bool Station = false;    // a station's slot: its rows carry slot Slot + 1
  std::string RecordFile;  // the report the runs are written to, where one is
  int BusyMs = 5000;       // how long a write waits for the other writers
};

class BoardSerials {
 public:
  explicit BoardSerials(SerialPlan plan) : plan_(std::move(plan)) {}
  // A serial taken and not used up goes back to its source.
  ~BoardSerials();
  BoardSerials(const BoardSerials&) = delete;
  BoardSerials& operator=(const BoardSerials&) = delete;

  bool Active() const { return plan_.Source != nullptr; }
  // While the line's database cannot be reached, each try of the ledger or the counter calls
  // wait with "Ledger unreachable: ..." and tries again when it returns true (after its pause);
  // false (the station ends) gives up. Without it an unreachable ledger is a failure.
  void RetryWith(std::function<bool(const std::string& text)> wait) { wait_ = std::move(wait); }
  // Opens the ledger; false with *error, or with *error empty when the wait gave up.
  bool Open(std::string* error);
  // A serial is held for the next board (taken now when none is): Serial, Stopped, or Failed
  // with the source's reason. Rows left to write are tried first.
  SerialTake Ready(const std::function<bool()>& stopped);
  bool Holding() const { return !serial_.empty(); }
  const std::string& Serial() const { return serial_; }

  // The board of session is in (context.StationHost names the machine, also for a plain run:
  // the refusal of a repeat says where the serial passed): in one transaction the serial's repeat is refused (Repeat,
  // *text the refusal, its row "refused") or the board's row written (Claimed, and context
  // gets the serial); Failed with *text when the ledger cannot be written; Unreachable when the
  // wait for the database gave up (the station ends).
  LedgerClaim::Kind Claim(const Session& session, RunContext& context, std::string* text);
  // The claimed board's run ended: its row gets the end (step: the failing step, "" for none).
  // A pass uses the serial up; another end keeps it for the slot's next board where the source
  // says so. False with *error when the row cannot be written; true with *error set when the
  // database is out of reach: the row is kept and tried again before the next board and at
  // the end (Unwritten).
  bool Ended(RunResult result, const std::string& reason, const std::string& step, int64_t milliseconds,
             std::string* error);
  // The rows of boards that ran but could not be written, after one more try of each.
  std::vector<LedgerRun> Unwritten();
  // The board was refused: its serial is done with (a counter's value is not offered again).
  void Refused() { serial_.clear(); }
  // The report that the next claimed board's run is written to, where each board has its own
  // (a station's record folder); empty keeps the plan's.
  void SetRecordFile(const std::string& file) {
    if (!file.empty()) plan_.RecordFile = file;
  }

 private:
  // Each row left to write, tried once; false with *error when one failed otherwise than by
  // an unreachable database.
  bool WritePending(std::string* error);

  SerialPlan plan_;
  std::unique_ptr<Ledger> ledger_;
  std::string serial_;
  LedgerRun row_;
  std::function<bool(const std::string&)> wait_;
  std::vector<LedgerRun> pending_;
};

// The time between two tries of a ledger that cannot be reached.
inline constexpr int64_t kLedgerRetryMs = 3000;

class RunFrontEnd;

// What a plain run's board takes its serial from: the --serial SOURCE (scan, counter, list,
// value) and its pattern, the ledger, --allow-repeat, and the report its row names.
struct SerialRequest {
  std::string Source;
  std::string Pattern;
  std::string Ledger;
  bool AllowRepeat = false;
  std::string RecordFile;
};

// One board of a plain run with its serial (korvane-cli on one port, the window's Start): the
// serial's source made (a bad one refused), the package checked, then scan(scans) where the
// operator scans the board's label (it feeds the scan source, and returns why a scan is
// refused), the serial taken, refused when it passed before or else the board's row written,
// and only then the download, whose end the row gets. A refusal is reported as "Serial
// refused!" with its reason and ends SerialRefused; stopped() ends a wait for the serial.
// away(text): the line's database is out of reach (text says why, and that nothing is sent
// meanwhile, or that the ended board's row waits): the front end says so and returns when the
// database is to be tried again, false to give up; without it the first failure counts.
// context: the run's, which gets the serial. *rowError when the row could not be ended (the
// run's own result is returned all the same).
RunResult DriveWithSerial(Session& session, RunFrontEnd& frontEnd, const SerialRequest& request, RunContext context,
                          const std::function<bool()>& stopped, const std::function<std::string(ScanSource&)>& scan,
                          const std::function<bool(const std::string&)>& away, std::string* rowError);

// The ledger's word for a run's result: "passed", "stopped", "failed".
const char* LedgerResultOf(RunResult result);

}  // namespace korvane
