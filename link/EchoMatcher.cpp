/*
 * Take() compares each byte off the line with the next one sent, held_ being both the position and
 * the count held back.
 */
#include "link/EchoMatcher.h"

namespace korvane {

EchoMatcher::EchoMatcher(const std::vector<uint8_t>& sent, EchoState known)
    : sent_(sent), known_(known), matching_(!sent.empty() && known != EchoState::NoEcho) {}

EchoMatcher::Step EchoMatcher::Take(uint8_t byte) {
  if (!matching_) return {};
  if (byte == sent_[held_]) {
    if (++held_ < sent_.size()) return {Is::Continues, 0};
    matching_ = false;
    seen_ = true;
    held_ = 0;
    return {Is::Whole, 0};
  }
  if (known_ == EchoState::Echoes) {
    // held_ is kept, so HeldBack() still covers the bytes that matched.
    matching_ = false;
    return {Is::Differs, 0};
  }
  // Not the echo after all: an FF may begin it again (noise came before it).
  const size_t released = held_;
  // With FF 01 02 sent, a third byte FF after FF 01 releases two and holds one.
  held_ = byte == sent_[0] && released > 0 ? 1 : 0;
  return {held_ == 1 ? Is::Restarts : Is::NotEcho, released};
}

EchoState EchoMatcher::After(bool answered) const {
  if (seen_) return EchoState::Echoes;
  if (answered && known_ == EchoState::Unknown && !sent_.empty()) return EchoState::NoEcho;
  return known_;
}

}  // namespace korvane
