// Half-duplex RS-485 bus access over a serial port: open and close with the bus's line
// settings, the RTS/DTR direction switch, sending, and collecting one answer. What happens
// on the line goes to the bus's sink.
#pragma once

#include <cstdint>
#include <string>

#include "link/LinkSink.h"
#include "link/SerialPort.h"

namespace korvane {

// Opens (or re-configures) the port; the caller reads Port.LastErrorCode() after.
void Bus485Connect(Bus& bus, const std::string& name, int32_t speed);
// Listening state, then close; harmless on a closed port.
void Bus485Disconnect(Bus& bus);
// Sends count bytes and waits (bounded) until they have left the port.
void Bus485Transmit(Bus& bus, const uint8_t* bytes, int32_t count);
// Collects one answer frame within answerTimeout ms and judges it; false on time-out, a bad
// answer, a vanished port or a stop request. The wait is counted in polls of one byte each
// (protocol/AnswerWait.h). A frame begins with its FF: bytes before the first FF are skipped
// (and recorded as skipped traffic), never judged as an answer; the adapter's echo of what
// was sent is recorded as such, never judged either.
bool Bus485Receive(Bus& bus, int32_t answerTimeout);

// Why a port could not be opened or set to speed, and what to do: the system's text (or a
// plain one) and advice for the fault; listPorts is the front end's words for where the
// ports are listed.
std::string PortReason(const std::string& portName, PortFault fault, const std::string& text, int32_t speed,
                       const std::string& listPorts);

}  // namespace korvane
