// korvane-cli on several ports at once: one package, checked once, downloaded through every
// port in parallel, each port with its own session, serial port and operator on its own
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package/PackageParams.h"
#include "package/Signature.h"

#include "cli/TerminalOperator.h"
#include "core/RunFiles.h"
#include "core/Session.h"
#include "programming/Run.h"

namespace korvane::cli {

// The first port name (as given) that names the same device as an earlier one, or empty.
// Two names are one device when they open the same path (COM1 and /dev/ttyS0), or when the
// paths lead to the same file (a symbolic link such as /dev/serial/by-id/...).
std::string RepeatedPort(const std::vector<std::string>& ports);

// The outcome of one port's run, as the exit code of a single-port run would say it;
// FilesLost: "Downloading OK", but its report or traffic log was not written whole.
enum class PortOutcome { Ok, Failed, NotOpened, Stopped, FilesLost };

// The exit code of a run over several ports: 0 when every port ended "Downloading OK" with
// its files written, 130 when any was stopped, else 4 when any port could not be opened, else
// 1 when any failed, else 5.
int CombinedExitCode(const std::vector<PortOutcome>& outcomes);

// The file of a --report or --log for port: pattern with each "{port}" replaced by the
// port's name made safe for a file name (the leading "/" dropped, every character other than
// a letter, digit, ".", "-" or "_" made "_": /dev/ttyUSB1 gives dev_ttyUSB1).
std::string PortFileName(const std::string& pattern, const std::string& port);

// Opens a --report or --log file: "-" is standard output, anything else a file created, or
// with append added to. nullptr after saying why on standard error (what: "report"). A line
// that cannot be written later is said there once, by LostFileLine.
std::unique_ptr<LineFile> OpenRunFile(const std::string& path, bool append, const char* what);

// What standard error says of a file that could not be written: "korvane-cli: the report
// cannot be written: /full/path: No space left on device; ...".
std::string LostFileLine(const std::string& what, const std::string& error);

struct MultiOptions {
  RunOptions Run;  // what the run itself takes (--resume, --keep-going, --only, --strict, the keys)
  bool Quiet = false;
  std::string Report;   // the run report's file (may hold {port}), empty for none
  std::string Log;      // the traffic log's file (may hold {port}), empty for none
  bool Append = false;  // add to the report and log files instead of replacing them
  // The bus on standard error as it happens: 1, a line an exchange; 2, the traffic log's lines.
  int Verbose = 0;
  // When the run began ({time} in the file names, and the traffic log's first line): the
  // context of every port's run.
  RunContext Start;
};

// The --report and --log files: one for all ports, or one per port with {port}; a port
// whose names come out alike shares its file (every line names its port).
class RunFiles {
 public:
  // False after saying on stderr which file cannot be written.
  bool Open(const std::vector<std::string>& ports, const MultiOptions& options);
  LineFile* Report(size_t port) const { return reports_[port]; }
  LineFile* Log(size_t port) const { return logs_[port]; }
  // The report or the log of port was not written whole (a file it shares with other ports
  // counts for each of them).
  bool Lost(size_t port) const;
  bool AnyLost() const;
  // From now on a file that cannot be written is said by line (its LostFileLine), in place of
  // a plain line on standard error: a board on the terminal is redrawn after it.
  void SayLossesBy(const std::function<void(const std::string&)>& line);

 private:
  struct File {
    std::string Path;
    const char* What;
    std::unique_ptr<LineFile> Lines;
  };
  LineFile* Get(const std::string& pattern, const std::string& port, const char* what);

  bool append_ = false;
  std::vector<File> files_;
  std::vector<LineFile*> reports_;
  std::vector<LineFile*> logs_;
};

// A port's report and traffic log (and with -v its traffic on stderr), attached to its
// session's record for as long as they live.
struct PortRecorders {
  PortRecorders(Session& session, const RunFiles& files, size_t index, TerminalOperator* verbose = nullptr,
                int verbosity = 0);
  std::unique_ptr<RunReport> Report;
  std::unique_ptr<TrafficLog> Log;
  std::unique_ptr<TrafficLines> Lines;
  std::unique_ptr<TrafficLog> Shown;
};

// Before any port opens: refuses a port given twice, opens the --report and --log files,
// checks every port text, then reads, validates and counts the package once (its lines name
// no port; each port's report records a refusal). nullopt with *exitCode once the reason has
// been said. Without serials (boardsHaveSerials false) a package whose slot takes each board's
// value from its serial is refused here, once, as every port's board would be.
std::shared_ptr<const CheckedPackage> PreparePorts(const std::vector<std::string>& ports, const std::string& packageFile,
                                           const MultiOptions& options, RunFiles& files, ErrStyle style, int* exitCode,
                                           bool boardsHaveSerials = false);

// A port's session, set up for a run of the checked package with the options.
void TakePackage(Session& session, const std::string& port, const std::shared_ptr<const CheckedPackage>& package, const MultiOptions& options);

// Downloads package through every port at once: every line on stdout and stderr starts
// with "[PORT] ", a board of progress lines on stderr when it is a terminal, and a summary
// of every port at the end. The port texts are checked first, then the package is read,
// validated and counted once, before any port is opened. Returns the exit code.
int RunOnPorts(const std::vector<std::string>& ports, const std::string& package, const MultiOptions& options);

}  // namespace korvane::cli
