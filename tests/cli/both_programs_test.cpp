// The download and fault cases run through both programs that download: korvane-cli, and the
// window started as a station's shortcut starts it (korvane PACKAGE --port PORT --start --exit,
// on an X display of the test's own). Each case is one row of the table; both programs are held
// to the same row: the exit code, the first error shown, the reason and each device's line in
// the run's record, and what the simulated devices took and hold. korvane-cli's own output is
// checked besides.
#include <sys/file.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "cli/CliFixture.h"
#include "core/Ledger.h"
#ifdef KORVANE_WINDOW
#include "support/VirtualDisplay.h"
#endif

namespace korvane::test {
namespace {

using Json = nlohmann::json;

enum class Program { Cli, Window };

void PrintTo(Program p, std::ostream* os) { *os << (p == Program::Cli ? "korvane-cli" : "korvane"); }

// A device's line in the run's record.
struct DeviceEnd {
  std::string Addr;
  std::string Result;  // ok, failed, not-reached ...
  std::string Step;    // where it failed, empty when it did not
  bool operator==(const DeviceEnd& o) const { return Addr == o.Addr && Result == o.Result && Step == o.Step; }
};

void PrintTo(const DeviceEnd& d, std::ostream* os) { *os << d.Addr << " " << d.Result << " " << d.Step; }

// FE and FF alternating: 16 image bytes a frame, 32 a packet, so 200 bytes make 7 packets.
Bytes Escaped() {
  Bytes bytes(200);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = i % 2 ? 0xFF : 0xFE;
  return bytes;
}

constexpr size_t kWhole = SIZE_MAX;

// One case: the package (kBase and Lines over it, the image in fw.bin), the simulated bus,
// the port and package named to the program, and how the run must end. In texts, {dir} stands
// for the test's folder, which holds plain-file and folder/ besides the package, {port} for
// the simulator's port and {pid} for this process.
struct Case {
  explicit Case(const char* name) : Name(name) {}

  std::string Name;
  std::string Lines;
  Bytes Image = Plain(300);
  std::optional<Bytes> Sent;  // what the devices hold where it is not Image (a board's own value in it)
  bool PackageDevices = true;    // the simulator plays the package's devices (--package)
  std::vector<std::string> Sim;  // its further options
  std::string Port;              // "" for the simulator's
  bool Held = false;             // the test holds the simulator's port as korvane-cli locks it
  std::string PackageName;       // "" for {dir}/fw.ini

  int Code = 0;
  std::vector<std::string> Errors;                // every "Error: " text of korvane-cli, in order; both show the first
  std::vector<std::string> Reason;                // words of the record's reason
  std::vector<std::string> CliSays;               // words of a reason line of korvane-cli's, that name its own options
  std::vector<DeviceEnd> Devices;                 // the record's device lines, in order
  std::optional<Entries> Accepted;                // the commands the devices took, in order
  std::optional<Entries> Refused;                 // and those they refused
  std::vector<std::pair<uint8_t, size_t>> Holds;  // a device and how much of the image it holds (kWhole: all)
  std::vector<std::string> Events;                // events of the simulator's log that show its fault was played
  // Words of the note that the adapter slows answers down; nullopt: not looked at, empty: no note.
  std::optional<std::vector<std::string>> Adapter;

  // Boards' serials: the options that choose them ({dir}/ledger.sqlite is the ledger), the
  // counter file {dir}/next.txt before and after, a serial that passed before the run, and
  // what the run binds: the start line's serial and serial_source, and the serial's rows in
  // the ledger after it, newest first, as "result" or "result repeat".
  std::vector<std::string> SerialOptions;
  std::string CounterBefore, CounterAfter;
  std::string PassedBefore;
  std::string Serial, SerialSource;
  std::vector<std::string> Rows;

  Case& Package(std::string lines) { return Lines = std::move(lines), *this; }
  Case& WithImage(Bytes image) { return Image = std::move(image), *this; }
  Case& Holding(Bytes sent) { return Sent = std::move(sent), *this; }
  Case& Plays(std::vector<std::string> options) { return Sim = std::move(options), *this; }
  // The bus plays these options' devices instead of the package's.
  Case& Bus(std::vector<std::string> options) { return PackageDevices = false, Sim = std::move(options), *this; }
  Case& OnPort(std::string port) { return Port = std::move(port), *this; }
  Case& HeldByAnotherProgram() { return Held = true, *this; }
  Case& Named(std::string package) { return PackageName = std::move(package), *this; }
  Case& Accepts(Entries commands) { return Accepted = std::move(commands), *this; }
  Case& Refuses(Entries commands) { return Refused = std::move(commands), *this; }
  Case& Shows(std::vector<std::string> events) { return Events = std::move(events), *this; }
  Case& Because(std::vector<std::string> words) { return Reason = std::move(words), *this; }
  Case& SlowAdapter(std::vector<std::string> words) { return Adapter = std::move(words), *this; }
  Case& CliAdds(std::vector<std::string> words) { return CliSays = std::move(words), *this; }
  // A whole download: each of these devices ends ok and holds the whole image.
  Case& Ok(const std::vector<uint8_t>& addresses) {
    Code = 0;
    for (uint8_t a : addresses) {
      Devices.push_back({AddressText(a), "ok", ""});
      Holds.emplace_back(a, kWhole);
    }
    return *this;
  }
  Case& Ends(int code, std::vector<std::string> errors) { return Code = code, Errors = std::move(errors), *this; }
  // A device's line in the record, and how many image bytes it holds.
  Case& Device(uint8_t address, const std::string& result, const std::string& step, size_t bytes) {
    Devices.push_back({AddressText(address), result, step});
    Holds.emplace_back(address, bytes);
    return *this;
  }
  Case& NotReached(uint8_t address) { return Device(address, "not-reached", "", 0); }
  // The board's serial from source, with the ledger in the test's folder.
  Case& WithSerial(std::string source, std::vector<std::string> more = {}) {
    SerialOptions = {"--serial", std::move(source), "--ledger", "{dir}/ledger.sqlite"};
    SerialOptions.insert(SerialOptions.end(), more.begin(), more.end());
    return *this;
  }
  Case& Counter(std::string before, std::string after) {
    return CounterBefore = std::move(before), CounterAfter = std::move(after), *this;
  }
  Case& AfterAPassOf(std::string serial) { return PassedBefore = std::move(serial), *this; }
  // The run's serial, its source, and that serial's rows in the ledger afterwards.
  Case& Binds(std::string serial, std::string source, std::vector<std::string> rows) {
    Serial = std::move(serial);
    SerialSource = std::move(source);
    Rows = std::move(rows);
    return *this;
  }

  static std::string AddressText(uint8_t address) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", address);
    return text;
  }
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.Name; }

using Param = std::tuple<Program, Case>;

const char* const kClosing =
    "SEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=500\nAUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=500\n";

// The commands a device takes up to its erase (of 5 packets, or packets), after the speed change
// to 115200 (05 07) when it is the one that gets it.
Entries FirstPass(const std::string& a, bool speedChange, const std::string& packets = "05") {
  Entries e;
  if (speedChange) e.emplace_back(a, "05 07");
  e.insert(e.end(), {{a, "08"}, {a, "0E 00 6A FF"}, {a, "1B 00 6A 00 " + packets}});
  return e;
}

Entries Joined(std::initializer_list<Entries> parts) {
  Entries all;
  for (const Entries& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A reboot by command: the speed back to 9600 through the last device, then a reboot each.
Entries Reboot(const std::vector<std::string>& devices, bool speedBack = true) {
  Entries e;
  if (speedBack) e.emplace_back(devices.back(), "05 03");
  for (const std::string& a : devices) e.emplace_back(a, "01");
  return e;
}

std::vector<Case> Downloads() {
  return {
      Case("OneDevice").Accepts(FirstPass("0x10", true)).Ok({0x10}).SlowAdapter({}),
      // A USB adapter whose latency timer holds every answer 16 ms: the run names it once.
      Case("AnAdapterThatHoldsAnswers")
          .Plays({"--latency", "16", "--line-rate"})
          .Accepts(FirstPass("0x10", true))
          .Ok({0x10})
          .SlowAdapter({"The serial adapter adds ", " ms to each answer: this package takes about "}),
      Case("ThreeDevicesWithClosingCommands")
          .Package(std::string("NUM_DEV=3\nADD_INCR=2\n") + kClosing)
          .Accepts(Joined({FirstPass("0x10", true),
                           FirstPass("0x12", false),
                           FirstPass("0x14", false),
                           {{"0x10", "1B 00 DD"},
                            {"0x12", "1B 00 DD"},
                            {"0x14", "1B 00 DD"},
                            {"0x10", "1B 00 DD"},
                            {"0x12", "1B 00 DD"},
                            {"0x14", "1B 00 DD"}},
                           Reboot({"0x10", "0x12", "0x14"})}))
          .Ok({0x10, 0x12, 0x14}),
      Case("NegativeIncrement")
          .Package("RX_ADD=0x20\nNUM_DEV=2\nADD_INCR=-3\n")
          .Accepts(Joined({FirstPass("0x20", true), FirstPass("0x1D", false)}))
          .Ok({0x20, 0x1D}),
      // NUM_DEV=0 is refused before any traffic: NoDevice below.
      // No speed change either way; the reboot's wait is the floor of 250 ms.
      Case("EqualSpeedsAndReboot")
          .Package("PROG_BAUD=9600\nAUTO_SW_RESET=N\n")
          .Accepts(Joined({FirstPass("0x10", false), Reboot({"0x10"}, false)}))
          .Ok({0x10}),
      Case("SyncTrim")
          .Package("SYNC_TRIM=Y\nSYNC_TRIM_PRTY_H=0x12\nSYNC_TRIM_PRTY_L=0x34\nSYNC_TRIM_VAL=0xFE\n")
          .Accepts({{"0x10", "05 07"},
                    {"0x10", "08"},
                    {"0x10", "0E 00 6A FF"},
                    {"0x10", "0F 12 34 FE"},
                    {"0x10", "1B 00 6A 00 05"}})
          .Ok({0x10}),
      Case("ImageOfFeAndFf").WithImage(Escaped()).Accepts(FirstPass("0x10", true, "07")).Ok({0x10}),
      Case("RepeatedPacketAnsweredAtTheFourthSend")
          .Package("REPEAT_PACKETS=Y\n")
          .Plays({"--fault", "drop:5:3"})
          .Accepts(FirstPass("0x10", true))
          .Shows({"unanswered"})
          .Ok({0x10}),
      // Every answer of 0x5B has the CRC FE, of 0xE8 FF: each is sent moved on to 00 and 01.
      Case("AnswersWhoseCrcIsFeOrFf")
          .Package("RX_ADD=0x5B\nNUM_DEV=2\nADD_INCR=141\nAUTO_SW_RESET=N\n")
          .Accepts(Joined({FirstPass("0x5B", true), FirstPass("0xE8", false), Reboot({"0x5B", "0xE8"})}))
          .Ok({0x5B, 0xE8}),
      Case("NoiseBeforeEveryAnswer")
          .Package("AUTO_SW_RESET=N\n")
          .Plays({"--fault", "noise:4"})
          .Accepts(Joined({FirstPass("0x10", true), Reboot({"0x10"})}))
          .Ok({0x10}),
      // The reboot's answer (packet 11: 05 07, 08, 0E, erase, 5 image packets, 05 03, 01) comes
      // 150 ms late: after the 100 ms given, within the 250 ms that they are raised to.
      Case("TheRebootWaitIsRaisedTo250Ms")
          .Package("AUTO_SW_RESET=N\nAUTO_RESET_TIME_OUT=100\n")
          .Plays({"--fault", "delay:150:11"})
          .Accepts(Joined({FirstPass("0x10", true), Reboot({"0x10"})}))
          .Ok({0x10}),
      // An adapter that hears its own frames: every command and packet comes back before the
      // answer, and FF FE in the image are escaped on the way out and back.
      Case("DevicesBehindAnEchoingAdapter")
          .Package("NUM_DEV=2\nADD_INCR=1\nBYTE_x_PAYL=64\nPAYL_x_PCK=2\n")
          .WithImage([] {
            Bytes image = Plain(3000);
            image[10] = 0xFF;
            image[11] = 0xFE;
            return image;
          }())
          .Plays({"--echo"})
          .Ok({0x10, 0x11}),
  };
}

// Line junk instead of the answer of one packet of device 0x10 with kClosing and Plain(300):
// 1 speed up (05 07), 2 boot-mode check, 3 permanent parameters, 4 erase, 5 to 9 image, 10 and
// 11 write flash in and out, 12 speed down, 13 reboot.
std::vector<Case> Junk() {
  const Entries upToErase = FirstPass("0x10", true);
  const auto junk = [](const char* name, const std::string& fault) {
    return Case(name).Package(kClosing).Plays({"--fault", fault}).Shows({"junk"});
  };
  return {
      junk("JunkForTheBootModeCheck", "junk:7:00:2")
          .Ends(1, {"Device is not in boot mode!"})
          .Accepts({{"0x10", "05 07"}})
          .Device(0x10, "failed", "boot-check", 0),
      // The device's good answer FF 00 01 10 FC 02 00 00 67 with 55 where its FF was.
      junk("JunkForThePermanentParametersAnswerWithoutItsFf", "junk:9:55000110FC02000067:3")
          .Ends(1, {"Saving perm. param. failed!"})
          .Accepts({{"0x10", "05 07"}, {"0x10", "08"}})
          .Device(0x10, "failed", "save-permanent", 0),
      junk("JunkForTheErase", "junk:7:00:4")
          .Ends(1, {"Erasing flash timeout!"})
          .Accepts({{"0x10", "05 07"}, {"0x10", "08"}, {"0x10", "0E 00 6A FF"}})
          .Device(0x10, "failed", "erase", 0),
      junk("JunkForTheFirstImagePacket", "junk:7:00:5")
          .Ends(1, {"Timeout repeated packets!", "Programming failed!"})
          .Accepts(upToErase)
          .Device(0x10, "failed", "image", 0),
      junk("JunkForExitingWriteFlash", "junk:7:00:11")
          .Ends(1, {"No answer after exiting write flash!"})
          .Accepts(Joined({upToErase, {{"0x10", "1B 00 DD"}}}))
          .Device(0x10, "failed", "write-flash-exit", 300),
  };
}

// The second of two devices fails at a step of its own; the first has its image by then.
std::vector<Case> DeviceFailures() {
  const auto second = [](const char* name, const std::string& fault) {
    return Case(name).Package("NUM_DEV=2\nADD_INCR=1\n").Plays({"--fault", fault}).Device(0x10, "ok", "", 300);
  };
  return {
      // The boot check is tried for 3 s at 250 ms a try.
      second("SecondDeviceNotInBootMode", "noboot@0x11")
          .Ends(1, {"Device is not in boot mode!"})
          .Because({"0x11, boot-mode check (08): no answer in 12 tries."})
          .Device(0x11, "failed", "boot-check", 0),
      second("SecondDeviceRefusesThePermanentParameters", "refuse:0x0E@0x11")
          .Ends(1, {"Saving perm. param. failed!"})
          .Because({"0x11, saving of permanent parameters (0E): the device refused it with code 0x01 (1 try)."})
          .Device(0x11, "failed", "save-permanent", 0),
      second("SecondDeviceRefusesTheErase", "refuse:0x1B:0x02@0x11")
          .Ends(1, {"Erasing flash timeout!"})
          .Because({"0x11, flash erase (1B 00 6A): the device refused it with code 0x02 (1 try)."})
          .Device(0x11, "failed", "erase", 0),
      second("SecondDeviceRefusesItsImage", "refuse:image@0x11")
          .Ends(1, {"Timeout repeated packets!", "Programming failed!"})
          .Because({"0x11, image transfer, packet 1 of 5: the device refused it with code 0x01 (1 try)."})
          .Device(0x11, "failed", "image", 0),
      // 0x11's fourth packet is its first image packet (after 08, 0E and the erase).
      second("SecondDeviceAnswersWithABadCrc", "badcrc:4@0x11")
          .Ends(1, {"Timeout repeated packets!", "Programming failed!"})
          .Because({"0x11, image transfer, packet 1 of 5: the answer had a bad CRC (1 try)."})
          .Device(0x11, "failed", "image", 0),
      second("SecondDeviceAnswersOversize", "oversize:4@0x11")
          .Ends(1, {"Timeout repeated packets!", "Programming failed!"})
          .Because({"0x11, image transfer, packet 1 of 5: the answer announced more bytes than any answer holds (1 "
                    "try)."})
          .Device(0x11, "failed", "image", 0),
      second("SecondDeviceFallsSilent", "mute:3@0x11")
          .Ends(1, {"Timeout repeated packets!", "Programming failed!"})
          .Because({"0x11, image transfer, packet 1 of 5: no answer in 1 try."})
          .Device(0x11, "failed", "image", 0),
      // Its erase refused stops everyone before the closing commands.
      Case("SecondDeviceRefusesTheEraseBeforeTheClosingCommands")
          .Package("NUM_DEV=2\nADD_INCR=1\nSEND_WRITE_FLASH_COMM=Y\nWR_FLASH_TIME_OUT=500\nAUTO_SW_RESET=N\n")
          .Plays({"--fault", "refuse:0x1B@0x11"})
          .Ends(1, {"Erasing flash timeout!"})
          .Accepts(Joined({FirstPass("0x10", true), {{"0x11", "08"}, {"0x11", "0E 00 6A FF"}}}))
          .Refuses({{"0x11", "1B 00 6A 00 05"}})
          .Device(0x10, "unfinished", "", 300)
          .Device(0x11, "failed", "erase", 0),
      // One frame of 64 a packet: every command and packet has the shape of an answer.
      Case("AnEchoingAdapterWithNoDevice")
          .Package("NUM_DEV=2\nADD_INCR=1\nPROG_BAUD=9600\nBYTE_x_PAYL=64\nPAYL_x_PCK=1\n")
          .WithImage(Plain(3000))
          .Bus({"--echo"})
          .Ends(1, {"Device is not in boot mode!"})
          .Because({"only the adapter's echo of what was sent came back, no device answered"})
          .Accepts({})
          .Device(0x10, "failed", "boot-check", 0)
          .NotReached(0x11),
  };
}

// Nothing reaches the bus: a port that cannot be opened, a port name that is none, a package
// that is refused.
std::vector<Case> Refusals() {
  const std::vector<std::string> opened{"Error in COM port! @9600"};
  return {
      Case("PortThatIsNotThere")
          .OnPort("{dir}/no-such-port")
          .Ends(4, opened)
          .Because({"{dir}/no-such-port: no such device"})
          .CliAdds({"(korvane-cli --list-ports)"})
          .NotReached(0x10),
      Case("PortThatIsARegularFile")
          .OnPort("{dir}/plain-file")
          .Ends(4, opened)
          .Because({"{dir}/plain-file: a regular file, not a serial port", "COMn"})
          .NotReached(0x10),
      Case("PortThatIsAFolder")
          .OnPort("{dir}/folder")
          .Ends(4, opened)
          .Because({"{dir}/folder: a folder, not a serial port"})
          .NotReached(0x10),
      Case("PortThatIsNoTerminal")
          .OnPort("/dev/null")
          .Ends(4, opened)
          .Because({"/dev/null: a device that is not a terminal, not a serial port"})
          .NotReached(0x10),
      Case("PortHeldByAnotherProgram")
          .HeldByAnotherProgram()
          .Ends(4, opened)
          .Because({"{port}: busy, held by another program (process {pid})", "Close the other program"})
          .NotReached(0x10),
      Case("PortNameInLowerCase")
          .OnPort("com3")
          .Ends(3, {"Wrong COM port"})
          .Because({"\"com3\" is not a port name", "COM and a number", "absolute path"})
          .CliAdds({"(korvane-cli --list-ports)"}),
      Case("PortNameWithoutItsFolder")
          .OnPort("ttyS0")
          .Ends(3, {"Wrong COM port"})
          .Because({"\"ttyS0\" is not a port name"}),
      Case("PortNameRelative").OnPort("./port").Ends(3, {"Wrong COM port"}).Because({"\"./port\" is not a port name"}),
      Case("NoDevice").Package("NUM_DEV=0\n").Bus({"--device", "0x10"}).Ends(2, {"No device to program!"}),
      Case("TooManyDevices")
          .Package("NUM_DEV=300\n")
          .Bus({"--device", "0x10"})
          .Ends(2, {"NUM_DEV is out of range 0..255!"}),
      Case("NewProtocol")
          .Package("PROT_VER=1\n")
          .Bus({"--device", "0x10"})
          .Ends(2, {"This version does not support new protocol!"}),
      Case("ImageFileNotThere")
          .Package("BIN_FILE=none.bin\n")
          .Bus({"--device", "0x10"})
          .Ends(2, {"No binary file has found!"})
          .Because({"There is no image (BIN_FILE) file {dir}/none.bin."}),
      // A slot of per-board data is filled from the board's serial, and neither program binds one
      // to this run: refused before any traffic.
      Case("SlotOfPerBoardDataWithoutASerial")
          .Package("UNIT_DATA_OFFSET=100\nUNIT_DATA_LENGTH=4\nUNIT_DATA_FORMAT=u32le\n")
          .WithImage([] {
            Bytes image = Plain(300);
            std::fill(image.begin() + 100, image.begin() + 104, 0xFF);
            return image;
          }())
          .Ends(2, {"Board has no serial!"})
          .Because({"slot 0x0064..0x0067 (u32le, 4 bytes, fill FF)", "korvane-cli --serial"}),
      Case("PackageNotThere")
          .Named("{dir}/none.zip")
          .Ends(2, {"Select a correct file"})
          .Because({"There is no package file {dir}/none.zip."}),
  };
}

#if KORVANE_LEDGER
// Each board's serial, bound as the run starts and kept in the ledger; a serial that passed is
// refused before anything reaches the bus.
std::vector<Case> Serials() {
  return {
      Case("SerialFromAValue")
          .WithSerial("value:SN-000007")
          .Accepts(FirstPass("0x10", true))
          .Ok({0x10})
          .Binds("SN-000007", "value", {"passed"}),
      // The counter moves on with the pass, keeping its width.
      Case("SerialFromACounter")
          .WithSerial("counter:{dir}/next.txt")
          .Counter("SN-000099\n", "SN-000100\n")
          .Ok({0x10})
          .Binds("SN-000099", "counter", {"passed"}),
      // A failed board's counter value goes to the next board.
      Case("SerialFromACounterOfABoardThatFails")
          .WithSerial("counter:{dir}/next.txt")
          .Counter("SN-000099\n", "SN-000099\n")
          .Plays({"--fault", "refuse:0x0E@0x10"})
          .Ends(1, {"Saving perm. param. failed!"})
          .Device(0x10, "failed", "save-permanent", 0)
          .Binds("SN-000099", "counter", {"failed"}),
      Case("SerialThatPassedBeforeIsRefused")
          .WithSerial("value:SN-000007")
          .AfterAPassOf("SN-000007")
          .Ends(6, {"Serial refused!"})
          .Because({"SN-000007 passed on ", " at station line-7 with fw-old.ini (sha256 " + std::string(64, 'a') +
                                                 "); --allow-repeat programs it again"})
          .Accepts({})
          .Binds("", "", {"refused", "passed"}),
      // The counter's value that passed elsewhere is used up, not offered again.
      Case("CounterValueThatPassedBeforeIsRefusedAndUsedUp")
          .WithSerial("counter:{dir}/next.txt")
          .Counter("SN-000007\n", "SN-000008\n")
          .AfterAPassOf("SN-000007")
          .Ends(6, {"Serial refused!"})
          .Because({"SN-000007 passed on "})
          .Binds("", "", {"refused", "passed"}),
      Case("SerialThatPassedBeforeWithAllowRepeat")
          .WithSerial("value:SN-000007", {"--allow-repeat"})
          .AfterAPassOf("SN-000007")
          .Accepts(FirstPass("0x10", true))
          .Ok({0x10})
          .Binds("SN-000007", "value", {"passed repeat", "passed"}),
      // The board's serial fills the package's slot: SN-000007 is 7, 07 00 00 00 as u32le at
      // 100, where the released image holds FF.
      Case("SlotOfPerBoardDataFilledFromTheSerial")
          .Package("UNIT_DATA_OFFSET=100\nUNIT_DATA_LENGTH=4\nUNIT_DATA_FORMAT=u32le\n")
          .WithImage([] {
            Bytes image = Plain(300);
            std::fill(image.begin() + 100, image.begin() + 104, 0xFF);
            return image;
          }())
          .Holding([] {
            Bytes image = Plain(300);
            const uint8_t value[4] = {0x07, 0x00, 0x00, 0x00};
            std::copy(value, value + 4, image.begin() + 100);
            return image;
          }())
          .WithSerial("value:SN-000007")
          .Ok({0x10})
          .Binds("SN-000007", "value", {"passed"}),
  };
}
#endif

std::vector<Case> All() {
  std::vector<Case> all;
#if KORVANE_LEDGER
  const auto serials = Serials();
  all.insert(all.end(), serials.begin(), serials.end());
#endif
  for (const auto& part : {Downloads(), Junk(), DeviceFailures(), Refusals()})
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// How a program ended: its exit code, the first error it showed, its record, and what
// korvane-cli printed.
struct Ended {
  int Code = -1;
  std::string FirstError;
  std::vector<Json> Record;
  std::string Out;
  std::string Err;
};

std::vector<Json> ReadRecord(const std::filesystem::path& file) {
  std::vector<Json> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line, nullptr, false));
  return lines;
}

// The first "Error: " line of korvane-cli's standard output, without its prefix.
std::string FirstErrorLine(const std::string& out) {
  const size_t at = out.rfind("Error: ", 0) == 0 ? 0 : out.find("\nError: ");
  if (at == std::string::npos) return "";
  const size_t from = at == 0 ? 7 : at + 8;
  return out.substr(from, out.find('\n', from) - from);
}

// The stderr lines that begin with "korvane-cli: " and contain needle.
bool HasLine(const std::string& err, const std::string& needle) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("korvane-cli: ", 0) == 0 && line.find(needle) != std::string::npos) return true;
  return false;
}

class BothProgramsTest : public CliTest, public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    std::ofstream(dir / "plain-file") << "not a port";
    std::filesystem::create_directories(dir / "folder");
  }

  std::string Expand(std::string text) const {
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{dir}", dir.string()},
                                      {"{port}", port_},
                                      {"{pid}", std::to_string(getpid())}})
      for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    return text;
  }

  // The case's --serial options, as both programs take them.
  std::vector<std::string> SerialArgs(const Case& c) const {
    std::vector<std::string> args;
    for (const std::string& a : c.SerialOptions) args.push_back(Expand(a));
    return args;
  }

  Ended RunCli(const Case& c, const std::string& port, const std::string& package) {
    const std::filesystem::path report = dir / "run.jsonl";
    std::vector<std::string> args{"-p", port, "--report", report.string(), package};
    for (const std::string& a : SerialArgs(c)) args.push_back(a);
    Child cli(Cli(args));
    Ended ended;
    ended.Code = cli.Wait(90s);
    ended.Out = cli.Out;
    ended.Err = cli.Err;
    ended.FirstError = FirstErrorLine(cli.Out);
    ended.Record = ReadRecord(report);
    return ended;
  }

  // The window, with its settings and run records in the test's folder, on the display the
  // test runs on or else on an Xvfb of its own.
  Ended RunWindow(const Case& c, const std::string& port, const std::string& package) {
    Ended ended;
#ifdef KORVANE_WINDOW
    std::unique_ptr<VirtualDisplay> display;
    const char* shown = std::getenv("DISPLAY");
    if (shown == nullptr || *shown == '\0') {
      display = std::make_unique<VirtualDisplay>(KORVANE_XVFB);
      if (display->Name.empty()) {
        ADD_FAILURE() << display->Problem;
        return ended;
      }
      setenv("DISPLAY", display->Name.c_str(), 1);
    }
    unsetenv("QT_QPA_PLATFORM");  // the X display, as on a station
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    {
      std::vector<std::string> args{KORVANE_WINDOW, package, "--port", port, "--start", "--exit"};
      for (const std::string& a : SerialArgs(c)) args.push_back(a);
      Child window(args);
      ended.Code = window.Wait(90s);
      ended.Out = window.Out;
      ended.Err = window.Err;
    }
    if (display) unsetenv("DISPLAY");
    const std::filesystem::path runs = dir / "data" / "korvane" / "runs";
    std::vector<std::filesystem::path> records;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(runs, ec))
      if (entry.path().extension() == ".jsonl") records.push_back(entry.path());
    EXPECT_EQ(records.size(), 1u) << "one record of the run in " << runs;
    if (records.size() == 1) {
      ExpectReportsKeepToTheSchema(records);
      ended.Record = ReadRecord(records.front());
      // The window shows the error of its run, which its record keeps.
      if (!ended.Record.empty() && ended.Record.back().value("type", "") == "end")
        ended.FirstError = ended.Record.back().value("error", "");
    }
#else
    (void)c;
    (void)port;
    (void)package;
    ADD_FAILURE() << "built without the window";
#endif
    return ended;
  }

  // What korvane-cli alone prints: its stdout lines, the closing line of each device and the
  // reason on standard error.
  void ExpectCliOutput(const Case& c, const Ended& ended) const {
    std::string errors;
    for (const std::string& e : c.Errors) errors += "Error: " + e + "\n";
    std::string out;
    if (c.Code == 0)
      out = "Status: Downloading..\nStatus: Downloading OK\n";
    else if (c.Code == 1 || c.Code == 4)
      out = "Status: Downloading..\n" + errors + "Status: Process stopped\n";
    else
      out = errors;
    EXPECT_EQ(ended.Out, out);
    // Without a terminal: no bar, but a closing line per device.
    EXPECT_EQ(ended.Err.find('\r'), std::string::npos) << ended.Err;
    for (const DeviceEnd& d : c.Devices) {
      if (d.Result == "ok") {
        const std::string line = d.Addr + ": ok, " + std::to_string(c.Image.size()) + " bytes in ";
        EXPECT_TRUE(HasLine(ended.Err, line)) << line << "\n" << ended.Err;
      } else if (d.Result == "failed") {
        EXPECT_TRUE(HasLine(ended.Err, d.Addr + ": failed at the ")) << d.Addr << "\n" << ended.Err;
      }
    }
    for (const auto* words : {&c.Reason, &c.CliSays})
      for (const std::string& w : *words) EXPECT_TRUE(HasLine(ended.Err, Expand(w))) << Expand(w) << "\n" << ended.Err;
  }

  // A pass of serial before the run, on another station with another package.
  void SeedPass(const std::string& serial) const {
    std::string error;
    const std::unique_ptr<Ledger> ledger = Ledger::Open((dir / "ledger.sqlite").string(), &error);
    ASSERT_TRUE(ledger) << error;
    LedgerRun run;
    run.Serial = serial;
    run.Package = "/lines/fw-old.ini";
    run.ImageSha256 = std::string(64, 'a');
    run.Host = "line-7";
    run.Port = "/dev/ttyUSB3";
    run.Start = "2026-12-01T08:12:03.000Z";
    const LedgerClaim claim = ledger->Begin(run, false);
    ASSERT_EQ(claim.Outcome, LedgerClaim::Kind::Claimed) << claim.Error;
    run.Id = claim.Id;
    run.Result = "passed";
    run.End = "2026-12-01T08:12:09.000Z";
    ASSERT_TRUE(ledger->Finish(run, &error)) << error;
  }

  // serial's rows in the ledger, newest first: "passed", "refused", "passed repeat".
  std::vector<std::string> LedgerRows(const std::string& serial) const {
    std::string error;
    const std::unique_ptr<Ledger> ledger = Ledger::Open((dir / "ledger.sqlite").string(), &error, 5000, true);
    if (!ledger) return {"no ledger: " + error};
    std::vector<std::string> rows;
    for (const LedgerRun& run : ledger->History(serial, &error).value_or(std::vector<LedgerRun>{}))
      rows.push_back(run.Result + (run.Repeat ? " repeat" : ""));
    return rows;
  }

  std::string port_;  // the simulator's, for {port}
};

TEST_P(BothProgramsTest, EndsAsTheTableSays) {
  const auto& [program, c] = GetParam();
  std::ofstream(dir / "fw.ini") << kBase << c.Lines;
  std::ofstream(dir / "fw.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(c.Image.data()), static_cast<std::streamsize>(c.Image.size()));
  std::vector<std::string> simArgs = c.Sim;
  if (c.PackageDevices) simArgs.insert(simArgs.begin(), {"--package", (dir / "fw.ini").string()});
  Simulator sim(simArgs, dir / "out");
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();

  port_ = sim.Port;
  const std::string port = c.Port.empty() ? sim.Port : Expand(c.Port);
  // Held with the lock that both programs take, so that the lock names this process.
  const int held = c.Held ? open(sim.Port.c_str(), O_RDWR | O_NOCTTY) : -1;
  if (c.Held) {
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  }
  const std::string package = c.PackageName.empty() ? (dir / "fw.ini").string() : Expand(c.PackageName);
  if (!c.CounterBefore.empty()) std::ofstream(dir / "next.txt", std::ios::binary) << c.CounterBefore;
  if (!c.PassedBefore.empty()) SeedPass(c.PassedBefore);
  const Ended ended = program == Program::Cli ? RunCli(c, port, package) : RunWindow(c, port, package);
  if (held >= 0) close(held);

  EXPECT_EQ(ended.Code, c.Code) << ended.Out << ended.Err;
  EXPECT_EQ(ended.FirstError, c.Errors.empty() ? "" : c.Errors.front());
  if (program == Program::Cli) ExpectCliOutput(c, ended);

  // The record: begun by the program that ran (a refusal before the run has its end alone),
  // ended with its code, first error and reason, with a line for each device.
  ASSERT_FALSE(ended.Record.empty()) << "no record";
  const Json& start = ended.Record.front();
  // A refused serial, as a refused choice or package, ends before the run begins.
  if (c.Code != 2 && c.Code != 3 && c.Code != 6) {
    EXPECT_EQ(start.value("type", ""), "start") << start.dump();
  }
  if (start.value("type", "") == "start") {
    EXPECT_EQ(start.value("program", ""), program == Program::Cli ? "korvane-cli" : "korvane");
    EXPECT_EQ(start.value("serial", ""), c.Serial);
    EXPECT_EQ(start.value("serial_source", ""), c.SerialSource);
  }
  const Json& end = ended.Record.back();
  ASSERT_EQ(end.value("type", ""), "end") << end.dump();
  EXPECT_EQ(end.value("exit_code", -1), c.Code);
  EXPECT_EQ(end.value("error", ""), c.Errors.empty() ? "" : c.Errors.front());
  const std::string reason = end.value("reason", "");
  for (const std::string& words : c.Reason) EXPECT_NE(reason.find(Expand(words)), std::string::npos) << reason;
  if (c.Adapter) {
    std::vector<Json> notes;
    for (const Json& line : ended.Record)
      if (line.value("type", "") == "adapter") notes.push_back(line);
    ASSERT_EQ(notes.size(), c.Adapter->empty() ? 0u : 1u);
    if (!notes.empty()) {
      // 16 ms held, and the answer's own way through the pseudo-terminal.
      EXPECT_GE(notes[0].value("added_ms", 0), 14) << notes[0].dump();
      const std::string text = notes[0].value("text", "");
      for (const std::string& words : *c.Adapter) {
        EXPECT_NE(text.find(words), std::string::npos) << text;
        if (program == Program::Cli) {
          EXPECT_TRUE(HasLine(ended.Err, words)) << ended.Err;
        }
      }
    }
  }
  std::vector<DeviceEnd> devices;
  for (const Json& line : ended.Record)
    if (line.value("type", "") == "device")
      devices.push_back({line.value("addr", ""), line.value("result", ""), line.value("step", "")});
  EXPECT_EQ(devices, c.Devices);

  // The ledger and the counter.
  if (!c.SerialOptions.empty()) {
    const std::string serial = c.Serial.empty() ? c.PassedBefore : c.Serial;
    EXPECT_EQ(LedgerRows(serial), c.Rows);
  }
  if (!c.CounterAfter.empty()) {
    std::ifstream counter(dir / "next.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(counter), std::istreambuf_iterator<char>()), c.CounterAfter);
  }

  // The bus: what the devices took and hold.
  ASSERT_EQ(sim.Stop(), 0);
  if (c.Code >= 2) {
    EXPECT_TRUE(sim.Log().empty()) << "nothing reached the bus";
  }
  if (c.Accepted) {
    EXPECT_EQ(sim.Incoming("accepted"), *c.Accepted);
  }
  if (c.Refused) {
    EXPECT_EQ(sim.Incoming("refused"), *c.Refused);
  }
  const Bytes& image = c.Sent ? *c.Sent : c.Image;
  for (const auto& [address, bytes] : c.Holds)
    EXPECT_EQ(sim.Image(address),
              Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, image.size()))))
        << Case::AddressText(address);
  for (const std::string& event : c.Events) {
    const std::vector<LogEntry> log = sim.Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const LogEntry& e) { return e.Event == event; }))
        << "the simulator logged no " << event;
  }
}

std::string CaseName(const ::testing::TestParamInfo<Param>& p) { return std::get<1>(p.param).Name; }

INSTANTIATE_TEST_SUITE_P(Cli, BothProgramsTest,
                         ::testing::Combine(::testing::Values(Program::Cli), ::testing::ValuesIn(All())), CaseName);
#ifdef KORVANE_WINDOW
INSTANTIATE_TEST_SUITE_P(Window, BothProgramsTest,
                         ::testing::Combine(::testing::Values(Program::Window), ::testing::ValuesIn(All())), CaseName);
#endif

}  // namespace
}  // namespace korvane::test
