// A PostgreSQL 15 server of the test's own, in a folder of its own under the temporary folder:
// initdb makes the cluster and pg_ctl starts it (waiting until it accepts connections), as the
// unprivileged user postgres when the tests run as root (PostgreSQL refuses to run as root).
// It listens on a Unix socket in its folder only, so that tests side by side never meet; it is
// stopped by the process id in its postmaster.pid, and its folder removed.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

class PostgresServer {
 public:
  // Debian's PostgreSQL 15 programs.
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  // Whether the programs are there: a test without them says so and is skipped.
  static bool Available() { return std::filesystem::exists(std::string(kBin) + "/pg_ctl"); }

  PostgresServer() {
    char pattern[] = "/tmp/korvane-pg-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "no folder for the server";
      return;
    }
    dir_ = pattern;
    data_ = dir_ + "/data";
    log_ = dir_ + "/server.log";
    OwnByServer(dir_);
    if (!RunAsServer({std::string(kBin) + "/initdb", "-D", data_, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                      "--no-sync"})) {
      ADD_FAILURE() << "initdb failed";
      return;
    }
    // Sockets only, in the folder; small settings for a test.
    std::ofstream(data_ + "/postgresql.conf", std::ios::app)
        << "listen_addresses = ''\nunix_socket_directories = '" << dir_ << "'\nport = 5432\n"
        << "fsync = on\nmax_connections = 60\nshared_buffers = 16MB\n";
    Start();
    if (!Psql("CREATE DATABASE line")) ADD_FAILURE() << "the database line was not made: " << Log();
  }
  ~PostgresServer() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // The connection to the database "line" as korvane-cli's --ledger takes it.
  std::string Conninfo(const std::string& database = "line") const {
    return "host=" + dir_ + " port=5432 user=postgres dbname=" + database;
  }
  std::string Uri(const std::string& database = "line") const {
    std::string socket;
    for (char c : dir_) socket += c == '/' ? std::string("%2F") : std::string(1, c);
    return "postgresql://postgres@" + socket + ":5432/" + database;
  }
  const std::string& Folder() const { return dir_; }

  // Starts the server and waits until it accepts connections (pg_ctl -w).
  void Start() {
    if (!RunAsServer({std::string(kBin) + "/pg_ctl", "-D", data_, "-l", log_, "-w", "-t", "60", "start"}))
      ADD_FAILURE() << "the server did not start: " << Log();
    pid_ = PostmasterPid();
    ASSERT_GT(pid_, 0) << Log();
  }
  // Stops the server by its process id (a fast shutdown: its sessions are ended) and waits
  // until it is gone.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (kill(pid_, 0) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(kill(pid_, 0), 0) << "the server " << pid_ << " did not stop";
    pid_ = 0;
  }
  pid_t Pid() const { return pid_; }

  // Runs sql through psql against database; true when it succeeded. *out: what it printed
  // (unaligned, tuples only).
  bool Psql(const std::string& sql, std::string* out = nullptr, const std::string& database = "postgres") const {
    const std::string file = dir_ + "/psql.out";
    const bool ok = RunAsServer({std::string(kBin) + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                                 dir_, "-p", "5432", "-U", "postgres", "-d", database, "-o", file, "-c", sql});
    if (out != nullptr) {
      std::ifstream in(file);
      out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      while (!out->empty() && out->back() == '\n') out->pop_back();
    }
    return ok;
  }
  // One value of a query on the database line.
  std::string Value(const std::string& sql) const {
    std::string out;
    EXPECT_TRUE(Psql(sql, &out, "line")) << sql << "\n" << Log();
    return out;
  }

  // The server's log and what its programs said.
  std::string Log() const {
    std::string text;
    for (const std::string& file : {log_, dir_ + "/tools.log"}) {
      std::ifstream in(file);
      text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }

 private:
  // The user the server runs as: postgres when this process is root, else this process's own.
  static bool AsRoot() { return geteuid() == 0; }
  static void OwnByServer(const std::string& path) {
    if (!AsRoot()) return;
    if (const passwd* pw = getpwnam("postgres")) {
      if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) ADD_FAILURE() << "chown " << path;
    }
  }
  // Runs argv to its end, as the user postgres when this process is root; true on exit 0.
  bool RunAsServer(const std::vector<std::string>& argv) const {
    const std::string toolLog = dir_ + "/tools.log";
    const passwd* pw = AsRoot() ? getpwnam("postgres") : nullptr;
    if (AsRoot() && pw == nullptr) {
      ADD_FAILURE() << "no user postgres to run the server as";
      return false;
    }
    const uid_t uid = pw != nullptr ? pw->pw_uid : 0;
    const gid_t gid = pw != nullptr ? pw->pw_gid : 0;
    const pid_t child = fork();
    if (child == 0) {
      if (pw != nullptr && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
      // What the programs say goes into their own log, not into the test's output.
      const int log = open(toolLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      if (chdir("/") != 0) _exit(126);
      execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  pid_t PostmasterPid() const {
    std::ifstream in(data_ + "/postmaster.pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::string dir_;
  std::string data_;
  std::string log_;
  pid_t pid_ = 0;
};

}  // namespace korvane::test
