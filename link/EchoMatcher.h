// The echo: an adapter that hears its own transmission hands back every byte sent, before any
// answer. A frame sent has the shape of an answer, so the echo must never be judged as one.
// Pure: it is given the bytes sent and what is known of the adapter, then each byte that
// comes off the line, and says what the byte is.
//
// Where the adapter is not known yet, bytes from an FF on that follow what was sent are held
// back until they are all of it (the echo) or differ (then they are released, to be collected
// as an answer or junk); noise before them is not held. Where the adapter is known to echo,
// every byte sent must come back first and as it was: a difference is a collision or a line
// fault, and the attempt has failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/LinkSink.h"

namespace korvane {

class EchoMatcher {
 public:
  // sent must outlive the matcher.
  EchoMatcher(const std::vector<uint8_t>& sent, EchoState known);

  enum class Is {
    NotEcho,    // the line's byte: collect it
    Continues,  // it continues the echo, held back with the bytes before it
    Restarts,   // it may begin the echo again, held back (after a release)
    Whole,      // the echo's last byte: all that was held back was the echo
    Differs,    // a known echo came back changed: the attempt has failed
  };
  struct Step {
    Is What = Is::NotEcho;
    // Bytes held back that turned out not to be the echo: the first Released bytes sent,
    // to be collected before this byte.
    size_t Released = 0;
  };
  Step Take(uint8_t byte);

  // The bytes held back now (the first HeldBack() bytes of Sent()).
  size_t HeldBack() const { return held_; }
  const std::vector<uint8_t>& Sent() const { return sent_; }
  // The whole echo came back in this wait.
  bool Seen() const { return seen_; }
  // A known echo began but did not come back whole.
  bool CutShort() const { return known_ == EchoState::Echoes && held_ > 0 && !seen_; }
  // What is known of the adapter after this wait; answered: a frame with a good CRC came.
  // An answer with no echo before it shows an adapter that does not echo.
  EchoState After(bool answered) const;

 private:
  const std::vector<uint8_t>& sent_;
  EchoState known_;
  bool matching_;
  size_t held_ = 0;
  bool seen_ = false;
};

}  // namespace korvane
