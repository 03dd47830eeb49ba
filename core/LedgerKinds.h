// What the two kinds of ledger share, the SQLite file (SqliteLedger.cpp) and the PostgreSQL
// database (PgLedger.cpp): each schema version's step from the one before, the columns as both
// read them, and what each kind makes. Only the ledger's own sources include this.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Ledger.h"

namespace korvane {

// The steps to each version, in order (the version is the count of steps taken). postgres: the
// row's id is a BIGSERIAL there, SQLite's INTEGER PRIMARY KEY here; every other column is the
// same.
std::vector<std::string> LedgerSchemaSteps(bool postgres);

// The columns of a run, in LedgerRun's order, for SELECT.
extern const char* const kLedgerColumns;

// The reason of a pass that the one-pass index refused: the serial passed elsewhere while
// this board ran (two slots or stations held it at once), so this pass is kept as a repeat.
inline constexpr const char* kPassedMeanwhile =
    "its serial passed at another slot or station while this board ran: kept as a repeat";

// A refusal of a serial that another station is programming now (row: that run's row).
std::string InProgressRefusal(const LedgerRun& row);

// What the ledger kinds make; each says why it cannot in a build without its library.
std::unique_ptr<Ledger> OpenFileLedger(const std::string& path, std::string* error, int busyMs, bool readOnly);
std::unique_ptr<Ledger> OpenDatabaseLedger(const std::string& conninfo, std::string* error, bool readOnly,
                                           bool* unreachable);
std::unique_ptr<SerialSource> MakeDatabaseCounter(const std::string& conninfo, const std::string& name,
                                                  const std::string& first);
// LedgerRefusal's part for a database: a password in it, or a text libpq cannot read.
std::string DatabaseRefusal(const std::string& conninfo);
std::string DatabaseDisplayName(const std::string& conninfo);

}  // namespace korvane
