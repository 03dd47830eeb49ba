// The programming sequence over all devices of a package, and the image transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/Session.h"
#include "package/BoardImage.h"
#include "programming/PackageSteps.h"

namespace korvane {

// Cuts the checked package's image into packets for the device at address: counts them
// (countOnly; the cut is the same for every device) or sends them. 0 when the session holds no
// checked package, after a reported failure or a stop. An image that needs more than
// kMaxPacketCount packets is a reported failure.
// board: a board's own copy of the packets that hold the package's slot, sent in their place.
uint16_t ScanProgFile(Session& session, bool countOnly, uint8_t address, const BoardImage* board = nullptr);
uint16_t AnalyzeFile(Session& session, const std::vector<uint8_t>& image, bool countOnly, uint8_t address,
                     const BoardImage* board = nullptr);

// A package's slot takes a value from the board's serial; without a serial it cannot run.
inline constexpr const char* kNoBoardSerial = "Board has no serial!";
// The image of the board whose serial is serial, for a package that declares a slot; a failure
// (reported by the caller, nothing sent) without a serial or with a value that does not fit.
Result<BoardImage> BoardImageFor(const CheckedPackage& package, const std::string& serial);
// The refusal of a board's serial whose value the session's package cannot write (BoardImageFor),
// before the board is claimed in the ledger; nullopt without a slot, or when the value fits.
std::optional<PackageFailure> BoardValueRefusal(const Session& session, const std::string& serial);


// One whole download; true only after "Downloading OK" was shown. A package with a slot sends
// each board its own bytes there (BoardImageFor context.Serial); a board whose value cannot be
// made is refused before the port opens (FailureKind::Package in the record). Without KeepGoing it ends
// at the first failure; with it, a device that fails is left out of the later passes, the
// others are served to the end, and the run ends with an error naming how many failed. A
// session without a checked package is refused ("Extraction of packets failed!") before the
// port opens.
bool Programming(Session& session, const RunContext& context = {});

}  // namespace korvane
