// The slot of each board's own bytes: its keys as validation takes or refuses them, the value a
// serial gives in each format, and the board's copy of the packets that hold the slot, cut
// where the released image is cut. Every expected byte is worked out by hand in the comments.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "package/CheckedPackage.h"
#include "package/Digest.h"
#include "package/Lint.h"
#include "package/Package.h"
#include "package/Rules.h"
#include "package/BoardImage.h"
#include "package/UnitData.h"

namespace korvane::test {
namespace {

using Bytes = std::vector<uint8_t>;

PackageParameters Slot(int64_t offset, int64_t length, const std::string& format, const std::string& more = "") {
  PackageParameters p;
  std::string error;
  const std::string lines = "UNIT_DATA_OFFSET=" + std::to_string(offset) + "\nUNIT_DATA_LENGTH=" +
                            std::to_string(length) + "\nUNIT_DATA_FORMAT=" + format + "\n" + more;
  size_t from = 0;
  for (size_t end; (end = lines.find('\n', from)) != std::string::npos; from = end + 1)
    EXPECT_TRUE(CollectParameters(p, lines.substr(from, end - from), &error)) << error;
  return p;
}

UnitSlot SlotOf(const PackageParameters& p) {
  const std::optional<UnitSlot> slot = UnitSlotOf(p);
  EXPECT_TRUE(slot.has_value());
  return slot.value_or(UnitSlot{});
}

// The same hash by the one-shot path, of a whole buffer.
TEST(Sha256Test, ACopyGoesOnFromItsOriginalsState) {
  Sha256 head;
  head.Update(reinterpret_cast<const uint8_t*>("a"), 1);
  Sha256 copy(head);
  head.Update(reinterpret_cast<const uint8_t*>("bc"), 2);
  copy.Update(reinterpret_cast<const uint8_t*>("bc"), 2);
  // SHA-256("abc"), the standard's own example.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(head.FinishHex(), abc);
  EXPECT_EQ(copy.FinishHex(), abc);
  EXPECT_EQ(Sha256Hex({'a', 'b', 'c'}), abc);
}

TEST(UnitSlotTest, APackageWithoutTheKeysDeclaresNoSlotAndListsNone) {
  PackageParameters p;
  EXPECT_FALSE(DeclaresUnitSlot(p));
  EXPECT_FALSE(UnitSlotFailure(p).has_value());
  for (const auto& [key, value] : ParameterListing(p)) EXPECT_EQ(key.rfind("UNIT_DATA_", 0), std::string::npos) << key;
  // One key is enough to declare one, and then all of them are listed.
  std::string error;
  ASSERT_TRUE(CollectParameters(p, "UNIT_DATA_FILL=00", &error));
  EXPECT_TRUE(DeclaresUnitSlot(p));
  size_t listed = 0;
  for (const auto& [key, value] : ParameterListing(p)) listed += key.rfind("UNIT_DATA_", 0) == 0 ? 1 : 0;
  EXPECT_EQ(listed, 5u);
}

TEST(UnitSlotTest, TheKeysAreReadAsTheDescriptorReaderReadsThem) {
  // ":" is no character the reader keeps: the MAC's groups close up; 0x is hex.
  const PackageParameters p = Slot(0, 6, "mac", "UNIT_DATA_BASE=02:00:5E:10:00:00\nUNIT_DATA_FILL=0x00\n");
  EXPECT_EQ(p.UNIT_DATA_BASE, "02005E100000");
  const UnitSlot slot = SlotOf(p);
  EXPECT_EQ(slot.MacBase, 0x02005E100000u);
  EXPECT_EQ(slot.Fill, 0x00);
  EXPECT_EQ(SlotOf(Slot(0x1F00, 4, "u32le")).Fill, 0xFF);
  PackageParameters hex;
  std::string error;
  ASSERT_TRUE(CollectParameters(hex, "UNIT_DATA_OFFSET=0x1F00", &error));
  EXPECT_EQ(hex.UNIT_DATA_OFFSET, 0x1F00);
}

struct KeyCase {
  const char* Name;
  PackageParameters Params;
  const char* Message;  // nullptr: taken
  const char* Key;
};

TEST(UnitSlotTest, ValidationTakesOrRefusesEachKey) {
  PackageParameters noFormat;
  noFormat.UNIT_DATA_OFFSET = 0;
  noFormat.UNIT_DATA_LENGTH = 4;
  PackageParameters onlyFill;
  onlyFill.UNIT_DATA_FILL = "FF";
  const KeyCase cases[] = {
      {"ascii of 1", Slot(0, 1, "ascii"), nullptr, ""},
      {"bcd of 64", Slot(10, 64, "bcd"), nullptr, ""},
      {"u64le of 8, fill 00", Slot(0, 8, "u64le", "UNIT_DATA_FILL=00\n"), nullptr, ""},
      {"mac with base grouped by -", Slot(0, 6, "mac", "UNIT_DATA_BASE=02-00-5E-10-00-00\n"), nullptr, ""},
      {"only the fill given", onlyFill, "Unit data slot is incomplete!", "UNIT_DATA_OFFSET"},
      {"no format", noFormat, "Unit data slot is incomplete!", "UNIT_DATA_FORMAT"},
      {"length 0", Slot(0, 0, "ascii"), "Wrong unit data length!", "UNIT_DATA_LENGTH"},
      {"length 65", Slot(0, 65, "bcd"), "Wrong unit data length!", "UNIT_DATA_LENGTH"},
      {"negative offset", Slot(-1, 4, "u32le"), "Unit data slot lies outside the image!", "UNIT_DATA_OFFSET"},
      {"format in capitals", Slot(0, 4, "U32LE"), "Wrong unit data format!", "UNIT_DATA_FORMAT"},
      {"u16le is none", Slot(0, 2, "u16le"), "Wrong unit data format!", "UNIT_DATA_FORMAT"},
      {"u32le of 3", Slot(0, 3, "u32le"), "Unit data format and length disagree!", "UNIT_DATA_LENGTH"},
      {"u32be of 8", Slot(0, 8, "u32be"), "Unit data format and length disagree!", "UNIT_DATA_LENGTH"},
      {"u64le of 4", Slot(0, 4, "u64le"), "Unit data format and length disagree!", "UNIT_DATA_LENGTH"},
      {"mac of 8", Slot(0, 8, "mac", "UNIT_DATA_BASE=020000000000\n"), "Unit data format and length disagree!",
       "UNIT_DATA_LENGTH"},
      {"fill of three digits", Slot(0, 4, "u32le", "UNIT_DATA_FILL=1FF\n"), "Wrong unit data fill!",
       "UNIT_DATA_FILL"},
      {"fill not hex", Slot(0, 4, "u32le", "UNIT_DATA_FILL=GG\n"), "Wrong unit data fill!", "UNIT_DATA_FILL"},
      {"mac without a base", Slot(0, 6, "mac"), "Unit data slot is incomplete!", "UNIT_DATA_BASE"},
      {"base of 11 digits", Slot(0, 6, "mac", "UNIT_DATA_BASE=02005E10000\n"), "Wrong unit data base!",
       "UNIT_DATA_BASE"},
      {"base of 13 digits", Slot(0, 6, "mac", "UNIT_DATA_BASE=02005E1000000\n"), "Wrong unit data base!",
       "UNIT_DATA_BASE"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::optional<PackageFailure> failure = UnitSlotFailure(c.Params);
    if (c.Message == nullptr) {
      EXPECT_FALSE(failure.has_value()) << failure->Message;
      EXPECT_TRUE(UnitSlotOf(c.Params).has_value());
      continue;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->Message, c.Message);
    EXPECT_EQ(failure->Key, c.Key);
    EXPECT_FALSE(UnitSlotOf(c.Params).has_value());
  }
}

TEST(UnitSlotTest, TheLintWarnsOfWhatValidationRefusesAndOfABaseThatIsNotRead) {
  const LintNames names{"fw.ini", "", true};
  const auto codes = [&](const std::string& text) {
    std::vector<std::pair<uint64_t, LintCode>> found;
    for (const LintWarning& w : LintDescriptor(text, names)) found.emplace_back(w.Line, w.Code);
    return found;
  };
  // One device, so that nothing else is warned of; the slot's keys from line 2.
  const std::string device = "NUM_DEV=1\n";
  // A base with u32le: the run reads no address from it (line 5).
  EXPECT_EQ(codes(device + "UNIT_DATA_OFFSET=0\nUNIT_DATA_LENGTH=4\nUNIT_DATA_FORMAT=u32le\nUNIT_DATA_BASE=020000000000\n"),
            (std::vector<std::pair<uint64_t, LintCode>>{{5, LintCode::UnitDataUnused}}));
  // The length that disagrees with the format, on its own line (3).
  EXPECT_EQ(codes(device + "UNIT_DATA_OFFSET=0\nUNIT_DATA_LENGTH=6\nUNIT_DATA_FORMAT=u32le\n"),
            (std::vector<std::pair<uint64_t, LintCode>>{{3, LintCode::ValueRefused}}));
  // A key not given is said of the package as a whole (line 0).
  const std::vector<LintWarning> missing = LintDescriptor(device + "UNIT_DATA_OFFSET=0\nUNIT_DATA_LENGTH=6\n", names);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].Line, 0u);
  EXPECT_EQ(missing[0].Key, "UNIT_DATA_FORMAT");
  EXPECT_NE(missing[0].Text.find("Unit data slot is incomplete!"), std::string::npos) << missing[0].Text;
  // A package without a slot hears nothing of one.
  EXPECT_TRUE(codes(device).empty());
}

TEST(UnitSlotTest, TheReleasedImageMustHoldTheFillInTheWholeSlotInsideIt) {
  const UnitSlot slot = SlotOf(Slot(4, 4, "u32le"));
  // 0x0004..0x0007 of eight bytes: the last four.
  EXPECT_FALSE(SlotImageFailure(slot, {0, 1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF}).has_value());
  const std::optional<PackageFailure> short1 = SlotImageFailure(slot, {0, 1, 2, 3, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(short1.has_value());
  EXPECT_EQ(short1->Message, "Unit data slot lies outside the image!");
  EXPECT_NE(short1->Reason.find("0x0004..0x0007"), std::string::npos) << short1->Reason;
  EXPECT_NE(short1->Reason.find("7 bytes"), std::string::npos) << short1->Reason;
  // An offset at the image's end.
  EXPECT_TRUE(SlotImageFailure(SlotOf(Slot(8, 4, "u32le")), Bytes(8, 0xFF)).has_value());

  const std::optional<PackageFailure> built = SlotImageFailure(slot, {0, 1, 2, 3, 0xFF, 0xFF, 0x12, 0xFF});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->Message, "the image holds other bytes at 0x0004..0x0007 than the slot's fill FF: is this the "
                            "released build?");
  const UnitSlot zeros = SlotOf(Slot(0, 2, "ascii", "UNIT_DATA_FILL=00\n"));
  EXPECT_FALSE(SlotImageFailure(zeros, {0, 0, 0xFF}).has_value());
  EXPECT_TRUE(SlotImageFailure(zeros, {0xFF, 0xFF, 0}).has_value());
}

struct ValueCase {
  const char* Name;
  PackageParameters Params;
  std::string Serial;
  Bytes Expected;
  std::string Text;
};

TEST(UnitValueTest, EachFormatWritesTheSerialsValue) {
  const ValueCase cases[] = {
      // "SN-1234" in ASCII, then 00 to the slot's end.
      {"ascii padded", Slot(0, 8, "ascii"), "SN-1234", {0x53, 0x4E, 0x2D, 0x31, 0x32, 0x33, 0x34, 0x00}, "SN-1234"},
      {"ascii filling the slot", Slot(0, 3, "ascii"), "A 7", {0x41, 0x20, 0x37}, "A 7"},
      // 305419896 = 0x12345678; the leading zeros of the digits count for nothing.
      {"u32le", Slot(0, 4, "u32le"), "SN-000305419896", {0x78, 0x56, 0x34, 0x12}, "305419896"},
      {"u32be", Slot(0, 4, "u32be"), "SN-305419896", {0x12, 0x34, 0x56, 0x78}, "305419896"},
      {"u32le at its largest", Slot(0, 4, "u32le"), "4294967295", {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
      {"u32le of zeros", Slot(0, 4, "u32le"), "SN-000", {0, 0, 0, 0}, "0"},
      // Only the trailing digits: "7-" before them is not part of the number.
      {"u32le after other digits", Slot(0, 4, "u32le"), "LOT7-258", {0x02, 0x01, 0x00, 0x00}, "258"},
      // 4294967296 = 0x1_0000_0000.
      {"u64le", Slot(0, 8, "u64le"), "B-4294967296", {0, 0, 0, 0, 0x01, 0, 0, 0}, "4294967296"},
      {"u64le at its largest", Slot(0, 8, "u64le"), "18446744073709551615",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615"},
      // Digits right-aligned, two a byte, the first of a byte in its high half.
      {"bcd", Slot(0, 4, "bcd"), "SN-123456", {0x00, 0x12, 0x34, 0x56}, "123456"},
      {"bcd of an odd count", Slot(0, 3, "bcd"), "12345", {0x01, 0x23, 0x45}, "12345"},
      {"bcd of leading zeros", Slot(0, 2, "bcd"), "X-0000987", {0x09, 0x87}, "987"},
      // 02:00:5E:10:00:00 + 42 (0x2A).
      {"mac", Slot(0, 6, "mac", "UNIT_DATA_BASE=02-00-5E-10-00-00\n"), "SN-42", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x2A},
       "02:00:5E:10:00:2A"},
      // 0x1000FF + 1 carries into the fifth byte.
      {"mac carrying", Slot(0, 6, "mac", "UNIT_DATA_BASE=02005E1000FF\n"), "1", {0x02, 0x00, 0x5E, 0x10, 0x01, 0x00},
       "02:00:5E:10:01:00"},
      // The block's last address: 0xFFFFFE + 1.
      {"mac at its block's end", Slot(0, 6, "mac", "UNIT_DATA_BASE=02005EFFFFFE\n"), "1",
       {0x02, 0x00, 0x5E, 0xFF, 0xFF, 0xFF}, "02:00:5E:FF:FF:FF"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const Result<UnitValue> value = UnitValueOf(SlotOf(c.Params), c.Serial);
    ASSERT_TRUE(value.Ok()) << value.Failure().Message;
    EXPECT_EQ(value.Value().Bytes, c.Expected);
    EXPECT_EQ(value.Value().Text, c.Text);
  }
}

struct RefusedValue {
  const char* Name;
  PackageParameters Params;
  std::string Serial;
  std::string Message;
  std::string Why;  // words of the reason
};

TEST(UnitValueTest, AValueThatDoesNotFitIsRefusedWithTheValueAndTheSlot) {
  const RefusedValue cases[] = {
      {"u32 past its largest", Slot(0x1F00, 4, "u32le"), "SN-4294967296",
       "Value 4294967296 does not fit the slot 0x1F00..0x1F03!", "at most 4294967295"},
      {"u64 past its largest", Slot(0, 8, "u64le"), "18446744073709551616",
       "Value 18446744073709551616 does not fit the slot 0x0000..0x0007!", "64 bits"},
      {"ascii longer than the slot", Slot(16, 4, "ascii"), "SN-12", "Value \"SN-12\" does not fit the slot 0x0010..0x0013!",
       "5 characters"},
      {"ascii with a byte outside it", Slot(0, 8, "ascii"), "SN\xC3\xA9", "Value \"SN\xC3\xA9\" does not fit the slot 0x0000..0x0007!",
       "printable"},
      {"bcd of too many digits", Slot(0, 2, "bcd"), "12345", "Value 12345 does not fit the slot 0x0000..0x0001!",
       "5 digits"},
      {"no trailing digit", Slot(0, 4, "u32be"), "SN-12A", "Serial SN-12A gives no number for the slot 0x0000..0x0003!",
       "decimal digit"},
      {"mac leaving its block", Slot(0, 6, "mac", "UNIT_DATA_BASE=02005EFFFFFF\n"), "SN-1",
       "Value 1 does not fit the slot 0x0000..0x0005!", "02:00:5E"},
  };
  for (const RefusedValue& c : cases) {
    SCOPED_TRACE(c.Name);
    const Result<UnitValue> value = UnitValueOf(SlotOf(c.Params), c.Serial);
    ASSERT_FALSE(value.Ok());
    EXPECT_EQ(value.Failure().Message, c.Message);
    EXPECT_NE(value.Failure().Reason.find(c.Why), std::string::npos) << value.Failure().Reason;
    EXPECT_NE(value.Failure().Reason.find(c.Serial), std::string::npos) << value.Failure().Reason;
  }
}

// A package as CheckPackage leaves it, with frames of 4 encoded bytes and one frame a packet.
CheckedPackage Checked(const PackageParameters& slotParams, Bytes image) {
  CheckedPackage package;
  package.Params = slotParams;
  package.Params.BYTE_x_PAYL = 4;
  package.Params.PAYL_x_PCK = 1;
  package.Slot = SlotOf(slotParams);
  package.SlotSpan = PacketsOfSlot(package.Params, image, *package.Slot);
  auto head = std::make_shared<Sha256>();
  head->Update(image.data(), package.SlotSpan.Begin);
  package.HeadHash = std::move(head);
  package.Image = std::make_shared<const Bytes>(std::move(image));
  return package;
}

TEST(BoardImageTest, OnlyThePacketsOfTheSlotAreCopiedAndEachKeepsItsBytes) {
  // Packets of 4 encoded bytes, FF taking two: [00 01 02 03] [FF FF] [FF FF] [08 09 0A 0B]. The
  // slot 0x0005..0x0006 straddles packets 2 and 3.
  const Bytes released{0x00, 0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x09, 0x0A, 0x0B};
  const CheckedPackage package = Checked(Slot(5, 2, "ascii"), released);
  EXPECT_EQ(package.SlotSpan.Begin, 4u);
  EXPECT_EQ(package.SlotSpan.First, 2u);
  EXPECT_EQ(package.SlotSpan.Lengths, (std::vector<uint32_t>{2, 2}));

  const Result<BoardImage> board = MakeBoardImage(package, "AB");
  ASSERT_TRUE(board.Ok()) << board.Failure().Message;
  // "AB" is 41 42: [FF 41] and [42 FF], each packet as long as the released one although
  // FF 41 42 would fit one packet now.
  EXPECT_EQ(board.Value().Begin, 4u);
  EXPECT_EQ(board.Value().Span, (Bytes{0xFF, 0x41, 0x42, 0xFF}));
  EXPECT_EQ(board.Value().Packets, (std::vector<uint32_t>{2, 2}));
  const Bytes sent{0x00, 0x01, 0x02, 0x03, 0xFF, 0x41, 0x42, 0xFF, 0x08, 0x09, 0x0A, 0x0B};
  EXPECT_EQ(board.Value().Sha256, Sha256Hex(sent));
  // Without its head's state the hash is the same.
  CheckedPackage noHead = package;
  noHead.HeadHash.reset();
  EXPECT_EQ(MakeBoardImage(noHead, "AB").Value().Sha256, Sha256Hex(sent));
  // The released image is the package's still.
  EXPECT_EQ(*package.Image, released);
}

TEST(BoardImageTest, ASlotAtTheImagesStartOrEndCopiesOnlyItsOwnPacket) {
  const Bytes released{0xFF, 0xFF, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0xFF, 0xFF};
  // [FF FF] [02 03 04 05] [06 07 08 09] [FF FF]
  const CheckedPackage start = Checked(Slot(0, 1, "bcd"), released);
  const Result<BoardImage> first = MakeBoardImage(start, "7");
  ASSERT_TRUE(first.Ok());
  EXPECT_EQ(first.Value().Begin, 0u);
  EXPECT_EQ(first.Value().Span, (Bytes{0x07, 0xFF}));
  const CheckedPackage end = Checked(Slot(11, 1, "bcd"), released);
  EXPECT_EQ(end.SlotSpan.First, 4u);
  const Result<BoardImage> last = MakeBoardImage(end, "N-42");
  ASSERT_TRUE(last.Ok());
  EXPECT_EQ(last.Value().Begin, 10u);
  EXPECT_EQ(last.Value().Span, (Bytes{0xFF, 0x42}));
  Bytes sent = released;
  sent[11] = 0x42;
  EXPECT_EQ(last.Value().Sha256, Sha256Hex(sent));
}

TEST(BoardImageTest, AValueWhoseFeOrFfBytesNeedMoreRoomThanTheFillIsRefused) {
  // Fill 00, eight of it: [00 00 00 00] [00 00 00 00]. 255 is FF 00 00 00 in u32le: five
  // encoded bytes where the packet has four.
  const CheckedPackage package = Checked(Slot(0, 4, "u32le", "UNIT_DATA_FILL=00\n"), Bytes(8, 0x00));
  const Result<BoardImage> refused = MakeBoardImage(package, "N-255");
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Failure().Message, "Value 255 does not fit the slot 0x0000..0x0003!");
  EXPECT_NE(refused.Failure().Reason.find("packet 1"), std::string::npos) << refused.Failure().Reason;
  // 253 is FD 00 00 00: four encoded bytes, as many as the fill took.
  const Result<BoardImage> taken = MakeBoardImage(package, "N-253");
  ASSERT_TRUE(taken.Ok()) << taken.Failure().Message;
  EXPECT_EQ(taken.Value().Span, (Bytes{0xFD, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace korvane::test
