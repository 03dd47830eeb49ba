// One finding of the lint of a package.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

struct LintWarning {
  uint64_t Line = 0;  // 1 for the descriptor's first line; 0 for the package as a whole
  std::string Text;
};

}  // namespace korvane
