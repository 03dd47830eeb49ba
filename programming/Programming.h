// The programming sequence over all devices of a package, and the image transfer.
#pragma once

#include <cstdint>
#include <vector>

#include "core/Session.h"

namespace korvane {

// The most packets that the erase command (and PacketCount) can announce.
inline constexpr uint64_t kMaxPacketCount = 65535;

// Loads the image afresh and cuts it into packets: counts them (countOnly) or sends them to
// the device at RX_ADD. 0 when there is no image, after a reported failure or a stop.
// An image that needs more than kMaxPacketCount packets is a reported failure.
uint16_t ScanProgFile(Session& session, bool countOnly);
uint16_t AnalyzeFile(Session& session, const std::vector<uint8_t>& image, bool countOnly);

// The count-only pass that opens a run: sets PacketCount to the number of packets that the
// chosen package's image takes. false, with PacketCount 0, after reporting "Extraction of
// packets failed!" (no image, an image that cannot be cut, a stop) or an image that needs
// more than kMaxPacketCount packets; the count runs in a wide counter, so it never wraps.
bool CountImagePackets(Session& session);

// The limits of the run that validation leaves open: NUM_DEV in 0..255, every device
// address in 0..255, and WR_FLASH_TIME_OUT (with SEND_WRITE_FLASH_COMM) and
// AUTO_RESET_TIME_OUT (without AUTO_SW_RESET) in 0..2,147,483,647 ms. false after
// reporting why on the file name.
bool CheckRunLimits(Session& session);

// One whole download; true only after "Downloading OK" was shown. A package beyond
// CheckRunLimits or CountImagePackets is refused before the port opens, with PacketCount 0.
bool Programming(Session& session);

}  // namespace korvane
