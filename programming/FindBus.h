// Where a run finds its devices: a run that was stopped, killed or cut off by a pulled cable
// leaves them at PROG_BAUD, maybe half-way through an image; a power cycle brings them back
// idle at START_BAUD. The run takes them as they are, whichever it was.
#pragma once

#include <cstdint>
#include <vector>

#include "core/Session.h"

namespace korvane {

// What one device makes of the command that no boot loader knows (00).
enum class LoaderState {
  Silent,   // no good answer and no refusal: not at this speed, not on the bus, or busy
  Idle,     // refused: its boot loader takes commands
  InImage,  // taken as image bytes: it is half-way through an image
};

// Sends 00 once to the device at address, waiting timeout ms for its answer.
LoaderState ProbeDevice(Session& session, uint8_t address, int32_t timeout);

// Opens the port and finds the speed at which the package's devices listen. A plain run
// tries the speed change at START_BAUD first and, when no device answers it, looks for them
// at PROG_BAUD; a resumed run (session.Options.Resume) looks at PROG_BAUD first and falls back to
// the speed change at START_BAUD. True with the port at PROG_BAUD; maybeHalfWay tells that
// the devices were found there without a speed change, so any of them may be half-way
// through an image (with equal speeds: only with --resume). False after a reported failure (a
// port error, or no device at either speed) or a stop. devices are the ones the run serves:
// only they are asked, each in turn, so that one that does not answer hides no other.
bool FindBus(Session& session, const std::vector<uint8_t>& devices, bool& maybeHalfWay);

// What a probe found of one device.
struct DeviceFound {
  uint8_t Address = 0;
  int32_t Speed = 0;  // where it answered; 0 at neither speed
  LoaderState State = LoaderState::Silent;
  bool MovedBack = false;  // found idle at PROG_BAUD and sent back to START_BAUD
};

// Asks every device of the package whether its boot loader answers, with 00 (which no boot
// loader takes as a command; a device half-way through an image takes it as image bytes, of
// an image the next download erases anyway): first at START_BAUD, then those not found at
// PROG_BAUD. Devices found idle at PROG_BAUD are sent back to START_BAUD, so that the bus is
// left there. Nothing is erased or written. Opens the port; the caller closes it.
std::vector<DeviceFound> ProbeBus(Session& session);

}  // namespace korvane
