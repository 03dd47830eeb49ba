// A folder of the running test's own under the temporary folder.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#define KORVANE_TEST_PID _getpid
#else
#include <unistd.h>
#define KORVANE_TEST_PID getpid
#endif

#include <filesystem>
#include <string>

namespace korvane::test {

// prefix-Suite-Test-pid, emptied and made anew: named after the test and this process so
// that tests run side by side (ctest -j, parameterised cases) never share one.
inline std::filesystem::path TestFolder(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      prefix + "-" + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(KORVANE_TEST_PID());
  for (char& c : name)
    if (c == '/') c = '_';  // parameterised tests
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace korvane::test
