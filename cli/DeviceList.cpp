/*
 * Turns the text of a device choice into a list of addresses, or into one message about the first
 * item that is wrong. ParseDeviceList cuts the text at commas, splits each item at its dash and
 * has Address read both ends. Nothing is returned in part: one bad item drops the whole list.
 */
#include "cli/DeviceList.h"

#include <algorithm>
#include <cctype>

namespace korvane::cli {
namespace {

// For text that is all blanks, begin ends up past end, and the comparison gives an empty string
// instead of a reversed range.
std::string Trim(const std::string& text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  const auto begin = std::find_if_not(text.begin(), text.end(), blank);
  const auto end = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  return begin < end ? std::string(begin, end) : std::string();
}

// An address: decimal digits, or 0x and hex digits; nullopt beyond 255 or on anything else.
std::optional<uint8_t> Address(const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Eight digits at most, so that stoul cannot go out of range even where unsigned long has 32
  // bits.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  for (unsigned char c : digits)
    if (!(hex ? std::isxdigit(c) : std::isdigit(c))) return std::nullopt;
  const unsigned long value = std::stoul(digits, nullptr, hex ? 16 : 10);
  if (value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseDeviceList(const std::string& text, std::string* error) {
  std::vector<uint8_t> addresses;
  const auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return std::nullopt;
  };
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    const std::string item = Trim(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (item.empty()) return fail("an empty address in \"" + text + "\"");
    // A range's dash comes after its first digit: a leading one is no range.
    const size_t dash = item.find('-', 1);
    const std::string lowText = Trim(item.substr(0, dash));
    const std::string highText = dash == std::string::npos ? lowText : Trim(item.substr(dash + 1));
    const std::optional<uint8_t> low = Address(lowText);
    const std::optional<uint8_t> high = Address(highText);
    if (!low || !high)
      return fail("\"" + (!low ? lowText : highText) + "\" is not an address 0..255 (decimal, or hex as 0x10)");
    if (*low > *high) return fail("the range \"" + item + "\" runs backwards");
    // The counter is an int so that a range ending at 255 finishes; a uint8_t would wrap to 0. For
    // "0x10-0x12,0x11" the result is 16, 17, 18: the second 17 is already there.
    for (int a = *low; a <= *high; ++a)
      if (std::find(addresses.begin(), addresses.end(), a) == addresses.end())
        addresses.push_back(static_cast<uint8_t>(a));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return addresses;
}

}  // namespace korvane::cli
