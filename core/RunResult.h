// How a run ends, and korvane-cli's exit codes: one row a code. korvane-cli's --help and the
// window's are made from these rows; tests/packaging/docs_test.py holds the man pages and
// the user guide to the same words.
#pragma once

namespace korvane {

// The outcome of a run; the values are korvane-cli's exit codes.
enum class RunResult : int {
  Succeeded = 0,    // "Downloading OK" was shown
  Failed = 1,       // the download failed
  Refused = 2,      // the package was refused: no such file, reading, validation or the run's limits
  WrongChoice = 3,  // "Wrong COM port", a wrong device address, wrong usage
  PortFailed = 4,   // the serial port could not be opened or configured
  FilesLost = 5,    // the run ended "Downloading OK", but its report, log or record was not written whole
  SerialRefused = 6,  // the board's serial was refused, or could not be taken or recorded: nothing was sent
  Stopped = 130,    // the operator asked to stop
};

struct ExitCodeRow {
  RunResult Result;
  const char* Word;     // the result in the report's "end" line
  const char* Brief;    // a few words, for the window's --help
  const char* Meaning;  // korvane-cli's --help, its man page and the user guide
};

inline constexpr ExitCodeRow kExitCodes[] = {
    {RunResult::Succeeded, "ok", "ok",
     "\"Downloading OK\": every device answered every step; or --check passed, --list-ports "
     "listed, --lint found nothing, --probe found every device."},
    {RunResult::Failed, "failed", "the download failed",
     "the download failed (a device or the line; with --keep-going, any device), --lint found "
     "warnings, or --probe missed a device."},
    {RunResult::Refused, "refused", "package refused",
     "the package was refused: no such file (\"Select a correct file\"), a reading or validation "
     "error, a limit of the run, no packets, no device, a signature refused (\"Package is not "
     "signed!\", \"Package signature is not valid!\"), a slot of per-board data refused or no "
     "serial to fill it, or --strict and warnings."},
    {RunResult::WrongChoice, "wrong-port", "wrong usage or port name",
     "wrong usage, \"Wrong COM port\", a port given twice, \"Wrong device address\" (--only), or a "
     "--report or --log file that cannot be written."},
    {RunResult::PortFailed, "port-failed", "the port could not be opened",
     "the serial port could not be opened or configured (\"Error in COM port! @9600\")."},
    {RunResult::FilesLost, "files-lost", "the run's files could not be written",
     "the run's files could not be written: the download ended \"Downloading OK\", but a line of "
     "the --report or --log file (the window: of its run record) was lost, or the report could not "
     "be synced to disk; standard error names the file and the system's reason. A run that failed "
     "keeps its own code."},
    {RunResult::SerialRefused, "serial-refused", "the board's serial was refused",
     "the board's serial was refused or could not be recorded, and nothing was sent to it: a serial "
     "that passed before (without --allow-repeat), a serial whose value does not fit the "
     "package's slot, no serial left in a --serial list, or a "
     "--ledger, counter or list file that cannot be opened, locked, read or written; standard "
     "error names the file and the reason."},
    {RunResult::Stopped, "stopped", "stopped", "stopped by SIGINT, SIGTERM or SIGHUP."},
};

// How the codes of several ports, and of a station's slots, make one.
inline constexpr const char* kSeveralPortsExit =
    "With several ports: 0 when every port ended \"Downloading OK\" and every file was written; "
    "else 130 when stopped; else 4 when a port could not be opened; else 1 when a port failed; "
    "else 5.";
inline constexpr const char* kStationExit =
    "With --station: 1 when any board failed; else 4 when a slot's port could not be opened when "
    "the station started (one that goes away later is waited for); else 2 when the package was refused at a board (its file changed or went away); "
    "else 6 when a board's serial was refused or a slot ended for its serial source or ledger; "
    "else 130 when a board was stopped half-way; else 5 when a board's record, its row in the "
    "ledger or the station's line could not be written (the summary names the boards); else 0, "
    "also for a station ended "
    "by Ctrl-C between boards. The codes 2 and 3 come before any port is opened.";

constexpr const ExitCodeRow& ExitCodeOf(RunResult result) {
  for (const ExitCodeRow& row : kExitCodes)
    if (row.Result == result) return row;
  return kExitCodes[1];
}

// The result's word in the run's record ("ok", "failed", ...).
constexpr const char* RunResultName(RunResult result) { return ExitCodeOf(result).Word; }

constexpr bool HasExitCodeRow(RunResult result) { return ExitCodeOf(result).Result == result; }
static_assert(HasExitCodeRow(RunResult::Succeeded) && HasExitCodeRow(RunResult::Failed) &&
                  HasExitCodeRow(RunResult::Refused) && HasExitCodeRow(RunResult::WrongChoice) &&
                  HasExitCodeRow(RunResult::PortFailed) && HasExitCodeRow(RunResult::FilesLost) && HasExitCodeRow(RunResult::SerialRefused) &&
                  HasExitCodeRow(RunResult::Stopped),
              "every RunResult has its row");

// The exit code of a run once its files are counted: a script on a production line must not
// read 0 where the run's record is missing, while a run that did not end well says more by
// its own code (a board half-programmed matters more than its log).
constexpr RunResult WithFiles(RunResult result, bool filesLost) {
  return filesLost && result == RunResult::Succeeded ? RunResult::FilesLost : result;
}

}  // namespace korvane
