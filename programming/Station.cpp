#include "programming/Station.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>

#include "link/Bus485.h"
#include "link/Message.h"
#include "link/Pause.h"
#include "link/PortList.h"
#include "programming/Exchange.h"
#include "programming/Programming.h"
#include "protocol/Commands.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

// The waits' side of the link: the looks for a board are no part of any run, so nothing of
// them is recorded (a station waits for hours); a stop comes from the station.
class WaitSink : public LinkSink {
 public:
  WaitSink(Operator& op, StationFrontEnd& frontEnd) : op_(op), frontEnd_(frontEnd) {}
  void OnTraffic(const Traffic& traffic) override {
    if (traffic.Event == LinkEvent::OpenFailed) openError_ = traffic.Text;
  }
  void NoteAnswer(Answer answer, uint8_t /*code*/) override { last_ = answer; }
  void CountTry() override {}
  void WaitBegan(int32_t, int32_t) override {}
  void WaitPolled() override {}
  void WaitEnded() override {}
  void ProcessEvents() override { op_.ProcessEvents(); }
  bool StopRequested() const override { return frontEnd_.StationStopped(); }
  // A look's pauses end at the station's stop, as its waits do.
  void Pause(int64_t milliseconds) override {
    PauseUnlessStopped(milliseconds, [this] {
      ProcessEvents();
      return StopRequested();
    });
  }

  // A device's boot loader answered the last look: with a good answer, or a refusal (it heard
  // the command, whatever it made of it). An adapter's echo is no answer.
  bool Answered() const { return last_ == Answer::Good || last_ == Answer::Refusal; }
  // The port went away during the last look (an adapter pulled out).
  bool PortGone() const { return last_ == Answer::PortGone; }
  void Forget() { last_ = Answer::None; }
  const std::string& OpenError() const { return openError_; }

 private:
  Operator& op_;
  StationFrontEnd& frontEnd_;
  Answer last_ = Answer::None;
  std::string openError_;
};

// The looks of a slot between its boards, on the slot's port without the session's record.
class Looks {
 public:
  Looks(Session& session, StationFrontEnd& frontEnd, const SlotPlan& plan)
      : session_(session),
        frontEnd_(frontEnd),
        plan_(plan),
        sink_(session.Op, frontEnd),
        bus_{session.SerialPort, sink_},
        format_(FormatOf(session.Package->Params)),
        devices_(ChosenDevices(session)) {}
  ~Looks() { Close(); }

  bool Stopped() { return frontEnd_.StationStopped(); }
  const std::string& Error() const { return error_; }

  // Opens the port (or sets its speed); false with Error() set when it cannot be.
  bool At(int32_t speed) {
    speed_ = speed;
    Bus485Connect(bus_, session_.PortName, speed);
    if (session_.SerialPort.LastErrorCode() == kSerialOk) return true;
    return PortFailed();
  }
  // Notes why the port failed and closes it; false.
  bool PortFailed() {
    error_ = "Error in COM port! @" + std::to_string(speed_) + ": " +
             PortReason(session_.PortName, session_.SerialPort.LastFault(), session_.SerialPort.LastFaultText(), speed_,
                        session_.Op.Words(Advice::ListPorts));
    Close();
    return false;
  }
  void Close() { Bus485Disconnect(bus_); }

  // Sends command to the device at address and tells whether its boot loader answered (a port
  // that went away meanwhile is Lost()). With
  // pace, an answered look lasts the plan's answer wait all the same, so that a board that
  // stays is not asked more than ten times a second; a board that has come in is served at
  // once.
  bool Ask(uint8_t address, const std::vector<uint8_t>& command, bool pace) {
    const Clock::time_point begin = Clock::now();
    sink_.Forget();
    SendMsg(bus_, format_, address, command.data(), static_cast<int32_t>(command.size()), false, plan_.AskWaitMs);
    const bool answered = sink_.Answered();
    if (answered && pace) SleepUntil(begin + std::chrono::milliseconds(plan_.AskWaitMs));
    return answered;
  }
  // The last look found the port gone: a slot must not look into a dead port for ever.
  bool Lost() const { return sink_.PortGone(); }

  // Sleeps until then, or until a stop, which it sees as soon as a pause does.
  void SleepUntil(Clock::time_point then) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(then - Clock::now()).count();
    if (left > 0) PauseUnlessStopped(left, [this] { return Stopped(); });
  }

  // Waits until a device of the package answers the boot-mode check at START_BAUD: at most
  // one round of looks each ArrivalPeriodMs, and nothing else on the line. False on a stop,
  // or with Error() when the port fails.
  bool AwaitBoard() {
    const std::vector<uint8_t> check = CommandBytes(StepOf(Step::BootCheck));
    if (!At(session_.Package->Params.START_BAUD)) return false;
    while (!Stopped()) {
      const Clock::time_point round = Clock::now();
      for (uint8_t address : devices_) {
        if (Stopped()) break;
        if (Ask(address, check, false)) {
          Close();
          return true;
        }
        if (Lost()) return PortFailed();
      }
      SleepUntil(round + std::chrono::milliseconds(plan_.ArrivalPeriodMs));
    }
    Close();
    return false;
  }

  // Waits until no device of the package has answered at START_BAUD or PROG_BAUD for
  // GoneAfterMs, every device asked at each speed since its last answer. The look is the
  // command that no boot loader knows (00): refused by an idle boot loader, taken as image
  // bytes by one half-way through an image, so either answers while it is there. False on a
  // stop, or with Error() when the port fails.
  bool AwaitRemoval() {
    const PackageParameters& params = session_.Package->Params;
    std::vector<int32_t> speeds{params.START_BAUD};
    if (params.PROG_BAUD != params.START_BAUD) speeds.push_back(params.PROG_BAUD);
    const std::vector<uint8_t> probe = CommandBytes(StepOf(Step::ResumeSync));
    const size_t round = speeds.size() * devices_.size();
    Clock::time_point lastAnswer = Clock::now();
    size_t silent = 0;
    while (!Stopped()) {
      for (int32_t speed : speeds) {
        if (!At(speed)) return false;
        for (uint8_t address : devices_) {
          if (Stopped()) break;
          if (Ask(address, probe, true)) {
            lastAnswer = Clock::now();
            silent = 0;
          } else if (Lost()) {
            return PortFailed();
          } else {
            ++silent;
          }
          if (silent >= round && Clock::now() - lastAnswer >= std::chrono::milliseconds(plan_.GoneAfterMs)) {
            Close();
            return true;
          }
        }
      }
    }
    Close();
    return false;
  }

 private:
  Session& session_;
  StationFrontEnd& frontEnd_;
  const SlotPlan& plan_;
  WaitSink sink_;
  Bus bus_;
  MessageFormat format_;
  std::vector<uint8_t> devices_;
  int32_t speed_ = 0;
  std::string error_;
};

// What a board's run ended with, as its record said it.
class BoardCollector : public RunObserver {
 public:
  explicit BoardCollector(BoardEnd& end) : end_(end) {}
  void DeviceEnded(const DeviceEnd& device) override {
    if (device.Result != DeviceResult::Ok) end_.Devices.push_back(device);
  }
  void RunEnded(const RunEnd& run) override {
    end_.Error = run.Error;
    end_.Reason = run.Reason;
    end_.Milliseconds = run.Milliseconds;
  }

 private:
  BoardEnd& end_;
};

}  // namespace

std::string BoardFailureText(const BoardEnd& end) {
  std::string text;
  for (const DeviceEnd& device : end.Devices) {
    if (device.Result != DeviceResult::Failed) continue;
    text += (text.empty() ? "" : "; ") + AddressText(device.Address) + " " + DescribeStep(device.Step) + ": " +
            device.Error;
  }
  if (!text.empty()) return text;
  return end.Error.empty() ? std::string(RunResultName(end.Result)) : end.Error;
}

std::string StationHostName() {
#ifdef _WIN32
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
#else
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
#endif
}

std::string StableNameOf(const std::string& port) {
  const std::string device = PortDeviceOf(port);
  for (const PortInfo& info : ListSystemPorts()) {
    if (PortDeviceOf(info.Name) != device) continue;
    // by-path names the socket the fixture's adapter is plugged into; by-id the adapter.
    for (const char* kind : {"/by-path/", "/by-id/"})
      for (const std::string& name : info.StableNames)
        if (name.find(kind) != std::string::npos) return name;
  }
  return {};
}

const char* SlotEndName(SlotEndKind kind) {
  switch (kind) {
    case SlotEndKind::Counted: return "counted";
    case SlotEndKind::Stopped: return "stopped";
    case SlotEndKind::StoppedInBoard: return "stopped-in-board";
    case SlotEndKind::PortFailed: return "port-failed";
    case SlotEndKind::Refused: return "refused";
    case SlotEndKind::SerialFailed: return "serial-failed";
  }
  return "stopped";
}

std::string PackageChangedText(const CheckedPackage& package, const std::vector<std::string>& changed) {
  std::string files;
  for (const std::string& file : changed) files += (files.empty() ? "" : ", ") + file;
  return "the package's files changed since the station checked them (" + files +
         "): every board still gets the image that was checked (image sha256 " + package.ImageSha256 +
         "); end the station and start it again to take the new files";
}

int StationExitCode(const std::vector<SlotEnd>& slots) {
  const auto any = [&](auto test) { return std::any_of(slots.begin(), slots.end(), test); };
  if (any([](const SlotEnd& s) { return s.Count.Failed > 0; })) return static_cast<int>(RunResult::Failed);
  if (any([](const SlotEnd& s) { return s.Kind == SlotEndKind::PortFailed; }))
    return static_cast<int>(RunResult::PortFailed);
  if (any([](const SlotEnd& s) { return s.Kind == SlotEndKind::Refused; })) return static_cast<int>(RunResult::Refused);
  if (any([](const SlotEnd& s) { return s.Kind == SlotEndKind::SerialFailed || s.Count.Refused > 0; }))
    return static_cast<int>(RunResult::SerialRefused);
  if (any([](const SlotEnd& s) { return s.Kind == SlotEndKind::StoppedInBoard; }))
    return static_cast<int>(RunResult::Stopped);
  if (any([](const SlotEnd& s) { return !s.RecordsLost.empty(); })) return static_cast<int>(RunResult::FilesLost);
  return 0;
}

std::string BoardNumbersText(const std::vector<int>& numbers) {
  std::string text;
  for (size_t i = 0; i < numbers.size();) {
    // A run of consecutive numbers is one range: a slot whose disk filled loses every board after.
    size_t last = i;
    while (last + 1 < numbers.size() && numbers[last + 1] == numbers[last] + 1) ++last;
    text += (text.empty() ? "" : ", ") + std::to_string(numbers[i]);
    if (last > i) text += (last == i + 1 ? ", " : "-") + std::to_string(numbers[last]);
    i = last + 1;
  }
  return text;
}

SlotEnd ServeSlot(Session& session, StationFrontEnd& frontEnd, const SlotPlan& plan, const StationFacts& facts) {
  SlotEnd slot;
  // Each board's record counts from its own start.
  RunContext context;
  context.StationHost = facts.Host;
  context.PortStableName = facts.StableName;
  int number = 0;
  bool changeSaid = false;
  // No board is programmed without its row: a ledger that cannot be opened ends the slot first.
  BoardSerials serials(plan.Serials);
  const auto serialFailed = [&slot](const std::string& error) {
    slot.Kind = SlotEndKind::SerialFailed;
    slot.Error = error;
    return slot;
  };
  if (std::string error; !serials.Open(&error)) return serialFailed(error);
  Looks looks(session, frontEnd, plan);
  while (true) {
    // A board without its serial is not even looked for: nothing is sent to it.
    if (serials.Active()) {
      if (!serials.Holding()) frontEnd.WaitingForSerial();
      const SerialTake take = serials.Ready([&frontEnd] { return frontEnd.StationStopped(); });
      if (take.Outcome == SerialTake::Kind::Stopped) break;
      if (take.Outcome == SerialTake::Kind::Failed) return serialFailed(take.Error);
    }
    frontEnd.WaitingForBoard(slot.Count);
    if (!looks.AwaitBoard()) break;
    if (frontEnd.StationStopped()) break;

    // New files copied over the package mid-shift are not taken: each board gets what the
    // station checked, and the operator hears of it once.
    if (!changeSaid && session.Package) {
      const std::vector<std::string> changed = ChangedFiles(*session.Package);
      if (!changed.empty()) {
        frontEnd.PackageChanged(PackageChangedText(*session.Package, changed));
        changeSaid = true;
      }
    }

    BoardEnd end;
    end.Number = ++number;
    end.Serial = serials.Serial();
    frontEnd.BoardFound(end.Number);
    context.BoardNumber = end.Number;
    if (serials.Active()) {
      // Before anything is sent to the board: a serial whose value the package's slot cannot
      // take, or that passed, is refused, else its row is written.
      if (const std::optional<PackageFailure> unfit = BoardValueRefusal(session, serials.Serial())) {
        serials.Refused();
        end.Result = RunResult::SerialRefused;
        end.Error = unfit->Message;
        end.Reason = unfit->Reason;
        ++slot.Count.Refused;
        frontEnd.BoardEnded(end, slot.Count);
        frontEnd.WaitingForRemoval(end);
        if (!looks.AwaitRemoval()) break;
        continue;
      }
      std::string text;
      const LedgerClaim::Kind claim = serials.Claim(session, context, &text);
      if (claim == LedgerClaim::Kind::Failed) return serialFailed(text);
      if (claim == LedgerClaim::Kind::Repeat) {
        serials.Refused();
        end.Result = RunResult::SerialRefused;
        end.Error = text;
        ++slot.Count.Refused;
        frontEnd.BoardEnded(end, slot.Count);
        frontEnd.WaitingForRemoval(end);
        if (!looks.AwaitRemoval()) break;
        continue;
      }
    }
    session.Record.Reset(true);
    {
      BoardCollector collector(end);
      session.Record.Attach(collector);
      end.Result = DriveRun(session, frontEnd, false, context);
      session.Record.Detach(collector);
    }
    end.RecordLost = frontEnd.RecordLost();
    if (end.RecordLost) slot.RecordsLost.push_back(end.Number);
    if (serials.Active()) {
      std::string error;
      // The board's run is over, and its row says so; a row that cannot be ended stops the slot
      // before the next board, which could not get a row either.
      if (!serials.Ended(end.Result, BoardFailureText(end), end.Milliseconds, &error)) {
        if (end.Result == RunResult::Succeeded) ++slot.Count.Passed; else ++slot.Count.Failed;
        frontEnd.BoardEnded(end, slot.Count);
        return serialFailed(error);
      }
      context.Serial.clear();
    }

    switch (end.Result) {
      case RunResult::Stopped:
        // A board left half-way is neither passed nor failed: the operator stopped it.
        slot.Kind = SlotEndKind::StoppedInBoard;
        return slot;
      case RunResult::Refused:
      case RunResult::WrongChoice:
        // The package itself, not the board: every next board would be refused alike.
        slot.Kind = SlotEndKind::Refused;
        slot.Error = end.Error;
        return slot;
      case RunResult::Succeeded: ++slot.Count.Passed; break;
      default: ++slot.Count.Failed; break;
    }
    frontEnd.BoardEnded(end, slot.Count);
    if (plan.Count > 0 && slot.Count.Passed >= plan.Count) {
      slot.Kind = SlotEndKind::Counted;
      return slot;
    }
    frontEnd.WaitingForRemoval(end);
    if (!looks.AwaitRemoval()) break;
  }
  if (!looks.Error().empty()) {
    slot.Kind = SlotEndKind::PortFailed;
    slot.Error = looks.Error();
  } else {
    slot.Kind = SlotEndKind::Stopped;
  }
  return slot;
}

}  // namespace korvane
