// A package as a run takes it: the chosen file and everything its checks found, held as one
// value so that it is checked once and handed whole to every port that runs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/LintWarning.h"
#include "package/Package.h"
#include "package/PackageParams.h"
#include "package/Signature.h"

namespace korvane {

struct CheckedPackage : PackageFile {
  PackageParameters Params;  // the descriptor, as the run reads it
  // The lint's findings, as read for the run (each also shown to the operator).
  std::vector<LintWarning> Warnings;
  // What the check of its signature found.
  PackageSignature Signature;
  uint16_t PacketCount = 0;  // 0 until the image has been counted
  uint64_t ImageBytes = 0;   // the size of the image that PacketCount was counted on
  // The SHA-256 of the package file, once known (a run over several ports hashes it once).
  std::string Sha256;
};

}  // namespace korvane
