// korvane-cli: the download of the window without a window, for production lines, scripts
// and CI.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/TerminalOperator.h"
#include "core/Session.h"
#include "link/PortList.h"
#include "link/SerialPort.h"
#include "package/Package.h"
#include "programming/Programming.h"
#include "programming/Run.h"

namespace korvane::cli {
namespace {

constexpr int kWrongUsage = static_cast<int>(RunResult::WrongChoice);

int ExitCode(RunResult result) { return static_cast<int>(result); }

const char* Flag(bool value) { return value ? "Y" : "N"; }

void PrintParameters(std::FILE* out, const PackageParameters& p) {
  const auto number = [out](const char* key, long long value) {
    std::fprintf(out, "%s=%lld\n", key, value);
  };
  const auto flag = [out](const char* key, bool value) { std::fprintf(out, "%s=%s\n", key, Flag(value)); };
  const auto text = [out](const char* key, const std::string& value) {
    std::fprintf(out, "%s=%s\n", key, value.c_str());
  };
  number("VERSION", p.Version);
  text("BIN_FILE", p.BIN_FILE);
  number("FILE_TYP", p.FILE_TYP);
  number("START_BAUD", p.START_BAUD);
  number("PROG_BAUD", p.PROG_BAUD);
  number("BYTE_x_PAYL", p.BYTE_x_PAYL);
  number("PAYL_x_PCK", p.PAYL_x_PCK);
  flag("WAIT_FW_CONF", p.WAIT_FW_CONF);
  number("FW_ASYNC_TIME_OUT", p.FW_ASYNC_TIME_OUT);
  flag("SYNC_TRIM", p.SYNC_TRIM);
  number("SYNC_TRIM_PRTY_H", p.SYNC_TRIM_PRTY_H);
  number("SYNC_TRIM_PRTY_L", p.SYNC_TRIM_PRTY_L);
  number("SYNC_TRIM_VAL", p.SYNC_TRIM_VAL);
  text("DEV_ID", p.DEV_ID);
  number("PROT_VER", p.PROT_VER);
  number("FAM_ID", p.FAM_ID);
  number("RX_ADD", p.RX_ADD);
  number("NUM_DEV", p.NUM_DEV);
  number("ADD_INCR", p.ADD_INCR);
  flag("SEND_WRITE_FLASH_COMM", p.SEND_WRITE_FLASH_COMM);
  flag("WRITE_FLASH_VERIFY", p.WRITE_FLASH_VERIFY);
  number("WR_FLASH_TIME_OUT", p.WR_FLASH_TIME_OUT);
  flag("COMPACT_LINE", p.COMPACT_LINE);
  flag("REPEAT_PACKETS", p.REPEAT_PACKETS);
  flag("AUTO_SW_RESET", p.AUTO_SW_RESET);
  number("AUTO_RESET_TIME_OUT", p.AUTO_RESET_TIME_OUT);
  number("PACKET_DELAY", p.PACKET_DELAY);
  number("REPEATED_PACKET_DELAY", p.REPEATED_PACKET_DELAY);
  number("DEVICE_ANSWER_TIMEOUT", p.DEVICE_ANSWER_TIMEOUT);
  std::fflush(out);
}

int RunDownload(const std::string& portName, const std::string& package) {
  InstallStopSignals();
  const std::unique_ptr<SerialPort> system = CreateSystemSerialPort();
  CountingPort port(*system);
  TerminalOperator op(stdout, CanDrawBars(stderr) ? stderr : nullptr, &port);
  Session session(op, port);
  session.PortName = portName;
  ChoosePackage(session, package);

  RunResult result = CheckAndRead(session);
  if (result != RunResult::Succeeded) return ExitCode(result);

  SetErrorStatus(op, Source::None, "Downloading..");
  op.ProcessEvents();
  if (op.SignalledOutsideRun()) return ExitCode(RunResult::Stopped);

  op.SetRunning(true);
  result = korvane::Download(session);
  op.SetRunning(false);
  return ExitCode(result);
}

int Check(const std::string& package) {
  const std::unique_ptr<SerialPort> port = CreateSystemSerialPort();
  TerminalOperator op(stdout, nullptr, nullptr);
  Session session(op, *port);
  ChoosePackage(session, package);

  RunResult result = ReadPackage(session);
  if (result != RunResult::Succeeded) return ExitCode(result);
  PrintParameters(stdout, session.PackageParams);
  result = ValidatePackage(session);
  if (result != RunResult::Succeeded) return ExitCode(result);
  if (!CountImagePackets(session)) return ExitCode(RunResult::Refused);
  std::printf("PACKETS=%u\n", static_cast<unsigned>(session.PacketCount));
  return ExitCode(RunResult::Succeeded);
}

int ListPorts() {
  const std::unique_ptr<SerialPort> port = CreateSystemSerialPort();
  TerminalOperator op(stdout, nullptr, nullptr);
  Session session(op, *port);
  for (const PortInfo& info : ListOpenablePorts(session)) {
    if (info.Description.empty())
      std::printf("%s\n", info.Name.c_str());
    else
      std::printf("%s\t%s\n", info.Name.c_str(), info.Description.c_str());
  }
  return 0;
}

const char* const kFooter = R"(Output:
  Every status text is printed as a line "Status: <text>" and every error text as
  "Error: <text>", both on standard output, in the order they occur. Once a stop has been
  requested, later errors are not printed; an error during a download is followed by
  "Status: Process stopped". On a terminal, standard error shows a progress bar for each
  device (packets answered of the packet count, bytes per second, time left); there is no
  bar when standard error is not a terminal.

  The package's kind comes from its extension, in any case: .zip or .ini. A .ini package
  has its image file beside it.

Stopping:
  Ctrl-C (SIGINT) or SIGTERM during a download (on Windows: Ctrl-C or Ctrl-Break) asks
  it to stop, as the window's Stop button does: "Status: User stopped process.." is
  printed, the run ends within one wait, and the port is closed and released.

--check prints the package's parameters as KEY=value lines (VERSION is the package
version; flags are Y or N, numbers decimal), then validates them and prints PACKETS=<n>,
the number of packets the image takes. Nothing is sent.

Exit codes:
  0    "Downloading OK" (or --check passed, or --list-ports)
  1    the download failed
  2    the package was refused (no such file, reading, validation, limits, no packets)
  3    wrong usage or "Wrong COM port"
  130  stopped by SIGINT or SIGTERM)";

#ifdef _WIN32
// The arguments as UTF-8, the encoding of every file name inside the program: the narrow
// argv of a Windows program holds them in the ANSI code page, where a package name with
// letters outside it cannot even be spelt.
std::vector<std::string> Utf8Arguments() {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 0; i < count; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 0 ? static_cast<size_t>(size) : 1, '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    text.resize(text.size() - 1);
    arguments.push_back(std::move(text));
  }
  LocalFree(wide);
  return arguments;
}
#endif

}  // namespace
}  // namespace korvane::cli

int main(int argc, char** argv) {
#ifdef _WIN32
  std::vector<std::string> utf8 = korvane::cli::Utf8Arguments();
  std::vector<char*> utf8Pointers;
  for (std::string& argument : utf8) utf8Pointers.push_back(argument.data());
  utf8Pointers.push_back(nullptr);
  if (!utf8.empty()) {
    argc = static_cast<int>(utf8.size());
    argv = utf8Pointers.data();
  }
#endif
  using namespace korvane::cli;
  CLI::App app{"korvane-cli " KORVANE_VERSION
               ": downloads a firmware package into the devices on an RS-485 bus through "
               "their boot loader, as the Korvane window does, without a window."};
  app.footer(kFooter);
  // CLI11 takes "/name" as an option on Windows: a package path such as /fw/pack.zip (the root
  // of the current drive) would be misread. The options are the "--" ones on every system.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", KORVANE_VERSION, "Print the version and exit");

  std::string port;
  std::string package;
  bool check = false;
  bool listPorts = false;
  CLI::Option* portOption =
      app.add_option("--port", port, "Download PACKAGE through this serial port (COM3, /dev/ttyUSB0)");
  CLI::Option* checkOption =
      app.add_flag("--check", check, "Read and validate PACKAGE and count its packets; send nothing");
  CLI::Option* listOption = app.add_flag("--list-ports", listPorts,
                                         "List the serial ports that can be opened, with descriptions");
  CLI::Option* packageOption =
      app.add_option("PACKAGE", package, "The firmware package: a .zip, or a .ini with its image beside it");
  portOption->excludes(checkOption)->excludes(listOption);
  checkOption->excludes(listOption);
  listOption->excludes(packageOption);

  try {
    app.parse(argc, argv);
    if (portOption->count() + checkOption->count() + listOption->count() == 0)
      throw CLI::ValidationError("one of --port, --check or --list-ports is required");
    if (!listPorts && packageOption->count() == 0)
      throw CLI::RequiredError("PACKAGE");
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kWrongUsage;
  }

  if (listPorts) return ListPorts();
  if (check) return Check(package);
  return RunDownload(port, package);
}
