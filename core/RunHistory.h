// The record a front end keeps of every run it makes: the run report and the traffic log
// of each run as a pair of files in one folder, named by the run's local date, time and
// port ("2026-12-16_18-40-05_ttyUSB0.jsonl" and ".log"), the oldest pairs removed so
// that a bounded number remains where the front end asks for it. A station's boards go to a
// folder of the station's own inside it, which nothing removes: a shift keeps every board.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace korvane {

// A port's name made safe for a file name: "/dev/ttyUSB0" gives "dev_ttyUSB0", "COM3" stays.
std::string SafePortName(const std::string& port);

struct RunFilePair {
  std::string Report;  // JSON Lines, as korvane-cli's --report
  std::string Log;     // the traffic log, as korvane-cli's --log
};

// The names of a new run's pair in folder (UTF-8), taken at time now; a pair of the same
// second and port already there gets a number after the port (_002, _003, ...), so that the
// names sort in the order the runs began. Nothing is created.
RunFilePair NewRunFilePair(const std::string& folder, const std::string& port, std::time_t now);

// Removes the oldest pairs in folder so that at most keep remain; only files named as
// NewRunFilePair names them are touched, and nothing in a folder inside it. Returns the
// number of pairs removed.
size_t PruneRunFiles(const std::string& folder, size_t keep);

// The folder inside folder (UTF-8) for the boards of a station started at time start, named
// by its local date and time: "station_2026-12-16_06-00-00". Nothing is created.
std::string StationRecordFolder(const std::string& folder, std::time_t start);

}  // namespace korvane
