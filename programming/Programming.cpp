#include "programming/Programming.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

#include "link/Message.h"
#include "link/Bus485.h"
#include "package/Package.h"

namespace korvane {
namespace {

constexpr int32_t kTryTimeout = 250;
constexpr int32_t kRetrySeconds = 3;
constexpr int32_t kEraseTimeout = 20000;
constexpr int32_t kPacketTimeout = 1000;
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

const char* const kTooManyPackets = "Image needs more than 65535 packets!";

bool Stopped(const Session& session) { return session.Op.StopRequested(); }

void ReportOnPort(Session& session, const char* text) {
  SetErrorStatus(session.Op, Source::ComPortList, text);
}

// The one cutting of the image, for counting and sending alike. Gives up (returning
// limit + 1) before a packet beyond limit, so a 16-bit counter never wraps.
uint64_t Cut(Session& session, const std::vector<uint8_t>& image, bool countOnly,
             uint64_t limit) {
  const PackageParameters& params = session.PackageParams;
  if (!countOnly) {
    session.ProgressBar1.Setup(0, int64_t{session.PacketCount} - 1, 0, 1);
  }
  session.Op.ProcessEvents();

  // Validation bounds this to 3750; the clamp keeps unvalidated values from overflowing.
  const int64_t capacity =
      std::clamp<int64_t>(params.BYTE_x_PAYL, 0, kInt32Max) *
      std::clamp<int64_t>(params.PAYL_x_PCK, 0, kInt32Max);
  const uint64_t size = image.size();
  uint64_t packets = 0;
  uint64_t position = 0;
  while (position < size) {
    if (Stopped(session)) return 0;
    if (packets == limit) return limit + 1;
    const uint64_t offered64 =
        std::min<uint64_t>(size - position, static_cast<uint64_t>(std::min(capacity, kInt32Max)));
    const auto offered = static_cast<int32_t>(offered64);
    // A repeat sends the very bytes of the first attempt: both start at position.
    const uint8_t* packet = image.data() + position;

    int attempts = params.REPEAT_PACKETS ? 10 : 1;
    int32_t placed = 0;
    while (attempts > 0) {
      placed = SendMsg(session, packet, offered, countOnly, kPacketTimeout);
      if (placed > 0) break;
      --attempts;
      if (Stopped(session)) return 0;
    }
    if (attempts == 0) {
      ReportOnPort(session, "Timeout repeated packets!");
      return 0;
    }

    position += static_cast<uint64_t>(placed);
    ++packets;
    if (!countOnly) session.ProgressBar1.StepIt();
    session.Op.ProcessEvents();
  }
  return Stopped(session) ? 0 : packets;
}

// Sends a command through SendMsg and reports failText on the port list when no good
// answer came.
bool Command(Session& session, std::initializer_list<uint8_t> bytes, int32_t timeout,
             const char* failText) {
  const std::vector<uint8_t> command(bytes);
  if (SendMsg(session, command.data(), static_cast<int32_t>(command.size()), false, timeout) > 0)
    return true;
  ReportOnPort(session, failText);
  return false;
}

bool RetryCommand(Session& session, std::initializer_list<uint8_t> bytes, const char* failText) {
  const std::vector<uint8_t> command(bytes);
  return SendRetryMsg(session, command.data(), static_cast<int32_t>(command.size()),
                      kRetrySeconds, failText);
}

}  // namespace

uint16_t AnalyzeFile(Session& session, const std::vector<uint8_t>& image, bool countOnly) {
  const uint64_t packets = Cut(session, image, countOnly, kMaxPacketCount);
  if (packets > kMaxPacketCount) {
    SetErrorStatus(session.Op, Source::FilenameEdit, kTooManyPackets);
    return 0;
  }
  return static_cast<uint16_t>(packets);
}

uint16_t ScanProgFile(Session& session, bool countOnly) {
  const std::optional<std::vector<uint8_t>> image = LoadImage(session);
  if (!image) return 0;
  return AnalyzeFile(session, *image, countOnly);
}

bool CountImagePackets(Session& session) {
  session.PacketCount = 0;
  const std::optional<std::vector<uint8_t>> image = LoadImage(session);
  const uint64_t packets = image ? Cut(session, *image, true, kMaxPacketCount) : 0;
  if (packets == 0) {
    SetErrorStatus(session.Op, Source::FilenameEdit, "Extraction of packets failed!");
    return false;
  }
  if (packets > kMaxPacketCount) {
    SetErrorStatus(session.Op, Source::FilenameEdit, kTooManyPackets);
    return false;
  }
  session.PacketCount = static_cast<uint16_t>(packets);
  return true;
}

bool Programming(Session& session) {
  PackageParameters& params = session.PackageParams;
  Operator& op = session.Op;

  session.PacketCount = 0;
  if (!CheckRunLimits(session)) return false;

  if (!CountImagePackets(session)) return false;

  if (!ConnectToCom(session, params.START_BAUD)) return false;
  if (Stopped(session)) return false;
  if (!ChangeBaudRate(session, true)) return false;

  const uint8_t base = params.RX_ADD;
  const int32_t devices = params.NUM_DEV;
  const auto address = [&](int32_t device) {
    return static_cast<uint8_t>(DeviceAddress(base, params.ADD_INCR, device));
  };

  for (int32_t i = 1; i <= devices; ++i) {
    params.RX_ADD = address(i);
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(params.RX_ADD));
    op.SetAddressText(text);

    if (!RetryCommand(session, {0x08}, "Device is not in boot mode!")) return false;
    if (Stopped(session)) return false;

    if (!Command(session, {0x0E, 0x00, 0x6A, params.FILE_TYP}, kTryTimeout,
                 "Saving perm. param. failed!"))
      return false;
    if (Stopped(session)) return false;

    if (params.SYNC_TRIM) {
      if (!RetryCommand(session,
                        {0x0F, params.SYNC_TRIM_PRTY_H, params.SYNC_TRIM_PRTY_L, params.SYNC_TRIM_VAL},
                        "Saving temp. param. failed!"))
        return false;
      if (Stopped(session)) return false;
    }

    const auto high = static_cast<uint8_t>(session.PacketCount >> 8);
    const auto low = static_cast<uint8_t>(session.PacketCount & 0xFF);
    if (!Command(session, {0x1B, 0x00, 0x6A, high, low}, kEraseTimeout, "Erasing flash timeout!"))
      return false;
    if (Stopped(session)) return false;

    if (ScanProgFile(session, false) == 0) {
      ReportOnPort(session, "Programming failed!");
      return false;
    }
    if (Stopped(session)) return false;
  }
  op.SetAddressText("");

  if (params.SEND_WRITE_FLASH_COMM) {
    // Every device enters write flash before the first one is asked to leave it.
    for (int32_t i = 1; i <= devices; ++i) {
      params.RX_ADD = address(i);
      op.ProcessEvents();
      if (!Command(session, {0x1B, 0x00, 0xDD}, kTryTimeout, "No answer after entering write flash!"))
        return false;
      if (Stopped(session)) return false;
    }
    for (int32_t i = 1; i <= devices; ++i) {
      params.RX_ADD = address(i);
      op.ProcessEvents();
      if (!Command(session, {0x1B, 0x00, 0xDD}, static_cast<int32_t>(params.WR_FLASH_TIME_OUT),
                   "No answer after exiting write flash!"))
        return false;
      if (Stopped(session)) return false;
    }
  }

  if (!params.AUTO_SW_RESET) {
    if (!ChangeBaudRate(session, false)) return false;
    for (int32_t i = 1; i <= devices; ++i) {
      params.RX_ADD = address(i);
      op.ProcessEvents();
      if (!Command(session, {0x01}, static_cast<int32_t>(params.AUTO_RESET_TIME_OUT),
                   "Device is not rebooting!"))
        return false;
      if (Stopped(session)) return false;
    }
  }

  SetErrorStatus(op, Source::None, "Downloading OK");
  return true;
}

}  // namespace korvane
