// Buffers that hold a whole package file or image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane {

// Reserves room for size bytes in buffer and asks the system to back it with large pages
// before it is first written: a 200 MB image then costs a few hundred page faults instead of
// fifty thousand, which is most of the time of reading it into memory. A hint: where the
// system has no such pages, nothing changes.
void ReserveLarge(std::vector<uint8_t>& buffer, size_t size);

}  // namespace korvane
