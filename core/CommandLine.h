// The command-line options of korvane-cli and of the window, in one table: names, the value's
// name in the help, the kind of value, each program's help text (none where that program
// does not offer the option), and what an option needs and excludes. korvane-cli builds its
// CLI11 options and their needs and excludes from the rows, the window its
// QCommandLineOptions and its checks. A new option is a value of Option and its row in
// kOptions (the build fails without it), then the reading of its value where it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The most ports that one run or station takes, in either program (--port's help says it).
inline constexpr size_t kMaxPorts = 32;

// In the order of both programs' --help, each skipping the rows it does not offer.
enum class Option {
  Port,
  Start,
  Exit,
  Check,
  Lint,
  ListPorts,
  All,
  Resume,
  Report,
  Log,
  Rs485Kernel,
  Quiet,
  KeepGoing,
  Only,
  Verbose,
  Append,
  Strict,
  Probe,
  Trust,
  AllowUnsigned,
  Station,
  BoardCount,
  Serial,
  SerialPattern,
  AllowRepeat,
  Ledger,
  History,
  Since,
  Until,
  Csv,
  By,
  Count,  // not an option: how many there are
};

constexpr size_t Index(Option id) { return static_cast<size_t>(id); }

// Some options of the table, as a row's needs or excludes, or those of a command line.
class OptionSet {
 public:
  constexpr OptionSet() = default;
  constexpr OptionSet(std::initializer_list<Option> options) {
    for (Option id : options) Add(id);
  }
  constexpr void Add(Option id) { bits_ |= uint64_t{1} << Index(id); }
  constexpr bool Has(Option id) const { return (bits_ >> Index(id) & 1) != 0; }
  constexpr bool Meets(OptionSet other) const { return (bits_ & other.bits_) != 0; }

 private:
  uint64_t bits_ = 0;
};
static_assert(static_cast<size_t>(Option::Count) <= 64, "an OptionSet holds every option");

enum class OptionKind {
  Flag,            // given or not
  Counted,         // a flag whose count matters: -vv
  Value,           // one value
  Values,          // a value each time it is given
  PositiveNumber,  // one whole number from 1
  OptionalValue,   // given alone, or with one value: --history or --history SN-1
};

// Whether PACKAGE goes with the option. korvane-cli asks for PACKAGE in every mode but
// --list-ports, a rule of its own: the window's --port alone only chooses a port.
enum class PackageUse { Either, Needed, Refused };

struct OptionRow {
  Option Id;
  const char* Names;      // as CLI11 takes them: "-p,--port"; the last is the long one
  const char* ValueName;  // after the names in the help: "PORT"; nullptr for a flag
  OptionKind Kind;
  const char* CliHelp;     // korvane-cli's --help; nullptr where it does not offer the option
  const char* WindowHelp;  // the window's --help; nullptr where it does not offer the option
  OptionSet Needs;         // options that must be given with it
  OptionSet Excludes;      // options that must not be given with it; stated on one side only
  PackageUse Package;
};

// Every option, in the order of its enum: row i is the option Option(i). A relation with an
// option that a program does not offer is no relation in that program.
inline constexpr OptionRow kOptions[] = {
    {Option::Port,
     "-p,--port",
     "PORT",
     OptionKind::Values,
     "Download PACKAGE through PORT: COM and a number, or a device path such as /dev/ttyUSB0. Give it up to 32 "
     "times to program several buses at once.",
     "The port to choose (with --station, each fixture's port).",
     {},
     {Option::Check, Option::ListPorts},
     PackageUse::Either},
    {Option::Start,
     "--start",
     nullptr,
     OptionKind::Flag,
     nullptr,
     "Start the run at once (needs PACKAGE and --port).",
     {Option::Port},
     {},
     PackageUse::Needed},
    {Option::Exit,
     "--exit",
     nullptr,
     OptionKind::Flag,
     nullptr,
     "With --start: close when the run ends.",
     {Option::Start},
     {},
     PackageUse::Either},
    {Option::Check,
     "--check",
     nullptr,
     OptionKind::Flag,
     "Read and validate PACKAGE and count its packets; send nothing.",
     nullptr,
     {},
     {Option::ListPorts},
     PackageUse::Needed},
    {Option::Lint,
     "--lint",
     nullptr,
     OptionKind::Flag,
     "Warn of what PACKAGE's descriptor makes a run do silently.",
     nullptr,
     {},
     {Option::Port, Option::Check, Option::ListPorts},
     PackageUse::Needed},
    {Option::ListPorts,
     "--list-ports",
     nullptr,
     OptionKind::Flag,
     "List the serial ports that can be opened now.",
     nullptr,
     {},
     {},
     PackageUse::Refused},
    {Option::All,
     "--all",
     nullptr,
     OptionKind::Flag,
     "With --list-ports: every port the system reports, with its state.",
     nullptr,
     {Option::ListPorts},
     {},
     PackageUse::Either},
    {Option::Resume,
     "--resume",
     nullptr,
     OptionKind::Flag,
     "With --port: look for the devices at PROG_BAUD first, where a stopped or killed run left them, then at "
     "START_BAUD.",
     nullptr,
     {Option::Port},
     {},
     PackageUse::Either},
    {Option::Report,
     "--report",
     "FILE",
     OptionKind::Value,
     "With --port: write the run's record to FILE (JSON Lines).",
     nullptr,
     {Option::Port},
     {},
     PackageUse::Either},
    {Option::Log,
     "--log",
     "FILE",
     OptionKind::Value,
     "With --port: write the bus traffic to FILE.",
     nullptr,
     {Option::Port},
     {},
     PackageUse::Either},
    {Option::Rs485Kernel,
     "--rs485-kernel",
     nullptr,
     OptionKind::Flag,
     "With --port: the UART's driver turns the bus direction (the kernel's RS-485 mode).",
     nullptr,
     {Option::Port},
     {},
     PackageUse::Either},
    {Option::Quiet,
     "-q,--quiet",
     nullptr,
     OptionKind::Flag,
     "Print nothing on standard error.",
     nullptr,
     {},
     {},
     PackageUse::Either},
    {Option::KeepGoing,
     "--keep-going",
     nullptr,
     OptionKind::Flag,
     "With --port: a device that fails does not stop the others on its bus.",
     nullptr,
     {Option::Port},
     {},
     PackageUse::Either},
    {Option::Only,
     "--only",
     "ADDR[,ADDR...]",
     OptionKind::Values,
     "With --port: program only these of the package's devices, such as 0x11 or 0x10,0x12-0x14.",
     nullptr,
     {Option::Port},
     {},
     PackageUse::Either},
    {Option::Verbose,
     "-v,--verbose",
     nullptr,
     OptionKind::Counted,
     "With --port: print the bus on standard error as it happens, a line an exchange; -vv: every frame, in hex.",
     nullptr,
     {Option::Port},
     {Option::Quiet},
     PackageUse::Either},
    {Option::Append,
     "--append",
     nullptr,
     OptionKind::Flag,
     "Add to the files of --report and --log instead of replacing them.",
     nullptr,
     {Option::Port},
     {},
     PackageUse::Either},
    {Option::Strict,
     "--strict",
     nullptr,
     OptionKind::Flag,
     "Refuse a package that has any lint warning.",
     nullptr,
     {},
     {Option::ListPorts, Option::Lint},
     PackageUse::Either},
    // A probe asks every device of the package and sends no download: what shapes a download
    // has no place in it.
    {Option::Probe,
     "--probe",
     nullptr,
     OptionKind::Flag,
     "With one --port: tell which devices of PACKAGE answer, and at which speed; erase and write nothing.",
     nullptr,
     {Option::Port},
     {Option::Resume, Option::Report, Option::Log, Option::KeepGoing, Option::Only, Option::Verbose, Option::Append},
     PackageUse::Needed},
    {Option::Trust,
     "--trust",
     "FILE",
     OptionKind::Values,
     "Also trust the minisign public key of FILE for this run, beside those of /etc/korvane/trusted-keys and "
     "~/.config/korvane/trusted-keys; not counted where the station's policy lets only its own keys count.",
     nullptr,
     {},
     {Option::ListPorts, Option::Lint},
     PackageUse::Either},
    {Option::AllowUnsigned,
     "--allow-unsigned",
     nullptr,
     OptionKind::Flag,
     "Run a package that has no signature although keys are trusted (said in the banner and the report); refused "
     "where the station's policy requires a signature by its own keys.",
     nullptr,
     {},
     {Option::ListPorts, Option::Lint},
     PackageUse::Either},
    // Every board of a station is new: there is no run to take up; and it starts at once.
    {Option::Station,
     "--station",
     nullptr,
     OptionKind::Flag,
     "A production station: each --port is a fixture where boards are put in, programmed and taken out, one after "
     "the other, and counted, until Ctrl-C.",
     "A production station on PACKAGE and every --port.",
     {Option::Port},
     {Option::Probe, Option::Resume, Option::Rs485Kernel, Option::Start},
     PackageUse::Needed},
    {Option::BoardCount,
     "--count",
     "N",
     OptionKind::PositiveNumber,
     "With --station: end once N boards have passed on each port.",
     nullptr,
     {Option::Station},
     {},
     PackageUse::Either},
    // A serial is bound to a board as its run starts: one port, or a station's slots.
    {Option::Serial,
     "--serial",
     "SOURCE",
     OptionKind::Value,
     "Give each board a serial, kept with its run in the ledger, and refuse a serial that passed before: scan "
     "(a line of standard input; with several slots \"2 SN-004711\" names slot 2), counter:FILE (FILE holds the "
     "next serial, counted up under a file lock), list:FILE (the next line of FILE, used up on a pass) or "
     "value:TEXT (this serial, one port).",
     "Give each board a serial, kept with its run in the ledger, and refuse a serial that passed before: scan "
     "(the board's label scanned into the station tile's entry, or the main window's Serial entry), counter:FILE "
     "(FILE holds the next serial, counted up under a file lock), list:FILE (the next line of FILE, used up on a "
     "pass) or value:TEXT (this serial, the main window).",
     {Option::Port},
     {Option::Probe, Option::Resume},
     PackageUse::Either},
    {Option::SerialPattern,
     "--serial-pattern",
     "REGEX",
     OptionKind::Value,
     "With --serial scan: refuse a scan that does not match REGEX (ECMAScript, the whole scan), and scan again.",
     "With --serial scan: refuse a scan that does not match REGEX (ECMAScript, the whole scan), and scan again.",
     {Option::Serial},
     {},
     PackageUse::Either},
    {Option::AllowRepeat,
     "--allow-repeat",
     nullptr,
     OptionKind::Flag,
     "With --serial: program a serial that passed before; its row is marked as a repeat.",
     "With --serial: program a serial that passed before; its row is marked as a repeat.",
     {Option::Serial},
     {},
     PackageUse::Either},
    {Option::Ledger,
     "--ledger",
     "LEDGER",
     OptionKind::Value,
     "The ledger of boards for --serial and --history: an SQLite file, by default ledger.sqlite in "
     "$XDG_DATA_HOME/korvane (~/.local/share/korvane; on Windows %LOCALAPPDATA%\\Korvane), or the line's "
     "PostgreSQL database as a postgresql:// URI or key=value string, without a password (~/.pgpass).",
     "The ledger of boards for --serial: an SQLite file, by default the one set in the details view (F2), "
     "else ledger.sqlite in $XDG_DATA_HOME/korvane (~/.local/share/korvane; on Windows "
     "%LOCALAPPDATA%\\Korvane), or the line's PostgreSQL database as a postgresql:// URI or key=value "
     "string, without a password (~/.pgpass).",
     {},
     {Option::Check, Option::Lint, Option::ListPorts},
     PackageUse::Either},
    // The history reads the ledger and programs nothing: no package, no port.
    {Option::History,
     "--history",
     "[SERIAL]",
     OptionKind::OptionalValue,
     "Print every run of SERIAL in the ledger, newest first; without SERIAL, with --since: the runs of a span of "
     "days.",
     nullptr,
     {},
     {Option::Port, Option::Check, Option::Lint, Option::ListPorts, Option::Serial},
     PackageUse::Refused},
    {Option::Since,
     "--since",
     "DATE",
     OptionKind::Value,
     "With --history: the runs from DATE (2026-12-18, a day in UTC).",
     nullptr,
     {Option::History},
     {},
     PackageUse::Either},
    {Option::Until,
     "--until",
     "DATE",
     OptionKind::Value,
     "With --since: the runs up to DATE, that day included.",
     nullptr,
     {Option::Since},
     {},
     PackageUse::Either},
    {Option::Csv,
     "--csv",
     nullptr,
     OptionKind::Flag,
     "With --history: write the runs as CSV, a header line and a line a run, for a spreadsheet.",
     nullptr,
     {Option::History},
     {},
     PackageUse::Either},
    {Option::By,
     "--by",
     "WHAT",
     OptionKind::Value,
     "With --history --since: sum the runs up by station, package or step (boards, passed, first-pass yield, "
     "mean time a board, the steps that failed most), in one query of the ledger.",
     nullptr,
     {Option::Since},
     {Option::Csv},
     PackageUse::Either},
};
inline constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

constexpr const OptionRow& OptionOf(Option id) { return kOptions[Index(id)]; }

// An option added to the enum without its row, rows out of the enum's order, a flag with a
// value's name or a value without one, or an option that needs or excludes itself, or both
// needs and excludes another, fail the build.
constexpr bool OptionRowsInOrder() {
  for (size_t i = 0; i < kOptionCount; ++i)
    if (kOptions[i].Id != static_cast<Option>(i)) return false;
  return true;
}
constexpr bool OptionRowsSound() {
  for (const OptionRow& row : kOptions) {
    const bool flag = row.Kind == OptionKind::Flag || row.Kind == OptionKind::Counted;
    if (flag != (row.ValueName == nullptr)) return false;
    if (row.Needs.Has(row.Id) || row.Excludes.Has(row.Id) || row.Needs.Meets(row.Excludes)) return false;
  }
  return true;
}
static_assert(kOptionCount == static_cast<size_t>(Option::Count), "every option has its row in kOptions");
static_assert(OptionRowsInOrder(), "kOptions lists the options in the order of their enum");
static_assert(OptionRowsSound(),
              "a value has its name, a flag none; no option needs or excludes itself, nor needs "
              "what it excludes");

// PACKAGE, the one positional argument: beside the options, not among them.
struct PositionalRow {
  const char* Name;
  const char* CliHelp;
  const char* WindowHelp;
};
inline constexpr PositionalRow kPackage = {"PACKAGE", "A .zip, or a .ini with its image file beside it.",
                                           "The package to open: a .zip, or a .ini with its image\nbeside it."};

enum class Program { Cli, Window };

constexpr const char* HelpOf(const OptionRow& row, Program program) {
  return program == Program::Cli ? row.CliHelp : row.WindowHelp;
}
constexpr bool Offers(const OptionRow& row, Program program) {
  const char* help = HelpOf(row, program);
  return help != nullptr && *help != '\0';
}

// The row's names, each with its dashes: {"-p", "--port"}.
std::vector<std::string> OptionNames(const OptionRow& row);

// The long name, as messages give it: "--port".
constexpr std::string_view LongName(const OptionRow& row) {
  const std::string_view names = row.Names;
  const size_t comma = names.rfind(',');
  return comma == std::string_view::npos ? names : names.substr(comma + 1);
}

// The first need or exclusion of rows that a command line breaks, between options that the
// program offers, all needs before any exclusion: "--start needs a PACKAGE and --port" (what
// it needs, in the rows' order), "--station excludes --start", "--list-ports excludes
// PACKAGE"; empty when it breaks none. rows may be any table whose ids are distinct.
std::string BrokenRelation(Program program, OptionSet given, bool packageGiven, const OptionRow* rows = kOptions,
                           size_t rowCount = kOptionCount);

}  // namespace korvane
