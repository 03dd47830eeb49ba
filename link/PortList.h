// The serial ports of this machine, for the window's port list and korvane-cli --list-ports.
#pragma once

#include <string>
#include <vector>

namespace korvane {

struct PortInfo {
  std::string Name;         // what the operator types: "COM3", "/dev/ttyUSB0"
  std::string Description;  // USB product, manufacturer and serial number, where known
};

// The ports that the system reports, in name order (not yet probed).
std::vector<PortInfo> ListSystemPorts();

// The reported ports that can be opened now at 9600 bit/s, each probed by opening and closing it.
std::vector<PortInfo> ListOpenablePorts();

}  // namespace korvane
