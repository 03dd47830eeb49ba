// Where a board's serial comes from (--serial SOURCE): a scan of its label, a counter file, a
// list file, or one value. A source hands each board its serial; a counter's or a list's file
// is changed under a file lock (flock, LockFileEx), so that slots and several processes on one
// machine never hold the same value at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

// The serial after serial: its last run of digits counted up, keeping its width
// ("SN-004711" gives "SN-004712", "A-99" gives "A-100"); nullopt when it has no digit.
std::optional<std::string> NextSerial(const std::string& serial);

// What a source gave for the next board.
struct SerialTake {
  // Unreachable: the line's database, which holds the counter, could not be reached; a later
  // take may succeed.
  enum class Kind { Serial, Stopped, Failed, Unreachable } Outcome = Kind::Failed;
  std::string Serial;
  std::string Error;  // Failed, Unreachable: why there is none ("no serial left in serials.txt")
};

class SerialSource {
 public:
  virtual ~SerialSource() = default;
  // "scan", "counter", "list", "value": the report's serial_source.
  virtual const char* Kind() const = 0;
  // The next board's serial for slot (from 0), waiting while the source has none yet (a scan)
  // until stopped() says the station ends.
  virtual SerialTake Take(size_t slot, const std::function<bool()>& stopped) = 0;
  // Whether a serial taken for a board that did not pass goes to the slot's next board (a
  // counter's or a list's), rather than asked for anew (a scan, read off that board's label).
  virtual bool KeepsFailedSerial() const { return true; }
  // serial was taken but no board passed with it: the source has it back for another board,
  // where nothing else took its place meanwhile.
  virtual void GiveBack(const std::string& /*serial*/) {}
  // The serial that the next board would take now, for a front end to show before it does;
  // empty when it cannot be told (a scan) or there is none (Take says why). Nothing is taken.
  virtual std::string Next() const { return {}; }
};

// A refused scan's text, or empty when text may be a serial: a blank scan, or one that does not
// match pattern (whole), is refused.
std::string ScanRefusal(const std::string& text, const std::regex* pattern, const std::string& patternText);

// The operator's scans: with one slot a line is the next board's serial; with several, a line
// names its slot first, from 1 ("2 SN-004711"). A later scan for a slot that has one waiting
// takes its place.
class ScanSource : public SerialSource {
 public:
  // patternText empty: any scan that is not blank. The pattern must compile (CompileSerialPattern).
  ScanSource(size_t slots, const std::string& patternText);
  const char* Kind() const override { return "scan"; }
  SerialTake Take(size_t slot, const std::function<bool()>& stopped) override;
  bool KeepsFailedSerial() const override { return false; }

  // A line scanned: empty when it was taken, else why it was refused (the slot asks again).
  std::string Feed(const std::string& line);
  // No more scans will come (standard input ended): a slot waiting for one ends.
  void Close();

 private:
  size_t slots_;
  std::string patternText_;
  std::optional<std::regex> pattern_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::optional<std::string>> waiting_;
  bool closed_ = false;
};

// The --serial-pattern REGEX (ECMAScript) compiled; nullopt with *error when it is none.
std::optional<std::regex> CompileSerialPattern(const std::string& pattern, std::string* error);

// counter:FILE: FILE holds the next serial; taking it leaves the one after in FILE.
class CounterSource : public SerialSource {
 public:
  explicit CounterSource(std::string path) : path_(std::move(path)) {}
  const char* Kind() const override { return "counter"; }
  SerialTake Take(size_t slot, const std::function<bool()>& stopped) override;
  // FILE goes back to serial while it still holds the one after it.
  void GiveBack(const std::string& serial) override;
  std::string Next() const override;

 private:
  std::string path_;
};

// list:FILE: a serial a line (blank lines skipped); taking one removes it from FILE.
class ListSource : public SerialSource {
 public:
  explicit ListSource(std::string path) : path_(std::move(path)) {}
  const char* Kind() const override { return "list"; }
  SerialTake Take(size_t slot, const std::function<bool()>& stopped) override;
  // serial goes back to the head of FILE's list.
  void GiveBack(const std::string& serial) override;
  std::string Next() const override;

 private:
  std::string path_;
};

// value:TEXT: this one serial, for a plain run.
class ValueSource : public SerialSource {
 public:
  explicit ValueSource(std::string value) : value_(std::move(value)) {}
  const char* Kind() const override { return "value"; }
  SerialTake Take(size_t, const std::function<bool()>&) override {
    return {SerialTake::Kind::Serial, value_, {}};
  }
  std::string Next() const override { return value_; }

 private:
  std::string value_;
};

// The source of a --serial SOURCE for slots slots, or nullptr with *error ("--serial takes
// scan, counter:FILE, list:FILE or value:TEXT").
std::unique_ptr<SerialSource> MakeSerialSource(const std::string& source, size_t slots, const std::string& pattern,
                                               std::string* error);

// A command line's --serial and what goes with it, for SerialChoiceProblem (core/Ledger.h).
// ports: how many --port; ledgerGiven: a ledger's file was given (else the default one must be
// known).
struct SerialChoice {
  std::string Source;
  bool PatternGiven = false;
  std::string Pattern;
  size_t Ports = 1;
  bool Station = false;
  bool LedgerGiven = false;
};

// Changes the text of path under an exclusive lock of the file held from its reading to its
// writing: edit gets the text and returns the new text, nullopt to leave it as it is (with
// *error set when that is a failure). False with *error ("the counter FILE cannot be
// read: ...").
bool EditLockedFile(const std::string& path, const char* what,
                    const std::function<std::optional<std::string>(const std::string& text, std::string* error)>& edit,
                    std::string* error);

}  // namespace korvane
