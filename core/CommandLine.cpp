/*
 * Splits an option row's names and checks a parsed command line against the relations the rows
 * state. The check goes through the table twice, needs first and exclusions second, and returns at
 * the first broken one, so the rows' order decides which message is given.
 */
#include "core/CommandLine.h"

namespace korvane {

std::vector<std::string> OptionNames(const OptionRow& row) {
  std::vector<std::string> names;
  std::string_view rest = row.Names;
  // Only names before a comma are taken here: "-p,--port" gives "-p" in the loop and "--port"
  // after it, and a single name skips the loop.
  for (size_t comma = rest.find(','); comma != std::string_view::npos; comma = rest.find(',')) {
    names.emplace_back(rest.substr(0, comma));
    rest.remove_prefix(comma + 1);
  }
  names.emplace_back(rest);
  return names;
}

std::string BrokenRelation(Program program, OptionSet given, bool packageGiven, const OptionRow* rows,
                           size_t rowCount) {
  const auto stated = [&](const OptionRow& row) { return Offers(row, program) && given.Has(row.Id); };
  // A need names everything the option needs, given or not: "--start needs a PACKAGE and --port".
  for (size_t i = 0; i < rowCount; ++i) {
    const OptionRow& row = rows[i];
    if (!stated(row)) continue;
    std::vector<std::string> needed;
    bool missing = false;
    if (row.Package == PackageUse::Needed) {
      needed.emplace_back("a PACKAGE");
      missing = !packageGiven;
    }
    for (size_t j = 0; j < rowCount; ++j) {
      if (!row.Needs.Has(rows[j].Id) || !Offers(rows[j], program)) continue;
      needed.emplace_back(LongName(rows[j]));
      missing = missing || !given.Has(rows[j].Id);
    }
    if (!missing) continue;
    std::string text = std::string(LongName(row)) + " needs ";
    // Of three entries the second follows ", " and the last " and "; of two, the second follows "
    // and ".
    for (size_t k = 0; k < needed.size(); ++k)
      text += (k == 0 ? "" : k + 1 == needed.size() ? " and " : ", ") + needed[k];
    return text;
  }
  for (size_t i = 0; i < rowCount; ++i) {
    const OptionRow& row = rows[i];
    if (!stated(row)) continue;
    if (row.Package == PackageUse::Refused && packageGiven) return std::string(LongName(row)) + " excludes PACKAGE";
    // The message starts with the row that holds the exclusion, whatever order the options were
    // typed in.
    for (size_t j = 0; j < rowCount; ++j)
      if (row.Excludes.Has(rows[j].Id) && stated(rows[j]))
        return std::string(LongName(row)) + " excludes " + std::string(LongName(rows[j]));
  }
  return {};
}

}  // namespace korvane
