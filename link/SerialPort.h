// The serial-port object: the few operations that the bus access needs.
//
// No operation throws; a failure shows only in LastErrorCode(). Implementations: the POSIX
// termios backend (every port on Linux, pseudo-terminals included), the Win32 backend
// (CreateFile and the Comm functions) on Windows, and the in-memory port of the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace korvane {

// Values of LastErrorCode(). Any value other than kSerialOk is a failure.
enum SerialError : int {
  kSerialOk = 0,
  kSerialTimeout = 1,  // ReceiveBytes: the time-out passed without the bytes
  kSerialFailed = 2,   // the operation failed (port not open, settings refused, ...)
  kSerialGone = 3,     // the device went away (adapter pulled, other end of a pty closed)
};

// What kept OpenPort() or ConfigurePort() from succeeding, as far as the system tells.
enum class PortFault {
  None,
  NotFound,      // no such device
  NoPermission,  // the device exists but this user may not open it
  Busy,          // another program holds it
  NotSerial,     // a regular file, a directory, a device that is not a terminal
  Other,         // anything else (settings refused, an unknown system error)
};

// The kernel's RS-485 mode on the port opened last.
enum class KernelRs485 { NotAsked, Active, NotOffered };

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Opens the port for exclusive use. A port already open stays open as it is.
  virtual void OpenPort(const std::string& name) = 0;
  // Applies speed (bit/s), 8 data bits, no parity, 1 stop bit, no flow control to the
  // open port; also to a port opened earlier (a speed change). Fails on a closed port.
  virtual void ConfigurePort(int32_t speed) = 0;
  // Drive the two modem-control lines at once. They leave LastErrorCode() as it was, so that
  // the outcome of ConfigurePort() survives them; a port without modem lines (a
  // pseudo-terminal) ignores them. A line already in the wanted state is not set again, and
  // one that the port refused is not asked again until it is opened anew.
  virtual void SetRts(bool on) = 0;
  virtual void SetDtr(bool on) = 0;
  // Starts writing the bytes; they may still be queued when it returns.
  virtual void SendBytes(const uint8_t* data, size_t count) = 0;
  // Bytes still waiting in the output queue; 0 once all have left.
  virtual int OutputPending() = 0;
  // A wait between two OutputPending() queries that ends just before the queued bytes have
  // left (or at once when they should have); returns the microseconds it stands for, which
  // bound the drain. The in-memory port takes no time for it.
  virtual int64_t NapForOutput() = 0;
  // Reads up to count bytes, waiting at most timeoutMs; returns as soon as a byte is there.
  // Without bytes, LastErrorCode() is kSerialTimeout (or kSerialGone); else kSerialOk. A
  // signal ends the wait at once, as a time-out. Bytes that arrived together are read in one
  // go and handed out over the following calls.
  virtual int ReceiveBytes(uint8_t* buffer, int count, int timeoutMs) = 0;
  // Line faults that the platform reports since the last call (breaks, framing and parity
  // errors, overruns), as words for the traffic log ("2 framing errors"); empty when none
  // or when the port cannot tell. Bytes that came with a break or a framing or parity error
  // never reach ReceiveBytes.
  virtual std::string TakeLineFaults() { return {}; }
  // Releases the port; harmless when it is not open. Afterwards LastErrorCode() is 0.
  virtual void ClosePort() = 0;
  virtual int LastErrorCode() const = 0;
  // Why the last OpenPort() or ConfigurePort() failed: its kind, and a text naming the device
  // and the system's reason ("/dev/ttyUSB0: permission denied (owned by group dialout)").
  // None and empty after a success; ports that cannot tell leave them so.
  virtual PortFault LastFault() const { return PortFault::None; }
  virtual std::string LastFaultText() const { return {}; }
  // The speed last applied by ConfigurePort(), 0 before.
  virtual int32_t Speed() const = 0;
  // Asks the driver to switch the bus direction itself on the ports opened from now on: the
  // kernel's RS-485 mode, RTS on while the UART sends and off once the last stop bit has
  // left. Where the driver takes it, RTS is left to the driver (DTR is still set).
  virtual void RequestKernelRs485() {}
  // Whether the driver of the port opened last took that mode.
  virtual KernelRs485 KernelRs485State() const { return KernelRs485::NotAsked; }
  // How the driver of the port opened last holds back what it receives, and how to change
  // that, for a note that the adapter slows answers down ("its driver's latency timer is
  // 16 ms: ..."); empty when the port cannot tell.
  virtual std::string LatencyAdvice() const { return {}; }
};

// The serial port of this platform.
std::unique_ptr<SerialPort> CreateSystemSerialPort();

// A port that opens nothing, for work that sends nothing (reading and checking a package):
// every open fails, and nothing is ever sent or read.
std::unique_ptr<SerialPort> CreateNoPort();

}  // namespace korvane
