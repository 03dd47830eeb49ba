// The window's --serial, --serial-pattern, --allow-repeat and ledger: where each board's serial
// comes from and the ledger its run goes into, for the main window's Start and for the station.
#pragma once

#include <string>

namespace korvane {

struct SerialOptions {
  std::string Source;   // as --serial gives it: scan, counter:FILE, list:FILE, value:TEXT; empty: none
  std::string Pattern;  // --serial-pattern: what a scan must match, empty for any
  bool AllowRepeat = false;
  std::string Ledger;  // the ledger's file
  bool Active() const { return !Source.empty(); }
};

}  // namespace korvane
