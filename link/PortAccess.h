// Whether this user may use a serial device node and who holds it, told from the file system
// and /proc without opening the node: an open raises DTR and RTS, which resets the boards
// that reset on DTR. The port list asks this; a failed open gives the same words. POSIX only.
#pragma once

#include <string>

#include "link/SerialPort.h"

namespace korvane {

// The state that an open of the node at path would find, and the words for it: Fault None
// (empty text) when the node is a terminal device that this user may read and write and
// that no lock names a holder of.
struct NodeAccess {
  PortFault Fault = PortFault::None;
  std::string Text;  // "/dev/ttyUSB0: permission denied (...)"
};
NodeAccess NodeAccessOf(const std::string& path);

// The advice after "permission denied" for a node of that group and mode (st_mode): join the
// group only where it is one for serial ports (dialout, uucp) and may read and write the
// node; otherwise how a udev rule gives the node to dialout. Never a group such as root.
std::string PermissionAdvice(const std::string& node, const std::string& group, unsigned mode);

// " (process 1234)" for the process whose lock holds the node (a flock in /proc/locks on its
// inode, or a UUCP lock file), empty when no lock tells.
std::string HolderText(const std::string& path);

// What a node that is no serial port is: "a folder, not a serial port", ...
std::string NotSerialText(const std::string& path);

}  // namespace korvane
