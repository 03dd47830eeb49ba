#include <memory>
#include <string>

#include "link/SerialPort.h"

namespace korvane {
namespace {

// Nothing to open: the work of --check, --lint and the package's check before a run sends
// nothing, and this port makes sure of it.
class NoPort : public SerialPort {
 public:
  void OpenPort(const std::string& name) override { text_ = name + ": no port is opened to check a package"; }
  void ConfigurePort(int32_t) override {}
  void SetRts(bool) override {}
  void SetDtr(bool) override {}
  void SendBytes(const uint8_t*, size_t) override {}
  int OutputPending() override { return 0; }
  int64_t NapForOutput() override { return 0; }
  int ReceiveBytes(uint8_t*, int, int) override { return 0; }
  void ClosePort() override {}
  int LastErrorCode() const override { return text_.empty() ? kSerialOk : kSerialGone; }
  PortFault LastFault() const override { return text_.empty() ? PortFault::None : PortFault::Other; }
  std::string LastFaultText() const override { return text_; }
  int32_t Speed() const override { return 0; }

 private:
  std::string text_;
};

}  // namespace

std::unique_ptr<SerialPort> CreateNoPort() { return std::make_unique<NoPort>(); }

}  // namespace korvane
