// The programming sequence over all devices of a package, and the image transfer.
#pragma once

#include <cstdint>
#include <vector>

#include "core/Session.h"
#include "programming/PackageSteps.h"

namespace korvane {

// Loads the image afresh and cuts it into packets for the device at address: counts them
// (countOnly; the cut is the same for every device) or sends them. 0 when there is no image, after a reported failure
// or a stop. An image that needs more than kMaxPacketCount packets is a reported failure.
uint16_t ScanProgFile(Session& session, bool countOnly, uint8_t address);
uint16_t AnalyzeFile(Session& session, const std::vector<uint8_t>& image, bool countOnly, uint8_t address);

// The count-only pass that opens a run: sets PacketCount to the number of packets that the
// chosen package's image takes. false, with PacketCount 0, after reporting "Extraction of
// packets failed!" (no image, an image that cannot be cut, a stop) or an image that needs
// more than kMaxPacketCount packets; the count runs in a wide counter, so it never wraps.
bool CountImagePackets(Session& session);

// The addresses of the package's devices, in the order the run serves them.
std::vector<uint8_t> PackageDevices(const PackageParameters& params);

// The devices that a run of session serves: the package's devices, narrowed to
// session.Options.OnlyDevices when it names any.
std::vector<uint8_t> ChosenDevices(const Session& session);

// One whole download; true only after "Downloading OK" was shown. Without KeepGoing it ends
// at the first failure; with it, a device that fails is left out of the later passes, the
// others are served to the end, and the run ends with an error naming how many failed. A
// package beyond CheckRunLimits or CountImagePackets is refused before the port opens, with PacketCount 0.
bool Programming(Session& session, const RunContext& context = {});

}  // namespace korvane
