// Standard output and error shared by the threads of several ports: each line is written whole
// under one lock, so lines never mix and each port's lines keep their order. On a terminal,
// standard error also holds a board with one row per port, taken away before any other line
// is written and drawn again by the main thread. State is what a port's row shows; its Last
// member keeps the port's last standard output line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::cli {

template <typename State>
class Console {
 public:
  // row: a port's row of the board, from its name and state.
  using Row = std::function<std::string(const std::string&, const State&)>;
  Console(const std::vector<std::string>& ports, std::FILE* board, Row row)
      : ports_(ports), states_(ports.size()), board_(board), row_(std::move(row)) {}

  // A line of a port on stdout (toErr false) or stderr: "[PORT] text".
  void Line(size_t port, const std::string& text, bool toErr = false) {
    const std::lock_guard<std::mutex> lock(mutex_);
    EraseBoard();
    std::FILE* file = toErr ? stderr : stdout;
    std::fprintf(file, "[%s] %s\n", ports_[port].c_str(), text.c_str());
    std::fflush(file);
    if (!toErr) states_[port].Last = text;
  }

  // A line of no port on file, the board taken away for good first when endBoard.
  void Plain(const std::string& text, std::FILE* file = stderr, bool endBoard = true) {
    const std::lock_guard<std::mutex> lock(mutex_);
    EraseBoard();
    if (endBoard) board_ = nullptr;
    std::fprintf(file, "%s\n", text.c_str());
    std::fflush(file);
  }

  template <typename Change>
  void Update(size_t port, Change change) {
    const std::lock_guard<std::mutex> lock(mutex_);
    change(states_[port]);
  }

  State Get(size_t port) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return states_[port];
  }

  bool HasBoard() const { return board_ != nullptr; }

  void DrawBoard() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!board_) return;
    EraseBoard();
    for (size_t i = 0; i < states_.size(); ++i) std::fprintf(board_, "%s\033[K\n", row_(ports_[i], states_[i]).c_str());
    std::fflush(board_);
    drawnLines_ = states_.size();
  }

 private:
  void EraseBoard() {
    if (!board_ || drawnLines_ == 0) return;
    std::fprintf(board_, "\033[%zuF\033[J", drawnLines_);
    std::fflush(board_);
    drawnLines_ = 0;
  }

  std::mutex mutex_;
  const std::vector<std::string>& ports_;
  std::vector<State> states_;
  std::FILE* board_;
  Row row_;
  size_t drawnLines_ = 0;
};

// Runs body(i) for every port i, each on a thread of its own, and draws the console's board
// five times a second until every one has returned. Whatever escapes body(i), and a thread
// that cannot be started, is failed(i), called inside the catch block (UnexpectedErrorText
// names what was caught): it ends that port alone.
template <typename State, typename Body, typename Failed>
void RunEachPort(Console<State>& console, size_t ports, Body body, Failed failed) {
  std::mutex doneMutex;
  std::condition_variable doneSignal;
  size_t done = 0;
  const auto finished = [&] {
    const std::lock_guard<std::mutex> lock(doneMutex);
    ++done;
    doneSignal.notify_all();
  };
  std::vector<std::thread> threads;
  threads.reserve(ports);
  for (size_t i = 0; i < ports; ++i) {
    try {
      threads.emplace_back([&, i] {
        try {
          body(i);
        } catch (...) {
          failed(i);
        }
        finished();
      });
    } catch (...) {
      failed(i);
      finished();
    }
  }
  std::unique_lock<std::mutex> lock(doneMutex);
  while (done < ports) {
    lock.unlock();
    console.DrawBoard();
    lock.lock();
    doneSignal.wait_for(lock, std::chrono::milliseconds(200), [&] { return done == ports; });
  }
  lock.unlock();
  for (std::thread& t : threads) t.join();
}

}  // namespace korvane::cli
