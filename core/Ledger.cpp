/*
 * Handles what can be settled about the ledger without opening it: how its runs read as text,
 * which times bound a search, where the default file lies and whether the serial options fit
 * together. Start times are UTC text, which RepeatRefusal shows in local time, LedgerCsv writes as
 * stored and LedgerDateBound matches with UTC bounds. The functions share no state.
 */
#include "core/Ledger.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "package/FileNames.h"

namespace korvane {

namespace {

std::string LedgerFileName(const std::string& path) { return Utf8Text(FileSystemPath(path).filename()); }

}  // namespace

// Text that does not begin with a date and time comes back unchanged, so a message still shows
// what was stored. One hour east of UTC, "2026-12-18T09:30:12.000Z" reads "2026-12-18 10:30".
std::string LedgerLocalMinute(const std::string& utc) {
  std::tm tm{};
  if (std::sscanf(utc.c_str(), "%4d-%2d-%2dT%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min) != 5)
    return utc;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
#ifdef _WIN32
  const std::time_t t = _mkgmtime(&tm);
  std::tm local{};
  if (t == -1 || localtime_s(&local, &t) != 0) return utc;
#else
  // The seconds stay 0, so the result is a multiple of 60 and -1 can only mean failure.
  const std::time_t t = timegm(&tm);
  std::tm local{};
  if (t == -1 || localtime_r(&t, &local) == nullptr) return utc;
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

std::string RepeatRefusal(const LedgerRun& earlier) {
  return earlier.Serial + " passed on " + LedgerLocalMinute(earlier.Start) + " at station " +
         (earlier.Host.empty() ? std::string("(unknown)") : earlier.Host) + " with " + LedgerFileName(earlier.Package) +
         " (sha256 " + earlier.ImageSha256 + "); --allow-repeat programs it again";
}

std::string LedgerCsv(const std::vector<LedgerRun>& runs) {
  const auto field = [](const std::string& text) {
    // Only a comma, quote or line break calls for quoting, and inner quotes are doubled: 5" board
    // becomes "5"" board".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
  };
  std::string csv =
      "serial,result,reason,start,end,ms,package,image_sha256,signer,host,port,stable_name,slot,board,"
      "record,repeat\r\n";
  for (const LedgerRun& r : runs) {
    // These stand in the order of the header's names; a new column goes at the same place in both.
    const std::string fields[] = {r.Serial,     r.Result,      r.Reason, r.Start, r.End, std::to_string(r.Milliseconds),
                                  r.Package,    r.ImageSha256, r.Signer, r.Host,  r.Port, r.StableName,
                                  std::to_string(r.Slot), std::to_string(r.Board), r.RecordFile,
                                  r.Repeat ? "yes" : "no"};
    std::string line;
    for (const std::string& f : fields) line += (line.empty() ? "" : ",") + field(f);
    csv += line + "\r\n";
  }
  return csv;
}

std::optional<std::string> LedgerDateBound(const std::string& date, bool upToEnd) {
  int year = 0, month = 0, day = 0;
  char rest = 0;
  // A fourth conversion would mean text after the day, and the length of 10 refuses short forms
  // such as 2026-1-5, which sscanf alone accepts.
  if (std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &rest) == 3 && date.size() == 10) {
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    // The day may pass the month's end: 2026-12-31 with upToEnd makes day 32, which the conversion
    // to a time and back turns into 2027-01-01.
    tm.tm_mday = day + (upToEnd ? 1 : 0);
#ifdef _WIN32
    const std::time_t t = _mkgmtime(&tm);
    std::tm utc{};
    if (t == -1 || gmtime_s(&utc, &t) != 0) return std::nullopt;
#else
    const std::time_t t = timegm(&tm);
    std::tm utc{};
    if (t == -1 || gmtime_r(&t, &utc) == nullptr) return std::nullopt;
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT00:00:00.000Z", &utc);
    return std::string(text);
  }
  // A full time, as the ledger writes them.
  int hour = 0, minute = 0;
  // Date, hour and minute fill 16 characters, so something must follow them, such as seconds or Z.
  // The time is already exact, so upToEnd does not move it.
  if (date.size() >= 17 && std::sscanf(date.c_str(), "%4d-%2d-%2dT%2d:%2d", &year, &month, &day, &hour, &minute) == 5)
    return date;
  return std::nullopt;
}

std::string DefaultLedgerPath() {
#ifdef _WIN32
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (local == nullptr || *local == L'\0') return {};
  return Utf8Text(std::filesystem::path(local) / "Korvane" / "ledger.sqlite");
#else
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is passed over for HOME, so the ledger's place does not
  // depend on the working directory.
  if (data != nullptr && *data == '/') return std::string(data) + "/korvane/ledger.sqlite";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/.local/share/korvane/ledger.sqlite";
#endif
}

bool IsDatabaseLedger(const std::string& where) {
  if (where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0) return true;
  // A libpq key=value string begins with a keyword and "=": "host=db1 dbname=line". A file's
  // path with "=" in its first word can be given as ./NAME.
  size_t i = 0;
  while (i < where.size() && std::isspace(static_cast<unsigned char>(where[i]))) ++i;
  const size_t word = i;
  while (i < where.size() && (std::islower(static_cast<unsigned char>(where[i])) || where[i] == '_')) ++i;
  // A path such as ./a=b ends here, as it starts with no lower-case letter or underscore. In
  // "data/a=b" the word stops at the slash, which is no "=", so that is a file too.
  if (i == word) return false;
  while (i < where.size() && where[i] == ' ') ++i;
  return i < where.size() && where[i] == '=';
}

// Gives the option at fault and the message for it, or nullopt when the choice holds. The first
// problem found wins.
std::optional<std::pair<std::string, std::string>> SerialChoiceProblem(const SerialChoice& choice) {
  using Problem = std::pair<std::string, std::string>;
  std::string error;
  // The source made here is dropped at once: only whether it could be made counts, and error takes
  // the reason.
  if (!MakeSerialSource(choice.Source, 1, "", &error)) return Problem{"--serial", error};
  if (choice.Ports > 1 && !choice.Station) return Problem{"--serial", "takes one --port, or --station"};
  if (choice.Source.rfind("value:", 0) == 0 && choice.Station)
    return Problem{"--serial", "value:TEXT is one board's serial: a station takes scan, counter:FILE or list:FILE"};
  if (choice.PatternGiven) {
    if (choice.Source != "scan") return Problem{"--serial-pattern", "is for --serial scan"};
    if (!CompileSerialPattern(choice.Pattern, &error)) return Problem{"--serial-pattern", error};
  }
  // The default path matters only when no ledger was named; it is empty when the environment gives
  // no folder.
  if (!choice.LedgerGiven && DefaultLedgerPath().empty())
    return Problem{"--ledger", "no data folder is known for the ledger (no HOME): give --ledger FILE"};
  return std::nullopt;
}

}  // namespace korvane
