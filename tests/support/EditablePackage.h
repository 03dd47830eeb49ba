// A package that a test sets up by hand instead of checking one from files: the session runs
// it as its checked package, and the test keeps the one pointer that may change it.
#pragma once

#include <memory>

#include "core/Session.h"
#include "package/CheckedPackage.h"

namespace korvane::test {

inline std::shared_ptr<CheckedPackage> EditablePackage(Session& session) {
  auto package = std::make_shared<CheckedPackage>();
  session.Package = package;
  return package;
}

}  // namespace korvane::test
