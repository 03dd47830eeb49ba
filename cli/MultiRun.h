// korvane-cli on several ports at once: one package, checked once, downloaded through every
// port in parallel, each port with its own session, serial port and operator on its own
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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

// Downloads package through every port at once: stdout lines as "[PORT] Status: ...", a
// board of progress lines on stderr when it is a terminal, and a summary on stderr. The
// package is read, validated and counted once before any port is opened; the port texts are
// checked before that. Returns the exit code.
int RunOnPorts(const std::vector<std::string>& ports, const std::string& package);

}  // namespace korvane::cli
