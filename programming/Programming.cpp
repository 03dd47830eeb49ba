#include "programming/Programming.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/RunFiles.h"
#include "link/PortList.h"
#include "programming/Exchange.h"
#include "programming/PackageSteps.h"
#include "package/ImageFile.h"
#include "package/Package.h"
#include "programming/FindBus.h"
#include "protocol/Commands.h"
#include "package/Refusals.h"

namespace korvane {
namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

void ReportOnPort(Session& session, const char* text) { ReportError(session, Source::Port, text); }

// The one cutting of the image, for counting and sending alike, a packet at a time, so that
// a whole image and one that streams in are cut the same way. Gives up before a packet
// beyond limit, so a 16-bit counter never wraps.
class Cutter {
 public:
  Cutter(Session& session, bool countOnly, uint64_t limit, uint8_t address)
      : session_(session), countOnly_(countOnly), limit_(limit), address_(address) {
    // Validation bounds this to 3750; the clamp keeps unvalidated values from overflowing.
    const PackageParameters& params = session.Package->Params;
    capacity_ = static_cast<uint64_t>(std::min(
        std::clamp<int64_t>(params.BYTE_x_PAYL, 0, kInt32Max) * std::clamp<int64_t>(params.PAYL_x_PCK, 0, kInt32Max),
        kInt32Max));
    if (!countOnly) session.PacketsBar.Setup(0, int64_t{session.Package->PacketCount} - 1, 0, 1);
    session.Op.ProcessEvents();
  }

  // The most bytes that one packet can take.
  uint64_t Capacity() const { return capacity_; }

  // Cuts the packet that begins at packet, with remaining bytes of the image from there.
  // Returns the bytes it took; 0 once the cutting has ended (a stop, a failure, the limit).
  uint64_t Next(const uint8_t* packet, uint64_t remaining) {
    if (Stopped(session_)) return End(0);
    if (packets_ == limit_) return End(limit_ + 1);
    const auto offered = static_cast<int32_t>(std::min(remaining, capacity_));
    const PackageParameters& params = session_.Package->Params;
    // A repeat sends the very bytes of the first attempt: both start at packet.
    const int allowed = params.REPEAT_PACKETS ? 10 : 1;
    int attempts = allowed;
    int32_t placed = 0;
    while (attempts > 0) {
      placed = SendToDevice(session_, address_, packet, offered, countOnly_, StepOf(Step::Image).AnswerWaitMs);
      if (placed > 0) break;
      --attempts;
      if (Stopped(session_)) return End(0);
    }
    if (attempts == 0) {
      if (!countOnly_) session_.Record.NoteRepeats(allowed - 1);
      session_.Record.NoteStepDetail("packet " + std::to_string(packets_ + 1) + " of " +
                                     std::to_string(session_.Package->PacketCount));
      ReportError(session_, Source::Port, "Timeout repeated packets!", session_.Record.DeviceReason(allowed));
      return End(0);
    }
    ++packets_;
    if (!countOnly_) {
      session_.Record.NotePacket(static_cast<uint64_t>(placed), allowed - attempts);
      session_.PacketsBar.StepIt();
    }
    session_.Op.ProcessEvents();
    return static_cast<uint64_t>(placed);
  }

  // The packets cut, 0 after a stop or a failure, limit + 1 beyond the limit.
  uint64_t Result() const {
    if (ended_) return result_;
    return Stopped(session_) ? 0 : packets_;
  }

 private:
  uint64_t End(uint64_t result) {
    ended_ = true;
    result_ = result;
    return 0;
  }

  Session& session_;
  const bool countOnly_;
  const uint64_t limit_;
  const uint8_t address_;
  uint64_t capacity_ = 0;
  uint64_t packets_ = 0;
  bool ended_ = false;
  uint64_t result_ = 0;
};

uint64_t Cut(Session& session, const std::vector<uint8_t>& image, bool countOnly, uint64_t limit, uint8_t address,
            const BoardImage* board) {
  Cutter cutter(session, countOnly, limit, address);
  for (uint64_t position = 0; position < image.size();) {
    if (board != nullptr && position == board->Begin && !board->Packets.empty()) {
      // The board's own copy of the packets that hold its slot, each offered exactly the bytes
      // it takes of the released image, so that the cut after them is the released one.
      uint64_t at = 0;
      for (uint32_t length : board->Packets) {
        const uint64_t placed = cutter.Next(board->Span.data() + at, length);
        if (placed == 0) return cutter.Result();
        if (placed != length) throw std::logic_error("a board's packet was cut apart from the released image's");
        at += length;
      }
      position += at;
      continue;
    }
    const uint64_t placed = cutter.Next(image.data() + position, image.size() - position);
    if (placed == 0) break;
    position += placed;
  }
  return cutter.Result();
}

StepResult Outcome(const Session& session, bool ok) {
  if (Stopped(session)) return StepResult::Stopped;
  return ok ? StepResult::Ok : StepResult::Failed;
}

// Ends the record's step with ok (or stopped) and passes ok on.
bool EndStep(Session& session, bool ok) {
  session.Record.EndStep(Outcome(session, ok));
  if (!ok && !Stopped(session)) session.Record.NoteFailure(FailureKind::Device);
  return ok;
}

// Sends the step's command to the device at address, once or retried as the step table
// says, and reports its failure text on the port list when no good answer came.
// packageWait: the answer wait of a step that takes it from the package.
bool Command(Session& session, uint8_t address, Step id, std::initializer_list<uint8_t> operands,
             int64_t packageWait = 0) {
  const StepInfo& step = StepOf(id);
  session.Record.BeginStep(address, step.Name);
  const std::vector<uint8_t> command = CommandBytes(step, operands);
  const auto count = static_cast<int32_t>(command.size());
  if (step.RetrySeconds > 0) {
    const bool ok = SendRetryMsg(session, address, command.data(), count, step.RetrySeconds, FailureText(step));
    return EndStep(session, ok) && !Stopped(session);
  }
  const int32_t wait = step.AnswerWaitMs == kWaitFromPackage ? static_cast<int32_t>(packageWait) : step.AnswerWaitMs;
  if (SendToDevice(session, address, command.data(), count, false, wait) > 0)
    return EndStep(session, true) && !Stopped(session);
  ReportOnPort(session, FailureText(step).c_str());
  return EndStep(session, false);
}

// The image transfer of the device at address, as a step and a transfer of the record.
bool Transfer(Session& session, uint8_t address, const BoardImage* board) {
  RunRecord& record = session.Record;
  const StepInfo& step = StepOf(Step::Image);
  record.BeginStep(address, step.Name);
  record.BeginImage(address, session.Package->PacketCount);
  const bool ok = ScanProgFile(session, false, address, board) != 0;
  if (!ok) ReportOnPort(session, step.FailureText);
  record.EndImage(Outcome(session, ok));
  return EndStep(session, ok) && !Stopped(session);
}

// A device that an interrupted run left half-way through an image takes every packet as
// image bytes until its count is complete. The command that no boot loader knows (00) tells
// the two states apart: as image bytes it is answered 00 00, as a command it is refused. It
// goes until refused, at most once per packet an erase can announce, each the smallest packet
// there is; those bytes are image bytes of the unfinished image, which the erase that follows
// wipes. No answer at all is left to the boot check to report.
bool SettleHalfWayImage(Session& session, uint8_t address) {
  RunRecord& record = session.Record;
  const StepInfo& step = StepOf(Step::ResumeSync);
  record.BeginStep(address, step.Name);
  const std::vector<uint8_t> probe = CommandBytes(step);
  uint64_t taken = 0;
  for (; taken <= kMaxPacketCount; ++taken) {
    if (SendToDevice(session, address, probe.data(), static_cast<int32_t>(probe.size()), false, step.AnswerWaitMs) > 0)
      continue;
    if (Stopped(session)) break;
    // Silence after image bytes: the image was complete and the device reset itself
    // (AUTO_SW_RESET), back in its boot loader at START_BAUD; the run starts over there.
    const bool reset = taken > 0 && record.LastAnswer() == Answer::Nothing;
    record.EndStep(StepResult::Ok);
    if (!reset) return true;
    return ConnectToCom(session, session.Package->Params.START_BAUD) && ChangeBaudRate(session, true, address);
  }
  return EndStep(session, !Stopped(session)) && !Stopped(session);
}

// What the run is about to do, for the record's observers.
void RecordStart(Session& session, const RunContext& context, const std::vector<uint8_t>& devices,
                 const BoardImage* board) {
  const PackageParameters& params = session.Package->Params;
  RunStart start;
  start.PortName = session.PortName;
  start.PortDevice = PortDeviceOf(session.PortName);
  start.PackagePath = session.Package->FileName;
  start.PackageVersion = params.Version;
  start.StartBaud = params.START_BAUD;
  start.ProgBaud = params.PROG_BAUD;
  start.Resume = session.Options.Resume;
  start.ImageBytes = session.Package->ImageBytes;
  start.PacketCount = session.Package->PacketCount;
  start.Devices = devices;
  start.PackageDevices = PackageDevices(params);
  start.PackageSha256 = session.Package->Sha256;
  start.ImageSha256 = session.Package->ImageSha256;
  const PackageSignature& signature = session.Package->Signature;
  switch (signature.State) {
    case SignatureState::Verified: start.Signature = "verified"; break;
    case SignatureState::NotVerified: start.Signature = "not-verified"; break;
    case SignatureState::Unsigned:
    case SignatureState::Refused:
    case SignatureState::Pending:
      start.Signature =
          session.Options.Trust.Checks() && session.Options.AllowUnsigned ? "allowed-unsigned" : "unsigned";
      break;
  }
  for (const SignedFile& file : signature.Files)
    if (file.HasSignature) {
      start.Signer = file.KeyId;
      start.TrustedComment = file.TrustedComment;
      break;
    }
  start.KeepGoing = session.Options.KeepGoing;
  start.Board = context.BoardNumber;
  start.Host = context.StationHost;
  start.StableName = context.PortStableName;
  start.Serial = context.Serial;
  start.SerialSource = context.SerialSource;
  if (board != nullptr) {
    const UnitSlot& slot = *session.Package->Slot;
    start.HasUnitData = true;
    start.UnitOffset = slot.Offset;
    start.UnitLength = slot.Length;
    start.UnitFormat = UnitFormatName(slot.Format);
    start.UnitValue = board->Value.Text;
    start.UnitBytes = board->Value.Bytes;
    start.SentImageSha256 = board->Sha256;
  }
  start.Time = context.StartWall;
  start.Steady = context.StartSteady;
  session.Record.Started(start);
}

// After a device's failure: true when the run goes on with the other devices (KeepGoing,
// no stop, and the port still there); false when it ends here.
bool GoesOn(const Session& session) {
  return session.Options.KeepGoing && !Stopped(session) && session.Record.LastAnswer() != Answer::PortGone &&
         session.Record.Failure() != FailureKind::Port;
}

// The sequence over devices; failed marks each device that failed a step (with KeepGoing
// the run goes on without it). false when the run ended early; endedInDevice then tells
// that it ended in a device's step (whose error, with KeepGoing, did not end the run yet).
bool RunSequence(Session& session, const std::vector<uint8_t>& devices, const BoardImage* board,
                 std::vector<bool>& failed, bool& endedInDevice) {
  const PackageParameters& params = session.Package->Params;
  Operator& op = session.Op;
  RunRecord& record = session.Record;

  // The speed change goes to the first device served: the descriptor's RX_ADD, unless a
  // choice of devices leaves that one out.
  const uint8_t first = devices.empty() ? params.RX_ADD : devices.front();
  // The devices may wait where an interrupted run left them.
  bool maybeHalfWay = false;
  if (!FindBus(session, devices, maybeHalfWay)) return false;

  // The write-flash and reboot commands end a device's part of the run, when the package
  // asks for them; otherwise its image does.
  const bool closing = params.SEND_WRITE_FLASH_COMM || !params.AUTO_SW_RESET;
  // One pass: step(address) for every device that has not failed, in order. false when the
  // run ends.
  const auto pass = [&](bool last, auto step) {
    for (size_t i = 0; i < devices.size(); ++i) {
      if (failed[i]) continue;
      record.ServeDevice(i);
      const bool ok = step(devices[i]);
      if (ok && last) record.DeviceCompleted(i);
      if (ok) continue;
      const bool goesOn = GoesOn(session);
      record.ServeDevice(RunRecord::kNoDevice);
      if (!goesOn) {
        endedInDevice = true;
        return false;
      }
      failed[i] = true;
    }
    record.ServeDevice(RunRecord::kNoDevice);
    return true;
  };

  // The device last spoken to in the first pass: the speed change back is recorded as its step.
  uint8_t lastServed = first;
  const bool programmed = pass(!closing, [&](uint8_t at) {
    lastServed = at;
    op.SetAddressText(AddressText(at));
    if (maybeHalfWay && !SettleHalfWayImage(session, at)) return false;

    if (!Command(session, at, Step::BootCheck, {})) return false;
    if (!Command(session, at, Step::SavePermanent, {params.FILE_TYP})) return false;
    if (params.SYNC_TRIM && !Command(session, at, Step::SaveTemporary,
                                     {params.SYNC_TRIM_PRTY_H, params.SYNC_TRIM_PRTY_L, params.SYNC_TRIM_VAL}))
      return false;
    const auto high = static_cast<uint8_t>(session.Package->PacketCount >> 8);
    const auto low = static_cast<uint8_t>(session.Package->PacketCount & 0xFF);
    if (!Command(session, at, Step::Erase, {high, low})) return false;

    return Transfer(session, at, board);
  });
  if (!programmed) return false;
  op.SetAddressText("");

  // A device that failed gets no closing command: it is not told to keep or boot an image
  // it did not take whole, and stays in its boot loader. When every device failed, nothing
  // is left to close.
  const auto anyLeft = [&] {
    return devices.empty() || std::find(failed.begin(), failed.end(), false) != failed.end();
  };
  if (!anyLeft()) return true;

  if (params.SEND_WRITE_FLASH_COMM) {
    // Every device enters write flash before the first one is asked to leave it.
    const bool entered = pass(false, [&](uint8_t at) {
      op.ProcessEvents();
      return Command(session, at, Step::WriteFlashEnter, {});
    });
    if (!entered) return false;
    const bool exited = pass(params.AUTO_SW_RESET, [&](uint8_t at) {
      op.ProcessEvents();
      return Command(session, at, Step::WriteFlashExit, {}, params.WR_FLASH_TIME_OUT);
    });
    if (!exited) return false;
  }

  if (!params.AUTO_SW_RESET && anyLeft()) {
    // The speed change back goes to the last device that is still served.
    uint8_t back = lastServed;
    for (size_t i = devices.size(); i-- > 0;)
      if (!failed[i]) {
        back = devices[i];
        break;
      }
    if (!ChangeBaudRate(session, false, back)) return false;
    const bool rebooted = pass(true, [&](uint8_t at) {
      op.ProcessEvents();
      return Command(session, at, Step::Reboot, {}, params.AUTO_RESET_TIME_OUT);
    });
    if (!rebooted) return false;
  }
  return true;
}

}  // namespace

Result<BoardImage> BoardImageFor(const CheckedPackage& package, const std::string& serial) {
  if (serial.empty())
    return FileFailure(kNoBoardSerial,
                       "The package writes each board's own value into the slot " + SlotText(*package.Slot) +
                           " (UNIT_DATA_*), made from the board's serial, and this run binds no serial to the board: "
                           "program it with korvane-cli --serial, on one port or with --station.");
  return MakeBoardImage(package, serial);
}

std::optional<PackageFailure> BoardValueRefusal(const Session& session, const std::string& serial) {
  if (!session.Package || !session.Package->Slot) return std::nullopt;
  const Result<BoardImage> board = serial.empty() ? BoardImageFor(*session.Package, serial)
                                                  : MakeBoardImage(*session.Package, serial, false);
  if (board) return std::nullopt;
  return board.Failure();
}

uint16_t AnalyzeFile(Session& session, const std::vector<uint8_t>& image, bool countOnly, uint8_t address,
                     const BoardImage* board) {
  const uint64_t packets = Cut(session, image, countOnly, kMaxPacketCount, address, board);
  if (packets > kMaxPacketCount) {
    ReportError(session, Source::Package, refusals::kTooManyPackets);
    return 0;
  }
  return static_cast<uint16_t>(packets);
}

uint16_t ScanProgFile(Session& session, bool countOnly, uint8_t address, const BoardImage* board) {
  if (!session.Package || !session.Package->Image) return 0;
  return AnalyzeFile(session, *session.Package->Image, countOnly, address, board);
}

bool Programming(Session& session, const RunContext& context) {
  session.Record.Reset(false);
  // Only a checked package runs: counted, and its signature's verdict given.
  if (!session.Package || !session.Package->Image || session.Package->PacketCount == 0) {
    ReportError(session, Source::Package, refusals::kNoPackets);
    return false;
  }
  // A package with a slot: the board's image, made from its serial before anything is sent.
  std::optional<BoardImage> board;
  if (session.Package->Slot) {
    const Result<BoardImage> made = BoardImageFor(*session.Package, context.Serial);
    if (!made) {
      session.Record.NoteFailure(FailureKind::Package);
      ReportError(session, Source::Package, made.Failure().Message, made.Failure().Reason);
      return false;
    }
    board = made.Value();
  }
  const std::vector<uint8_t> devices = ChosenDevices(session);
  RecordStart(session, context, devices, board ? &*board : nullptr);

  std::vector<bool> failed(devices.size(), false);
  bool endedInDevice = false;
  const bool reachedEnd = RunSequence(session, devices, board ? &*board : nullptr, failed, endedInDevice);
  session.Record.ServeDevice(RunRecord::kNoDevice);
  if (reachedEnd && std::find(failed.begin(), failed.end(), true) == failed.end()) {
    SetErrorStatus(session.Op, Source::None, "Downloading OK");
    return true;
  }
  // With KeepGoing each device's failure was shown as it happened, and the run went on: its
  // end says how many devices did not take every step, and ends it as failed. A failure of
  // the whole bus (a speed change, the port) has ended it already.
  if (session.Options.KeepGoing && !Stopped(session) && (reachedEnd || endedInDevice)) {
    std::string reason;
    size_t missed = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
      const DeviceResult result = session.Record.DeviceResultOf(i);
      if (result == DeviceResult::Ok) continue;
      ++missed;
      reason += (reason.empty() ? "" : "; ") + AddressText(devices[i]) + " " + DeviceResultName(result);
    }
    if (missed == 0) reason = "the run ended before its last step";
    ReportError(session, Source::Port,
                "Downloading failed for " + std::to_string(missed) + " of " + std::to_string(devices.size()) +
                    (devices.size() == 1 ? " device!" : " devices!"),
                "Not programmed: " + reason + ".");
  }
  return false;
}

}  // namespace korvane
