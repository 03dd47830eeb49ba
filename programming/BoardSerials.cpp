/*
 * Ties each board's serial to a row in the ledger. Open comes first; then, for each board, Ready
 * holds a serial, Claim writes the row before the board is programmed, and Ended completes it. Two
 * pieces of state link these calls: serial_, held from Ready until it is used up, and pending_,
 * the ended rows that an unreachable database could not take, which are tried again before the
 * next serial or claim. DriveWithSerial runs the sequence once around DriveRun.
 */
#include "programming/BoardSerials.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/RunFiles.h"
#include "package/FileNames.h"
#include "programming/Programming.h"
#include "programming/Run.h"
#include "programming/RunDriver.h"

namespace korvane {

const char* LedgerResultOf(RunResult result) {
  switch (result) {
    case RunResult::Succeeded: return "passed";
    case RunResult::Stopped: return "stopped";
    case RunResult::SerialRefused: return "refused";
    default: return "failed";
  }
}

// A serial still held here was taken but not used up, as after a stop while Claim waits. It goes
// back only to a source that keeps failed serials; for another source it is dropped.
BoardSerials::~BoardSerials() {
  if (plan_.Source != nullptr && !serial_.empty() && plan_.Source->KeepsFailedSerial())
    plan_.Source->GiveBack(serial_);
}

bool BoardSerials::Open(std::string* error) {
  if (plan_.Source == nullptr) return true;
  while (true) {
    bool unreachable = false;
    ledger_ = Ledger::Open(plan_.LedgerPath, error, plan_.BusyMs, false, &unreachable);
    if (ledger_ != nullptr || !unreachable || !wait_) return ledger_ != nullptr;
    if (!wait_(*error)) {
      // The empty error is how DriveWithSerial tells a stop from a failure, so it ends the run as
      // Stopped instead of reporting a refusal.
      error->clear();
      return false;
    }
  }
}

bool BoardSerials::WritePending(std::string* error) {
  for (auto row = pending_.begin(); row != pending_.end();) {
    if (ledger_->Finish(*row, error)) {
      row = pending_.erase(row);
    } else if (ledger_->Unreachable()) {
      // True although rows are left: an unreachable database does not hold up the caller here, and
      // the rows stay in pending_ in their order.
      return true;  // the rest waits with it
    } else {
      return false;
    }
  }
  return true;
}

std::vector<LedgerRun> BoardSerials::Unwritten() {
  std::string error;
  if (ledger_ != nullptr) WritePending(&error);
  return pending_;
}

SerialTake BoardSerials::Ready(const std::function<bool()>& stopped) {
  std::string error;
  if (!WritePending(&error)) return {SerialTake::Kind::Failed, {}, error};
  // A serial still held, such as one kept from a failed board, is handed out again before the
  // source is asked for a new one.
  if (!serial_.empty()) return {SerialTake::Kind::Serial, serial_, {}};
  while (true) {
    SerialTake take = plan_.Source->Take(plan_.Slot, stopped);
    if (take.Outcome == SerialTake::Kind::Unreachable && wait_) {
      if (!wait_(take.Error)) return {SerialTake::Kind::Stopped, {}, {}};
      WritePending(&error);
      continue;
    }
    // Without a wait function nothing is tried again, so callers get Failed and never see
    // Unreachable from here.
    if (take.Outcome == SerialTake::Kind::Unreachable) take.Outcome = SerialTake::Kind::Failed;
    if (take.Outcome == SerialTake::Kind::Serial) serial_ = take.Serial;
    return take;
  }
}

LedgerClaim::Kind BoardSerials::Claim(const Session& session, RunContext& context, std::string* text) {
  const auto now = std::chrono::system_clock::now();
  LedgerRun run;
  run.Serial = serial_;
  if (session.Package) {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(FileSystemPath(session.Package->FileName), ec);
    run.Package = ec ? session.Package->FileName : Utf8Text(full);
    run.ImageSha256 = session.Package->ImageSha256;
    for (const SignedFile& file : session.Package->Signature.Files)
      if (file.HasSignature) {
        run.Signer = file.KeyId;
        break;
      }
  }
  run.Host = context.StationHost;
  run.Port = session.PortName;
  run.StableName = context.PortStableName;
  // Rows number a station's slots from 1, so index 0 is written as 1, and 0 marks a plain run.
  run.Slot = plan_.Station ? static_cast<int>(plan_.Slot) + 1 : 0;
  run.Board = context.BoardNumber;
  run.Start = UtcMillis(now);
  run.RecordFile = plan_.RecordFile;
  std::string error;
  if (!WritePending(&error)) {
    *text = error;
    return LedgerClaim::Kind::Failed;
  }
  LedgerClaim claim = ledger_->Begin(run, plan_.AllowRepeat);
  // The board waits in its fixture, sent nothing, until the database answers again.
  while (claim.Outcome == LedgerClaim::Kind::Unreachable && wait_) {
    if (!wait_(claim.Error)) return LedgerClaim::Kind::Unreachable;
    WritePending(&error);
    // The wait may have been long; the row's start is the time of the try that writes it.
    run.Start = UtcMillis(std::chrono::system_clock::now());
    claim = ledger_->Begin(run, plan_.AllowRepeat);
  }
  switch (claim.Outcome) {
    case LedgerClaim::Kind::Claimed:
      // row_ is set only on a claim, with the id that Begin returned, because Ended completes this
      // same row.
      row_ = run;
      row_.Id = claim.Id;
      context.Serial = serial_;
      context.SerialSource = plan_.Source->Kind();
      break;
    case LedgerClaim::Kind::Repeat: *text = claim.Refusal; break;
    // Reached only without a wait function, since the loop above returns by itself when the wait
    // gives up.
    case LedgerClaim::Kind::Unreachable:
      *text = claim.Error;
      return LedgerClaim::Kind::Failed;
    case LedgerClaim::Kind::Failed: *text = claim.Error; break;
  }
  return claim.Outcome;
}

bool BoardSerials::Ended(RunResult result, const std::string& reason, const std::string& step, int64_t milliseconds,
                         std::string* error) {
  row_.Result = LedgerResultOf(result);
  row_.Reason = result == RunResult::Succeeded ? std::string() : reason;
  row_.Step = result == RunResult::Succeeded ? std::string() : step;
  row_.End = UtcMillis(std::chrono::system_clock::now());
  row_.Milliseconds = milliseconds;
  // Settled before the row is written, so a passed serial is used up even if the ledger cannot
  // take the row.
  if (result == RunResult::Succeeded || !plan_.Source->KeepsFailedSerial()) serial_.clear();
  if (ledger_->Finish(row_, error)) {
    error->clear();
    return true;
  }
  // Only an unreachable database earns a later try; after another failure the row is not queued
  // and the caller gets false.
  if (!ledger_->Unreachable()) return false;
  pending_.push_back(row_);
  return true;
}

RunResult DriveWithSerial(Session& session, RunFrontEnd& frontEnd, const SerialRequest& request, RunContext context,
                          const std::function<bool()>& stopped, const std::function<std::string(ScanSource&)>& scan,
                          const std::function<bool(const std::string&)>& away, std::string* rowError) {
  const auto refuse = [&](const std::string& why) {
    ReportError(session, Source::Port, "Serial refused!", why);
    return FinishRun(session, RunResult::SerialRefused);
  };
  std::string error;
  // Declared before serials and so destroyed after it: the destructor of BoardSerials may still
  // give a serial back to this source.
  const std::unique_ptr<SerialSource> source =
      MakeLedgerSerialSource(request.Source, 1, request.Pattern, request.Ledger, &error);
  if (!source) return refuse(error);
  // The package is checked before a serial is taken, so a bad package uses none up.
  const RunResult checked = CheckAndRead(session);
  if (checked != RunResult::Succeeded) return FinishRun(session, checked);
  if (auto* scans = dynamic_cast<ScanSource*>(source.get()); scans != nullptr && scan) {
    if (const std::string refusal = scan(*scans); !refusal.empty()) return refuse(refusal);
  }
  SerialPlan plan;
  plan.Source = source.get();
  plan.LedgerPath = request.Ledger;
  plan.AllowRepeat = request.AllowRepeat;
  plan.RecordFile = request.RecordFile;
  BoardSerials serials(plan);
  // While the line's database is out of reach nothing is sent to the board.
  if (away) serials.RetryWith(away);
  if (!serials.Open(&error)) return error.empty() ? FinishRun(session, RunResult::Stopped) : refuse(error);
  const SerialTake take = serials.Ready(stopped);
  if (take.Outcome == SerialTake::Kind::Stopped) return FinishRun(session, RunResult::Stopped);
  if (take.Outcome == SerialTake::Kind::Failed) return refuse(take.Error);
  // A serial whose value the package's slot cannot take is refused before its row is written.
  if (const std::optional<PackageFailure> unfit = BoardValueRefusal(session, serials.Serial())) {
    // Clears the serial so that the destructor does not give it back to the source to be offered
    // again.
    serials.Refused();
    ReportError(session, Source::Port, unfit->Message, unfit->Reason);
    return FinishRun(session, RunResult::SerialRefused);
  }
  std::string text;
  switch (serials.Claim(session, context, &text)) {
    case LedgerClaim::Kind::Claimed: break;
    case LedgerClaim::Kind::Repeat:
      // A counter's or a list's value that passed is not offered again.
      serials.Refused();
      return refuse(text);
    case LedgerClaim::Kind::Failed: return refuse(text);
    case LedgerClaim::Kind::Unreachable: return FinishRun(session, RunResult::Stopped);
  }
  // The time covers the run alone, without the waits before it, and the steady clock is not moved
  // by a change of the system time.
  const auto begin = std::chrono::steady_clock::now();
  const RunResult result = DriveRun(session, frontEnd, false, context);
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  const std::string step = result == RunResult::Succeeded ? std::string() : session.Record.Step();
  if (!serials.Ended(result, session.Record.Error(), step, ms, &error)) {
    *rowError = error;
    return result;
  }
  // The board ran: its row is tried until the database takes it, or until a stop.
  while (!serials.Unwritten().empty()) {
    // Unwritten has just tried the rows once more, so away is called only when that try left one
    // over. error still holds the text that Ended set.
    if (!away || !away("the board's row waits for the ledger: " + error)) {
      *rowError = "the board's row was not written into the ledger: " + error;
      break;
    }
  }
  return result;
}

}  // namespace korvane
