/*
 * Turns a chosen package file into one checked value, or into the first failure met on the way.
 * CheckPackage reads the file's bytes once and hands the same buffer to each step that needs it; a
 * step fills fields that later ones read, so their order matters. CountPackets cuts the image as
 * PacketTakes allows, and its result decides between the two refusals about packets. StampOf notes
 * a file's size and time, and ChangedFiles compares those notes with a new look at the disk.
 */
#include <algorithm>
#include <filesystem>
#include <future>
#include <limits>
#include <system_error>
#include <utility>

#include "package/CheckedPackage.h"
#include "package/Digest.h"
#include "package/FileNames.h"
#include "package/ImageFile.h"
#include "package/Lint.h"
#include "package/Refusals.h"
#include "protocol/Frame.h"

namespace korvane {
namespace {

// Why the image gives no packet, where nothing else said it.
std::string NoPacketsReason(const PackageFile& file, const PackageParameters& params,
                            const std::optional<std::vector<uint8_t>>& image) {
  // A missing entry and an empty one share this text, so the archive is tested before the general
  // case of an empty image.
  if (file.IsZipFile && (!image || image->empty()))
    return "The archive " + file.FileName + " holds no image entry named " + params.BIN_FILE + ", or an empty one.";
  if (image && image->empty()) return "The image " + ImagePath(file, params.BIN_FILE) + " is empty.";
  // The image has bytes here, so a count of 0 can only mean that PacketTakes placed nothing at
  // some position.
  if (image)
    return "A byte FE or FF of the image takes two bytes of a frame, and BYTE_x_PAYL " +
           std::to_string(params.BYTE_x_PAYL) + " leaves room for one: the image cannot be cut into packets.";
  return {};
}

}  // namespace

// Errors go to the error code instead of being thrown. The fields are set only after both queries
// succeed, so a failed look leaves Exists false and both numbers 0.
FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  stamp.Path = path;
  std::error_code ec;
  const std::filesystem::path at = FileSystemPath(path);
  const auto size = std::filesystem::file_size(at, ec);
  if (ec) return stamp;
  const auto modified = std::filesystem::last_write_time(at, ec);
  if (ec) return stamp;
  stamp.Exists = true;
  stamp.Size = size;
  stamp.Modified = static_cast<int64_t>(modified.time_since_epoch().count());
  return stamp;
}

// Only existence, size and time are compared; contents are not read again. A file that could not
// be looked at either time counts as unchanged.
std::vector<std::string> ChangedFiles(const CheckedPackage& package) {
  std::vector<std::string> changed;
  for (const FileStamp& read : package.Files) {
    const FileStamp now = StampOf(read.Path);
    if (now.Exists != read.Exists || now.Size != read.Size || now.Modified != read.Modified)
      changed.push_back(read.Path);
  }
  return changed;
}

// With BYTE_x_PAYL 10 and PAYL_x_PCK 4 the capacity is 40; if each packet takes all it is offered,
// an image of 100 bytes is cut at 0, 40 and 80, which gives 3. An empty image gives 0.
uint64_t CountPackets(const PackageParameters& params, const std::vector<uint8_t>& image, uint64_t limit) {
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  // Validation bounds this to 3750; the clamp keeps unvalidated values from overflowing.
  const auto capacity = static_cast<uint64_t>(
      std::min(std::clamp<int64_t>(params.BYTE_x_PAYL, 0, kInt32Max) * std::clamp<int64_t>(params.PAYL_x_PCK, 0, kInt32Max),
               kInt32Max));
  uint64_t packets = 0;
  for (uint64_t position = 0; position < image.size(); ++packets) {
    // Tested before the next cut, so an image of exactly limit packets still returns limit, and a
    // far larger one is not cut to its end.
    if (packets == limit) return limit + 1;
    const auto offered = static_cast<int32_t>(std::min<uint64_t>(image.size() - position, capacity));
    const int32_t placed = PacketTakes(image.data() + position, offered, params.BYTE_x_PAYL, params.PAYL_x_PCK);
    // A cut that takes nothing would leave position where it is, and the loop would run on to the
    // limit and report too many packets.
    if (placed <= 0) return 0;
    position += static_cast<uint64_t>(placed);
  }
  return packets;
}

PackageCheck CheckPackage(const PackageFile& file, const TrustStore& trusted, bool allowUnsigned) {
  PackageCheck check;
  CheckedPackage& package = check.Package;
  static_cast<PackageFile&>(package) = file;
  // Moves the whole check out, so that what was found so far travels with the failure. Afterwards
  // check and package are moved from, so the caller has to return at once.
  const auto refused = [&check](PackageFailure failure) {
    check.Failure = std::move(failure);
    return std::move(check);
  };

  // The package file, read once: the descriptor, the lint, an archive's image, the hash and
  // the signature all come from these bytes.
  package.Files.push_back(StampOf(file.FileName));
  // The stamp is taken before this read: a file rewritten between the two then differs from its
  // stamp at the next look.
  Result<std::vector<uint8_t>> read = ReadChosenPackage(file);
  if (!read) return refused(read.Failure());
  const std::vector<uint8_t> bytes = std::move(read.Value());

  const Result<Done> described = ReadDescriptor(file, bytes, package.Params);
  if (!described) return refused(described.Failure());
  check.Reached = CheckStep::Read;

  const Result<LintReport> linted = LintPackage(file, bytes, package.Params.BIN_FILE);
  if (!linted) return refused(linted.Failure());
  package.Warnings = linted.Value().Warnings;
  package.DescriptorName = linted.Value().DescriptorName;
  check.Reached = CheckStep::Linted;

  // A package that the station's keys do not vouch for is refused before its image is read.
  std::vector<std::string> signedFiles{file.FileName};
  // A .ini package keeps its image in a second file, so both need a signature. The order, package
  // file first, is also that of the contents verified later.
  if (file.IsIniFile) signedFiles.push_back(ImagePath(file, package.Params.BIN_FILE));
  package.Signature = ReadPackageSignature(signedFiles, trusted, allowUnsigned);
  if (package.Signature.State == SignatureState::Refused)
    return refused(FileFailure(package.Signature.Failure, package.Signature.Reason));

  const Result<Done> valid = CheckParameters(file, package.Params);
  if (!valid) return refused(valid.Failure());
  const Result<Done> limits = CheckRunLimits(package.Params);
  if (!limits) return refused(limits.Failure());
  check.Reached = CheckStep::Validated;

  // The image, once: a .ini package's image file, or the archive's entry from its bytes.
  if (file.IsIniFile) package.Files.push_back(StampOf(ImagePath(file, package.Params.BIN_FILE)));
  // A failure ends the check here, while an image that is merely absent goes on and is refused at
  // the packet count.
  Result<std::optional<std::vector<uint8_t>>> loaded = LoadImage(file, bytes, package.Params.BIN_FILE);
  if (!loaded) return refused(loaded.Failure());
  std::optional<std::vector<uint8_t>> image = std::move(loaded.Value());

  // The signature is verified, and the image hashed, over the very bytes that were read, on
  // threads of their own beside the count and the package file's hash.
  std::future<void> verified;
  // Until this thread is joined it owns package.Signature; the code beside it may write other
  // fields of the package but must not touch that one.
  if (package.Signature.State == SignatureState::Pending && image) {
    verified = std::async(std::launch::async, [&package, &bytes, &image, ini = file.IsIniFile] {
      std::vector<const std::vector<uint8_t>*> contents{&bytes};
      if (ini) contents.push_back(&*image);
      VerifyPackageSignature(package.Signature, contents);
    });
  }
  std::future<std::string> imageHash;
  if (image) imageHash = std::async(std::launch::async, [&image] { return Sha256Hex(*image); });
  // Every return after the threads start has to come through here first. They hold references to
  // bytes, image and package, and refused() would move the package away while the signature is
  // still being written. A future that was never started is not valid, and get() must not be
  // called on it.
  const auto awaitBoth = [&verified, &imageHash] {
    if (verified.valid()) verified.get();
    return imageHash.valid() ? imageHash.get() : std::string();
  };

  const uint64_t packets = image ? CountPackets(package.Params, *image, kMaxPacketCount) : 0;
  if (packets == 0) {
    awaitBoth();
    return refused(FileFailure(refusals::kNoPackets, NoPacketsReason(file, package.Params, image)));
  }
  // Has to stand before the count is narrowed to 16 bits.
  if (packets > kMaxPacketCount) {
    awaitBoth();
    return refused(FileFailure(refusals::kTooManyPackets));
  }
  package.PacketCount = static_cast<uint16_t>(packets);
  package.Sha256 = Sha256Hex(bytes);
  package.ImageSha256 = awaitBoth();
  if (package.Signature.State == SignatureState::Refused)
    return refused(FileFailure(package.Signature.Failure, package.Signature.Reason));
  if (DeclaresUnitSlot(package.Params)) {
    package.Slot = UnitSlotOf(package.Params);
    // After the signature's verdict: an image changed at its slot is one that was not signed.
    if (std::optional<PackageFailure> failure = SlotImageFailure(*package.Slot, *image))
      return refused(std::move(*failure));
    package.SlotSpan = PacketsOfSlot(package.Params, *image, *package.Slot);
    // Fed with the bytes before the slot's first packet and left unfinished, since FinishHex would
    // spend it. It is kept as const, so a board has to copy it to go on.
    auto head = std::make_shared<Sha256>();
    head->Update(image->data(), package.SlotSpan.Begin);
    package.HeadHash = std::move(head);
    const SlotPackets& span = package.SlotSpan;
    // Packets are numbered from 1 here: a slot with First 9 and two lengths ends in packet 10, and
    // the warning is given if the image has 10 packets. A slot within one packet gets no warning.
    const uint64_t lastOfSlot = span.First + span.Lengths.size() - 1;
    if (span.Lengths.size() > 1 && lastOfSlot == packets)
      package.Warnings.push_back(
          {0, LintCode::SlotInLastPacket, "UNIT_DATA_OFFSET",
           "the slot " + SlotText(*package.Slot) + " straddles the image's last packet (packet " +
               std::to_string(packets) + " begins at " +
               ImageAddressText(span.End() - span.Lengths.back()) +
               "): each board's value is sent in two packets, and a board that stops between them keeps only "
               "part of it"});
  }
  package.ImageBytes = image->size();
  package.Image = std::make_shared<const std::vector<uint8_t>>(std::move(*image));
  // The image has been moved into the package by now, which is why its size was taken before and
  // why both threads had to be done.
  check.Reached = CheckStep::Complete;
  return check;
}

}  // namespace korvane
