// The ledger of boards: one row for each board run, with its serial. Two kinds behind one
// interface: an SQLite file that several slots and several processes of one machine write at
// once (write-ahead log, a busy timeout, one transaction for each change), and the line's
// PostgreSQL database that every station reaches over the network (--ledger postgresql://...
// or a key=value connection string). Both refuse a serial that passed before, hold the same
// table, and give any serial's history and the line's sums. A build without SQLite
// (KORVANE_LEDGER off) or without libpq (KORVANE_POSTGRES off) says so at Open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/SerialSource.h"

namespace korvane {

// The schema this program writes: an older ledger is upgraded in place, a newer one refused.
inline constexpr int kLedgerSchemaVersion = 3;

// One board run as the ledger keeps it. Times are UTC, "2026-12-18T08:12:03.123Z".
struct LedgerRun {
  int64_t Id = 0;
  std::string Serial;
  std::string Result;  // "passed", "failed", "stopped", "refused"; "unfinished" while it runs
  std::string Reason;
  std::string Package;  // the package file's full path
  std::string ImageSha256;
  std::string Signer;
  std::string Host;
  std::string Port;
  std::string StableName;
  int Slot = 0;   // a station's slot, from 1; 0 for a plain run
  int Board = 0;  // its board number on the slot; 0 for a plain run
  std::string Start;
  std::string End;
  int64_t Milliseconds = 0;
  std::string RecordFile;  // the run's report, where one was written
  bool Repeat = false;     // programmed again by --allow-repeat after an earlier pass
  std::string Step;        // a failed run: the step of its first failing device ("erase"), else ""
};

// What Begin made of a board.
struct LedgerClaim {
  // Repeat: refused, the serial passed before or another station is programming it now.
  // Unreachable: the database server could not be reached; nothing was written.
  enum class Kind { Claimed, Repeat, Failed, Unreachable } Outcome = Kind::Failed;
  int64_t Id = 0;        // Claimed: the board's row, to Finish
  LedgerRun Earlier;     // Repeat: the serial's last pass, or the row of the run under way
  std::string Refusal;   // Repeat: what refuses the board
  std::string Error;     // Failed, Unreachable: why the ledger could not be written
};

// What --history --by sums the runs up by.
enum class LedgerBy { Station, Package, Step };

// One group of the line's sums. Station and package: Boards the serials programmed (refused
// and unfinished runs are not programmed), Passed those with a pass, FirstPass those whose
// first run in the span passed, Runs the programmed runs, Refused the refused rows,
// Milliseconds the programmed runs' time, FailedSteps the steps that failed most (at most
// three, most first). Step: Key the failing step ("" where none was known), Runs its failed
// runs, Boards their serials.
struct LedgerSum {
  std::string Key;
  int64_t Boards = 0;
  int64_t Passed = 0;
  int64_t FirstPass = 0;
  int64_t Runs = 0;
  int64_t Refused = 0;
  int64_t Milliseconds = 0;
  std::vector<std::pair<std::string, int64_t>> FailedSteps;
  int64_t AllRuns = 0;  // Step: the programmed runs of the span, of which Runs failed at Key
};

class Ledger {
 public:
  // Opens where: a file (created with its folder, or an older schema upgraded), or a
  // PostgreSQL connection string (IsDatabaseLedger; its tables created or upgraded). nullptr
  // with *error naming the ledger and the reason: "the ledger /path is damaged: file is not a
  // database". busyMs: how long a write waits for another writer before it gives up.
  // readOnly: for reading alone (--history): the ledger must exist and have this schema, and
  // nothing of it is changed, so a copy without write access can be read. *unreachable (where
  // given) says whether the failure was a database server that could not be reached, which
  // may pass.
  static std::unique_ptr<Ledger> Open(const std::string& where, std::string* error, int busyMs = 5000,
                                      bool readOnly = false, bool* unreachable = nullptr);
  virtual ~Ledger() = default;
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // The ledger as messages name it: the file's path, or the connection without any password.
  const std::string& Path() const { return name_; }

  // Before anything is sent to the board, in one transaction: when run.Serial passed before
  // and allowRepeat is false, a row "refused" (Repeat, with that pass); else the board's row,
  // "unfinished" and marked a repeat where the serial had passed (Claimed).
  virtual LedgerClaim Begin(LedgerRun run, bool allowRepeat) = 0;
  // The board's end into its row: result, reason, step, end, duration and record file. False
  // with *error when it cannot be written (Unreachable() tells whether it may pass).
  virtual bool Finish(const LedgerRun& run, std::string* error) = 0;
  // A row as it is, in one transaction (a board refused before its claim). False with *error.
  virtual bool Add(const LedgerRun& run, std::string* error) = 0;

  // Every run of serial, newest first; nullopt with *error.
  virtual std::optional<std::vector<LedgerRun>> History(const std::string& serial, std::string* error) const = 0;
  // Every run that started from since up to (not including) until, both UTC texts ("" for
  // no bound), oldest first; nullopt with *error.
  virtual std::optional<std::vector<LedgerRun>> Between(const std::string& since, const std::string& until,
                                                        std::string* error) const = 0;
  // The runs from since up to until summed up by station, package or step, in one query of
  // the database; ordered by key (steps: most failed first). nullopt with *error.
  virtual std::optional<std::vector<LedgerSum>> Summary(LedgerBy by, const std::string& since,
                                                        const std::string& until, std::string* error) const = 0;
  // Whether the last failure was the database server out of reach (always false for a file).
  virtual bool Unreachable() const { return false; }

 protected:
  explicit Ledger(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
};

// Whether --ledger names the line's PostgreSQL database rather than a file: a
// postgresql:// or postgres:// URI, or a libpq key=value string ("host=db1 dbname=line").
bool IsDatabaseLedger(const std::string& where);

// A database ledger's connection string as messages may show it: its user, host, port and
// database, never a password ("postgresql://station@db1:5432/line"); a file's path as it is.
std::string LedgerDisplayName(const std::string& where);

// Why where cannot be a ledger before any connection, or empty: a connection string that
// carries a password (which belongs in ~/.pgpass, PGPASSFILE or a service file), one that
// libpq cannot read, or a database ledger in a build without libpq.
std::string LedgerRefusal(const std::string& where);

// The source of --serial SOURCE for a station of slots slots that writes into the ledger
// where: with a database ledger, counter:NAME is the line's counter NAME in the database
// (counter:NAME=FIRST starts it at FIRST where it is not there yet), shared by every
// station; otherwise as MakeSerialSource.
// What is wrong with a command line's --serial, as both programs check it before anything
// runs: the option to blame and why ({"--serial", "takes one --port, or --station"}); nullopt
// when nothing is.
std::optional<std::pair<std::string, std::string>> SerialChoiceProblem(const SerialChoice& choice);

std::unique_ptr<SerialSource> MakeLedgerSerialSource(const std::string& source, size_t slots,
                                                     const std::string& pattern, const std::string& where,
                                                     std::string* error);

// What refuses a serial that passed before: "SN-004711 passed on 2026-12-18 08:12 at station
// line-3 with fw.ini (sha256 ...); --allow-repeat programs it again" (the time local, the
// package by its file name, the image's SHA-256).
std::string RepeatRefusal(const LedgerRun& earlier);

// The SQL of Summary for either kind of database: $1 and $2 are the bounds since and until
// ("" for none). Station and package: key, boards, passed, first_pass, runs, refused, ms, then
// three pairs of a failed step and its count. Step: key, boards, runs.
std::string LedgerSummarySql(LedgerBy by);

// The rows as CSV: a header line, then one line a run (RFC 4180 quoting).
std::string LedgerCsv(const std::vector<LedgerRun>& runs);

// A UTC time of the ledger as local "2026-12-18 08:12"; the text itself when it is no time.
std::string LedgerLocalMinute(const std::string& utc);

// The bound of a --since or --until DATE as the ledger's UTC text: a day "2026-12-18" is its
// start at 00:00 UTC (upToEnd: the start of the day after), a full time is taken as given;
// nullopt for anything else.
std::optional<std::string> LedgerDateBound(const std::string& date, bool upToEnd);

// The ledger's file when none is given: ledger.sqlite in the user's data folder
// ($XDG_DATA_HOME/korvane, else ~/.local/share/korvane; %LOCALAPPDATA%\Korvane on Windows);
// empty when no such folder is known.
std::string DefaultLedgerPath();

}  // namespace korvane
