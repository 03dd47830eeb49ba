// Child processes for the end-to-end tests: korvane-devsim on its pseudo-terminal and
// korvane-cli against it. Every wait is bounded; a child is ended by its process id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvane::test {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Reads what fd offers until the deadline passes or until stop(text) says enough; false on
// time-out. fd is non-blocking.
template <typename Stop>
bool ReadUntil(int fd, std::string& text, Clock::time_point deadline, Stop stop) {
  while (!stop(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return stop(text);  // the writer has gone
    }
  }
  return true;
}

// The files that a program's --report FILE (or --report=FILE) wrote; in a FILE with {port} or
// {time}, those stand for any text. None for "-" or no --report.
inline std::vector<std::filesystem::path> ReportFiles(const std::vector<std::string>& argv) {
  std::string pattern;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == "--report" && i + 1 < argv.size()) pattern = argv[i + 1];
    if (argv[i].rfind("--report=", 0) == 0) pattern = argv[i].substr(9);
  }
  if (pattern.empty() || pattern == "-") return {};
  const std::filesystem::path path(pattern);
  std::string name = path.filename().string();
  if (name.find('{') == std::string::npos)
    return std::filesystem::is_regular_file(path) ? std::vector{path} : std::vector<std::filesystem::path>{};
  // Each {...} matches any text; the rest must match as it is.
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t open = name.find('{', from);
    parts.push_back(name.substr(from, open == std::string::npos ? std::string::npos : open - from));
    if (open == std::string::npos) break;
    from = name.find('}', open) + 1;
  }
  const auto matches = [&](const std::string& file) {
    size_t at = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const size_t found = i == 0 ? (file.rfind(parts[0], 0) == 0 ? 0 : std::string::npos) : file.find(parts[i], at);
      if (found == std::string::npos) return false;
      at = found + parts[i].size();
    }
    return parts.back().empty() ||
           (file.size() >= parts.back().size() &&
            file.compare(file.size() - parts.back().size(), std::string::npos, parts.back()) == 0);
  };
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file() && matches(entry.path().filename().string())) files.push_back(entry.path());
  return files;
}

inline void ExpectReportsKeepToTheSchema(const std::vector<std::filesystem::path>& files);

class Child {
 public:
  // Starts argv[0] with stdout (and stderr, unless errFd is given) on pipes of our own; with
  // input, its stdin too (InFd). A --report FILE among argv is checked against the report's
  // schema when the program has ended: every report a test makes is held to it.
  explicit Child(const std::vector<std::string>& argv, int errFd = -1, bool input = false) : argv_(argv) {
    int out[2], err[2], in[2] = {-1, -1};
    if (pipe(out) != 0 || pipe(err) != 0 || (input && pipe(in) != 0)) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (input) {
        dup2(in[0], STDIN_FILENO);
        close(in[1]);
      }
      dup2(out[1], STDOUT_FILENO);
      dup2(errFd >= 0 ? errFd : err[1], STDERR_FILENO);
      close(out[0]);
      close(err[0]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (input) {
      close(in[0]);
      in_ = in[1];
    }
    out_ = out[0];
    err_ = err[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    if (in_ >= 0) close(in_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  int OutFd() const { return out_; }
  int InFd() const { return in_; }
  // Standard error's pipe (-1 when it was given errFd instead).
  int ErrFd() const { return err_; }

  // Waits for the exit, collecting its output; the exit code (128 + n after signal n), or
  // -1 when it has not ended within the time.
  int Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;  // never started: no pid to wait for
    const auto deadline = Clock::now() + limit;
    while (status_ < 0) {
      Drain();
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        CheckReports();
        break;
      }
      if (Clock::now() > deadline) return -1;
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      poll(p, 2, 10);
    }
    Drain();
    return status_;
  }

  // Collects what the pipes hold now, without waiting.
  void Drain() {
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_, buffer, sizeof buffer)) > 0) Out.append(buffer, static_cast<size_t>(n));
    while ((n = read(err_, buffer, sizeof buffer)) > 0) Err.append(buffer, static_cast<size_t>(n));
  }

  std::string Out;
  std::string Err;

 private:
  void CheckReports() const { ExpectReportsKeepToTheSchema(ReportFiles(argv_)); }

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int in_ = -1;
  int status_ = -1;
};

// One line of korvane-devsim's log.jsonl: the fields the tests compare.
struct LogEntry {
  std::string Dir;    // "in" or "out"
  std::string Event;  // "accepted", "image", "refused", "garbled", ...
  std::string Addr;   // "0x10"
  std::string Data;   // the packet's bytes in hex
};

inline std::vector<LogEntry> ReadLog(const std::filesystem::path& file) {
  // Every value the tests read is a JSON string; no escapes occur in them.
  auto field = [](const std::string& line, const std::string& key) {
    const std::string start = "\"" + key + "\":\"";
    const size_t at = line.find(start);
    if (at == std::string::npos) return std::string();
    const size_t from = at + start.size();
    return line.substr(from, line.find('"', from) - from);
  };
  std::vector<LogEntry> entries;
  std::ifstream log(file);
  for (std::string line; std::getline(log, line);)
    entries.push_back({field(line, "dir"), field(line, "event"), field(line, "addr"), field(line, "bytes")});
  return entries;
}

// korvane-devsim, ready once it has printed its PORT line (Port stays empty when none came).
// With an outDir it is started with "--out outDir" before args, and its files can be read
// back after Stop; without, args are passed exactly as given. With buses above 1 it is
// started with "--buses N" and ready once it has printed all N PORT lines (Ports).
class Simulator {
 public:
  // input: its standard input is a pipe of ours, for Send (--fixture's commands).
  explicit Simulator(const std::vector<std::string>& args, const std::filesystem::path& outDir = {}, size_t buses = 1,
                     bool input = false)
      : outDir_(outDir) {
    std::vector<std::string> argv{KORVANE_DEVSIM};
    if (!outDir.empty()) argv.insert(argv.end(), {"--out", outDir.string()});
    if (buses > 1) argv.insert(argv.end(), {"--buses", std::to_string(buses)});
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<Child>(argv, -1, input);
    std::string text;
    const auto lines = [buses](const std::string& t) {
      return static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) >= buses;
    };
    ReadUntil(child_->OutFd(), text, Clock::now() + std::chrono::seconds(10), lines);
    size_t from = 0;
    for (size_t end; Ports.size() < buses && (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
      if (text.compare(from, 5, "PORT ") != 0) break;
      Ports.push_back(text.substr(from + 5, end - from - 5));
    }
    if (Ports.size() != buses) Ports.clear();
    if (!Ports.empty()) Port = Ports.front();
    stdout_ = text.substr(from);
  }

  // Waits up to limit for a line on stdout after the PORT lines (with --echo-log: a log
  // entry) that contains needle; lines before it are passed over. False on time-out.
  bool WaitForLine(const std::string& needle, std::chrono::milliseconds limit) {
    return WaitForLineWithAll({needle}, limit);
  }

  // The same for a line that contains every one of needles.
  bool WaitForLineWithAll(const std::vector<std::string>& needles, std::chrono::milliseconds limit) {
    auto found = [&](const std::string& text) {
      for (size_t end; (end = text.find('\n', searched_)) != std::string::npos; searched_ = end + 1) {
        const std::string line = text.substr(searched_, end - searched_);
        if (std::all_of(needles.begin(), needles.end(),
                        [&](const std::string& n) { return line.find(n) != std::string::npos; })) {
          searched_ = end + 1;
          return true;
        }
      }
      return false;
    };
    return ReadUntil(child_->OutFd(), stdout_, Clock::now() + limit, found);
  }

  // Ends the simulator by its pid (SIGTERM, or the signal given) and waits for its files;
  // its exit code (-1 when it did not end in time; it is killed with the Simulator then).
  int Stop(int signal = SIGTERM) {
    if (!stopped_) {
      if (child_->Pid() <= 0) return -1;  // kill(-1) would reach every process of ours
      kill(child_->Pid(), signal);
      code_ = child_->Wait(std::chrono::seconds(10));
      stopped_ = true;
    }
    return code_;
  }

  // Writes line and a newline to its standard input; false when it cannot.
  bool Send(const std::string& line) {
    const std::string text = line + "\n";
    return child_->InFd() >= 0 && write(child_->InFd(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Its process id, for a signal such as the power cycle (SIGUSR1).
  pid_t Pid() const { return child_->Pid(); }

  // What it has written to stderr so far: its reason when it gave no port.
  const std::string& Stderr() {
    child_->Drain();
    return child_->Err;
  }

  const std::filesystem::path& OutDir() const { return outDir_; }

  // What the device at address received as its image (after Stop); of several buses, on bus
  // number bus (from 1).
  Bytes Image(uint8_t address, size_t bus = 0) const {
    char name[32];
    std::snprintf(name, sizeof name, "device-0x%02X.bin", address);
    const std::filesystem::path folder = bus > 0 ? outDir_ / ("bus-" + std::to_string(bus)) : outDir_;
    std::ifstream file(folder / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  // The log, in order (after Stop).
  std::vector<LogEntry> Log() const { return ReadLog(outDir_ / "log.jsonl"); }

  // The log's incoming packets with the given event, as (address, hex bytes), in order.
  std::vector<std::pair<std::string, std::string>> Incoming(const std::string& event) const {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const LogEntry& e : Log())
      if (e.Dir == "in" && e.Event == event) entries.emplace_back(e.Addr, e.Data);
    return entries;
  }

  std::string Port;                // the first bus's port
  std::vector<std::string> Ports;  // every bus's port, in order

 private:
  std::filesystem::path outDir_;
  std::unique_ptr<Child> child_;
  std::string stdout_;   // stdout after the PORT line, read so far
  size_t searched_ = 0;  // where the next WaitForLine looks
  bool stopped_ = false;
  int code_ = -1;
};

// Each line of every file is a line of the report's schema (docs/report.schema.json).
inline void ExpectReportsKeepToTheSchema(const std::vector<std::filesystem::path>& files) {
#ifdef KORVANE_CHECK_REPORT
  if (files.empty()) return;
  std::vector<std::string> check{"/usr/bin/env", "python3", KORVANE_CHECK_REPORT, KORVANE_REPORT_SCHEMA};
  for (const auto& file : files) check.push_back(file.string());
  Child checker(check);
  EXPECT_EQ(checker.Wait(std::chrono::seconds(60)), 0) << "a report does not keep to its schema:\n"
                                                      << checker.Out << checker.Err;
#else
  (void)files;
#endif
}

}  // namespace korvane::test
