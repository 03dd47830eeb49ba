// The libserialport backend of Windows builds.
#ifdef _WIN32

#include <libserialport.h>

#include <windows.h>

#include "link/PortIo.h"
#include "link/SerialPort.h"

namespace korvane {

namespace {

class LibSerialPort : public SerialPort {
 public:
  ~LibSerialPort() override { ClosePort(); }

  void OpenPort(const std::string& name) override {
    if (port_ != nullptr) {
      error_ = kSerialOk;
      return;
    }
    sp_port* port = nullptr;
    if (sp_get_port_by_name(name.c_str(), &port) != SP_OK) {
      error_ = kSerialFailed;
      return;
    }
    // Windows opens a COM port for one handle only, which makes the open exclusive.
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK) {
      sp_free_port(port);
      error_ = kSerialFailed;
      return;
    }
    port_ = port;
    speed_ = 0;
    lines_.Forget();
    received_.Clear();
    error_ = kSerialOk;
  }

  void ConfigurePort(int32_t speed) override {
    if (port_ == nullptr) {
      error_ = kSerialFailed;
      return;
    }
    const bool ok = sp_set_baudrate(port_, speed) == SP_OK && sp_set_bits(port_, 8) == SP_OK &&
                    sp_set_parity(port_, SP_PARITY_NONE) == SP_OK &&
                    sp_set_stopbits(port_, 1) == SP_OK &&
                    sp_set_flowcontrol(port_, SP_FLOWCONTROL_NONE) == SP_OK;
    if (ok) speed_ = speed;
    error_ = ok ? kSerialOk : kSerialFailed;
  }

  void SetRts(bool on) override {
    if (port_ == nullptr || !lines_.NeedsRequest(ModemLines::Rts, on)) return;
    if (sp_set_rts(port_, on ? SP_RTS_ON : SP_RTS_OFF) == SP_OK)
      lines_.Applied(ModemLines::Rts, on);
    else
      lines_.Refused(ModemLines::Rts);
  }
  void SetDtr(bool on) override {
    if (port_ == nullptr || !lines_.NeedsRequest(ModemLines::Dtr, on)) return;
    if (sp_set_dtr(port_, on ? SP_DTR_ON : SP_DTR_OFF) == SP_OK)
      lines_.Applied(ModemLines::Dtr, on);
    else
      lines_.Refused(ModemLines::Dtr);
  }

  void SendBytes(const uint8_t* data, size_t count) override {
    if (port_ == nullptr) {
      error_ = kSerialFailed;
      return;
    }
    error_ = sp_nonblocking_write(port_, data, count) < 0 ? kSerialFailed : kSerialOk;
  }

  int OutputPending() override {
    if (port_ == nullptr) {
      error_ = kSerialFailed;
      return 0;
    }
    const int waiting = sp_output_waiting(port_);
    error_ = waiting < 0 ? kSerialGone : kSerialOk;
    return waiting < 0 ? 0 : waiting;
  }

  // Windows sleeps in whole milliseconds at best; yielding the rest of the time slice is the
  // nearest to a brief nap.
  int64_t NapForOutput() override {
    Sleep(0);
    return kOutputNapMicroseconds;
  }

  int ReceiveBytes(uint8_t* buffer, int count, int timeoutMs) override {
    if (port_ == nullptr) {
      error_ = kSerialFailed;
      return 0;
    }
    if (!received_.Empty()) {
      error_ = kSerialOk;
      return received_.Take(buffer, count);
    }
    // A time-out of 0 would make libserialport wait for ever.
    uint8_t* room = received_.Room();
    const int got = timeoutMs > 0 ? sp_blocking_read_next(port_, room, ReceiveBuffer::kCapacity,
                                                          static_cast<unsigned>(timeoutMs))
                                  : sp_nonblocking_read(port_, room, ReceiveBuffer::kCapacity);
    if (got < 0) {
      error_ = kSerialGone;
      return 0;
    }
    received_.Filled(static_cast<size_t>(got));
    error_ = got > 0 ? kSerialOk : kSerialTimeout;
    return received_.Take(buffer, count);
  }

  void ClosePort() override {
    if (port_ != nullptr) {
      sp_close(port_);
      sp_free_port(port_);
      port_ = nullptr;
    }
    received_.Clear();
    speed_ = 0;
    error_ = kSerialOk;
  }

  int LastErrorCode() const override { return error_; }
  int32_t Speed() const override { return speed_; }

 private:
  sp_port* port_ = nullptr;
  ModemLines lines_;
  ReceiveBuffer received_;
  int error_ = kSerialOk;
  int32_t speed_ = 0;
};

}  // namespace

std::unique_ptr<SerialPort> CreateSystemSerialPort() { return std::make_unique<LibSerialPort>(); }

}  // namespace korvane

#endif  // _WIN32
