/*
 * Builds one board's variant of a released image: the serial's value goes over the slot in a copy
 * of just the packets that hold it, and the released image stays untouched. The packet lengths are
 * kept, so the copy is checked against them before it is hashed. The package must have its Slot
 * and Image set, as both are dereferenced unchecked.
 */
#include "package/BoardImage.h"

#include <algorithm>

#include "package/Digest.h"
#include "protocol/Frame.h"

namespace korvane {

Result<BoardImage> MakeBoardImage(const CheckedPackage& package, const std::string& serial, bool hashed) {
  BoardImage board;
  const UnitSlot& slot = *package.Slot;
  Result<UnitValue> value = UnitValueOf(slot, serial);
  if (!value) return value.Failure();
  board.Value = std::move(value.Value());
  const std::vector<uint8_t>& image = *package.Image;
  const SlotPackets& packets = package.SlotSpan;
  board.Begin = packets.Begin;
  board.Packets = packets.Lengths;
  const uint64_t end = packets.End();
  board.Span.assign(image.begin() + static_cast<std::ptrdiff_t>(packets.Begin),
                    image.begin() + static_cast<std::ptrdiff_t>(end));
  // Span starts at packets.Begin, so with Begin 1000 a slot at 1010 is written from index 10.
  std::copy(board.Value.Bytes.begin(), board.Value.Bytes.end(),
            board.Span.begin() + static_cast<std::ptrdiff_t>(slot.Offset - packets.Begin));

  // Each packet must take the very bytes it takes of the released image: a value byte FE or FF
  // is sent as two, where the fill may have taken one.
  const PackageParameters& params = package.Params;
  uint64_t at = 0;
  for (size_t i = 0; i < board.Packets.size(); ++i) {
    const auto length = static_cast<int32_t>(board.Packets[i]);
    // A packet taking fewer bytes would shift the start of each later one, so only the exact
    // length passes.
    if (PacketTakes(board.Span.data() + at, length, params.BYTE_x_PAYL, params.PAYL_x_PCK) != length) {
      const std::string number = std::to_string(packets.First + i);
      return FileFailure("Value " + board.Value.Text + " does not fit the slot " +
                             SlotRangeText(slot.Offset, slot.Last()) + "!",
                         "The serial " + serial + " gives bytes FE or FF for the slot " + SlotText(slot) +
                             ", each sent as two, and packet " + number +
                             " of the released image has no room left for them; nothing was sent to the board. "
                             "A slot whose fill is FF (UNIT_DATA_FILL) has room for any value.");
    }
    at += board.Packets[i];
  }

  if (!hashed) return board;
  // HeadHash stands for the bytes before packets.Begin and is copied, so it can serve the next
  // board too. Head, span and tail must be hashed in image order.
  Sha256 hash = package.HeadHash ? Sha256(*package.HeadHash) : Sha256();
  if (!package.HeadHash) hash.Update(image.data(), packets.Begin);
  hash.Update(board.Span.data(), board.Span.size());
  hash.Update(image.data() + end, image.size() - end);
  board.Sha256 = hash.FinishHex();
  return board;
}

}  // namespace korvane
