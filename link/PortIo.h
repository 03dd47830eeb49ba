// Bookkeeping that the serial backends share, free of system calls, so that the in-memory
// port of the tests runs the same logic as the termios backend.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvane {

// The bytes read from the port ahead of the link. A backend reads whatever has arrived in
// one system call and hands it out as the link asks (one byte per poll), so the link's
// polls and time-outs keep their meaning while the system is asked once per burst.
class ReceiveBuffer {
 public:
  static constexpr size_t kCapacity = 4096;

  bool Empty() const { return begin_ == end_; }
  size_t Held() const { return end_ - begin_; }

  // Hands out up to count bytes already held; 0 when none are.
  int Take(uint8_t* out, int count) {
    const size_t n = std::min(Held(), static_cast<size_t>(std::max(count, 0)));
    std::memcpy(out, bytes_.data() + begin_, n);
    begin_ += n;
    return static_cast<int>(n);
  }

  // Room for a read of up to kCapacity bytes; only asked for when empty. Filled() takes
  // the count read.
  uint8_t* Room() {
    begin_ = end_ = 0;
    return bytes_.data();
  }
  void Filled(size_t count) { end_ = std::min(count, kCapacity); }

  void Clear() { begin_ = end_ = 0; }

 private:
  std::array<uint8_t, kCapacity> bytes_{};
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The state of the RTS and DTR lines as this program last set them. A line already in the
// wanted state is not set again, and a line that the port refused (a pseudo-terminal, an
// adapter without the line) is not asked again until the port is opened anew.
class ModemLines {
 public:
  enum Line { Rts = 0, Dtr = 1 };

  // Whether the port must be asked to bring line to on.
  bool NeedsRequest(Line line, bool on) const {
    const State s = state_[line];
    return s != State::Refused && s != (on ? State::On : State::Off);
  }
  void Applied(Line line, bool on) { state_[line] = on ? State::On : State::Off; }
  void Refused(Line line) { state_[line] = State::Refused; }
  bool IsRefused(Line line) const { return state_[line] == State::Refused; }
  // A newly opened port: nothing is known of its lines.
  void Forget() { state_.fill(State::Unknown); }

 private:
  enum class State { Unknown, On, Off, Refused };
  std::array<State, 2> state_{State::Unknown, State::Unknown};
};

}  // namespace korvane
