// The SHA-256 by which records name a package's files and the image that was sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// The SHA-256 of bytes as 64 lower-case hex digits; empty only if the system's hash fails.
std::string Sha256Hex(const std::vector<uint8_t>& bytes);


}  // namespace korvane
