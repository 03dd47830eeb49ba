// What the window holds for the core: the operator's choices, the parameter set, the
// serial port and the progress bars. The window, the command line and the tests each
// own one Session for as long as they live.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/Operator.h"
#include "package/PackageParams.h"

namespace korvane {

class SerialPort;

struct Session {
  Session(Operator& op, SerialPort& port) : Op(op), SerialPort(port) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Operator& Op;
  korvane::SerialPort& SerialPort;

  PackageParameters PackageParams;
  std::string FileName;    // the chosen package file (the text of FilenameEdit)
  bool IsIniFile = false;  // the chosen file is a descriptor
  bool IsZipFile = false;  // the chosen file is an archive
  std::string PortName;    // the chosen port (the text of ComPortList)
  uint16_t PacketCount = 0;

  // Bytes that the answer reception skipped because no frame had begun (no FF yet), in
  // runs as they came; for a traffic log. Unset: nobody looks.
  std::function<void(const uint8_t* bytes, size_t count)> SkippedBytes;

  korvane::ProgressBar ProgressBar1{Op, Bar::ProgressBar1};
  korvane::ProgressBar ProgressBar2{Op, Bar::ProgressBar2};
};

}  // namespace korvane
