// The port list as sysfs and /dev show it, and the words for a port that cannot be used,
// all told without opening a port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "link/PortAccess.h"
#include "link/PortList.h"
#include "support/TestFolder.h"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

// A sysfs tty class folder and a /dev as a machine with two USB adapters, a UART, an empty
// UART slot and the kernel's own terminals has them.
class TtyTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = TestFolder("korvane-ports");
    tty = root / "class" / "tty";
    dev = root / "dev";
    fs::create_directories(tty);
    fs::create_directories(dev / "serial" / "by-id");
    fs::create_directories(dev / "serial" / "by-path");
    Terminal("ttyUSB0", "devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0");
    Terminal("ttyUSB10", "devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/ttyUSB10/tty/ttyUSB10");
    Terminal("ttyS0", "devices/pnp0/00:00/00:00:0/00:00:0.0/tty/ttyS0", "4");
    Terminal("ttyS5", "devices/platform/serial8250/serial8250:0.5/tty/ttyS5", "0");
    Terminal("tty1", "devices/virtual/tty/tty1");
    Terminal("ptmx", "devices/virtual/tty/ptmx");
    fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-FTDI_FT232R_A1B2C3-if00-port0");
    fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-path" / "pci-0000:00:14.0-usb-0:2:1.0-port0");
    fs::create_symlink("../../ttyUSB10", dev / "serial" / "by-path" / "pci-0000:00:14.0-usb-0:3:1.0-port0");
  }
  void TearDown() override { fs::remove_all(root); }

  // A class entry that links to its device's place, a "type" file where given, and the node.
  void Terminal(const std::string& name, const std::string& place, const std::string& type = {}) {
    fs::create_directories(root / place);
    fs::create_symlink("../../" + place, tty / name);
    if (!type.empty()) std::ofstream(root / place / "type") << type << "\n";
    std::ofstream(dev / name).close();
  }

  fs::path root, tty, dev;
};

TEST_F(TtyTreeTest, ListsTheTerminalsOfDevicesWithTheirStableNames) {
  const std::vector<PortInfo> ports = ScanTtyClass(tty.string(), dev.string());
  std::vector<std::string> names;
  for (const PortInfo& p : ports) names.push_back(p.Name);
  std::sort(names.begin(), names.end());
  const std::string d = dev.string();
  EXPECT_EQ(names, (std::vector<std::string>{d + "/ttyS0", d + "/ttyUSB0", d + "/ttyUSB10"}))
      << "no virtual terminal, no empty UART slot";
  for (const PortInfo& p : ports) {
    if (p.Name == d + "/ttyUSB0")
      EXPECT_EQ(p.StableNames, (std::vector<std::string>{d + "/serial/by-id/usb-FTDI_FT232R_A1B2C3-if00-port0",
                                                         d + "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"}));
    else if (p.Name == d + "/ttyUSB10")
      EXPECT_EQ(p.StableNames, (std::vector<std::string>{d + "/serial/by-path/pci-0000:00:14.0-usb-0:3:1.0-port0"}));
    else
      EXPECT_TRUE(p.StableNames.empty()) << p.Name;
  }
}

TEST_F(TtyTreeTest, AStableNameLeadsToItsDeviceNode) {
  EXPECT_EQ(PortDeviceOf((dev / "serial" / "by-id" / "usb-FTDI_FT232R_A1B2C3-if00-port0").string()),
            fs::canonical(dev / "ttyUSB0").string());
}

TEST(PortAccessTest, PermissionAdviceNeverNamesAGroupThatIsNotForSerialPorts) {
  struct Case {
    const char* Group;
    unsigned Mode;
    bool JoinGroup;  // the advice is to join the node's own group
  };
  const Case cases[] = {
      {"dialout", S_IFCHR | 0660, true},  {"uucp", S_IFCHR | 0660, true},
      {"dialout", S_IFCHR | 0600, false},  // the group may not use it: joining does not help
      {"root", S_IFCHR | 0600, false},    {"root", S_IFCHR | 0660, false},
      {"tty", S_IFCHR | 0620, false},     {"", S_IFCHR | 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Group) + " " + std::to_string(c.Mode & 0777));
    const std::string advice = PermissionAdvice("/dev/ttyS0", c.Group, c.Mode);
    EXPECT_EQ(advice.find("; join it with \"sudo adduser $USER " + std::string(c.Group) + "\"") != std::string::npos,
              c.JoinGroup)
        << advice;
    EXPECT_EQ(advice.find("adduser $USER root"), std::string::npos) << advice;
    if (!c.JoinGroup) {
      EXPECT_NE(advice.find("KERNEL==\"ttyS[0-9]*\", GROUP=\"dialout\", MODE=\"0660\""), std::string::npos) << advice;
      EXPECT_NE(advice.find("adduser $USER dialout"), std::string::npos) << advice;
    }
  }
}

TEST(PortAccessTest, TellsWhatKeepsANodeFromBeingOpenedWithoutOpeningIt) {
  const fs::path dir = TestFolder("korvane-node");
  std::ofstream(dir / "file").close();
  EXPECT_EQ(NodeAccessOf((dir / "missing").string()).Fault, PortFault::NotFound);
  const NodeAccess file = NodeAccessOf((dir / "file").string());
  EXPECT_EQ(file.Fault, PortFault::NotSerial);
  EXPECT_NE(file.Text.find("a regular file, not a serial port"), std::string::npos) << file.Text;
  EXPECT_EQ(NodeAccessOf(dir.string()).Fault, PortFault::NotSerial);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvane::test
