// An X display of the test's own (Xvfb), for starting the real window as a shortcut starts it.
// Xvfb picks a free display number and writes it once it takes connections (-displayfd), so
// nothing waits on the clock; the server is ended by its process id.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/Processes.h"

namespace korvane::test {

class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& xvfb) {
    if (access(xvfb.c_str(), X_OK) != 0) {
      Problem = xvfb + " cannot be run: install Xvfb (Debian's xvfb)";
      return;
    }
    // Its standard output is our pipe: -displayfd 1 writes the number there.
    server_ = std::make_unique<Child>(
        std::vector<std::string>{xvfb, "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    std::string text;
    ReadUntil(server_->OutFd(), text, Clock::now() + std::chrono::seconds(20),
              [](const std::string& t) { return t.find('\n') != std::string::npos; });
    if (text.empty() || text.find('\n') == std::string::npos) {
      server_->Drain();
      Problem = "Xvfb gave no display number: " + server_->Err;
      return;
    }
    Name = ":" + text.substr(0, text.find('\n'));
  }
  ~VirtualDisplay() {
    if (server_ && server_->Pid() > 0) {
      kill(server_->Pid(), SIGTERM);
      server_->Wait(std::chrono::seconds(10));
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  std::string Name;     // ":N", empty when it did not start
  std::string Problem;  // why it did not

 private:
  std::unique_ptr<Child> server_;
};

}  // namespace korvane::test
