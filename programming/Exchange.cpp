/*
 * Carries out the bus exchanges that the steps of a run are built from. SendToDevice sends one
 * message in the package's format, SendRetryMsg repeats it until a device answers, and
 * ChangeBaudRate uses that to announce a new speed, then ConnectToCom to reopen the port at it.
 * The address helpers turn the package's parameters into the list of devices to serve. Retries and
 * port opening report their own failures, so their callers need only the bool.
 */
#include "programming/Exchange.h"

#include <algorithm>
#include <vector>

#include "link/Bus485.h"
#include "package/Package.h"
#include "protocol/Commands.h"
#include "protocol/Speeds.h"

namespace korvane {

// The cast to one byte relies on CheckRunLimits having accepted the package. RX_ADD 10, ADD_INCR 2
// and NUM_DEV 3 give 10, 12, 14; NUM_DEV 0 gives an empty list.
std::vector<uint8_t> PackageDevices(const PackageParameters& params) {
  std::vector<uint8_t> devices;
  for (int32_t i = 1; i <= params.NUM_DEV; ++i)
    devices.push_back(static_cast<uint8_t>(DeviceAddress(params.RX_ADD, params.ADD_INCR, i)));
  return devices;
}

// Filtering the package's own list keeps its order and ignores a chosen address that the package
// does not have. The result may be empty, so callers must allow for that.
std::vector<uint8_t> ChosenDevices(const Session& session) {
  std::vector<uint8_t> devices = PackageDevices(session.Package->Params);
  if (session.Options.OnlyDevices.empty()) return devices;
  const auto chosen = [&](uint8_t address) {
    return std::find(session.Options.OnlyDevices.begin(), session.Options.OnlyDevices.end(), address) !=
           session.Options.OnlyDevices.end();
  };
  devices.erase(std::remove_if(devices.begin(), devices.end(), [&](uint8_t a) { return !chosen(a); }), devices.end());
  return devices;
}

MessageFormat FormatOf(const PackageParameters& params) {
  MessageFormat format;
  format.ProtVer = params.PROT_VER;
  format.FamId = params.FAM_ID;
  format.BytesPerPayload = params.BYTE_x_PAYL;
  format.PayloadsPerPacket = params.PAYL_x_PCK;
  format.PacketDelay = params.PACKET_DELAY;
  // Without REPEAT_PACKETS the delay is passed as 0, whatever the package says.
  format.RepeatedPacketDelay = params.REPEAT_PACKETS ? params.REPEATED_PACKET_DELAY : 0;
  return format;
}

std::string AdapterLatencyNote(Session& session, bool soFar) {
  RunRecord& record = session.Record;
  if (record.AdapterNoted()) return {};
  const std::optional<double> added = soFar ? record.Latency().AddedMsSoFar() : record.Latency().AddedMs();
  // Nothing is recorded below the threshold, so a later call with more answers can still give the
  // note.
  if (!added || *added < kLatencyNoticeMs) return {};
  std::optional<LatencyCost> cost;
  if (session.Package) {
    const CheckedPackage& package = *session.Package;
    cost = CostOfLatency(*added, package.ImageBytes, package.PacketCount, package.Params.BYTE_x_PAYL,
                         package.Params.PROG_BAUD, package.Params.PACKET_DELAY, ChosenDevices(session).size());
  }
  const std::string text = AdapterLatencyText(*added, cost, session.SerialPort.LatencyAdvice());
  record.NoteAdapter({*added, text});
  return text;
}

int32_t SendToDevice(Session& session, uint8_t address, const uint8_t* data, int32_t count, bool countOnly,
                     int32_t answerTimeout) {
  const int32_t sent =
      SendMsg(session.Bus, FormatOf(session.Package->Params), address, data, count, countOnly, answerTimeout);
  if (!countOnly)
    if (const std::string note = AdapterLatencyNote(session, false); !note.empty()) session.Op.ShowWarning(note);
  return sent;
}

bool SendRetryMsg(Session& session, uint8_t address, const uint8_t* data, int32_t count, int32_t seconds,
                  const std::string& errorText, const std::string& advice) {
  // Whole tries only: 3 s with a wait of 250 ms make 12. A seconds value of 0 makes none and goes
  // straight to the failure report.
  int64_t tries = int64_t{seconds} * 1000 / kRetryWaitMs;
  bool answered = false;
  while (tries > 0) {
    if (SendToDevice(session, address, data, count, false, kRetryWaitMs) > 0) {
      answered = true;
      break;
    }
    // A stop ends the retries too: nothing more goes on the wire after it.
    if (session.Op.StopRequested()) break;
    --tries;
  }
  if (!answered) {
    std::string reason = session.Record.DeviceReason();
    if (!advice.empty()) reason += " " + advice;
    ReportError(session, Source::Port, errorText, reason);
    return false;
  }
  return true;
}

bool ChangeBaudRate(Session& session, bool toProgramming, uint8_t address) {
  const PackageParameters& params = session.Package->Params;
  // With equal speeds nothing is sent and the port is not opened here, so it must already be
  // connected for what follows.
  if (params.PROG_BAUD == params.START_BAUD) return true;
  const int32_t speed = toProgramming ? params.PROG_BAUD : params.START_BAUD;
  const StepInfo& step = StepOf(toProgramming ? Step::SpeedChange : Step::SpeedBack);
  const std::vector<uint8_t> command = CommandBytes(step, {GetBaudSymbol(speed)});
  RunRecord& record = session.Record;
  record.BeginStep(address, step.Name);
  // Devices that a stopped or failed run left at PROG_BAUD do not hear the first change.
  const std::string advice = toProgramming ? "Devices left at " + std::to_string(params.PROG_BAUD) +
                                                 " bit/s (PROG_BAUD) by a stopped or failed run answer only at that "
                                                 "speed: " +
                                                 session.Op.Words(Advice::RunAgain) + ", or power-cycle them."
                                           : std::string();
  // The command goes out at the old speed, the one the devices still listen at, and the port
  // follows only after an answer. Switching the port first would keep the devices from hearing the
  // command.
  if (!SendRetryMsg(session, address, command.data(), static_cast<int32_t>(command.size()), step.RetrySeconds,
                    FailureText(step, speed), advice)) {
    // SendRetryMsg returns false for a stop and for silence alike; the stop request decides which
    // one the record gets.
    record.EndStep(session.Op.StopRequested() ? StepResult::Stopped : StepResult::Failed);
    return false;
  }
  record.EndStep(StepResult::Ok);
  if (!ConnectToCom(session, speed)) return false;
  // A stop makes this false although devices and port have already changed speed.
  return !session.Op.StopRequested();
}

bool ConnectToCom(Session& session, int32_t speed) {
  Bus485Connect(session.Bus, session.PortName, speed);
  SerialPort& port = session.SerialPort;
  if (port.LastErrorCode() != kSerialOk) {
    session.Record.NoteFailure(FailureKind::Port);
    ReportError(session, Source::Port, "Error in COM port! @" + std::to_string(speed),
                PortReason(session.PortName, port.LastFault(), port.LastFaultText(), speed,
                           session.Op.Words(Advice::ListPorts)));
    // The report above reads the port's last fault, so the disconnect comes after it.
    Bus485Disconnect(session.Bus);
    return false;
  }
  return true;
}

}  // namespace korvane
