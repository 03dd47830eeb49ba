#include "cli/TerminalOperator.h"

#include "package/PackageParams.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace korvane::cli {
namespace {

// Counts SIGINT and SIGTERM. It is never reset: every operator (one per port, each on its
// own thread) compares it with the count it has already acted on, so one signal reaches all.
std::atomic<unsigned> stopSignals{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "touched by a signal handler");

#ifndef _WIN32
extern "C" void NoteStopSignal(int) { stopSignals.fetch_add(1, std::memory_order_relaxed); }
#else
// Ctrl-C and Ctrl-Break come on the console's control thread: counted as a signal.
BOOL WINAPI NoteConsoleStop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  stopSignals.fetch_add(1, std::memory_order_relaxed);
  return TRUE;
}
#endif

constexpr int kNarrowest = 40;

}  // namespace

std::string TerminalOperator::Seconds(int64_t milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds) / 1000);
  return text;
}

void InstallStopSignals() {
#ifdef _WIN32
  // Ctrl-C and Ctrl-Break in the console; Windows has no SIGTERM to send a console program.
  SetConsoleCtrlHandler(NoteConsoleStop, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = NoteStopSignal;
  sigemptyset(&action.sa_mask);
  // Restarted calls keep the serial reads and writes out of EINTR; every wait polls anyway.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A dropped SSH session or closed terminal is a stop too: the run ends at its next poll,
  // its report complete.
  sigaction(SIGHUP, &action, nullptr);
  // A reader that went away (korvane-cli ... | head) must not end a download half-way: the
  // lines it cannot take are lost, the run goes on and its exit code tells the result.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

void KeepStandardStreams() {
#ifndef _WIN32
  // A program started with standard output or error closed would get these numbers for the
  // port or a file it opens, and print its lines into them.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
#endif
}

ErrStyle ErrStyle::ForStderr(bool quiet) {
  ErrStyle style;
  style.Quiet = quiet;
#ifdef _WIN32
  // A console knows the erase sequence ESC [ K only with virtual-terminal processing, which
  // Windows 10 and later turn on when asked; elsewhere the bar is redrawn with blanks. TERM
  // means nothing there.
  style.Terminal = _isatty(_fileno(stderr)) != 0;
  const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  style.Dumb = !(style.Terminal && GetConsoleMode(console, &mode) &&
                 ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                  SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (style.Terminal && GetConsoleScreenBufferInfo(console, &info) && info.srWindow.Right > info.srWindow.Left) {
    style.Columns = info.srWindow.Right - info.srWindow.Left + 1;
  } else if (const char* columns = std::getenv("COLUMNS")) {
    const int n = std::atoi(columns);
    if (n > 0) style.Columns = n;
  }
#else
  style.Terminal = isatty(STDERR_FILENO) != 0;
  const char* term = std::getenv("TERM");
  style.Dumb = term == nullptr || std::strcmp(term, "dumb") == 0;
  winsize size{};
  if (style.Terminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    style.Columns = size.ws_col;
  } else if (const char* columns = std::getenv("COLUMNS")) {
    const int n = std::atoi(columns);
    if (n > 0) style.Columns = n;
  }
#endif
  return style;
}

std::string TerminalOperator::Rate(double perSecond) {
  char text[32];
  if (perSecond >= 1000)
    std::snprintf(text, sizeof text, "%.1f kB/s", perSecond / 1000);
  else
    std::snprintf(text, sizeof text, "%.0f B/s", perSecond);
  return text;
}

void TerminalOperator::FlushStopped() {
  if (!stoppedPending_) return;
  stoppedPending_ = false;
  PutStatusString(kProcessStopped, false, Source::None);
}

void TerminalOperator::ShowProcessStopped() {
  if (!running_) {
    PutStatusString(kProcessStopped, false, Source::None);
    return;
  }
  stoppedPending_ = true;
  ProcessEvents();
}

void TerminalOperator::PutStatusString(const std::string& text, bool isError, Source source) {
  // A further error of the chain brings its own "Process stopped"; anything else comes after.
  if (isError) stoppedPending_ = false;
  FlushStopped();
  (void)source;
  // An empty error text only clears the window's error bar: there is no line to print.
  if (!(isError && text.empty())) {
    EndBarLine();
    const std::string line = std::string(isError ? "Error" : "Status") + ": " + text;
    if (outLines_) {
      outLines_(line);
    } else {
      std::fprintf(out_, "%s\n", line.c_str());
      std::fflush(out_);
    }
  }
  ProcessEvents();
}

void TerminalOperator::ShowReason(const std::string& reason) {
  // A consequence of an error ("Programming failed!" after "Timeout repeated packets!")
  // carries the first one's reason: one line says it.
  if (reason == lastReason_) return;
  lastReason_ = reason;
  Line(reason);
}

void TerminalOperator::ShowWarning(const std::string& line) { Line(line); }

std::string TerminalOperator::Words(Advice advice) const {
  return advice == Advice::ListPorts ? "the port list (korvane-cli --list-ports) shows the ports"
                                     : "run again with --resume";
}

void TerminalOperator::ProcessEvents() {
  const unsigned signals = stopSignals.load(std::memory_order_relaxed);
  if (signals == signalsSeen_) return;
  signalsSeen_ = signals;
  if (!running_) {
    signalledOutsideRun_ = true;
    return;
  }
  // As the window's close query: every request shows the status again.
  stop_ = true;
  ShowUserStopped(*this);
}

void TerminalOperator::Line(const std::string& text) {
  if (style_.Quiet) return;
  if (errLines_) {
    errLines_("korvane-cli: " + text);
    return;
  }
  if (err_ == nullptr) return;
  EndBarLine();
  std::fprintf(err_, "korvane-cli: %s\n", text.c_str());
  std::fflush(err_);
}

void TerminalOperator::RunStarted(const RunStart& start) {
  started_ = true;
  devices_.clear();
  std::string addresses;
  for (uint8_t address : start.Devices) {
    devices_.emplace_back();
    devices_.back().Address = address;
    addresses += " " + AddressText(address);
  }
  startBaud_ = start.StartBaud;
  Line(start.PortName + (start.Resume ? " (resumed)" : "") + ", package " + start.PackagePath + " (version " +
       VersionText(start.PackageVersion) + ")");
  if (const std::string signature = SignatureText(start); !signature.empty()) Line(signature);
  Line("image " + std::to_string(start.ImageBytes) + " bytes in " + std::to_string(start.PacketCount) + " packets, " +
       std::to_string(start.Devices.size()) + (start.Devices.size() == 1 ? " device:" : " devices:") +
       (addresses.empty() ? " none" : addresses));
}

void TerminalOperator::StepEnded(const StepEnd& step) {
  // Where the search found the devices: a resumed run, or a plain one whose speed change
  // went unanswered, tells where the devices were.
  if (step.Step == steps::kFindDevices && step.Result == StepResult::Ok && step.Speed != 0)
    Line("devices found at " + std::to_string(step.Speed) + " bit/s" +
         (step.Speed == startBaud_ ? " (START_BAUD)" : " (PROG_BAUD), where an interrupted run left them"));
  if (step.Step == steps::kSpeedChange || step.Step == steps::kFindDevices) {
    busMissed_ = step.Result == StepResult::Failed;
    if (step.Result != StepResult::Ok) return;
  }
  // The record says which device a step belongs to; the steps of the bus belong to none.
  if (step.Device < devices_.size()) devices_[step.Device].Reached = true;
}

void TerminalOperator::PacketDone(uint8_t address, uint64_t packets, uint64_t total, uint64_t bytes) {
  if (style_.Quiet || !style_.Progress || (err_ == nullptr && !errLines_)) return;
  if (packets == 1) {
    imageStart_ = Clock::now();
    lastDecile_ = 0;
    EndBarLine();
  }
  if (style_.Terminal && !errLines_) {
    DrawBar(address, packets, total, bytes, packets == 1 || packets >= total);
    return;
  }
  const uint64_t decile = total > 0 ? packets * 10 / total : 10;
  if (decile <= lastDecile_) return;
  lastDecile_ = decile;
  const double seconds = std::chrono::duration<double>(Clock::now() - imageStart_).count();
  Line(AddressText(address) + ": " + std::to_string(decile * 10) + " % (" + std::to_string(packets) + "/" +
       std::to_string(total) + " packets, " + Rate(seconds > 0 ? bytes / seconds : 0) + ")");
}

void TerminalOperator::DrawBar(uint8_t address, uint64_t packets, uint64_t total, uint64_t bytes, bool force) {
  const Clock::time_point now = Clock::now();
  if (!force && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;

  const double seconds = std::chrono::duration<double>(now - imageStart_).count();
  std::string rate, left;
  if (seconds > 0.05 && packets > 0) {
    rate = Rate(bytes / seconds);
    const auto remaining = static_cast<int64_t>(
        seconds * static_cast<double>(total - std::min(packets, total)) / static_cast<double>(packets) + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld left", static_cast<long long>(remaining / 60),
                  static_cast<long long>(remaining % 60));
    left = text;
  }
  const std::string head = AddressText(address) + " [";
  std::string tail = "] " + std::to_string(std::min(packets, total)) + "/" + std::to_string(total) + " packets";
  if (!rate.empty()) tail += "  " + rate;
  // The last column stays free: a terminal that wraps there would break the redraw.
  const int columns = std::max(style_.Columns, kNarrowest) - 1;
  if (!left.empty() && static_cast<int>(head.size() + tail.size() + left.size()) + 2 + 10 <= columns)
    tail += "  " + left;
  const int width = std::max(10, columns - static_cast<int>(head.size() + tail.size()));
  const int filled =
      total > 0 ? static_cast<int>(std::min(packets, total) * static_cast<uint64_t>(width) / total) : width;
  std::string line = head + std::string(filled, '#') + std::string(width - filled, '-') + tail;

  std::string text = "\r" + line;
  if (style_.Dumb) {
    // Blanks over what a longer line left, instead of the erase sequence.
    if (barLength_ > line.size()) text += std::string(barLength_ - line.size(), ' ');
  } else {
    text += "\033[K";
  }
  std::fputs(text.c_str(), err_);
  std::fflush(err_);
  barLength_ = line.size();
  barLineOpen_ = true;
}

void TerminalOperator::ImageEnded(const ImageEnd& image) {
  EndBarLine();
  if (image.Device < devices_.size()) {
    devices_[image.Device].HasImage = true;
    devices_[image.Device].Image = image;
    devices_[image.Device].Reached = true;
  }
}

void TerminalOperator::DeviceEnded(const DeviceEnd& device) {
  if (device.Device < devices_.size()) devices_[device.Device].End = device;
}

void TerminalOperator::RunEnded(const RunEnd& end) {
  if (!started_) return;
  const bool stopped = end.ExitCode == static_cast<int>(RunResult::Stopped);
  for (const Device& d : devices_) {
    std::string text = AddressText(d.Address) + ": ";
    switch (d.End.Result) {
      case DeviceResult::Ok: text += "ok"; break;
      case DeviceResult::Failed:
      case DeviceResult::Stopped:
        text += std::string(d.End.Result == DeviceResult::Failed ? "failed" : "stopped") + " at the " +
                DescribeStep(d.End.Step);
        break;
      case DeviceResult::NotReached:
        // Nobody answered at either speed: the device was looked for, not left out.
        text += busMissed_ && !stopped ? "not found at either speed" : "not reached";
        break;
      case DeviceResult::Unfinished: text += "unfinished (the run ended before its last step)"; break;
    }
    if (d.HasImage) {
      const double seconds = static_cast<double>(d.Image.Milliseconds) / 1000;
      text += ", " + std::to_string(d.Image.Bytes) + " bytes in " + Seconds(d.Image.Milliseconds) + ", " +
              Rate(seconds > 0 ? d.Image.Bytes / seconds : 0);
      if (d.Image.Repeats > 0) text += ", " + std::to_string(d.Image.Repeats) + " repeats";
    }
    Line(text);
  }
  if (stopped && !end.Reason.empty()) Line(end.Reason);
}

void TerminalOperator::TrafficLine(const std::string& line) {
  if (errLines_) {
    errLines_(line);
    return;
  }
  if (err_ == nullptr) return;
  EndBarLine();
  std::fprintf(err_, "%s\n", line.c_str());
  std::fflush(err_);
}

void TerminalOperator::EndBarLine() {
  if (!barLineOpen_) return;
  std::fputc('\n', err_);
  std::fflush(err_);
  barLineOpen_ = false;
  barLength_ = 0;
}

}  // namespace korvane::cli
