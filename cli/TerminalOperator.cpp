#include "cli/TerminalOperator.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <thread>

namespace korvane::cli {
namespace {

// Set from a signal handler (POSIX) or the console's control thread (Windows): a lock-free
// atomic serves both.
std::atomic<bool> stopSignal{false};
static_assert(std::atomic<bool>::is_always_lock_free);

#ifdef _WIN32
BOOL WINAPI NoteConsoleStop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  stopSignal = true;
  return TRUE;
}
#else
extern "C" void NoteStopSignal(int) { stopSignal = true; }
#endif

}  // namespace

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
#endif
}

bool CanDrawBars(std::FILE* stream) {
#ifdef _WIN32
  if (!_isatty(_fileno(stream))) return false;
  // The bar redraws its line with "\r" and clears the rest with ESC [ K, which a Windows
  // console understands only with virtual-terminal processing on (Windows 10 and later).
  const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

void TerminalOperator::PutStatusString(const std::string& text, bool isError, Source) {
  // An empty error text only clears the window's error bar: there is no line to print.
  if (!(isError && text.empty())) {
    EndBarLine();
    std::fprintf(out_, "%s: %s\n", isError ? "Error" : "Status", text.c_str());
    std::fflush(out_);
  }
  ProcessEvents();
}

void TerminalOperator::ProcessEvents() {
  if (!stopSignal.exchange(false)) return;
  if (!running_) {
    signalledOutsideRun_ = true;
    return;
  }
  // As the window's close query: every request shows the status again.
  stop_ = true;
  SetErrorStatus(*this, Source::None, "User stopped process..");
}

void TerminalOperator::Pause(int64_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void TerminalOperator::ShowProgress(Bar bar, const BarState& state) {
  if (bar != Bar::ProgressBar1 || !bar_) return;
  // A bar stopped at its maximum looks alike before and after a step; the address shown for
  // each device's pass tells that its next bar change is the set-up of its transfer.
  const bool newTransfer = newDevice_;
  newDevice_ = false;
  if (newTransfer) {
    EndBarLine();
    sent_ = 0;
    total_ = state.Max - state.Min + 1;
    started_ = Clock::now();
    bytesAtStart_ = port_ ? port_->BytesSent() : 0;
  } else {
    ++sent_;
  }
  DrawBar(newTransfer || sent_ >= total_);
}

void TerminalOperator::EndBarLine() {
  if (!barLineOpen_) return;
  std::fputc('\n', bar_);
  std::fflush(bar_);
  barLineOpen_ = false;
}

void TerminalOperator::DrawBar(bool force) {
  const Clock::time_point now = Clock::now();
  if (!force && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;

  constexpr int kWidth = 24;
  const int64_t total = std::max<int64_t>(total_, 1);
  const int64_t sent = std::min(sent_, total);
  const int filled = static_cast<int>(sent * kWidth / total);
  const std::string gauge = std::string(filled, '#') + std::string(kWidth - filled, '-');

  const double seconds = std::chrono::duration<double>(now - started_).count();
  const uint64_t bytes = port_ ? port_->BytesSent() - bytesAtStart_ : 0;
  char rate[32] = "";
  char left[32] = "";
  if (seconds > 0.05 && sent > 0) {
    const double perSecond = bytes / seconds;
    if (perSecond >= 1024)
      std::snprintf(rate, sizeof rate, "%.1f kB/s", perSecond / 1024);
    else
      std::snprintf(rate, sizeof rate, "%.0f B/s", perSecond);
    const auto remaining = static_cast<int64_t>(seconds * (total - sent) / sent + 0.5);
    std::snprintf(left, sizeof left, "%lld:%02lld left", static_cast<long long>(remaining / 60),
                  static_cast<long long>(remaining % 60));
  }
  std::fprintf(bar_, "\r%s [%s] %lld/%lld packets  %s  %s\033[K", address_.c_str(), gauge.c_str(),
               static_cast<long long>(sent), static_cast<long long>(total), rate, left);
  std::fflush(bar_);
  barLineOpen_ = true;
}

}  // namespace korvane::cli
