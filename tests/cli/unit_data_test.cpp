// Per-board data against korvane-devsim: a package that declares a slot (UNIT_DATA_*) sends each
// board its own value there, made from the board's serial, in the packets of the released image;
// every refusal comes before anything reaches the board. The expected bytes are worked out by
// hand in each row; the hashes are OpenSSL's of those bytes.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CliFixture.h"

namespace korvane::test {
namespace {

using Json = nlohmann::json;

std::string Sha256Of(const Bytes& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string text;
  char two[3];
  for (unsigned char b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

std::vector<Json> StartLines(const std::filesystem::path& report) {
  std::vector<Json> starts;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) {
    Json json = Json::parse(line, nullptr, false);
    if (json.is_object() && json["type"] == "start") starts.push_back(std::move(json));
  }
  return starts;
}

// The image packets that a device took, each as its data's hex ("00 07 0E ...").
std::vector<std::string> ImagePackets(const Simulator& sim) {
  std::vector<std::string> packets;
  for (const LogEntry& e : sim.Log())
    if (e.Dir == "in" && e.Event == "image") packets.push_back(e.Data);
  return packets;
}

size_t Received(const Simulator& sim) {
  size_t n = 0;
  for (const LogEntry& e : sim.Log()) n += e.Dir == "in" ? 1 : 0;
  return n;
}

// Plain(300) with the released slot's fill, FF unless told.
Bytes Released(size_t offset, size_t length, uint8_t fill = 0xFF) {
  Bytes image = Plain(300);
  for (size_t i = 0; i < length; ++i) image[offset + i] = fill;
  return image;
}

Bytes With(Bytes image, size_t offset, const Bytes& value) {
  std::copy(value.begin(), value.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  return image;
}

class UnitDataTest : public CliTest {
 protected:
  std::string ledger;
  void SetUp() override {
    CliTest::SetUp();
    ledger = (dir / "ledger.sqlite").string();
  }
  static std::string SlotLines(size_t offset, size_t length, const std::string& format, const std::string& more = "") {
    return "UNIT_DATA_OFFSET=" + std::to_string(offset) + "\nUNIT_DATA_LENGTH=" + std::to_string(length) +
           "\nUNIT_DATA_FORMAT=" + format + "\n" + more;
  }
  std::vector<std::string> OnePort(const std::string& port, const std::string& serial, std::vector<std::string> more = {}) {
    std::vector<std::string> args{KORVANE_CLI, "-p", port, "--ledger", ledger};
    if (!serial.empty()) args.insert(args.end(), {"--serial", "value:" + serial});
    args.insert(args.end(), more.begin(), more.end());
    args.push_back((dir / "fw.ini").string());
    return args;
  }
};

struct Written {
  const char* Name;
  size_t Offset;
  size_t Length;
  std::string Format;
  std::string More;
  std::string Serial;
  Bytes Value;        // the slot's bytes, by hand
  std::string Text;   // the value as the record keeps it
  std::vector<std::string> Packets;  // where told: the first image packets' data, by hand
};

// Base package: frames of 32 encoded bytes, two a packet. Plain(300) holds no FE or FF, so a
// packet takes 64 bytes; each FF of the fill takes two encoded bytes.
TEST_F(UnitDataTest, EachFormatAndPlaceGivesTheBoardItsOwnBytesInTheReleasedPackets) {
  // Across a packet boundary: FF at 60..63. Frame 1 takes 0..31; frame 2 takes 32..59 (28
  // bytes) and FF FF at 60, 61 (4 encoded): 32, so packet 1 is 0..61 and packet 2 begins at 62.
  // The board's 12 34 56 78 would fit packet 1 whole: it still ends after 12 34.
  std::string first62;
  {
    const Bytes plain = Plain(60);
    char two[4];
    for (uint8_t b : plain) {
      std::snprintf(two, sizeof two, "%02X ", b);
      first62 += two;
    }
    first62 += "12 34";
  }
  const std::vector<Written> rows = {
      // "SN-1234" and 00: 53 4E 2D 31 32 33 34 00.
      {"ascii at the image's start", 0, 8, "ascii", "", "SN-1234", {0x53, 0x4E, 0x2D, 0x31, 0x32, 0x33, 0x34, 0x00},
       "SN-1234", {}},
      // 305419896 = 0x12345678.
      {"u32le at the image's end", 296, 4, "u32le", "", "SN-000305419896", {0x78, 0x56, 0x34, 0x12}, "305419896", {}},
      {"u32be across a packet boundary", 60, 4, "u32be", "", "SN-305419896", {0x12, 0x34, 0x56, 0x78}, "305419896",
       {first62}},
      // 4294967296 = 0x100000000.
      {"u64le", 100, 8, "u64le", "", "B-4294967296", {0, 0, 0, 0, 0x01, 0, 0, 0}, "4294967296", {}},
      {"bcd", 200, 4, "bcd", "", "SN-123456", {0x00, 0x12, 0x34, 0x56}, "123456", {}},
      // 02:00:5E:10:00:00 + 42 (2A).
      {"mac", 150, 6, "mac", "UNIT_DATA_BASE=02:00:5E:10:00:00\n", "SN-42", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x2A},
       "02:00:5E:10:00:2A", {}},
      {"ascii over a fill of 00", 10, 4, "ascii", "UNIT_DATA_FILL=00\n", "AB", {0x41, 0x42, 0x00, 0x00}, "AB", {}},
  };
  for (const Written& row : rows) {
    SCOPED_TRACE(row.Name);
    const uint8_t fill = row.More.find("FILL=00") != std::string::npos ? 0x00 : 0xFF;
    const Bytes released = Released(row.Offset, row.Length, fill);
    Package(SlotLines(row.Offset, row.Length, row.Format, row.More), released);
    std::filesystem::remove_all(dir / "out");
    const auto report = dir / (std::string("run-") + std::to_string(&row - rows.data()) + ".jsonl");
    Simulator sim = StartSimulator({});
    ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
    Child cli(OnePort(sim.Port, row.Serial, {"--allow-repeat", "--report", report.string()}));
    ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
    ASSERT_EQ(sim.Stop(), 0);
    const Bytes sent = With(released, row.Offset, row.Value);
    EXPECT_EQ(sim.Image(0x10), sent);

    // The packets are the released image's: as many as the erase announced, each as long.
    Child check(Cli({"--check", (dir / "fw.ini").string()}));
    ASSERT_EQ(check.Wait(30s), 0) << check.Err;
    const size_t at = check.Out.find("\nPACKETS=");
    ASSERT_NE(at, std::string::npos) << check.Out;
    const std::vector<std::string> packets = ImagePackets(sim);
    EXPECT_EQ(std::to_string(packets.size()), check.Out.substr(at + 9, check.Out.find('\n', at + 1) - at - 9));
    for (size_t i = 0; i < row.Packets.size(); ++i) EXPECT_EQ(packets.at(i), row.Packets[i]);

    const std::vector<Json> starts = StartLines(report);
    ASSERT_EQ(starts.size(), 1u);
    const Json& start = starts.front();
    EXPECT_EQ(start["image_sha256"], Sha256Of(released));
    EXPECT_EQ(start["sent_image_sha256"], Sha256Of(sent));
    EXPECT_EQ(start["serial"], row.Serial);
    EXPECT_EQ(start["unit_data"]["offset"], row.Offset);
    EXPECT_EQ(start["unit_data"]["length"], row.Length);
    EXPECT_EQ(start["unit_data"]["format"], row.Format);
    EXPECT_EQ(start["unit_data"]["value"], row.Text);
    EXPECT_EQ(start["unit_data"]["bytes"], Hex(row.Value));
  }
}

struct Refusal {
  const char* Name;
  std::string Lines;
  Bytes Image;
  std::string Serial;  // "" runs without --serial
  int Code;
  std::string Error;
  std::string Why;  // words of the reason
};

// Each refusal comes before any traffic: the device hears nothing at all.
TEST_F(UnitDataTest, EveryRefusalComesBeforeAnythingReachesTheBoard) {
  const Bytes at100 = Released(100, 4);
  const std::vector<Refusal> rows = {
      {"a key missing", "UNIT_DATA_OFFSET=100\nUNIT_DATA_FORMAT=u32le\n", at100, "SN-1", 2,
       "Unit data slot is incomplete!", "UNIT_DATA_LENGTH is not given"},
      {"a length of 65", SlotLines(100, 65, "ascii"), at100, "SN-1", 2, "Wrong unit data length!",
       "UNIT_DATA_LENGTH=65"},
      {"an unknown format", SlotLines(100, 4, "u32"), at100, "SN-1", 2, "Wrong unit data format!",
       "ascii, u32le, u32be, u64le, bcd or mac"},
      {"format and length disagree", SlotLines(100, 3, "u32le"), at100, "SN-1", 2,
       "Unit data format and length disagree!", "takes UNIT_DATA_LENGTH=4, not 3"},
      {"a fill that is no byte", SlotLines(100, 4, "u32le", "UNIT_DATA_FILL=100\n"), at100, "SN-1", 2,
       "Wrong unit data fill!", "UNIT_DATA_FILL=100"},
      {"a mac without a base", SlotLines(100, 6, "mac"), Released(100, 6), "SN-1", 2, "Unit data slot is incomplete!",
       "UNIT_DATA_BASE is not given"},
      {"a base that is no MAC", SlotLines(100, 6, "mac", "UNIT_DATA_BASE=02-00-5E\n"), Released(100, 6), "SN-1", 2,
       "Wrong unit data base!", "UNIT_DATA_BASE=02-00-5E"},
      // 298..301 of 300 bytes.
      {"a slot past the image's end", SlotLines(298, 4, "u32le"), Released(296, 4), "SN-1", 2,
       "Unit data slot lies outside the image!", "0x012A..0x012D"},
      // Plain(300)[100] is 100 x 7 % 251 = 198 (C6): not the fill.
      {"an image that is not the released build", SlotLines(100, 4, "u32le"), Plain(300), "SN-1", 2,
       "the image holds other bytes at 0x0064..0x0067 than the slot's fill FF: is this the released build?", ""},
      {"no serial", SlotLines(100, 4, "u32le"), at100, "", 2, "Board has no serial!",
       "0x0064..0x0067 (u32le, 4 bytes, fill FF)"},
      {"a value past u32", SlotLines(100, 4, "u32le"), at100, "SN-4294967296", 6,
       "Value 4294967296 does not fit the slot 0x0064..0x0067!", "at most 4294967295"},
      {"a serial without digits", SlotLines(100, 4, "u32le"), at100, "SN-X", 6,
       "Serial SN-X gives no number for the slot 0x0064..0x0067!", "nothing was sent to the board"},
      {"ascii longer than the slot", SlotLines(100, 4, "ascii"), at100, "SN-12", 6,
       "Value \"SN-12\" does not fit the slot 0x0064..0x0067!", "5 characters"},
      // Fill 00 at 62..65 (the boundary of packets 1 and 2 that 00 gives): FF FF FF FF needs
      // four encoded bytes more than packet 1 had room for.
      {"FF bytes where the fill took one each", SlotLines(60, 4, "u32le", "UNIT_DATA_FILL=00\n"), Released(60, 4, 0),
       "N-4294967295", 6, "Value 4294967295 does not fit the slot 0x003C..0x003F!", "packet 1"},
  };
  Simulator sim({"--device", "0x10", "--out", (dir / "out").string()});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.Name);
    Package(row.Lines, row.Image);
    Child cli(OnePort(sim.Port, row.Serial));
    EXPECT_EQ(cli.Wait(60s), row.Code) << cli.Out << cli.Err;
    EXPECT_NE(cli.Out.find("Error: " + row.Error + "\n"), std::string::npos) << cli.Out;
    EXPECT_NE((cli.Out + cli.Err).find(row.Why), std::string::npos) << cli.Out << cli.Err;
  }
  ASSERT_EQ(sim.Stop(), 0);
  EXPECT_EQ(Received(sim), 0u);
}

// Several ports bind no serial, nor does a station without --serial: the package is refused
// once, before any port is opened.
TEST_F(UnitDataTest, SeveralPortsOrAStationWithoutSerialsAreRefusedOnceBeforeAnyPort) {
  Package(SlotLines(100, 4, "u32le"), Released(100, 4));
  Simulator sim({"--device", "0x10"}, dir / "out", 2);
  ASSERT_EQ(sim.Ports.size(), 2u) << sim.Stderr();
  for (const bool station : {false, true}) {
    SCOPED_TRACE(station ? "station" : "several ports");
    std::vector<std::string> args{KORVANE_CLI, "-p", sim.Ports[0], "-p", sim.Ports[1]};
    if (station) args.push_back("--station");
    args.push_back((dir / "fw.ini").string());
    Child cli(args);
    EXPECT_EQ(cli.Wait(60s), 2) << cli.Out << cli.Err;
    EXPECT_EQ(Count(cli.Out, "Error: Board has no serial!\n"), 1u) << cli.Out;
  }
  ASSERT_EQ(sim.Stop(), 0);
  for (const char* bus : {"bus-1", "bus-2"}) {
    ASSERT_TRUE(std::filesystem::exists(dir / "out" / bus / "log.jsonl")) << bus;
    for (const LogEntry& e : ReadLog(dir / "out" / bus / "log.jsonl")) EXPECT_NE(e.Dir, "in") << bus << " " << e.Data;
  }
}

TEST_F(UnitDataTest, CheckAndLintShowTheSlotAndTheLintWarnsOfOneInTheLastPacket) {
  // 300 bytes, FF at 290..299: packets of 64 take 0..255 in four; packet 5 takes 256..289 (34
  // encoded) and 290..304 would need 30 more... 290..299 is 20 encoded: 54 in all, so the
  // slot 296..299 lies in packet 5 alone, the last.
  Package(SlotLines(296, 4, "u32le"), Released(290, 10));
  Child check(Cli({"--check", (dir / "fw.ini").string()}));
  ASSERT_EQ(check.Wait(30s), 0) << check.Err;
  EXPECT_NE(check.Out.find("UNIT_DATA_OFFSET=296\nUNIT_DATA_LENGTH=4\nUNIT_DATA_FORMAT=u32le\n"), std::string::npos)
      << check.Out;
  EXPECT_NE(check.Out.find("SLOT=0x0128..0x012B (u32le, 4 bytes, fill FF) in packet 5 of 5\n"), std::string::npos)
      << check.Out;
  Child clean(Cli({"--lint", (dir / "fw.ini").string()}));
  EXPECT_EQ(clean.Wait(30s), 0) << clean.Out;
  EXPECT_NE(clean.Out.find("note: each board's own value goes into the slot 0x0128..0x012B"), std::string::npos)
      << clean.Out;

  // With frames of 4 bytes, one a packet, and the image all FF: two bytes a packet, 150
  // packets; the slot 0x0129..0x012A straddles packets 149 (0x0128, 0x0129) and 150.
  Package(SlotLines(297, 2, "bcd", "BYTE_x_PAYL=4\nPAYL_x_PCK=1\n"), Bytes(300, 0xFF));
  Child lint(Cli({"--lint", (dir / "fw.ini").string()}));
  EXPECT_EQ(lint.Wait(30s), 1) << lint.Out;
  EXPECT_NE(lint.Out.find("straddles the image's last packet (packet 150 begins at 0x012A)"), std::string::npos)
      << lint.Out;
  EXPECT_NE(lint.Out.find("in packets 149..150 of 150"), std::string::npos) << lint.Out;
  // A key of the slot that validation refuses is a warning of the lint as well.
  Package(SlotLines(100, 3, "u32le"), Released(100, 4));
  Child refused(Cli({"--lint", (dir / "fw.ini").string()}));
  EXPECT_EQ(refused.Wait(30s), 2) << refused.Out;
  EXPECT_NE(refused.Out.find("UNIT_DATA_LENGTH=3: the run refuses the package (\"Unit data format and length "
                             "disagree!\")"),
            std::string::npos)
      << refused.Out;
}

// Three boards on one slot, their serials from a counter: each board's image holds its own
// number, and every record says what it got.
TEST_F(UnitDataTest, AStationOfThreeBoardsGivesEachItsOwnSerial) {
  const Bytes released = Released(100, 4);
  Package(SlotLines(100, 4, "u32le"), released);
  const auto counter = dir / "next.txt";
  std::ofstream(counter) << "SN-000041\n";
  Simulator sim = StartSimulator({"--boards", "3", "--board-gap", "1500", "--hold-ms", "200"});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  const auto report = dir / "station.jsonl";
  Child cli({KORVANE_CLI, "--station", "-p", sim.Port, "--count", "3", "--ledger", ledger, "--serial",
             "counter:" + counter.string(), "--report", report.string(), (dir / "fw.ini").string()});
  ASSERT_EQ(cli.Wait(90s), 0) << cli.Out << cli.Err;
  ASSERT_EQ(sim.Stop(), 0);
  // 41, 42, 43 are 29, 2A, 2B.
  const std::vector<Bytes> values{{0x29, 0, 0, 0}, {0x2A, 0, 0, 0}, {0x2B, 0, 0, 0}};
  const std::vector<Json> starts = StartLines(report);
  ASSERT_EQ(starts.size(), 3u);
  for (int board = 1; board <= 3; ++board) {
    SCOPED_TRACE("board " + std::to_string(board));
    std::ifstream file(dir / "out" / ("board-" + std::to_string(board)) / "device-0x10.bin", std::ios::binary);
    const Bytes image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const Bytes sent = With(released, 100, values[board - 1]);
    EXPECT_EQ(image, sent);
    const Json& start = starts[board - 1];
    EXPECT_EQ(start["board"], board);
    EXPECT_EQ(start["unit_data"]["value"], std::to_string(40 + board));
    EXPECT_EQ(start["sent_image_sha256"], Sha256Of(sent));
    EXPECT_EQ(start["image_sha256"], Sha256Of(released));
  }
}

bool HasMinisign() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

// The signature is of the released files; the board is sent its own bytes all the same.
TEST_F(UnitDataTest, ASignedPackageWithASlotIsVerifiedOverTheReleasedImage) {
  if (!HasMinisign()) GTEST_SKIP() << "minisign is not installed";
  const Bytes released = Released(100, 6);
  Package(SlotLines(100, 6, "mac", "UNIT_DATA_BASE=02-00-5E-10-00-00\n"), released);
  const auto q = [this](const std::string& name) { return "'" + (dir / name).string() + "'"; };
  ASSERT_EQ(std::system(("minisign -G -W -p " + q("release.pub") + " -s " + q("release.key") + " >/dev/null 2>&1").c_str()), 0);
  for (const char* file : {"fw.ini", "fw.bin"})
    ASSERT_EQ(std::system(("minisign -S -s " + q("release.key") + " -m " + q(file) + " -t 'fw with a MAC slot' >/dev/null 2>&1").c_str()), 0);
  Simulator sim = StartSimulator({});
  ASSERT_FALSE(sim.Port.empty()) << sim.Stderr();
  const auto report = dir / "run.jsonl";
  Child cli(OnePort(sim.Port, "SN-255", {"--trust", (dir / "release.pub").string(), "--report", report.string()}));
  ASSERT_EQ(cli.Wait(60s), 0) << cli.Out << cli.Err;
  ASSERT_EQ(sim.Stop(), 0);
  // 02:00:5E:10:00:00 + 255 (FF).
  const Bytes sent = With(released, 100, {0x02, 0x00, 0x5E, 0x10, 0x00, 0xFF});
  EXPECT_EQ(sim.Image(0x10), sent);
  const std::vector<Json> starts = StartLines(report);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["signature"], "verified");
  EXPECT_EQ(starts[0]["unit_data"]["value"], "02:00:5E:10:00:FF");
  EXPECT_EQ(starts[0]["sent_image_sha256"], Sha256Of(sent));

  // The released image changed at its slot is no longer what was signed.
  Bytes built = released;
  built[100] = 0x02;
  std::ofstream(dir / "fw.bin", std::ios::binary).write(reinterpret_cast<const char*>(built.data()), 300);
  Child spoilt(OnePort(sim.Port, "SN-256", {"--trust", (dir / "release.pub").string()}));
  EXPECT_EQ(spoilt.Wait(60s), 2) << spoilt.Out;
  EXPECT_NE(spoilt.Out.find("Error: Package signature is not valid!"), std::string::npos) << spoilt.Out;
}

}  // namespace
}  // namespace korvane::test
