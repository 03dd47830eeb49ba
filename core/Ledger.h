// The ledger of boards: one row for each board run, with its serial, in an SQLite file that
// several slots and several processes write at once (write-ahead log, a busy timeout, one
// transaction for each change). It refuses a serial that passed before, and gives any
// serial's history. A build without SQLite (KORVANE_LEDGER off) has the same interface, and
// every Open says why it cannot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// The schema this program writes: an older ledger is upgraded in place, a newer one refused.
inline constexpr int kLedgerSchemaVersion = 2;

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
};

// What Begin made of a board.
struct LedgerClaim {
  enum class Kind { Claimed, Repeat, Failed } Outcome = Kind::Failed;
  int64_t Id = 0;        // Claimed: the board's row, to Finish
  LedgerRun Earlier;     // Repeat: the serial's last pass
  std::string Error;     // Failed: why the ledger could not be written
};

class Ledger {
 public:
  // Opens path, creating it and its folder, or upgrading an older schema; nullptr with
  // *error naming the file and the reason: "the ledger /path is damaged: file is not a
  // database". busyMs: how long a write waits for another writer before it gives up.
  // readOnly: for reading alone (--history): the file must exist and have this schema, and
  // nothing of it is changed, so a copy without write access can be read.
  static std::unique_ptr<Ledger> Open(const std::string& path, std::string* error, int busyMs = 5000,
                                      bool readOnly = false);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  const std::string& Path() const { return path_; }

  // Before anything is sent to the board, in one transaction: when run.Serial passed before
  // and allowRepeat is false, a row "refused" (Repeat, with that pass); else the board's row,
  // "unfinished" and marked a repeat where the serial had passed (Claimed).
  LedgerClaim Begin(LedgerRun run, bool allowRepeat);
  // The board's end into its row: result, reason, end, duration and record file. False with
  // *error when it cannot be written.
  bool Finish(const LedgerRun& run, std::string* error);
  // A row as it is, in one transaction (a board refused before its claim). False with *error.
  bool Add(const LedgerRun& run, std::string* error);

  // Every run of serial, newest first; nullopt with *error.
  std::optional<std::vector<LedgerRun>> History(const std::string& serial, std::string* error) const;
  // Every run that started from since up to (not including) until, both UTC texts ("" for
  // no bound), oldest first; nullopt with *error.
  std::optional<std::vector<LedgerRun>> Between(const std::string& since, const std::string& until,
                                                std::string* error) const;

 private:
  struct Impl;
  Ledger(std::string path, std::unique_ptr<Impl> impl);
  std::string path_;
  std::unique_ptr<Impl> impl_;
};

// What refuses a serial that passed before: "SN-004711 passed on 2026-12-18 08:12 at station
// line-3 with fw.ini (sha256 ...); --allow-repeat programs it again" (the time local, the
// package by its file name, the image's SHA-256).
std::string RepeatRefusal(const LedgerRun& earlier);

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
