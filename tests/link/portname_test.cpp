// The operator's port text and the device it opens, on each platform.
#include <gtest/gtest.h>

#include <string>

#include "link/PortList.h"

namespace korvane::test {
namespace {

struct TextCase {
  const char* Text;
  bool Valid;
};

TEST(IsValidPortText, AcceptsComAndAWholeNumber) {
  const TextCase cases[] = {
      {"COM3", true},         {"COM256", true},       {"3COM", true},           {"COM-1", true},
      {"com3", false},        {"USBCOM3", false},     {"Select port..", false}, {"", false},
      {"COM", false},         {"COM3x", false},       {"COM 3", false},         {"COM99999999999", false},
      {"dev/ttyUSB0", false}, {"\\\\.\\COM3", false},
  };
  for (const TextCase& c : cases) EXPECT_EQ(IsValidPortText(c.Text), c.Valid) << c.Text;
}

// A path names a port on POSIX only; on Windows "/dev/ttyUSB0" is no port.
TEST(IsValidPortText, AbsolutePathOnlyOnPosix) {
#ifdef _WIN32
  const bool valid = false;
#else
  const bool valid = true;
#endif
  for (const char* text : {"/dev/ttyUSB0", "/dev/pts/4"}) EXPECT_EQ(IsValidPortText(text), valid) << text;
  EXPECT_FALSE(IsValidPortText("C:\\ports\\COM3x"));
}

struct PathCase {
  const char* Name;
  const char* Path;
};

TEST(PortDevicePath, MapsComNumbersToTheSystemsDevice) {
#ifdef _WIN32
  // The device namespace: COM10 and up open only through it.
  const PathCase cases[] = {
      {"COM1", "\\\\.\\COM1"},     {"COM9", "\\\\.\\COM9"},   {"COM10", "\\\\.\\COM10"},
      {"COM256", "\\\\.\\COM256"}, {"COM007", "\\\\.\\COM7"}, {"/dev/ttyUSB0", ""},
  };
#else
  const PathCase cases[] = {
      {"COM1", "/dev/ttyS0"},           {"COM12", "/dev/ttyS11"},     {"COM007", "/dev/ttyS6"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"/dev/pts/4", "/dev/pts/4"},
  };
#endif
  for (const PathCase& c : cases) EXPECT_EQ(PortDevicePath(c.Name), c.Path) << c.Name;
  for (const char* name : {"COM0", "COM-1", "COM", "3COM", "ttyUSB0", "COM1a", "com1", "COM+1", "\\\\.\\COM1"})
    EXPECT_EQ(PortDevicePath(name), "") << name;
}

}  // namespace
}  // namespace korvane::test
