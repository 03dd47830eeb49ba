// The programming sequence over all devices of a package, and the image transfer.
#pragma once

#include <cstdint>
#include <vector>

#include "core/Session.h"
#include "programming/PackageSteps.h"

namespace korvane {

// Cuts the checked package's image into packets for the device at address: counts them
// (countOnly; the cut is the same for every device) or sends them. 0 when the session holds no
// checked package, after a reported failure or a stop. An image that needs more than
// kMaxPacketCount packets is a reported failure.
uint16_t ScanProgFile(Session& session, bool countOnly, uint8_t address);
uint16_t AnalyzeFile(Session& session, const std::vector<uint8_t>& image, bool countOnly, uint8_t address);


// One whole download; true only after "Downloading OK" was shown. Without KeepGoing it ends
// at the first failure; with it, a device that fails is left out of the later passes, the
// others are served to the end, and the run ends with an error naming how many failed. A
// session without a checked package is refused ("Extraction of packets failed!") before the
// port opens.
bool Programming(Session& session, const RunContext& context = {});

}  // namespace korvane
