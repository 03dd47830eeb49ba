// The programming sequence over all devices of a package, and the image transfer.
#pragma once

#include <cstdint>
#include <vector>

#include "core/Session.h"

namespace korvane {

// Loads the image afresh and cuts it into packets: counts them (countOnly) or sends them to
// the device at RX_ADD. 0 when there is no image, after a reported failure or a stop.
uint16_t ScanProgFile(Session& session, bool countOnly);
uint16_t AnalyzeFile(Session& session, const std::vector<uint8_t>& image, bool countOnly);

// One whole download; true only after "Downloading OK" was shown.
bool Programming(Session& session);

}  // namespace korvane
