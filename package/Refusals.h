// The refusals of a package that more than one place names: the run that refuses it and
// the lint that warns of it beforehand quote the same text.
#pragma once

namespace korvane::refusals {

inline constexpr const char* kNoImageFile = "No binary file has found!";
inline constexpr const char* kAddressOutOfRange = "Device address is out of range 0..255!";
inline constexpr const char* kNoPackets = "Extraction of packets failed!";
inline constexpr const char* kTooManyPackets = "Image needs more than 65535 packets!";

}  // namespace korvane::refusals
