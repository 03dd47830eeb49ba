/*
 * Hands the program's station files through from the system's.
 */
#include "core/StationPolicy.h"

namespace korvane {

StationFiles ProgramStationFiles() { return SystemStationFiles(); }

}  // namespace korvane
