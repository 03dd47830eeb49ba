// korvane-cli --station: each port a slot (a fixture) where boards are put in, programmed,
// and taken out, counted per slot and in all.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/MultiRun.h"
#include "core/SerialSource.h"
#include "programming/Station.h"

namespace korvane::cli {

struct StationOptions : MultiOptions {
  int Count = 0;  // end once this many boards have passed on each slot; 0: until stopped
  // --serial SOURCE (empty: boards have no serial), --serial-pattern, --allow-repeat, and the
  // ledger's file.
  std::string Serial;
  std::string SerialPattern;
  bool AllowRepeat = false;
  std::string Ledger;
};

// The source of options.Serial for slots slots; with scan, a thread reads standard input's
// lines into it (a refused scan is said on standard error). nullptr when boards have no serial.
std::shared_ptr<SerialSource> StartSerialSource(const StationOptions& options, size_t slots);

// The full path of the report that port's runs go to, for the ledger's rows; empty for none
// or standard output.
std::string RecordFileOf(const std::string& report, const std::string& port);

// Serves every port as a slot until Ctrl-C (SIGINT, SIGTERM, SIGHUP) or until options.Count
// boards have passed on each. One line a board on standard output (on a terminal, a table of
// the slots on standard error in its place), each slot's counters and the total at the end,
// with the boards whose record was lost. The --report and --log files are added to, never
// replaced. Returns the exit code.
int RunStation(const std::vector<std::string>& ports, const std::string& package, const StationOptions& options);

}  // namespace korvane::cli
