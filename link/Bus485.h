// Half-duplex RS-485 bus access over the session's serial port: open and close with the
// bus's line settings, the RTS/DTR direction switch, sending, and collecting one answer.
#pragma once

#include <cstdint>
#include <string>

#include "core/Session.h"

namespace korvane {

// Opens (or re-configures) the port; the caller reads SerialPort.LastErrorCode() after.
void Bus485Connect(Session& session, const std::string& name, int32_t speed);
// Listening state, then close; harmless on a closed port.
void Bus485Disconnect(Session& session);
// Sends count bytes and waits (bounded) until they have left the port.
void Bus485Transmit(Session& session, const uint8_t* bytes, int32_t count);
// Collects one answer frame within answerTimeout ms and judges it; false on time-out, a bad
// answer, a vanished port or a stop request. A frame begins with its FF: bytes before the
// first FF are skipped (and recorded as skipped traffic), never judged as an answer.
bool Bus485Receive(Session& session, int32_t answerTimeout);
// Opens session.PortName at speed; false after reporting "Error in COM port! @<speed>".
bool ConnectToCom(Session& session, int32_t speed);

}  // namespace korvane
