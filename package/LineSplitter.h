// The descriptor's line ends, shared by the reading and the lint.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// Splits a text into lines at CR LF, LF or CR, across the chunks it is fed in. A last line
// without its end is handed out by Finish().
class LineSplitter {
 public:
  // onLine(std::string_view) returns false to stop the reading.
  template <class OnLine>
  bool Feed(const char* data, size_t size, OnLine&& onLine) {
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (afterCr_ && c == '\n') {
        afterCr_ = false;
        continue;
      }
      afterCr_ = c == '\r';
      if (c == '\r' || c == '\n') {
        const bool go = onLine(std::string_view(line_));
        line_.clear();
        if (!go) return false;
      } else {
        line_.push_back(c);
      }
    }
    return true;
  }

  template <class OnLine>
  bool Finish(OnLine&& onLine) {
    if (line_.empty()) return true;
    const bool go = onLine(std::string_view(line_));
    line_.clear();
    return go;
  }

 private:
  std::string line_;
  bool afterCr_ = false;
};

}  // namespace korvane
