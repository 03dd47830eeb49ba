// The station files of the tests' build of korvane-cli (korvane-cli-test-station), in place of
// the system's: policy.conf and trusted-keys/ in the folder that KORVANE_TEST_STATION names,
// which the user who runs the tests owns. korvane-cli and the window have no such way in.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/StationPolicy.h"

namespace korvane {

StationFiles ProgramStationFiles() {
  const char* folder = std::getenv("KORVANE_TEST_STATION");
  if (folder == nullptr || folder[0] != '/') {
    std::fprintf(stderr, "korvane-cli-test-station: KORVANE_TEST_STATION names no folder\n");
    std::exit(125);
  }
  const std::string top = folder;
  return {top + "/policy.conf", top + "/trusted-keys", top, static_cast<uint32_t>(geteuid())};
}

}  // namespace korvane
