// One finding of the lint of a package.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

// What a warning is about, for a front end to act on; its text is only for people.
enum class LintCode {
  LineIgnored,             // the reading drops the line (no "=", a ";", a section, a second "=", no key)
  UnknownKey,              // a key the format does not have
  NotANumber,              // a number key's value is no number
  KeyMisread,              // the line is read as another key than the one written
  KeyCharactersRemoved,    // characters of the key are removed
  ValueCharactersRemoved,  // characters of the value are removed
  FlagReadsNo,             // a flag's value other than Y or y
  KeyRepeated,             // a key given again
  ValueOutOfRange,         // the reading refuses the package
  ValueRefused,            // a bound of the run refuses the package
  NoDevice,                // NUM_DEV is 0 or missing: the run refuses the package
  AddressOutOfRange,       // a device's address past 255: the run refuses the package
  ReservedAddress,         // a device's address is the broadcast or a reserved one
  SameAddress,             // ADD_INCR=0 with several devices
  ResetTimeRaised,         // AUTO_RESET_TIME_OUT under the run's floor
  WriteFlashTimeZero,      // write flash with no time to answer
  AnswerWaitTooShort,      // an answer wait too short for a status answer, one byte a poll
  VersionInName,           // the file name says another package version
  ImageNameCase,           // the image is there only in another letter case
  ImageInFolder,           // the archive's image lies in a folder
  TooManyPackets,          // the image needs more packets than the erase command announces
  UnitDataUnused,          // a slot key that the slot's format does not read
  SlotInLastPacket,        // the slot straddles the image's last packet
};

struct LintWarning {
  uint64_t Line = 0;  // 1 for the descriptor's first line; 0 for the package as a whole
  LintCode Code = LintCode::LineIgnored;
  std::string Key;  // the descriptor key it is about, empty when none
  std::string Text;
};

}  // namespace korvane
