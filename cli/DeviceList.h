// The device addresses of korvane-cli's --only: "0x10,0x12", ranges such as "0x10-0x13".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::cli {

// Parses a comma-separated list of addresses and ranges (LOW-HIGH, both ends included),
// each number decimal or 0x hex in 0..255. The addresses in the order given, each once;
// nullopt with *error saying what is wrong.
std::optional<std::vector<uint8_t>> ParseDeviceList(const std::string& text, std::string* error);

}  // namespace korvane::cli
