// korvane-cli on several ports at once: one package, checked once, downloaded through every
// port in parallel, each port with its own session, serial port and operator on its own
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "package/Signature.h"

#include "core/RunFiles.h"

namespace korvane::cli {

// The most ports one run takes.
inline constexpr size_t kMaxPorts = 32;

// The first port name (as given) that names the same device as an earlier one, or empty.
// Two names are one device when they open the same path (COM1 and /dev/ttyS0), or when the
// paths lead to the same file (a symbolic link such as /dev/serial/by-id/...).
std::string RepeatedPort(const std::vector<std::string>& ports);

// The outcome of one port's run, as the exit code of a single-port run would say it.
enum class PortOutcome { Ok, Failed, NotOpened, Stopped };

// The exit code of a run over several ports: 0 when every port ended "Downloading OK", 130
// when any was stopped, else 4 when any port could not be opened, else 1.
int CombinedExitCode(const std::vector<PortOutcome>& outcomes);

// The file of a --report or --log for port: pattern with each "{port}" replaced by the
// port's name made safe for a file name (the leading "/" dropped, every character other than
// a letter, digit, ".", "-" or "_" made "_": /dev/ttyUSB1 gives dev_ttyUSB1).
std::string PortFileName(const std::string& pattern, const std::string& port);

// Opens a --report or --log file: "-" is standard output, anything else a file created, or
// with append added to. nullptr after saying why on standard error (what: "report").
std::unique_ptr<LineFile> OpenRunFile(const std::string& path, bool append, const char* what);

struct MultiOptions {
  bool Resume = false;
  bool Quiet = false;
  bool Strict = false;  // a package with lint warnings is refused
  std::string Report;  // the run report's file (may hold {port}), empty for none
  std::string Log;     // the traffic log's file (may hold {port}), empty for none
  bool Append = false;     // add to the report and log files instead of replacing them
  // The bus on standard error as it happens: 1, a line an exchange; 2, the traffic log's lines.
  int Verbose = 0;
  bool KeepGoing = false;  // a failing device does not stop the others on its bus
  std::vector<uint8_t> Only;  // the package's devices to serve; empty for all
  TrustStore Trust;            // the keys of the packages this station trusts
  bool AllowUnsigned = false;  // a package with no signature runs where keys are trusted
  // When the run began: {time} in the file names, and the traffic log's first line.
  std::chrono::system_clock::time_point StartWall{};
  std::chrono::steady_clock::time_point StartSteady{};
};

// Downloads package through every port at once: every line on stdout and stderr starts
// with "[PORT] ", a board of progress lines on stderr when it is a terminal, and a summary
// of every port at the end. The port texts are checked first, then the package is read,
// validated and counted once, before any port is opened. Returns the exit code.
int RunOnPorts(const std::vector<std::string>& ports, const std::string& package, const MultiOptions& options);

}  // namespace korvane::cli
