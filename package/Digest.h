// The SHA-256 by which records name a package's files and the image that was sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane {

// The SHA-256 of bytes as 64 lower-case hex digits; empty only if the system's hash fails.
std::string Sha256Hex(const std::vector<uint8_t>& bytes);

// A SHA-256 fed in parts. A copy carries on from the state of its original, so that the hash
// of an image whose head is shared is only finished per board, not begun again.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256&) = delete;

  void Update(const uint8_t* bytes, size_t count);
  // The hash of everything fed, as Sha256Hex gives it; the hasher is spent afterwards.
  std::string FinishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvane
