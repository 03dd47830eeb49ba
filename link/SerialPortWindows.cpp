// The Win32 backend of Windows builds: a COM port through CreateFile and the Comm functions.
#ifdef _WIN32

#include <windows.h>
#include <timeapi.h>

#include <algorithm>
#include <string>
#include <utility>

#include "link/PortIo.h"
#include "link/PortList.h"
#include "link/SerialPort.h"
#include "protocol/Speeds.h"

namespace korvane {

namespace {

// What a vanished port (a USB adapter pulled out, its driver gone) answers reads, writes and
// queries with; other failures are plain failures.
int FailureOf(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_NOT_READY:
    case ERROR_OPERATION_ABORTED: return kSerialGone;
    default: return kSerialFailed;
  }
}

// The system's own words for an error code, without the line end it ends with.
std::string SystemText(DWORD error) {
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = length > 0 && text != nullptr ? std::string(text, length) : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!result.empty() &&
         (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' || result.back() == '.'))
    result.pop_back();
  return result;
}

// An FTDI adapter's latency timer as its driver keeps it for the port comName ("COM5"): under
// HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\<device>\<instance>\Device Parameters, whose
// PortName is that port. -1 when no FTDI driver names the port; *key gets the key's path.
int FtdiLatencyTimer(const std::string& comName, std::string* key) {
  const std::string root = "SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";
  HKEY bus = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, root.c_str(), 0, KEY_READ, &bus) != ERROR_SUCCESS) return -1;
  int found = -1;
  char device[256];
  for (DWORD i = 0; found < 0; ++i) {
    DWORD deviceSize = sizeof device;
    if (RegEnumKeyExA(bus, i, device, &deviceSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY instances = nullptr;
    if (RegOpenKeyExA(bus, device, 0, KEY_READ, &instances) != ERROR_SUCCESS) continue;
    char instance[256];
    for (DWORD j = 0; found < 0; ++j) {
      DWORD instanceSize = sizeof instance;
      if (RegEnumKeyExA(instances, j, instance, &instanceSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        break;
      const std::string params = std::string(instance) + "\\Device Parameters";
      char portName[64] = {};
      DWORD portSize = sizeof portName - 1;
      DWORD timer = 0;
      DWORD timerSize = sizeof timer;
      if (RegGetValueA(instances, params.c_str(), "PortName", RRF_RT_REG_SZ, nullptr, portName, &portSize) !=
              ERROR_SUCCESS ||
          lstrcmpiA(portName, comName.c_str()) != 0)
        continue;
      if (RegGetValueA(instances, params.c_str(), "LatencyTimer", RRF_RT_REG_DWORD, nullptr, &timer, &timerSize) !=
          ERROR_SUCCESS)
        continue;
      found = static_cast<int>(timer);
      *key = "HKLM\\" + root + "\\" + device + "\\" + params;
    }
    RegCloseKey(instances);
  }
  RegCloseKey(bus);
  return found;
}

class Win32SerialPort : public SerialPort {
 public:
  ~Win32SerialPort() override { ClosePort(); }

  void OpenPort(const std::string& name) override {
    ClearFault();
    if (handle_ != INVALID_HANDLE_VALUE) {
      error_ = kSerialOk;
      return;
    }
    const std::string path = PortDevicePath(name);
    if (path.empty()) {
      Fail(PortFault::NotFound, name + ": not a port name (COM and a number, e.g. COM3, or a port's device name)");
      return;
    }
    // A named mutex per port keeps out every other port object of Korvane, in this process or
    // another, also where the system does not enforce the share mode below (Wine on a
    // pseudo-terminal); it goes with the process, so a crash cannot leave the port locked.
    const std::wstring lockName = L"Local\\Korvane-serial-" + std::wstring(path.begin() + 4, path.end());
    const HANDLE lock = CreateMutexW(nullptr, FALSE, lockName.c_str());
    if (lock == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
      if (lock != nullptr) CloseHandle(lock);
      Fail(PortFault::Busy, name + ": in use by another Korvane");
      return;
    }
    // No sharing: Windows itself refuses every further open of the port, from this process
    // or any other, until this handle is closed.
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      CloseHandle(lock);
      switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: Fail(PortFault::NotFound, name + ": no such port on this computer"); break;
        // A COM port that another program has open answers "access denied".
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
          Fail(PortFault::Busy, name + ": in use by another program (" + SystemText(error) + ")");
          break;
        default: Fail(PortFault::Other, name + ": " + SystemText(error));
      }
      return;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetFileType(handle) != FILE_TYPE_CHAR || !GetCommState(handle, &dcb)) {
      CloseHandle(handle);
      CloseHandle(lock);
      Fail(PortFault::NotSerial, name + ": not a serial port");
      return;
    }
    handle_ = handle;
    lock_ = lock;
    comName_ = path.substr(4);
    // What the port had before, given back at close for the next program.
    savedDcb_ = dcb;
    savedTimeoutsValid_ = GetCommTimeouts(handle_, &savedTimeouts_) != 0;
    speed_ = 0;
    if (!ApplyTimeouts(kDefaultReadTimeoutMs)) {
      CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
      CloseHandle(lock_);
      lock_ = nullptr;
      return;
    }
    PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    // Windows' scheduler wakes sleeping threads every 15.6 ms by default, which would stretch
    // every 5 ms read time-out to three times its length; ask for 1 ms while the port is open.
    timerRaised_ = timeBeginPeriod(1) == TIMERR_NOERROR;
    lines_.Forget();
    received_.Clear();
    error_ = kSerialOk;
  }

  void ConfigurePort(int32_t speed) override {
    ClearFault();
    if (handle_ == INVALID_HANDLE_VALUE) {
      Fail(PortFault::Other, "the port is not open");
      return;
    }
    if (!IsSupportedSpeed(speed)) {
      Fail(PortFault::Other, std::to_string(speed) + " bit/s is not a speed of the table");
      return;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle_, &dcb)) {
      const DWORD error = GetLastError();
      Fail(PortFault::Other, "reading the port's settings failed: " + SystemText(error));
      error_ = FailureOf(error);
      return;
    }
    dcb.BaudRate = static_cast<DWORD>(speed);
    dcb.fBinary = TRUE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.fParity = FALSE;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;  // else one framing error stops every later read and write
    // The lines keep what SetRts and SetDtr last gave them: a speed change must not flip the
    // bus's direction.
    dcb.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    dcb.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    if (!SetCommState(handle_, &dcb)) {
      const DWORD error = GetLastError();
      Fail(PortFault::Other, std::to_string(speed) + " bit/s 8N1 refused: " + SystemText(error));
      error_ = FailureOf(error);
      return;
    }
    DCB applied{};
    applied.DCBlength = sizeof applied;
    if (!GetCommState(handle_, &applied) || applied.BaudRate != static_cast<DWORD>(speed)) {
      Fail(PortFault::Other, "the driver did not take " + std::to_string(speed) + " bit/s");
      return;
    }
    const int32_t before = speed_;
    speed_ = speed;  // the write time-out follows the speed
    if (!ApplyTimeouts(readTimeoutMs_)) {
      speed_ = before;
      Fail(PortFault::Other, "the port's time-outs were refused");
      return;
    }
    error_ = kSerialOk;
  }

  void SetRts(bool on) override {
    rts_ = on;
    if (handle_ == INVALID_HANDLE_VALUE || !lines_.NeedsRequest(ModemLines::Rts, on)) return;
    if (EscapeCommFunction(handle_, on ? SETRTS : CLRRTS))
      lines_.Applied(ModemLines::Rts, on);
    else
      lines_.Refused(ModemLines::Rts);
  }
  void SetDtr(bool on) override {
    dtr_ = on;
    if (handle_ == INVALID_HANDLE_VALUE || !lines_.NeedsRequest(ModemLines::Dtr, on)) return;
    if (EscapeCommFunction(handle_, on ? SETDTR : CLRDTR))
      lines_.Applied(ModemLines::Dtr, on);
    else
      lines_.Refused(ModemLines::Dtr);
  }

  void SendBytes(const uint8_t* data, size_t count) override {
    if (handle_ == INVALID_HANDLE_VALUE) {
      error_ = kSerialFailed;
      return;
    }
    size_t done = 0;
    while (done < count) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(count - done, 65536));
      DWORD written = 0;
      if (!WriteFile(handle_, data + done, chunk, &written, nullptr)) {
        error_ = FailureOf(GetLastError());
        return;
      }
      if (written == 0) {  // the write time-out passed without a byte leaving
        error_ = kSerialFailed;
        return;
      }
      done += written;
    }
    error_ = kSerialOk;
  }

  int OutputPending() override {
    if (handle_ == INVALID_HANDLE_VALUE) {
      error_ = kSerialFailed;
      return 0;
    }
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_, &errors, &status)) {
      error_ = FailureOf(GetLastError());
      return 0;
    }
    NoteLineFaults(errors);  // the flags are cleared here: what they say is kept for the log
    error_ = kSerialOk;
    return static_cast<int>(std::min<DWORD>(status.cbOutQue, 0x7FFFFFFF));
  }

  // Sleep(0) only gives up the rest of the time slice, which would keep a core busy for the
  // whole drain of a long frame at a low speed; with the 1 ms timer period of an open port,
  // Sleep(1) is the shortest real pause that Windows offers.
  int64_t NapForOutput() override {
    Sleep(1);
    return 1000;
  }

  int ReceiveBytes(uint8_t* buffer, int count, int timeoutMs) override {
    if (handle_ == INVALID_HANDLE_VALUE || count < 1) {
      error_ = kSerialFailed;
      return 0;
    }
    if (!received_.Empty()) {
      error_ = kSerialOk;
      return received_.Take(buffer, count);
    }
    const int wait = timeoutMs > 0 ? timeoutMs : 0;
    if (wait != readTimeoutMs_ && !ApplyTimeouts(wait)) return 0;
    DWORD got = 0;
    if (!ReadFile(handle_, received_.Room(), static_cast<DWORD>(ReceiveBuffer::kCapacity), &got, nullptr)) {
      error_ = FailureOf(GetLastError());
      return 0;
    }
    // Windows hands on a byte with a framing or parity error, and a break as 00; it reports
    // them only as flags. What came with such a flag is dropped: line faults are not data.
    DWORD errors = 0;
    if (got > 0 && ClearCommError(handle_, &errors, nullptr) &&
        (errors & (CE_BREAK | CE_FRAME | CE_RXPARITY | CE_OVERRUN)) != 0) {
      NoteLineFaults(errors);
      if ((errors & (CE_BREAK | CE_FRAME | CE_RXPARITY)) != 0) got = 0;
    }
    received_.Filled(static_cast<size_t>(got));
    error_ = got > 0 ? kSerialOk : kSerialTimeout;
    return received_.Take(buffer, count);
  }

  std::string TakeLineFaults() override { return std::exchange(lineFaults_, std::string()); }

  void NoteLineFaults(DWORD errors) {
    const auto add = [this](const char* what) { lineFaults_ += (lineFaults_.empty() ? "" : ", ") + std::string(what); };
    if (errors & CE_BREAK) add("a break");
    if (errors & CE_FRAME) add("a framing error");
    if (errors & CE_RXPARITY) add("a parity error");
    if (errors & CE_OVERRUN) add("an overrun");
  }

  void ClosePort() override {
    if (handle_ != INVALID_HANDLE_VALUE) {
      PurgeComm(handle_, PURGE_TXABORT | PURGE_RXABORT);
      SetCommState(handle_, &savedDcb_);
      if (savedTimeoutsValid_) SetCommTimeouts(handle_, &savedTimeouts_);
      CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
    }
    if (lock_ != nullptr) CloseHandle(lock_);
    lock_ = nullptr;
    if (timerRaised_) timeEndPeriod(1);
    timerRaised_ = false;
    received_.Clear();
    lineFaults_.clear();
    speed_ = 0;
    error_ = kSerialOk;
  }

  int LastErrorCode() const override { return error_; }
  PortFault LastFault() const override { return fault_; }
  std::string LastFaultText() const override { return faultText_; }
  int32_t Speed() const override { return speed_; }

  std::string LatencyAdvice() const override {
    std::string key;
    const int timer = comName_.empty() ? -1 : FtdiLatencyTimer(comName_, &key);
    if (timer > 1)
      return "Its FTDI driver's LatencyTimer is " + std::to_string(timer) + " ms (" + key +
             "): set it to 1 ms in Device Manager, the port's Properties, Port Settings, Advanced, Latency Timer, "
             "then plug the adapter in again.";
    if (timer >= 0) return "Its FTDI driver's LatencyTimer is already " + std::to_string(timer) + " ms.";
    return "Set the adapter's latency timer to 1 ms where its driver offers one (Device Manager, the port's "
           "Properties, Port Settings, Advanced).";
  }

 private:
  static constexpr int kDefaultReadTimeoutMs = 5;

  void ClearFault() {
    fault_ = PortFault::None;
    faultText_.clear();
  }
  void Fail(PortFault fault, std::string text) {
    fault_ = fault;
    faultText_ = std::move(text);
    error_ = kSerialFailed;
  }

  // Reads: with ReadIntervalTimeout and ReadTotalTimeoutMultiplier at MAXDWORD, ReadFile
  // returns at once with what is there, else waits up to ReadTotalTimeoutConstant for the
  // first byte and returns as soon as it arrives; all three at 0 except the interval at
  // MAXDWORD, it never waits. Writes: a write that cannot leave (a driver that never sends)
  // must not hang the run, so it may take twice the bytes' time on the wire and a second.
  bool ApplyTimeouts(int readTimeoutMs) {
    const int32_t speed = speed_ > 0 ? speed_ : 1200;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = readTimeoutMs > 0 ? MAXDWORD : 0;
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(readTimeoutMs);
    timeouts.WriteTotalTimeoutMultiplier = static_cast<DWORD>(20000 / speed + 1);
    timeouts.WriteTotalTimeoutConstant = 1000;
    if (!SetCommTimeouts(handle_, &timeouts)) {
      error_ = FailureOf(GetLastError());
      return false;
    }
    readTimeoutMs_ = readTimeoutMs;
    return true;
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE lock_ = nullptr;
  DCB savedDcb_{};
  COMMTIMEOUTS savedTimeouts_{};
  bool savedTimeoutsValid_ = false;
  PortFault fault_ = PortFault::None;
  std::string faultText_;
  int readTimeoutMs_ = kDefaultReadTimeoutMs;
  bool timerRaised_ = false;
  bool rts_ = true;  // the sending state that Bus485Connect sets right after the set-up
  bool dtr_ = false;
  ModemLines lines_;
  std::string comName_;     // the device name of the port opened last, "COM5"
  std::string lineFaults_;  // what ClearCommError reported since the last TakeLineFaults
  ReceiveBuffer received_;
  int error_ = kSerialOk;
  int32_t speed_ = 0;
};

}  // namespace

std::unique_ptr<SerialPort> CreateSystemSerialPort() { return std::make_unique<Win32SerialPort>(); }

}  // namespace korvane

#endif  // _WIN32
