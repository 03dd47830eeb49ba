#include "programming/Station.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <functional>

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
  // Why a removal wait ended.
  enum class Removal { Gone, NewBoard, Ended };

  // back: the name the slot's port comes back under after a replug ("" for the name given).
  Looks(Session& session, StationFrontEnd& frontEnd, const SlotPlan& plan, const std::string& back)
      : session_(session),
        frontEnd_(frontEnd),
        plan_(plan),
        sink_(session.Op, frontEnd),
        bus_{session.SerialPort, sink_},
        format_(FormatOf(session.Package->Params)),
        devices_(ChosenDevices(session)),
        given_(session.PortName),
        back_(back.empty() ? session.PortName : back) {}
  ~Looks() { Close(); }

  bool Stopped() { return frontEnd_.StationStopped(); }
  const std::string& Error() const { return error_; }

  // Opens the port (or sets its speed). A port that the slot had and lost is waited for until
  // it comes back; false on a stop then. A port that the slot never had ends it: false with
  // Error() set.
  bool At(int32_t speed, const std::function<void()>& again) {
    speed_ = speed;
    Bus485Connect(bus_, session_.PortName, speed);
    if (session_.SerialPort.LastErrorCode() == kSerialOk) {
      had_ = true;
      return true;
    }
    if (!had_) return PortFailed();
    return AwaitPort(again);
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

  // The slot's adapter went away: it is said once and looked for each ReturnPollMs until it
  // opens again (at the speed last asked for), then the wait that lost it is said again
  // (again) and goes on. False on a stop.
  bool AwaitPort(const std::function<void()>& again) {
    Close();
    frontEnd_.AdapterGone(back_);
    while (!Stopped()) {
      SleepUntil(Now() + std::chrono::milliseconds(plan_.ReturnPollMs));
      if (Stopped()) break;
      if (!Returned()) continue;
      frontEnd_.AdapterBack(back_);
      if (again) again();
      return true;
    }
    return false;
  }

  // Sends command to the device at address and tells whether its boot loader answered (a port
  // that went away meanwhile is Lost()). With
  // pace, an answered look lasts the plan's answer wait all the same, so that a board that
  // stays is not asked more than ten times a second; a board that has come in is served at
  // once.
  bool Ask(uint8_t address, const std::vector<uint8_t>& command, bool pace) {
    const Clock::time_point begin = Now();
    sink_.Forget();
    SendMsg(bus_, format_, address, command.data(), static_cast<int32_t>(command.size()), false, plan_.AskWaitMs);
    const bool answered = sink_.Answered();
    if (answered && pace) SleepUntil(begin + std::chrono::milliseconds(plan_.AskWaitMs));
    return answered;
  }
  // The last look found the port gone: a slot must not look into a dead port for ever.
  bool Lost() const { return sink_.PortGone(); }

  Clock::time_point Now() { return plan_.Clock != nullptr ? plan_.Clock->Now() : Clock::now(); }
  // Sleeps until then, or until a stop, which it sees as soon as a pause does.
  void SleepUntil(Clock::time_point then) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(then - Now()).count();
    if (left > 0) PauseUnlessStopped(left, [this] { return Stopped(); }, plan_.Clock);
  }

  // Waits until a device of the package answers the boot-mode check at START_BAUD: at most
  // one round of looks each ArrivalPeriodMs, and nothing else on the line. again: what the
  // slot says of its wait after its adapter came back. False on a stop, or with Error() when
  // the port cannot be opened at the slot's start.
  bool AwaitBoard(const std::function<void()>& again) {
    const std::vector<uint8_t> check = CommandBytes(StepOf(Step::BootCheck));
    if (!At(session_.Package->Params.START_BAUD, again)) return false;
    while (!Stopped()) {
      const Clock::time_point round = Now();
      for (uint8_t address : devices_) {
        if (Stopped()) break;
        if (Ask(address, check, false)) {
          Close();
          return true;
        }
        if (Lost() && !AwaitPort(again)) return false;
      }
      SleepUntil(round + std::chrono::milliseconds(plan_.ArrivalPeriodMs));
    }
    Close();
    return false;
  }

  // Waits until no device of the package has answered at START_BAUD or PROG_BAUD for
  // GoneAfterMs, every device asked at each speed since its last answer. The look is the
  // command that no boot loader knows (00): refused by an idle boot loader, taken as image
  // bytes by one half-way through an image, so either answers while it is there.
  //
  // After a pass the devices of the board run their firmware and answer nothing: any answer
  // is a new board (NewBoard). After a fail the bus cannot tell the board from one swapped in
  // at once: while something answers, the front end hears at StillInNoticeAt() that a board
  // is still in. Ended on a stop.
  Removal AwaitRemoval(const BoardEnd& last) {
    const PackageParameters& params = session_.Package->Params;
    std::vector<int32_t> speeds{params.START_BAUD};
    if (params.PROG_BAUD != params.START_BAUD) speeds.push_back(params.PROG_BAUD);
    const std::vector<uint8_t> probe = CommandBytes(StepOf(Step::ResumeSync));
    const size_t round = speeds.size() * devices_.size();
    const bool passed = last.Passed();
    Clock::time_point since = Now();
    Clock::time_point lastAnswer = since;
    size_t silent = 0;
    int notices = 0;
    // After the adapter's return the wait begins anew: the operator hears "take the board out"
    // again before any notice.
    const auto again = [&] {
      frontEnd_.WaitingForRemoval(last);
      since = lastAnswer = Now();
      silent = 0;
      notices = 0;
    };
    while (!Stopped()) {
      for (int32_t speed : speeds) {
        if (!At(speed, again)) return Removal::Ended;
        for (uint8_t address : devices_) {
          if (Stopped()) break;
          if (Ask(address, probe, true)) {
            if (passed) {
              Close();
              return Removal::NewBoard;
            }
            lastAnswer = Now();
            silent = 0;
          } else if (Lost()) {
            if (!AwaitPort(again)) return Removal::Ended;
          } else {
            ++silent;
          }
          const Clock::time_point now = Now();
          if (silent >= round && now - lastAnswer >= std::chrono::milliseconds(plan_.GoneAfterMs)) {
            Close();
            return Removal::Gone;
          }
          const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
          if (!passed && seconds >= StillInNoticeAt(notices)) {
            frontEnd_.BoardStillIn(last, seconds);
            ++notices;
          }
        }
      }
    }
    Close();
    return Removal::Ended;
  }

 private:
  // Whether the port is back: opened at the last speed asked for. A name that survives a
  // replug leads to the adapter wherever the system put it this time; the name given is kept
  // while it leads there too.
  bool Returned() {
    if (back_ != given_) session_.PortName = PortDeviceOf(given_) == PortDeviceOf(back_) ? given_ : back_;
    Bus485Connect(bus_, session_.PortName, speed_);
    if (session_.SerialPort.LastErrorCode() == kSerialOk) return true;
    Close();
    return false;
  }

  Session& session_;
  StationFrontEnd& frontEnd_;
  const SlotPlan& plan_;
  WaitSink sink_;
  Bus bus_;
  MessageFormat format_;
  std::vector<uint8_t> devices_;
  std::string given_;  // the port's name as given
  std::string back_;   // the name it is waited for under
  bool had_ = false;   // the port was open once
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

std::string StoppedInBoardText(int board) {
  return "board " + std::to_string(board) +
         " was stopped half-way: the board in the fixture is half-programmed; program it again, and its next run "
         "finishes it";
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

int64_t StillInNoticeAt(int notice) {
  if (notice <= 0) return 10;
  if (notice == 1) return 30;
  return 60 * static_cast<int64_t>(notice - 1);
}

std::string BoardStillInText(const BoardEnd& last, int64_t seconds) {
  const std::string since = seconds < 120 ? std::to_string(seconds) + " s" : std::to_string(seconds / 60) + " min";
  const std::string ended = "board " + std::to_string(last.Number) +
                            (last.Result == RunResult::SerialRefused ? " was refused" : " failed");
  if (seconds < 30)
    return "a board is still in the fixture " + since + " after " + ended +
           ": take it out; a board put in without the fixture empty for a moment is not programmed";
  return "BOARD STILL IN THE FIXTURE for " + since + " after " + ended +
         ": take it out now; the board in the fixture is NOT programmed";
}

std::string AdapterGoneText(const std::string& port) { return "Adapter gone: waiting for " + port; }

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
  if (any([](const SlotEnd& s) { return !s.RecordsLost.empty() || !s.RowsUnwritten.empty(); }))
    return static_cast<int>(RunResult::FilesLost);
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

namespace {

// The failing step of a board that did not pass: its first failing device's, else the step
// the run was in (the bus, the port).
std::string FailedStep(const BoardEnd& end, const Session& session) {
  for (const DeviceEnd& device : end.Devices)
    if (device.Result == DeviceResult::Failed && !device.Step.empty()) return device.Step;
  return session.Record.Step();
}

SlotEnd ServeBoards(Session& session, StationFrontEnd& frontEnd, const SlotPlan& plan, const StationFacts& facts,
                    BoardSerials& serials) {
  SlotEnd slot;
  // Each board's record counts from its own start.
  RunContext context;
  context.StationHost = facts.Host;
  context.PortStableName = facts.StableName;
  int number = 0;
  bool changeSaid = false;
  // No board is programmed without its row: a ledger that cannot be opened ends the slot first.
  const auto serialFailed = [&slot](const std::string& error) {
    slot.Kind = SlotEndKind::SerialFailed;
    slot.Error = error;
    return slot;
  };
  if (std::string error; !serials.Open(&error)) {
    if (error.empty()) return slot;  // stopped while the database was out of reach
    return serialFailed(error);
  }
  Looks looks(session, frontEnd, plan, facts.StableName);
  // A board found by the removal wait after a pass: it is in already.
  bool swapped = false;
  // Ends the wait for a board's removal: false when the slot ends.
  const auto removed = [&](const BoardEnd& last) {
    frontEnd.WaitingForRemoval(last);
    const Looks::Removal removal = looks.AwaitRemoval(last);
    if (removal == Looks::Removal::NewBoard) {
      frontEnd.NewBoardIn(last);
      swapped = true;
    }
    return removal != Looks::Removal::Ended;
  };
  while (true) {
    // A board without its serial is not even looked for: nothing is sent to it.
    if (serials.Active()) {
      if (!serials.Holding()) frontEnd.WaitingForSerial();
      const SerialTake take = serials.Ready([&frontEnd] { return frontEnd.StationStopped(); });
      if (take.Outcome == SerialTake::Kind::Stopped) break;
      if (take.Outcome == SerialTake::Kind::Failed) return serialFailed(take.Error);
    }
    // A board swapped in is served at once: its first look finds it.
    const auto waiting = [&frontEnd, &slot] { frontEnd.WaitingForBoard(slot.Count); };
    if (!swapped) waiting();
    swapped = false;
    if (!looks.AwaitBoard(waiting)) break;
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
        if (!removed(end)) break;
        continue;
      }
      std::string text;
      serials.SetRecordFile(frontEnd.BoardRecordFile());
      const LedgerClaim::Kind claim = serials.Claim(session, context, &text);
      if (claim == LedgerClaim::Kind::Failed) return serialFailed(text);
      if (claim == LedgerClaim::Kind::Unreachable) break;  // stopped while the database was away
      if (claim == LedgerClaim::Kind::Repeat) {
        serials.Refused();
        end.Result = RunResult::SerialRefused;
        end.Error = text;
        ++slot.Count.Refused;
        frontEnd.BoardEnded(end, slot.Count);
        if (!removed(end)) break;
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
    // An adapter pulled out under a board fails it for that reason, whatever its devices said.
    if (end.Result != RunResult::Succeeded && end.Result != RunResult::Stopped &&
        session.Record.LastAnswer() == Answer::PortGone) {
      end.Devices.clear();
      end.Error = "Adapter gone during the board: " + (end.Error.empty() ? std::string("the port went away") : end.Error);
    }
    end.RecordLost = frontEnd.RecordLost();
    if (end.RecordLost) slot.RecordsLost.push_back(end.Number);
    if (serials.Active()) {
      std::string error;
      // The board's run is over, and its row says so; a row that cannot be ended stops the slot
      // before the next board, which could not get a row either.
      if (!serials.Ended(end.Result, BoardFailureText(end), FailedStep(end, session), end.Milliseconds, &error)) {
        if (end.Result == RunResult::Succeeded) ++slot.Count.Passed; else ++slot.Count.Failed;
        frontEnd.BoardEnded(end, slot.Count);
        return serialFailed(error);
      }
      // Kept to be written once the database answers again.
      if (!error.empty()) frontEnd.LedgerUnreachable(error);
      context.Serial.clear();
    }

    switch (end.Result) {
      case RunResult::Stopped:
        // A board left half-way is neither passed nor failed: the operator stopped it, and must
        // know what is in the fixture.
        slot.Kind = SlotEndKind::StoppedInBoard;
        slot.Error = StoppedInBoardText(end.Number);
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
    if (!removed(end)) break;
  }
  if (!looks.Error().empty()) {
    slot.Kind = SlotEndKind::PortFailed;
    slot.Error = looks.Error();
  } else {
    slot.Kind = SlotEndKind::Stopped;
  }
  return slot;
}

}  // namespace

SlotEnd ServeSlot(Session& session, StationFrontEnd& frontEnd, const SlotPlan& plan, const StationFacts& facts) {
  BoardSerials serials(plan.Serials);
  const auto stopped = [&frontEnd] { return frontEnd.StationStopped(); };
  serials.RetryWith([&](const std::string& text) {
    frontEnd.LedgerUnreachable(text);
    return PauseUnlessStopped(kLedgerRetryMs, stopped);
  });
  SlotEnd slot = ServeBoards(session, frontEnd, plan, facts, serials);
  if (serials.Active()) slot.RowsUnwritten = serials.Unwritten();
  return slot;
}

}  // namespace korvane
