// The termios backend: every port on Linux and other POSIX systems, pseudo-terminals too.
#ifndef _WIN32

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef __linux__
#include <linux/serial.h>
#endif

#include "link/OutputDrain.h"
#include "link/PortAccess.h"
#include "link/PortIo.h"
#include "link/PortList.h"
#include "link/SerialPort.h"
#include "link/TermiosSpeed.h"

namespace korvane {

namespace {

// EIO, ENXIO and ENODEV are what a vanished device (a pulled adapter, a pseudo-terminal
// whose other end closed) answers with.
bool IsGoneErrno(int e) { return e == EIO || e == ENXIO || e == ENODEV; }

int FailureOf(int e) { return IsGoneErrno(e) ? kSerialGone : kSerialFailed; }

class PosixSerialPort : public SerialPort {
 public:
  ~PosixSerialPort() override { ClosePort(); }

  void OpenPort(const std::string& name) override {
    if (fd_ >= 0) {
      SetOk();
      return;
    }
    const std::string path = PortDevicePath(name);
    if (path.empty()) {
      Fail(PortFault::NotFound, "\"" + name + "\" names no device");
      return;
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      FailOpen(path, e);
      return;
    }
    if (!isatty(fd)) {
      close(fd);
      FailNotSerial(path);
      return;
    }
    // flock keeps out a second port object of any process, also one that opens the device
    // through another name (root ignores TIOCEXCL); TIOCEXCL keeps out programs that do not
    // use flock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      FailBusy(path);
      return;
    }
    ioctl(fd, TIOCEXCL);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
      const int e = errno;
      Release(fd);
      Fail(PortFault::Other, path + ": its settings cannot be read: " + std::strerror(e));
      return;
    }
    // Put back at close, so that the port is left as it was found.
    saved_ = tio;
    MakeRaw(tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
      const int e = errno;
      Release(fd);
      Fail(PortFault::Other, path + ": raw 8N1 settings were refused: " + std::strerror(e));
      return;
    }
    tcflush(fd, TCIOFLUSH);
#ifdef __linux__
    // FTDI-type adapters otherwise hold received bytes back for up to 16 ms.
    // Put back at close, as the settings are.
    serial_struct serial{};
    lowLatencySet_ = false;
    lowLatency_ = LowLatency::NotOffered;
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
      lowLatency_ = LowLatency::Taken;
      if ((serial.flags & ASYNC_LOW_LATENCY) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        lowLatencySet_ = ioctl(fd, TIOCSSERIAL, &serial) == 0;
        if (!lowLatencySet_) lowLatency_ = LowLatency::Refused;
      }
    }
    int lsr = 0;
    lineStatus_ = ioctl(fd, TIOCSERGETLSR, &lsr) == 0;
    // A pseudo-terminal has no transmitter to drain and no bus to turn: its queue only
    // counts what the other side has not read yet, which is no reason to wait.
    struct stat st {};
    noWire_ = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major_of(st.st_rdev) >= kPtySlaveMajorFirst &&
              major_of(st.st_rdev) <= kPtySlaveMajorLast;
#endif
    fd_ = fd;
    path_ = path;
    speed_ = 0;
    StartFresh();
    SetOk();
  }

  void ConfigurePort(int32_t speed) override {
    const speed_t constant = TermiosSpeed(speed);
    if (fd_ < 0) {
      Fail(PortFault::Other, "the port is not open");
      return;
    }
    const std::string what = path_ + ": the speed " + std::to_string(speed) + " bit/s";
    if (constant == B0) {
      Fail(PortFault::Other, what + " is not one of the supported speeds");
      return;
    }
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) {
      const int e = errno;
      Fail(PortFault::Other, what + " cannot be set: " + std::strerror(e));
      error_ = FailureOf(e);
      return;
    }
    MakeRaw(tio);
    cfsetispeed(&tio, constant);
    cfsetospeed(&tio, constant);
    // tcsetattr succeeds when any part was applied: read back what the driver took.
    termios applied{};
    if (tcsetattr(fd_, TCSANOW, &tio) != 0 || tcgetattr(fd_, &applied) != 0) {
      const int e = errno;
      Fail(PortFault::Other, what + " was refused: " + std::strerror(e));
      error_ = FailureOf(e);
      return;
    }
    if (cfgetospeed(&applied) != constant) {
      Fail(PortFault::Other, what + " was not taken by the driver");
      return;
    }
    speed_ = speed;
    SetOk();
  }

  void SetRts(bool on) override {
    if (rs485_ != KernelRs485::Active) SetModemLine(ModemLines::Rts, TIOCM_RTS, on);
  }
  void SetDtr(bool on) override { SetModemLine(ModemLines::Dtr, TIOCM_DTR, on); }

  void SendBytes(const uint8_t* data, size_t count) override {
    if (fd_ < 0) {
      error_ = kSerialFailed;
      return;
    }
    size_t done = 0;
    int stalls = 0;
    while (done < count) {
      const ssize_t n = write(fd_, data + done, count - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The output queue is full: wait for room, but not for ever.
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, kWriteStallMs) > 0 && (p.revents & POLLOUT) != 0) continue;
        if (++stalls < kWriteStallRounds) continue;
        error_ = kSerialFailed;
        return;
      }
      error_ = n < 0 ? FailureOf(errno) : kSerialFailed;
      return;
    }
    drain_.Sent(count, speed_);
    error_ = kSerialOk;
  }

  int OutputPending() override {
    if (fd_ < 0) {
      error_ = kSerialFailed;
      return 0;
    }
    // The transmitter-empty bit is the exact answer where the driver gives it: the queue
    // count leaves out the UART's FIFO and shift register, and the bus must not turn before
    // the last stop bit has left.
    if (noWire_) {
      error_ = kSerialOk;
      return lastPending_ = 0;
    }
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0) {
      error_ = FailureOf(errno);
      return 0;
    }
    error_ = kSerialOk;
    lastPending_ = queued;
#ifdef __linux__
    int lsr = 0;
    if (queued == 0 && lineStatus_ && ioctl(fd_, TIOCSERGETLSR, &lsr) == 0 && (lsr & TIOCSER_TEMT) == 0)
      lastPending_ = 1;
#endif
    return lastPending_;
  }

  int64_t NapForOutput() override { return drain_.Nap(lastPending_, speed_); }

#if defined(__linux__) && defined(TIOCGICOUNT)
  std::string TakeLineFaults() override {
    serial_icounter_struct now{};
    if (fd_ < 0 || noCounters_) return {};
    // A pseudo-terminal and many USB adapters have none: asked once an open.
    if (ioctl(fd_, TIOCGICOUNT, &now) != 0) {
      noCounters_ = true;
      return {};
    }
    std::string text;
    const auto add = [&text](int count, const char* what) {
      if (count <= 0) return;
      text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + what;
    };
    if (countsValid_) {
      add(now.brk - counts_.brk, "breaks");
      add(now.frame - counts_.frame, "framing errors");
      add(now.parity - counts_.parity, "parity errors");
      add(now.overrun + now.buf_overrun - counts_.overrun - counts_.buf_overrun, "overruns");
    }
    counts_ = now;
    countsValid_ = true;
    return text;
  }
#endif

  int ReceiveBytes(uint8_t* buffer, int count, int timeoutMs) override {
    if (fd_ < 0 || count < 1) {
      error_ = kSerialFailed;
      return 0;
    }
    if (!received_.Empty()) {
      error_ = kSerialOk;
      return received_.Take(buffer, count);
    }
    // Nothing held: wait for the line first (right after a transmit nothing is there yet),
    // then take all that has arrived in one read.
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs > 0 ? timeoutMs : 0);
    if (ready < 0) {
      // A signal (the stop request) goes back to the link at once, as a time-out.
      error_ = errno == EINTR ? kSerialTimeout : kSerialFailed;
      return 0;
    }
    if (ready == 0) {
      error_ = kSerialTimeout;
      return 0;
    }
    if ((p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      error_ = kSerialGone;
      return 0;
    }
    const ssize_t n = read(fd_, received_.Room(), ReceiveBuffer::kCapacity);
    if (n > 0) {
      received_.Filled(static_cast<size_t>(n));
      error_ = kSerialOk;
      return received_.Take(buffer, count);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      error_ = kSerialTimeout;
      return 0;
    }
    // With VMIN 1 an empty read means hang-up.
    error_ = n == 0 || IsGoneErrno(errno) ? kSerialGone : kSerialFailed;
    return 0;
  }

  void ClosePort() override {
    if (fd_ >= 0) {
      RestoreRs485();
#ifdef __linux__
      serial_struct serial{};
      if (lowLatencySet_ && ioctl(fd_, TIOCGSERIAL, &serial) == 0) {
        serial.flags &= ~ASYNC_LOW_LATENCY;
        ioctl(fd_, TIOCSSERIAL, &serial);
      }
      lowLatencySet_ = false;
#endif
      // A vanished device refuses this; there is nothing left to restore then.
      tcsetattr(fd_, TCSANOW, &saved_);
      Release(fd_);
    }
    fd_ = -1;
    speed_ = 0;
    lineStatus_ = false;
    noWire_ = false;
    countsValid_ = false;
    noCounters_ = false;
    StartFresh();
    SetOk();
  }

  int LastErrorCode() const override { return error_; }
  PortFault LastFault() const override { return fault_; }
  std::string LastFaultText() const override { return faultText_; }
  int32_t Speed() const override { return speed_; }

 private:
  static constexpr int kWriteStallMs = 100;
  static constexpr int kWriteStallRounds = 20;

  // 8N1, raw, no flow control, reads that never block (VMIN 1 with O_NONBLOCK, so that an
  // empty read can only mean hang-up).
  static void MakeRaw(termios& tio) {
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | BRKINT | PARMRK | INPCK);
    // A break on a dead line, and a byte with a framing or parity error, are line faults,
    // not data: the driver drops them (a break would read as 00).
    tio.c_iflag |= IGNBRK | IGNPAR;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
  }

  // The next open of the port, by this or another process, must find it free even while
  // someone else still holds the device open.
  static void Release(int fd) {
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
    close(fd);
  }

  void SetModemLine(ModemLines::Line which, int line, bool on) {
    if (fd_ < 0 || !lines_.NeedsRequest(which, on)) return;
    if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line) == 0)
      lines_.Applied(which, on);
    else
      lines_.Refused(which);
  }

  // A port opened or closed: nothing is known of its lines, queue or input.
  void StartFresh() {
    lines_.Forget();
    received_.Clear();
    drain_.Reset();
    lastPending_ = 0;
    if (fd_ >= 0 && rs485Wanted_) EnableRs485();
  }

  void RequestKernelRs485() override { rs485Wanted_ = true; }
  KernelRs485 KernelRs485State() const override { return rs485_; }

  void EnableRs485() {
    rs485_ = KernelRs485::NotOffered;
#if defined(__linux__) && defined(TIOCSRS485)
    serial_rs485 conf{};
    if (ioctl(fd_, TIOCGRS485, &conf) != 0) return;
    rs485Saved_ = conf;
    conf.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    conf.flags &= ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX);
    conf.delay_rts_before_send = 0;
    conf.delay_rts_after_send = 0;
    if (ioctl(fd_, TIOCSRS485, &conf) == 0) rs485_ = KernelRs485::Active;
#endif
  }

  // The driver keeps the mode beyond the close: leave the port as it was found.
  void RestoreRs485() {
#if defined(__linux__) && defined(TIOCSRS485)
    if (rs485_ == KernelRs485::Active) ioctl(fd_, TIOCSRS485, &rs485Saved_);
#endif
  }

  void SetOk() {
    error_ = kSerialOk;
    fault_ = PortFault::None;
    faultText_.clear();
  }

  void Fail(PortFault fault, const std::string& text) {
    error_ = kSerialFailed;
    fault_ = fault;
    faultText_ = text;
  }

  void FailOpen(const std::string& path, int e) {
    switch (e) {
      case ENOENT:
      case ENODEV:
      case ENXIO: Fail(PortFault::NotFound, path + ": no such device"); return;
      case EACCES:
      case EPERM: Fail(PortFault::NoPermission, path + ": permission denied" + PermissionHint(path)); return;
      case EBUSY: FailBusy(path); return;
      case EISDIR: FailNotSerial(path); return;
      default: Fail(PortFault::Other, path + ": " + std::strerror(e));
    }
  }

  void FailNotSerial(const std::string& path) { Fail(PortFault::NotSerial, NotSerialText(path)); }

  void FailBusy(const std::string& path) {
    Fail(PortFault::Busy, path + ": busy, held by another program" + HolderText(path));
  }

  // The advice for the node's group and mode.
  static std::string PermissionHint(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    const group* owner = getgrgid(st.st_gid);
    return PermissionAdvice(path, owner != nullptr && owner->gr_name != nullptr ? owner->gr_name : "", st.st_mode);
  }

  static unsigned major_of(dev_t dev) { return major(dev); }

  std::string LatencyAdvice() const override {
#ifdef __linux__
    // USB serial drivers with a latency timer (ftdi_sio) show it in sysfs.
    char resolved[PATH_MAX];
    if (!path_.empty() && realpath(path_.c_str(), resolved) != nullptr) {
      const std::string tty = std::strrchr(resolved, '/') + 1;
      const std::string timer = "/sys/class/tty/" + tty + "/device/latency_timer";
      if (std::FILE* f = std::fopen(timer.c_str(), "r")) {
        int ms = -1;
        const bool read = std::fscanf(f, "%d", &ms) == 1;
        std::fclose(f);
        if (read && ms > 1)
          return "Its driver's latency timer is " + std::to_string(ms) + " ms (" + timer +
                 "): set it to 1 ms as root (echo 1 > " + timer + "), or for good with a udev rule.";
      }
    }
    switch (lowLatency_) {
      case LowLatency::Taken:
        return "Its driver took the low-latency mode, so the delay is the adapter's own or the devices'.";
      case LowLatency::Refused:
        return "Its driver refused the low-latency mode: set the adapter's latency timer to 1 ms where its driver "
               "offers one.";
      case LowLatency::NotOffered:
        return "Its driver has no low-latency mode: set the adapter's latency timer to 1 ms where its driver offers "
               "one.";
      case LowLatency::NotAsked: break;
    }
#endif
    return {};
  }

  int fd_ = -1;
  std::string path_;
  termios saved_{};
  PortFault fault_ = PortFault::None;
  std::string faultText_;
  int error_ = kSerialOk;
  int32_t speed_ = 0;
  bool lineStatus_ = false;     // the driver reports whether its transmitter is empty
  bool noWire_ = false;         // a pseudo-terminal: nothing to drain
  bool lowLatencySet_ = false;  // ASYNC_LOW_LATENCY was off before the open and is on now
  // Whether the driver of the port opened last runs in low-latency mode.
  enum class LowLatency { NotAsked, Taken, Refused, NotOffered } lowLatency_ = LowLatency::NotAsked;
  // Linux's majors of the pseudo-terminal slaves (/dev/pts/N).
  static constexpr unsigned kPtySlaveMajorFirst = 136;
  static constexpr unsigned kPtySlaveMajorLast = 143;
  ModemLines lines_;
  ReceiveBuffer received_;
#if defined(__linux__) && defined(TIOCGICOUNT)
  serial_icounter_struct counts_{};  // the UART's fault counters at the last look
#endif
  bool countsValid_ = false;
  bool noCounters_ = false;  // the port has no line-fault counters
  OutputDrain drain_;
  int lastPending_ = 0;  // what the last OutputPending() reported
  bool rs485Wanted_ = false;
  KernelRs485 rs485_ = KernelRs485::NotAsked;
#if defined(__linux__) && defined(TIOCSRS485)
  serial_rs485 rs485Saved_{};
#endif
};

}  // namespace

std::unique_ptr<SerialPort> CreateSystemSerialPort() { return std::make_unique<PosixSerialPort>(); }

}  // namespace korvane

#endif  // _WIN32
