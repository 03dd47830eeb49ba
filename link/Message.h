// Packets of the boot-loader protocol: framing, retried exchanges and the speed switch.
#pragma once

#include <cstdint>
#include <string>

#include "core/Session.h"

namespace korvane {

// Sends data[0..count) as one packet of payload frames to the device at RX_ADD and awaits
// its answer. Returns how many of the bytes the packet carried when a good answer came,
// else 0. With countOnly nothing is sent: it returns how many bytes one packet would carry.
int32_t SendMsg(Session& session, const uint8_t* data, int32_t count, bool countOnly,
                int32_t answerTimeout);

// Tries SendMsg with 250 ms answer waits, seconds * 1000 / 250 times; reports errorText on
// the port list when none was answered, with the record's reason for the device and advice.
bool SendRetryMsg(Session& session, const uint8_t* data, int32_t count, int32_t seconds,
                  const std::string& errorText, const std::string& advice = {});

// Moves device and port to PROG_BAUD (toProgramming) or back to START_BAUD.
bool ChangeBaudRate(Session& session, bool toProgramming);

}  // namespace korvane
