// A package as a run takes it: read once, validated, linted, hashed and verified from the same
// bytes, and held as one immutable value that every device, every port and every board of a
// station is sent. Nothing reads the package's files after CheckPackage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package/Digest.h"
#include "package/LintWarning.h"
#include "package/Package.h"
#include "package/PackageParams.h"
#include "package/Result.h"
#include "package/Signature.h"
#include "package/UnitData.h"

namespace korvane {

// A file as it was when it was read: a later look at it tells whether it changed since.
struct FileStamp {
  std::string Path;
  bool Exists = false;
  uint64_t Size = 0;
  int64_t Modified = 0;  // the file system's modification time, in its own ticks
};
FileStamp StampOf(const std::string& path);

struct CheckedPackage : PackageFile {
  // The descriptor as validation left it (the reboot wait raised to its floor): the run's
  // only source of a descriptor value.
  PackageParameters Params;
  std::string DescriptorName;  // an archive's descriptor entry, as stored
  std::vector<LintWarning> Warnings;
  PackageSignature Signature;  // never Pending: the verdict on the bytes below
  // The image's bytes, shared by every port and board that sends them.
  std::shared_ptr<const std::vector<uint8_t>> Image;
  uint16_t PacketCount = 0;
  uint64_t ImageBytes = 0;
  std::string Sha256;       // of the package file (the .ini or the .zip) as read
  std::string ImageSha256;  // of Image: the bytes sent
  std::vector<FileStamp> Files;  // the package's files as they were read
  // The slot of each board's own bytes, where the package declares one: the packets of the
  // released image that hold it, and the hash of the image before them, which every board's
  // hash of its image goes on from.
  std::optional<UnitSlot> Slot;
  SlotPackets SlotSpan;
  std::shared_ptr<const korvane::Sha256> HeadHash;  // the class: Sha256 above is the file's hash
};

// How far a check came: what it found so far is in Package, in these steps' order.
enum class CheckStep { Chosen, Read, Linted, Validated, Complete };

struct PackageCheck {
  CheckedPackage Package;
  CheckStep Reached = CheckStep::Chosen;
  std::optional<PackageFailure> Failure;  // set when the package was refused
  bool Ok() const { return !Failure; }
};

// Reads the chosen package once and checks it for a run, in this order: the file
// ("Select a correct file"), the descriptor, the lint, the signatures and the keys, validation
// and the run's limits, the image, the packet count, the signature's verification over the
// bytes read, the hashes. trusted and allowUnsigned as for ReadPackageSignature.
PackageCheck CheckPackage(const PackageFile& file, const TrustStore& trusted, bool allowUnsigned);

// The number of packets into which image is cut under params, as the transfer cuts it; 0 when
// it cannot be cut (a byte that fits no frame), limit + 1 beyond limit packets.
uint64_t CountPackets(const PackageParameters& params, const std::vector<uint8_t>& image, uint64_t limit);

// The files among package.Files that changed (or went) since they were read, by path.
std::vector<std::string> ChangedFiles(const CheckedPackage& package);

}  // namespace korvane
