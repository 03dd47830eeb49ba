/*
 * Pins down how descriptor lines change a PackageParameters set. ManageVars resets a set when its
 * second argument is false and reports whether the set holds parameters when it is true;
 * CollectParameters applies one line to the set. The tests start from a reset set, feed it lines
 * in order, and compare either single fields or the whole set as text from Dump. CollectParameters
 * returns true for a line it ignores as well as for one it uses; the tests expect false where a
 * value is out of range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "package/Package.h"

namespace korvane {
namespace {

using P = PackageParameters;

// Every field, so that a comparison shows a field that changed by mistake as well.
std::string Dump(const P& p) {
  std::ostringstream o;
  // A one-byte integer streams as a character, so int{} makes a value such as 255 print as digits.
  // Flags print as 0 or 1 because boolalpha is not set, and the expected text in
  // ResetGivesTheDefaults relies on that as well as on this order of fields.
  o << "Version=" << p.Version << " BIN_FILE=" << p.BIN_FILE << " FILE_TYP=" << int{p.FILE_TYP}
    << " START_BAUD=" << p.START_BAUD << " PROG_BAUD=" << p.PROG_BAUD << " BYTE_x_PAYL=" << p.BYTE_x_PAYL
    << " PAYL_x_PCK=" << p.PAYL_x_PCK << " WAIT_FW_CONF=" << p.WAIT_FW_CONF
    << " FW_ASYNC_TIME_OUT=" << p.FW_ASYNC_TIME_OUT << " SYNC_TRIM=" << p.SYNC_TRIM
    << " SYNC_TRIM_PRTY_H=" << int{p.SYNC_TRIM_PRTY_H} << " SYNC_TRIM_PRTY_L=" << int{p.SYNC_TRIM_PRTY_L}
    << " SYNC_TRIM_VAL=" << int{p.SYNC_TRIM_VAL} << " DEV_ID=" << p.DEV_ID << " PROT_VER=" << int{p.PROT_VER}
    << " FAM_ID=" << int{p.FAM_ID} << " RX_ADD=" << int{p.RX_ADD} << " NUM_DEV=" << p.NUM_DEV
    << " ADD_INCR=" << p.ADD_INCR << " SEND_WRITE_FLASH_COMM=" << p.SEND_WRITE_FLASH_COMM
    << " WRITE_FLASH_VERIFY=" << p.WRITE_FLASH_VERIFY << " WR_FLASH_TIME_OUT=" << p.WR_FLASH_TIME_OUT
    << " COMPACT_LINE=" << p.COMPACT_LINE << " REPEAT_PACKETS=" << p.REPEAT_PACKETS
    << " AUTO_SW_RESET=" << p.AUTO_SW_RESET << " AUTO_RESET_TIME_OUT=" << p.AUTO_RESET_TIME_OUT
    << " PACKET_DELAY=" << p.PACKET_DELAY << " REPEATED_PACKET_DELAY=" << p.REPEATED_PACKET_DELAY
    << " DEVICE_ANSWER_TIMEOUT=" << p.DEVICE_ANSWER_TIMEOUT;
  return o.str();
}

P Defaults() {
  P p;
  p.Version = 77;  // ManageVars must reset what a struct's initialisers would not
  p.AUTO_SW_RESET = false;
  // EXPECT, not ASSERT: a fatal assertion returns without a value, so it does not compile in a
  // function that returns P.
  EXPECT_TRUE(ManageVars(p, false));
  return p;
}

// A row lists just what its line should change. The loop applies Effect to one reset set and Line
// to another, then compares the two dumps.
struct LineCase {
  std::string Line;
  std::function<void(P&)> Effect;  // applied to the defaults; nothing for an ignored line
};

// A real function is needed for ignored lines, since calling an empty std::function throws
// std::bad_function_call.
void Nothing(P&) {}

TEST(ManageVars, ResetGivesTheDefaults) {
  P p;
  // Each field set here gets a value that differs from its default, so the reset has something to
  // undo in text, byte, flag and integer fields.
  p.BIN_FILE = "fw.bin";
  p.PROT_VER = 0;
  p.AUTO_SW_RESET = false;
  p.Version = 515;
  p.DEVICE_ANSWER_TIMEOUT = 9;
  ASSERT_TRUE(ManageVars(p, false));
  // The defaults are spelled out, not taken from Defaults(), which itself calls ManageVars and
  // would compare the reset with itself. Five fields do not start at zero or empty: FILE_TYP,
  // PROT_VER, FAM_ID and RX_ADD at 255, and AUTO_SW_RESET at 1. A new field needs an entry both
  // here and in Dump.
  EXPECT_EQ(Dump(p),
            "Version=0 BIN_FILE= FILE_TYP=255 START_BAUD=0 PROG_BAUD=0 BYTE_x_PAYL=0 PAYL_x_PCK=0 "
            "WAIT_FW_CONF=0 FW_ASYNC_TIME_OUT=0 SYNC_TRIM=0 SYNC_TRIM_PRTY_H=0 SYNC_TRIM_PRTY_L=0 "
            "SYNC_TRIM_VAL=0 DEV_ID= PROT_VER=255 FAM_ID=255 RX_ADD=255 NUM_DEV=0 ADD_INCR=0 "
            "SEND_WRITE_FLASH_COMM=0 WRITE_FLASH_VERIFY=0 WR_FLASH_TIME_OUT=0 COMPACT_LINE=0 "
            "REPEAT_PACKETS=0 AUTO_SW_RESET=1 AUTO_RESET_TIME_OUT=0 PACKET_DELAY=0 "
            "REPEATED_PACKET_DELAY=0 DEVICE_ANSWER_TIMEOUT=0");
}

TEST(ManageVars, HoldsParametersWhenOneOfTheEightTellingFieldsMoved) {
  // What counts is being different from the default, not being positive or non-zero: PROT_VER = 0
  // and NUM_DEV = -1 both make the set hold parameters.
  const std::vector<std::function<void(P&)>> telling = {
      [](P& p) { p.FILE_TYP = 254; },  [](P& p) { p.BIN_FILE = "a"; }, [](P& p) { p.NUM_DEV = -1; },
      [](P& p) { p.PROT_VER = 0; },    [](P& p) { p.FAM_ID = 1; },     [](P& p) { p.RX_ADD = 2; },
      [](P& p) { p.BYTE_x_PAYL = 1; }, [](P& p) { p.PAYL_x_PCK = 1; },
  };
  for (size_t i = 0; i < telling.size(); ++i) {
    // A fresh set for each field, so that a true answer can come from that one field alone.
    P p = Defaults();
    telling[i](p);
    const std::string before = Dump(p);
    EXPECT_TRUE(ManageVars(p, true)) << "field " << i;
    EXPECT_EQ(Dump(p), before) << "the check changes nothing";
  }
}

TEST(ManageVars, OtherFieldsDoNotCount) {
  P p = Defaults();
  // The baseline: a set that was just reset holds nothing, so the same answer after the lines
  // below shows that they added nothing that counts.
  EXPECT_FALSE(ManageVars(p, true));
  // The descriptor "FILE_TYP=255" and "DEV_ID=ABC" holds no parameters.
  for (const char* line : {"FILE_TYP=255", "DEV_ID=ABC", "START_BAUD=9600", "SYNC_TRIM=Y", "VERSION_0=1"})
    ASSERT_TRUE(CollectParameters(p, line, nullptr));
  EXPECT_FALSE(ManageVars(p, true));
}

TEST(CollectParameters, OneLineFromTheDefaults) {
  // A key whose number cannot be read is passed over and a later key may still match:
  // SYNC_TRIM_VAL=y is no number, so SYNC_TRIM inside it takes y as a flag. "$" is no hexadecimal
  // prefix: $10 gives 10 and $1F gives nothing. Hexadecimal fills the field's bits, so 0xFFFFFFFF
  // is -1 in START_BAUD but 4294967295 in the wider FW_ASYNC_TIME_OUT. Literals are split after
  // \xBF and \xA9 because a hex escape swallows following hex digits, and the length 14 keeps the
  // text behind the NUL byte.
  const std::vector<LineCase> cases = {
      // Keys match by occurrence, in the fixed order.
      {"SYNC_TRIM_PRTY_H=7", [](P& p) { p.SYNC_TRIM_PRTY_H = 7; }},
      {"SYNC_TRIM_PRTY_L=8", [](P& p) { p.SYNC_TRIM_PRTY_L = 8; }},
      {"SYNC_TRIM_VAL=9", [](P& p) { p.SYNC_TRIM_VAL = 9; }},
      {"SYNC_TRIM_VAL=y", [](P& p) { p.SYNC_TRIM = true; }},
      {"SYNC_TRIM=Y", [](P& p) { p.SYNC_TRIM = true; }},
      {"REPEATED_PACKET_DELAY=20", [](P& p) { p.REPEATED_PACKET_DELAY = 20; }},
      {"PACKET_DELAY=5", [](P& p) { p.PACKET_DELAY = 5; }},
      {"DEV_ID=BIN_FILE", [](P& p) { p.BIN_FILE = "BIN_FILE"; }},
      {"X_START_BAUD_OLD=9600", [](P& p) { p.START_BAUD = 9600; }},
      {"PAYL_x_PCK_DEV_ID=abc", [](P& p) { p.DEV_ID = "abc"; }},  // number passed over, string taken
      {"BYTE_x_PAYL=4", [](P& p) { p.BYTE_x_PAYL = 4; }},
      {"byte_X_payl=4", Nothing},
      {"start_baud=9600", Nothing},
      // Numbers: decimal, hexadecimal with its four prefixes, widths and signs.
      {"RX_ADD=0x1F", [](P& p) { p.RX_ADD = 31; }},
      {"RX_ADD=x1f", [](P& p) { p.RX_ADD = 31; }},
      {"FAM_ID=0X0a", [](P& p) { p.FAM_ID = 10; }},
      {"PROT_VER=X00", [](P& p) { p.PROT_VER = 0; }},
      {"RX_ADD=$1F", Nothing},
      {"PROT_VER=abc", Nothing},
      {"FILE_TYP=$10", [](P& p) { p.FILE_TYP = 10; }},
      {"NUM_DEV=+5", [](P& p) { p.NUM_DEV = 5; }},
      {"NUM_DEV=-3", [](P& p) { p.NUM_DEV = -3; }},
      {"ADD_INCR=-0x10", [](P& p) { p.ADD_INCR = -16; }},
      {"PAYL_x_PCK=000000000000000000000000000030", [](P& p) { p.PAYL_x_PCK = 30; }},
      {"START_BAUD=2147483647", [](P& p) { p.START_BAUD = 2147483647; }},
      {"START_BAUD=-2147483648", [](P& p) { p.START_BAUD = INT32_MIN; }},
      {"START_BAUD=2147483648", Nothing},
      {"START_BAUD=0xFFFFFFFF", [](P& p) { p.START_BAUD = -1; }},
      {"START_BAUD=0x100000000", Nothing},
      {"BYTE_x_PAYL=0xFFFFFFFF", [](P& p) { p.BYTE_x_PAYL = -1; }},
      {"BYTE_x_PAYL=4294967295", Nothing},
      {"FW_ASYNC_TIME_OUT=0xFFFFFFFF", [](P& p) { p.FW_ASYNC_TIME_OUT = 4294967295; }},
      {"WR_FLASH_TIME_OUT=9223372036854775807", [](P& p) { p.WR_FLASH_TIME_OUT = INT64_MAX; }},
      {"WR_FLASH_TIME_OUT=-9223372036854775808", [](P& p) { p.WR_FLASH_TIME_OUT = INT64_MIN; }},
      {"WR_FLASH_TIME_OUT=9223372036854775808", Nothing},
      {"DEVICE_ANSWER_TIMEOUT=0xFFFFFFFFFFFFFFFF", [](P& p) { p.DEVICE_ANSWER_TIMEOUT = -1; }},
      {"START_BAUD=1.5", Nothing},
      {"START_BAUD=0x", Nothing},
      {"START_BAUD=x", Nothing},
      {"START_BAUD=-", Nothing},
      {"START_BAUD=1-2", Nothing},
      {"START_BAUD=--1", Nothing},
      {"START_BAUD=0x1G", Nothing},
      {"START_BAUD=12_0", Nothing},
      {"START_BAUD=", Nothing},
      // The filter and the line rules.
      {"START_BAUD = 115 200", [](P& p) { p.START_BAUD = 115200; }},
      {"BIN_FILE=new fw.bin", [](P& p) { p.BIN_FILE = "newfw.bin"; }},
      {"BIN_FILE=C:\\fw/\"a b\".bin", [](P& p) { p.BIN_FILE = "Cfwab.bin"; }},
      {"\xEF\xBB\xBF"
       "FILE_TYP=3",
       [](P& p) { p.FILE_TYP = 3; }},
      {std::string("RX_\0ADD=\xC3\xA9"
                   "5\t\r\n",
                   14),
       [](P& p) { p.RX_ADD = 5; }},
      {"START_BAUD=9600 ;fast", Nothing},
      {"[Device]", Nothing},
      {"RX_ADD=[1]", Nothing},
      {"RX_ADD=]1[", [](P& p) { p.RX_ADD = 1; }},  // "]" before "[" is no section; the filter drops both
      {"DEV_ID=A=B", Nothing},
      {"START_BAUD 9600", Nothing},
      {"", Nothing},
      // Flags: only Y or y is true.
      {"WAIT_FW_CONF=y", [](P& p) { p.WAIT_FW_CONF = true; }},
      {"AUTO_SW_RESET=N", [](P& p) { p.AUTO_SW_RESET = false; }},
      {"AUTO_SW_RESET=", [](P& p) { p.AUTO_SW_RESET = false; }},
      {"REPEAT_PACKETS=1", Nothing},
      {"COMPACT_LINE=Y", [](P& p) { p.COMPACT_LINE = true; }},
      {"SEND_WRITE_FLASH_COMM=Y", [](P& p) { p.SEND_WRITE_FLASH_COMM = true; }},
      {"WRITE_FLASH_VERIFY=Y", [](P& p) { p.WRITE_FLASH_VERIFY = true; }},
      // The package version.
      {"VERSION_0=2", [](P& p) { p.Version = 512; }},
      {"VERSION_1=3", [](P& p) { p.Version = 3; }},
      {"VERSION_0=-8388608", [](P& p) { p.Version = INT32_MIN; }},
  };
  for (const LineCase& c : cases) {
    P expected = Defaults();
    c.Effect(expected);
    P actual = Defaults();
    // A marker text, to show that the message is left alone when the call returns true, for
    // ignored lines too.
    std::string error = "untouched";
    EXPECT_TRUE(CollectParameters(actual, c.Line, &error)) << c.Line;
    EXPECT_EQ(Dump(actual), Dump(expected)) << c.Line;
    EXPECT_EQ(error, "untouched") << c.Line;
  }
}

TEST(CollectParameters, LaterLinesOverwriteEarlierOnes) {
  // One set takes all six lines, so each pair shows the second line replacing the first. An empty
  // BIN_FILE clears the name and "yes" turns the flag off again, whereas an empty number, as in
  // START_BAUD= above, leaves its field alone.
  P p = Defaults();
  for (const char* line :
       {"BIN_FILE=old.bin", "BIN_FILE=", "WAIT_FW_CONF=Y", "WAIT_FW_CONF=yes", "RX_ADD=7", "RX_ADD=8"})
    ASSERT_TRUE(CollectParameters(p, line, nullptr));
  EXPECT_EQ(p.BIN_FILE, "");
  EXPECT_FALSE(p.WAIT_FW_CONF);
  EXPECT_EQ(p.RX_ADD, 8);
}

TEST(CollectParameters, PackageVersionInEitherOrder) {
  P a = Defaults();
  ASSERT_TRUE(CollectParameters(a, "VERSION_1=3", nullptr));
  ASSERT_TRUE(CollectParameters(a, "VERSION_0=2", nullptr));
  // VERSION_0 counts 256 and VERSION_1 counts 1: 2 * 256 + 3 = 515, whichever comes first.
  EXPECT_EQ(a.Version, 515);
  P b = Defaults();
  ASSERT_TRUE(CollectParameters(b, "VERSION_0=2", nullptr));
  ASSERT_TRUE(CollectParameters(b, "VERSION_1=3", nullptr));
  EXPECT_EQ(b.Version, 515);
  // A repeated VERSION_0 replaces its own share and keeps that of VERSION_1: 16 * 256 + 3 = 4099.
  // Adding to the old total would give 4611.
  ASSERT_TRUE(CollectParameters(b, "VERSION_0=0x10", nullptr));
  EXPECT_EQ(b.Version, 4099);
}

TEST(CollectParameters, LongLine) {
  P p = Defaults();
  // Over two million characters, of which the filter leaves just RX_ADD=12. The padding sits both
  // before the key and between key and "=", so the key must be looked for after filtering and no
  // length limit may cut the line.
  const std::string line = std::string(1000000, ' ') + "RX_ADD" + std::string(1000000, '\x80') + "=12";
  ASSERT_TRUE(CollectParameters(p, line, nullptr));
  EXPECT_EQ(p.RX_ADD, 12);
}

// Lines that stop the reading: the set is left as it was and the message names the key.
TEST(CollectParameters, OutOfRangeStopsWithTheKeyNamed) {
  // Before holds lines that must be accepted first, for a value that is out of range only together
  // with an earlier one.
  struct ErrorCase {
    std::vector<std::string> Before;
    std::string Line;
    std::string Message;
  };
  // The version must fit 32 signed bits after the multiplication: 8388608 * 256 = 2147483648 is
  // one too many, and -8388609 * 256 lies below INT32_MIN. VERSION_1=2147483647 would fit alone,
  // but not on top of the 256 from VERSION_0=1.
  const std::vector<ErrorCase> cases = {
      {{}, "RX_ADD=300", "Value of RX_ADD is out of range!"},
      {{}, "RX_ADD=256", "Value of RX_ADD is out of range!"},
      {{}, "FILE_TYP=-1", "Value of FILE_TYP is out of range!"},
      {{}, "PROT_VER=0xFFFFFFFF", "Value of PROT_VER is out of range!"},
      {{}, "FAM_ID=0x100", "Value of FAM_ID is out of range!"},
      {{}, "SYNC_TRIM_PRTY_H=1000", "Value of SYNC_TRIM_PRTY_H is out of range!"},
      {{}, "SYNC_TRIM_PRTY_L=-5", "Value of SYNC_TRIM_PRTY_L is out of range!"},
      {{}, "SYNC_TRIM_VAL=256", "Value of SYNC_TRIM_VAL is out of range!"},
      {{}, "VERSION_0=8388608", "Value of VERSION_0 is out of range!"},
      {{}, "VERSION_0=-8388609", "Value of VERSION_0 is out of range!"},
      {{"VERSION_0=1"}, "VERSION_1=2147483647", "Value of VERSION_1 is out of range!"},
  };
  for (const ErrorCase& c : cases) {
    P p = Defaults();
    for (const std::string& line : c.Before) ASSERT_TRUE(CollectParameters(p, line, nullptr));
    // Taken after the Before lines, so the comparison covers what they stored: a refused VERSION_1
    // must not disturb the earlier VERSION_0.
    const std::string before = Dump(p);
    std::string error;
    EXPECT_FALSE(CollectParameters(p, c.Line, &error)) << c.Line;
    EXPECT_EQ(error, c.Message) << c.Line;
    EXPECT_EQ(Dump(p), before) << c.Line;
  }
  // The bounds themselves are values.
  P p = Defaults();
  ASSERT_TRUE(CollectParameters(p, "RX_ADD=255", nullptr));
  ASSERT_TRUE(CollectParameters(p, "FAM_ID=0", nullptr));
  // The highest VERSION_0 that fits: 8388607 * 256 = 2147483392, which is INT32_MAX - 255 and
  // leaves room for a VERSION_1 up to 255.
  ASSERT_TRUE(CollectParameters(p, "VERSION_0=8388607", nullptr));
  EXPECT_EQ(p.RX_ADD, 255);
  EXPECT_EQ(p.FAM_ID, 0);
  EXPECT_EQ(p.Version, INT32_MAX - 255);
}

}  // namespace
}  // namespace korvane
