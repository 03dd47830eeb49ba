// The exchanges of the programming sequence with the session's devices: packets in the
// package's format, retried commands, the speed switch and the port opened at a speed, each
// failure reported where the run is driven.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Session.h"
#include "link/Message.h"

namespace korvane {

// The addresses of the package's devices, in the order the run serves them.
std::vector<uint8_t> PackageDevices(const PackageParameters& params);

// The devices that a run of session serves: the package's devices, narrowed to
// session.Options.OnlyDevices when it names any.
std::vector<uint8_t> ChosenDevices(const Session& session);

// The package's format of every packet.
MessageFormat FormatOf(const PackageParameters& params);

// The operator asked to stop the run.
inline bool Stopped(const Session& session) { return session.Op.StopRequested(); }

// SendMsg on the session's bus in the package's format; the adapter's latency is named once
// (AdapterLatencyNote) as a warning.
int32_t SendToDevice(Session& session, uint8_t address, const uint8_t* data, int32_t count, bool countOnly,
                     int32_t answerTimeout);

// Once the answers so far show what the serial adapter adds to each of them (soFar: on
// fewer answers than a run waits for, as a probe has), and it is enough to slow the run down:
// the note with the figure, its cost for this package and the port driver's fix, recorded
// once; empty otherwise, and after it was recorded.
std::string AdapterLatencyNote(Session& session, bool soFar);

// Tries SendToDevice with kRetryWaitMs answer waits, seconds * 1000 / kRetryWaitMs times;
// reports errorText on the port list when none was answered, with the record's reason for
// the device and advice.
bool SendRetryMsg(Session& session, uint8_t address, const uint8_t* data, int32_t count, int32_t seconds,
                  const std::string& errorText, const std::string& advice = {});

// Moves devices and port to PROG_BAUD (toProgramming) or back to START_BAUD; address is
// the device whose step the record shows.
bool ChangeBaudRate(Session& session, bool toProgramming, uint8_t address);

// Opens session.PortName at speed; false after reporting "Error in COM port! @<speed>".
bool ConnectToCom(Session& session, int32_t speed);

}  // namespace korvane
