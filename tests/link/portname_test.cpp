// The operator's port text and the device it opens, on each platform.
#include <gtest/gtest.h>

#include <string>

#include "link/PortList.h"

namespace korvane::test {
namespace {

// One table serves both platforms; a build reads just one of the two flags.
struct TextCase {
  const char* Text;
  bool Valid;
  bool ValidOnWindows;  // where device names are not case-sensitive and drivers name ports freely
};

TEST(IsValidPortText, AcceptsComAndAWholeNumber) {
  // The text check is looser than the path mapping below: "3COM" and "COM-1" pass here, yet
  // PortDevicePath gives "" for both. A number past 32 bits, as in "COM99999999999", is refused on
  // both platforms.
  const TextCase cases[] = {
      {"COM3", true, true},          {"COM256", true, true},         {"3COM", true, true},
      {"COM-1", true, true},         {"com3", false, true},          {"USBCOM3", false, true},
      {"CNCA0", false, true},        {"\\\\.\\CNCB12", false, true}, {"\\\\.\\COM3", false, true},
      {"Select port..", false, false}, {"", false, false},           {"COM", false, false},
      {"COM3x", false, false},       {"COM 3", false, false},        {"COM99999999999", false, false},
      {"dev/ttyUSB0", false, false}, {"CNC A0", false, false},       {"..\\CNCA0", false, false},
      {"\\\\.\\", false, false},   {"\\\\.\\C:", false, false},   {"0PORT", false, false},
  };
#ifdef _WIN32
  for (const TextCase& c : cases) EXPECT_EQ(IsValidPortText(c.Text), c.ValidOnWindows) << c.Text;
#else
  for (const TextCase& c : cases) EXPECT_EQ(IsValidPortText(c.Text), c.Valid) << c.Text;
#endif
}

// A path names a port on POSIX only; on Windows "/dev/ttyUSB0" is no port.
TEST(IsValidPortText, AbsolutePathOnlyOnPosix) {
#ifdef _WIN32
  const bool valid = false;
#else
  const bool valid = true;
#endif
  for (const char* text : {"/dev/ttyUSB0", "/dev/pts/4"}) EXPECT_EQ(IsValidPortText(text), valid) << text;
  // Holds on both platforms: a drive path is no port, even when its last part begins with COM3.
  EXPECT_FALSE(IsValidPortText("C:\\ports\\COM3x"));
}

struct PathCase {
  const char* Name;
  // Empty when the name gives no device, as "/dev/ttyUSB0" does on Windows.
  const char* Path;
};

TEST(PortDevicePath, MapsComNumbersToTheSystemsDevice) {
#ifdef _WIN32
  // The device namespace: COM10 and up open only through it.
  const PathCase cases[] = {
      {"COM1", "\\\\.\\COM1"},     {"COM9", "\\\\.\\COM9"},   {"COM10", "\\\\.\\COM10"},
      {"COM256", "\\\\.\\COM256"}, {"COM007", "\\\\.\\COM7"}, {"/dev/ttyUSB0", ""},
      {"com12", "\\\\.\\COM12"},   {"\\\\.\\COM12", "\\\\.\\COM12"}, {"CNCA0", "\\\\.\\CNCA0"},
      {"\\\\.\\CNCB0", "\\\\.\\CNCB0"}, {"USB-Serial_2", "\\\\.\\USB-Serial_2"},
  };
  for (const char* name : {"COM0", "COM-1", "COM", "3COM", "COM1a", "COM+1", "C:\\COM1", "CNCA0\\..", "\\\\?\\CNCA0"})
    EXPECT_EQ(PortDevicePath(name), "") << name;
#else
  // COM numbers count from 1 and ttyS from 0, so COM12 gives ttyS11; COM007 is read as 7 and gives
  // ttyS6. An absolute path comes back unchanged.
  const PathCase cases[] = {
      {"COM1", "/dev/ttyS0"},           {"COM12", "/dev/ttyS11"},     {"COM007", "/dev/ttyS6"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"/dev/pts/4", "/dev/pts/4"},
  };
  // Case counts here: "com1" gives nothing, while Windows maps "com12". "ttyUSB0" lacks the
  // leading slash of a path.
  for (const char* name : {"COM0", "COM-1", "COM", "3COM", "ttyUSB0", "COM1a", "com1", "COM+1", "\\\\.\\COM1"})
    EXPECT_EQ(PortDevicePath(name), "") << name;
#endif
  for (const PathCase& c : cases) EXPECT_EQ(PortDevicePath(c.Name), c.Path) << c.Name;
}

}  // namespace
}  // namespace korvane::test
