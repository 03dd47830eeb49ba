// The serial ports of this machine, for the window's port list and korvane-cli --list-ports.
#pragma once

#include <string>
#include <vector>

#include "link/SerialPort.h"

namespace korvane {

struct PortInfo {
  std::string Name;         // what the operator types: "COM3", "/dev/ttyUSB0"
  std::string Description;  // USB product, manufacturer and serial number, where known
  // Names that stay with the adapter when it comes back under another number after a replug:
  // /dev/serial/by-path/... (the USB socket) and /dev/serial/by-id/... (the adapter). Linux.
  std::vector<std::string> StableNames;
};

// The ports that the system reports, in name order. No port is opened: an open raises DTR
// and RTS, which resets the boards that reset on DTR.
std::vector<PortInfo> ListSystemPorts();

// The ports of a sysfs tty class folder (/sys/class/tty) as device nodes in devDir (/dev),
// with the stable names that devDir/serial/by-path and by-id give them: the terminals that
// have a device of their own (not virtual ones), less the UARTs whose type says that no chip
// is there. Nothing is opened.
std::vector<PortInfo> ScanTtyClass(const std::string& ttyClass, const std::string& devDir);

// A reported port as an open would find it, told without opening it: Fault None when this
// user may open it and no other program holds it.
struct PortState {
  PortInfo Port;
  PortFault Fault = PortFault::None;
  std::string Reason;  // why it could not be opened
};

// Every reported port with its state (Windows tells no state without opening: every port
// is taken as ready there, and a run says what keeps one).
std::vector<PortState> SystemPortStates();

// The reported ports whose state is ready.
std::vector<PortInfo> ListOpenablePorts();

// The state's word: "ready", "busy", "no permission", "missing", "not a serial port", "failed".
const char* PortFaultName(PortFault fault);

// The operator's port text names a port: "COM" and a whole number (the first "COM" removed,
// case-sensitive); on POSIX also an absolute path; on Windows also a port's device name as a
// driver registers it (a virtual-port driver's CNCA0: letters, digits, '_' and '-', beginning
// with a letter), with or without "\\.\" before it. A path is no port on Windows.
bool IsValidPortText(const std::string& text);

// The names that IsValidPortText takes, as advice says them.
#ifdef _WIN32
inline const std::string kPortNameForms = "COM and a number (COM3), or a port's device name (CNCA0)";
#else
inline const std::string kPortNameForms =
    "COM and a number (COM3), or the absolute path of a serial device (/dev/ttyUSB0)";
#endif

// The device that a port name opens: "COM" and a number n of 1 or more names \\.\COMn on
// Windows and /dev/ttyS<n-1> on POSIX, where an absolute path also names itself; on Windows a
// device name NAME opens \\.\NAME (a name beginning with "COM", in any case, only as COMn).
// Empty for any other name.
std::string PortDevicePath(const std::string& name);

// The device node that a port name leads to, links resolved: /dev/serial/by-id/usb-... gives
// /dev/ttyUSB0; COM3 gives \\.\COM3 on Windows. Empty for a name that names no device.
std::string PortDeviceOf(const std::string& name);

}  // namespace korvane
