// The slot of each board's own bytes: its descriptor keys, the released image and a board's
// serial, through validation, the image's check, the value and the board's image.
//
// Input: the board's serial on the first line, descriptor lines up to an empty line (the slot's
// keys, BYTE_x_PAYL and PAYL_x_PCK), and the released image's bytes after it.
//
// What must always hold: a slot is taken exactly when the keys declare one and validation
// refuses none of them, and then its length and format agree; a value has the slot's length; a
// board's image differs from the released image only inside the slot, in as many packets of
// the same lengths as the released image has there, each of which still takes its whole
// length; its hash is that of the whole image as sent; and every refusal names the slot.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "package/CheckedPackage.h"
#include "package/Digest.h"
#include "package/Package.h"
#include "package/BoardImage.h"
#include "package/UnitData.h"
#include "protocol/Frame.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t serialEnd = text.find('\n');
  if (serialEnd == std::string_view::npos) return 0;
  const std::string serial(text.substr(0, serialEnd));
  size_t keysEnd = text.find("\n\n", serialEnd);
  if (keysEnd == std::string_view::npos) keysEnd = text.size();

  PackageParameters params;
  params.BYTE_x_PAYL = 32;
  params.PAYL_x_PCK = 2;
  std::string error;
  for (size_t from = serialEnd + 1; from < keysEnd;) {
    const size_t end = std::min(text.find('\n', from), keysEnd);
    if (!CollectParameters(params, text.substr(from, end - from), &error)) return 0;
    from = end + 1;
  }
  // Only the bounds that validation lets through.
  if (params.BYTE_x_PAYL < 1 || params.BYTE_x_PAYL > 125 || params.PAYL_x_PCK < 1 || params.PAYL_x_PCK > 30) return 0;
  const std::vector<uint8_t> image(data + std::min(keysEnd + 2, size), data + size);

  const std::optional<PackageFailure> refused = UnitSlotFailure(params);
  const std::optional<UnitSlot> slot = UnitSlotOf(params);
  FUZZ_REQUIRE(slot.has_value() == (DeclaresUnitSlot(params) && !refused));
  if (refused) FUZZ_REQUIRE(!refused->Message.empty() && refused->Key.rfind("UNIT_DATA_", 0) == 0);
  if (!slot) return 0;
  FUZZ_REQUIRE(slot->Length >= 1 && slot->Length <= kMaxUnitDataLength);
  switch (slot->Format) {
    case UnitFormat::U32Le:
    case UnitFormat::U32Be: FUZZ_REQUIRE(slot->Length == 4); break;
    case UnitFormat::U64Le: FUZZ_REQUIRE(slot->Length == 8); break;
    case UnitFormat::Mac: FUZZ_REQUIRE(slot->Length == 6); break;
    default: break;
  }

  const std::string range = SlotRangeText(slot->Offset, slot->Last());
  const Result<UnitValue> value = UnitValueOf(*slot, serial);
  if (value) {
    FUZZ_REQUIRE(value.Value().Bytes.size() == slot->Length);
  } else {
    FUZZ_REQUIRE(value.Failure().Message.find(range) != std::string::npos);
  }

  if (SlotImageFailure(*slot, image)) return 0;
  FUZZ_REQUIRE(slot->Offset < image.size() && image.size() - slot->Offset >= slot->Length);
  for (uint32_t i = 0; i < slot->Length; ++i) FUZZ_REQUIRE(image[slot->Offset + i] == slot->Fill);
  if (CountPackets(params, image, kMaxPacketCount) == 0) return 0;

  CheckedPackage package;
  package.Params = params;
  package.Slot = slot;
  package.SlotSpan = PacketsOfSlot(params, image, *slot);
  const SlotPackets& span = package.SlotSpan;
  FUZZ_REQUIRE(!span.Lengths.empty() && span.First >= 1);
  FUZZ_REQUIRE(span.Begin <= slot->Offset && span.End() > slot->Last() && span.End() <= image.size());
  // The released image's packets there are those of its whole cut.
  for (uint32_t length : span.Lengths) FUZZ_REQUIRE(length > 0);
  auto head = std::make_shared<Sha256>();
  head->Update(image.data(), span.Begin);
  package.HeadHash = std::move(head);
  package.Image = std::make_shared<const std::vector<uint8_t>>(image);

  const Result<BoardImage> board = MakeBoardImage(package, serial);
  FUZZ_REQUIRE(board.Ok() <= value.Ok());
  if (!board) {
    FUZZ_REQUIRE(board.Failure().Message.find(range) != std::string::npos);
    return 0;
  }
  const BoardImage& b = board.Value();
  FUZZ_REQUIRE(b.Begin == span.Begin && b.Packets == span.Lengths && b.Span.size() == span.End() - span.Begin);
  std::vector<uint8_t> sent = image;
  std::copy(b.Span.begin(), b.Span.end(), sent.begin() + static_cast<std::ptrdiff_t>(b.Begin));
  for (size_t i = 0; i < sent.size(); ++i) {
    const bool inSlot = i >= slot->Offset && i <= slot->Last();
    FUZZ_REQUIRE(sent[i] == (inSlot ? b.Value.Bytes[i - slot->Offset] : image[i]));
  }
  uint64_t at = 0;
  for (uint32_t length : b.Packets) {
    FUZZ_REQUIRE(PacketTakes(b.Span.data() + at, static_cast<int32_t>(length), params.BYTE_x_PAYL,
                             params.PAYL_x_PCK) == static_cast<int32_t>(length));
    at += length;
  }
  FUZZ_REQUIRE(b.Sha256 == Sha256Hex(sent));
  return 0;
}
