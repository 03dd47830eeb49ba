#include <gtest/gtest.h>

#include <memory>

#include "app/GuardedApplication.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The program's own application, so that the tests see what escapes a handler as it does.
  std::unique_ptr<korvane::GuardedApplication> application;
  if (!GTEST_FLAG_GET(list_tests)) application = std::make_unique<korvane::GuardedApplication>(argc, argv);
  return RUN_ALL_TESTS();
}
