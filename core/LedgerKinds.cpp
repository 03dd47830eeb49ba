// What both kinds of ledger share: their tables, the SQL of the line's sums, and the choice
// of the kind by --ledger's text.
#include "core/LedgerKinds.h"

namespace korvane {

// Each schema version's step from the one before. 1: the runs, by serial. 2: whether a run was
// an allowed repeat, and the runs by start time for a date range. 3: the failing step of a
// run; a serial's one pass (not a repeat) held by a unique index; the line's counters, and
// the values given back to them.
std::vector<std::string> LedgerSchemaSteps(bool postgres) {
  const std::string id = postgres ? "id BIGSERIAL PRIMARY KEY" : "id INTEGER PRIMARY KEY";
  // Entry i takes a ledger from version i to i + 1: one at version 1 runs entries 1 and 2. The
  // list must hold kLedgerSchemaVersion entries, since the PostgreSQL upgrade indexes it up to
  // there, and it grows by appending, as a ledger past an entry does not run it again. The row of
  // version 0 in the first entry is what that upgrade's closing UPDATE changes.
  return {
      "CREATE TABLE schema(version INTEGER NOT NULL);"
      "INSERT INTO schema(version) VALUES (0);"
      "CREATE TABLE runs(" + id + ", serial TEXT NOT NULL, result TEXT NOT NULL,"
      " reason TEXT NOT NULL DEFAULT '', package TEXT NOT NULL DEFAULT '', image_sha256 TEXT NOT NULL DEFAULT '',"
      " signer TEXT NOT NULL DEFAULT '', host TEXT NOT NULL DEFAULT '', port TEXT NOT NULL DEFAULT '',"
      " stable_name TEXT NOT NULL DEFAULT '', slot INTEGER NOT NULL DEFAULT 0, board INTEGER NOT NULL DEFAULT 0,"
      " start_time TEXT NOT NULL, end_time TEXT NOT NULL DEFAULT '', ms BIGINT NOT NULL DEFAULT 0,"
      " record TEXT NOT NULL DEFAULT '');"
      "CREATE INDEX runs_by_serial ON runs(serial, result);",
      "ALTER TABLE runs ADD COLUMN repeat INTEGER NOT NULL DEFAULT 0;"
      "CREATE INDEX runs_by_start ON runs(start_time);",
      // A serial passed twice without --allow-repeat (two slots of one machine that scanned the
      // same label at once, before this version) keeps its first pass; the later ones count
      // as repeats, so that the index can hold.
      "ALTER TABLE runs ADD COLUMN step TEXT NOT NULL DEFAULT '';"
      "UPDATE runs SET repeat = 1 WHERE result = 'passed' AND repeat = 0 AND id NOT IN"
      " (SELECT min(id) FROM runs WHERE result = 'passed' AND repeat = 0 GROUP BY serial);"
      "CREATE UNIQUE INDEX runs_one_pass ON runs(serial) WHERE result = 'passed' AND repeat = 0;"
      "CREATE TABLE counters(name TEXT PRIMARY KEY, next TEXT NOT NULL);"
      "CREATE TABLE counter_spares(name TEXT NOT NULL, serial TEXT NOT NULL, PRIMARY KEY(name, serial));",
  };
}

// The PostgreSQL ReadRun takes these by position, 0 for id to 17 for step, so a column put in the
// middle would shift its indexes.
const char* const kLedgerColumns =
    "id, serial, result, reason, package, image_sha256, signer, host, port, stable_name, slot, board, start_time,"
    " end_time, ms, record, repeat, step";

// Begin may hand over a row with only Serial and Start set, when the lock is held but no
// unfinished row is found; the station then reads "(unknown)". A row of host line-3 with no port
// on slot 2 gives "line-3 slot 2".
std::string InProgressRefusal(const LedgerRun& row) {
  std::string where = row.Host.empty() ? std::string("(unknown)") : row.Host;
  if (!row.Port.empty()) where += " " + row.Port;
  if (row.Slot > 0) where += " slot " + std::to_string(row.Slot);
  return row.Serial + " is being programmed at station " + where + " since " + LedgerLocalMinute(row.Start) +
         ": a serial is programmed at one station at a time";
}

std::string LedgerSummarySql(LedgerBy by) {
  // The bounds compare as text, which is time order for the ledger's fixed UTC form. span keeps
  // refused and unfinished rows, done drops them, and both queries below build on the two.
  const std::string span =
      "span AS (SELECT %KEY% AS k, serial, result, ms, step, start_time, id FROM runs"
      " WHERE (CAST($1 AS TEXT) = '' OR start_time >= $1) AND (CAST($2 AS TEXT) = '' OR start_time < $2)),"
      " done AS (SELECT * FROM span WHERE result NOT IN ('refused', 'unfinished'))";
  std::string sql;
  if (by == LedgerBy::Step) {
    // The total of done comes as a fourth column, the same on each row, and is read as AllRuns.
    // When nothing failed there are no rows, and so no total either.
    sql = "WITH " + span +
          " SELECT step, COUNT(DISTINCT serial), COUNT(*), (SELECT COUNT(*) FROM done)"
          " FROM done WHERE result = 'failed' GROUP BY step ORDER BY COUNT(*) DESC, step";
  } else {
    // keys comes from span, not done, so a station whose runs were all refused still has a row,
    // its other sums 0 through LEFT JOIN and COALESCE. A serial that fails and then passes at one
    // station gives boards 1, passed 1, first_pass 0 and runs 2. steps ranks by count, then by
    // name, so each of s1 to s3 matches at most one row a key and the joins multiply nothing.
    sql = "WITH " + span +
          ","
          " firsts AS (SELECT k, serial, result,"
          " ROW_NUMBER() OVER (PARTITION BY k, serial ORDER BY start_time, id) AS n FROM done),"
          " agg AS (SELECT k, COUNT(DISTINCT serial) AS boards,"
          " COUNT(DISTINCT CASE WHEN result = 'passed' THEN serial END) AS passed, COUNT(*) AS runs,"
          " COALESCE(SUM(ms), 0) AS ms FROM done GROUP BY k),"
          " fp AS (SELECT k, COUNT(*) AS c FROM firsts WHERE n = 1 AND result = 'passed' GROUP BY k),"
          " ref AS (SELECT k, COUNT(*) AS c FROM span WHERE result = 'refused' GROUP BY k),"
          " steps AS (SELECT k, step, COUNT(*) AS c, ROW_NUMBER() OVER (PARTITION BY k ORDER BY COUNT(*) DESC, step)"
          " AS n FROM done WHERE result = 'failed' AND step <> '' GROUP BY k, step),"
          " keys AS (SELECT DISTINCT k FROM span)"
          " SELECT keys.k, COALESCE(agg.boards, 0), COALESCE(agg.passed, 0), COALESCE(fp.c, 0), COALESCE(agg.runs, 0),"
          " COALESCE(ref.c, 0), COALESCE(agg.ms, 0),"
          " COALESCE(s1.step, ''), COALESCE(s1.c, 0), COALESCE(s2.step, ''), COALESCE(s2.c, 0),"
          " COALESCE(s3.step, ''), COALESCE(s3.c, 0)"
          " FROM keys LEFT JOIN agg ON agg.k = keys.k LEFT JOIN fp ON fp.k = keys.k LEFT JOIN ref ON ref.k = keys.k"
          " LEFT JOIN steps s1 ON s1.k = keys.k AND s1.n = 1 LEFT JOIN steps s2 ON s2.k = keys.k AND s2.n = 2"
          " LEFT JOIN steps s3 ON s3.k = keys.k AND s3.n = 3 ORDER BY keys.k";
  }
  const std::string key = by == LedgerBy::Package ? "package" : by == LedgerBy::Step ? "''" : "host";
  sql.replace(sql.find("%KEY%"), 5, key);
  return sql;
}

std::string LedgerDisplayName(const std::string& where) {
  return IsDatabaseLedger(where) ? DatabaseDisplayName(where) : where;
}

std::string LedgerRefusal(const std::string& where) {
  return IsDatabaseLedger(where) ? DatabaseRefusal(where) : std::string();
}

std::unique_ptr<Ledger> Ledger::Open(const std::string& where, std::string* error, int busyMs, bool readOnly,
                                     bool* unreachable) {
  // Cleared first, so that a file ledger or a refused string leaves no stale true behind.
  if (unreachable != nullptr) *unreachable = false;
  if (!IsDatabaseLedger(where)) return OpenFileLedger(where, error, busyMs, readOnly);
  if (const std::string refusal = DatabaseRefusal(where); !refusal.empty()) {
    *error = refusal;
    return nullptr;
  }
  // OpenDatabaseLedger writes through its pointer without a null test, and with libpq only on
  // failure, hence a local that starts false.
  bool away = false;
  std::unique_ptr<Ledger> ledger = OpenDatabaseLedger(where, error, readOnly, &away);
  if (unreachable != nullptr) *unreachable = away;
  return ledger;
}

std::unique_ptr<SerialSource> MakeLedgerSerialSource(const std::string& source, size_t slots,
                                                     const std::string& pattern, const std::string& where,
                                                     std::string* error) {
  if (IsDatabaseLedger(where) && source.rfind("counter:", 0) == 0 && source.size() > 8) {
    const std::string rest = source.substr(8);
    const size_t equals = rest.find('=');
    const std::string name = rest.substr(0, equals);
    const std::string first = equals == std::string::npos ? std::string() : rest.substr(equals + 1);
    // counter:line=SN-000001 splits into line and SN-000001. A first serial that NextSerial cannot
    // follow is refused here, before it could be stored as a row that no take can move on.
    if (name.empty() || (equals != std::string::npos && !NextSerial(first))) {
      *error = "\"" + source + "\" is no counter of the ledger: give counter:NAME, or counter:NAME=SN-000001 to start it";
      return nullptr;
    }
    if (const std::string refusal = DatabaseRefusal(where); !refusal.empty()) {
      *error = refusal;
      return nullptr;
    }
    // Nothing connects yet: the first Take checks or makes the tables, so a server out of reach
    // shows there and not in *error.
    return MakeDatabaseCounter(where, name, first);
  }
  return MakeSerialSource(source, slots, pattern, error);
}

}  // namespace korvane
