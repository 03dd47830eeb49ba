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

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace korvane::test {

// The process's local time is UTC from here on: the tests' file names and texts in local time
// come out the same on every machine.
inline void UseUtc() {
#ifdef _WIN32
  _putenv_s("TZ", "UTC");
  _tzset();
#else
  setenv("TZ", "UTC", 1);
  tzset();
#endif
}

// prefix-Suite-Test-pid, emptied and made anew: named after the test and this process so
// that tests run side by side (ctest -j, parameterised cases) never share one.
inline std::filesystem::path TestFolder(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name =
      prefix + "-" + info->test_suite_name() + "-" + info->name() + "-" + std::to_string(KORVANE_TEST_PID());
  for (char& c : name)
    if (c == '/') c = '_';  // parameterised tests
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / name;
  // What an earlier run left, read-only files too, which Windows does not remove.
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace korvane::test
