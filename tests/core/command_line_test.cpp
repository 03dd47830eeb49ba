// The needs and excludes of an option table, as the window checks them: a table of its own,
// so that the cases hold whatever the program's options become.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "core/CommandLine.h"

namespace korvane {
namespace {

// Both programs offer --port and --station; the window alone --start and --exit, korvane-cli
// alone --check and --list-ports. --all needs an option of each kind.
constexpr OptionRow kRows[] = {
    {Option::Port, "-p,--port", "PORT", OptionKind::Values, "cli", "window", {}, {Option::Check}, PackageUse::Either},
    {Option::Start, "--start", nullptr, OptionKind::Flag, nullptr, "window", {Option::Port}, {}, PackageUse::Needed},
    {Option::Exit, "--exit", nullptr, OptionKind::Flag, nullptr, "window", {Option::Start}, {}, PackageUse::Either},
    {Option::Check, "--check", nullptr, OptionKind::Flag, "cli", nullptr, {}, {}, PackageUse::Needed},
    {Option::ListPorts, "--list-ports", nullptr, OptionKind::Flag, "cli", "", {}, {}, PackageUse::Refused},
    {Option::All,
     "--all",
     nullptr,
     OptionKind::Flag,
     "cli",
     "window",
     {Option::ListPorts, Option::Port},
     {},
     PackageUse::Needed},
    {Option::Station,
     "--station",
     nullptr,
     OptionKind::Flag,
     "cli",
     "window",
     {Option::Port},
     {Option::Start, Option::Check},
     PackageUse::Needed},
};

TEST(BrokenRelation, NeedsBeforeExcludesBetweenOfferedOptionsOnly) {
  const struct {
    Program Of;
    OptionSet Given;
    bool Package;
    const char* Broken;
  } cases[] = {
      {Program::Window, {Option::Start}, false, "--start needs a PACKAGE and --port"},
      {Program::Window, {Option::Start}, true, "--start needs a PACKAGE and --port"},
      {Program::Window, {Option::Port}, false, ""},
      {Program::Window, {Option::Start, Option::Port}, true, ""},
      {Program::Window, {Option::Exit, Option::Port}, true, "--exit needs --start"},
      {Program::Window, {Option::Exit, Option::Start}, false, "--start needs a PACKAGE and --port"},
      {Program::Window, {Option::Station, Option::Start, Option::Port}, true, "--station excludes --start"},
      {Program::Window, {Option::Station, Option::Start}, true, "--start needs a PACKAGE and --port"},
      // --list-ports is not the window's: --all needs only --port there, and --list-ports
      // refuses no PACKAGE.
      {Program::Window, {Option::All, Option::Port}, true, ""},
      {Program::Window, {Option::ListPorts}, true, ""},
      // What an option needs is named in the table's order.
      {Program::Cli, {Option::All}, false, "--all needs a PACKAGE, --port and --list-ports"},
      {Program::Cli, {Option::All, Option::ListPorts, Option::Port}, true, "--list-ports excludes PACKAGE"},
      {Program::Cli, {Option::ListPorts}, false, ""},
      // Excludes are said by the row that states them, first row first.
      {Program::Cli, {Option::Station, Option::Port, Option::Check}, true, "--port excludes --check"},
      // --start is not korvane-cli's: it neither needs nor is excluded there.
      {Program::Cli, {Option::Station, Option::Port, Option::Start}, true, ""},
  };
  for (const auto& c : cases) {
    std::string given;
    for (const OptionRow& row : kRows)
      if (c.Given.Has(row.Id)) given += std::string(LongName(row)) + " ";
    EXPECT_EQ(BrokenRelation(c.Of, c.Given, c.Package, kRows, std::size(kRows)), c.Broken)
        << (c.Of == Program::Cli ? "korvane-cli " : "korvane ") << given << (c.Package ? "PACKAGE" : "");
  }
}

}  // namespace
}  // namespace korvane
