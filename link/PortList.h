// The serial ports of this machine, for the window's port list and korvane-cli --list-ports.
#pragma once

#include <string>
#include <vector>

#include "link/LinkSink.h"
#include "link/SerialPort.h"

namespace korvane {

struct PortInfo {
  std::string Name;         // what the operator types: "COM3", "/dev/ttyUSB0"
  std::string Description;  // USB product, manufacturer and serial number, where known
};

// The ports that the system reports, in name order (not yet probed).
std::vector<PortInfo> ListSystemPorts();

// The reported ports that can be opened now, each probed with Bus485Connect at 9600 bit/s
// and Bus485Disconnect on the bus's serial port.
std::vector<PortInfo> ListOpenablePorts(Bus& bus);

// A reported port as a probe found it: Fault None when it could be opened.
struct PortState {
  PortInfo Port;
  PortFault Fault = PortFault::None;
  std::string Reason;  // the system's reason when it could not be opened
};

// Every reported port, each probed as ListOpenablePorts probes.
std::vector<PortState> ProbeSystemPorts(Bus& bus);

// The state's word: "ready", "busy", "no permission", "missing", "not a serial port", "failed".
const char* PortFaultName(PortFault fault);

// The operator's port text names a port: "COM" and a whole number (the first "COM" removed,
// case-sensitive), or on POSIX an absolute path. A path is no port on Windows.
bool IsValidPortText(const std::string& text);

// The device that a port name opens: "COM" and a number n of 1 or more names \\.\COMn on
// Windows and /dev/ttyS<n-1> on POSIX, where an absolute path also names itself; empty for any
// other name.
std::string PortDevicePath(const std::string& name);

}  // namespace korvane
