#include "core/Ledger.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#if KORVANE_LEDGER
#include <sqlite3.h>
#endif
#include <cctype>
#include <cstring>

#include "core/LedgerSchema.h"
#include "package/FileNames.h"

namespace korvane {

namespace {

std::string LedgerFileName(const std::string& path) { return Utf8Text(FileSystemPath(path).filename()); }

}  // namespace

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
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
  };
  std::string csv =
      "serial,result,reason,start,end,ms,package,image_sha256,signer,host,port,stable_name,slot,board,"
      "record,repeat\r\n";
  for (const LedgerRun& r : runs) {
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
  if (std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &rest) == 3 && date.size() == 10) {
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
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
  if (data != nullptr && *data == '/') return std::string(data) + "/korvane/ledger.sqlite";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/.local/share/korvane/ledger.sqlite";
#endif
}


// Each schema version's step from the one before. 1: the runs, by serial. 2: whether a run was
// an allowed repeat, and the runs by start time for a date range. 3: the failing step of a
// run; a serial's one pass (not a repeat) held by a unique index; the line's counters, and
// the values given back to them.
std::vector<std::string> LedgerSchemaSteps(bool postgres) {
  const std::string id = postgres ? "id BIGSERIAL PRIMARY KEY" : "id INTEGER PRIMARY KEY";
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

const char* const kLedgerColumns =
    "id, serial, result, reason, package, image_sha256, signer, host, port, stable_name, slot, board, start_time,"
    " end_time, ms, record, repeat, step";

std::string InProgressRefusal(const LedgerRun& row) {
  std::string where = row.Host.empty() ? std::string("(unknown)") : row.Host;
  if (!row.Port.empty()) where += " " + row.Port;
  if (row.Slot > 0) where += " slot " + std::to_string(row.Slot);
  return row.Serial + " is being programmed at station " + where + " since " + LedgerLocalMinute(row.Start) +
         ": a serial is programmed at one station at a time";
}

std::string LedgerSummarySql(LedgerBy by) {
  const std::string span =
      "span AS (SELECT %KEY% AS k, serial, result, ms, step, start_time, id FROM runs"
      " WHERE (CAST($1 AS TEXT) = '' OR start_time >= $1) AND (CAST($2 AS TEXT) = '' OR start_time < $2)),"
      " done AS (SELECT * FROM span WHERE result NOT IN ('refused', 'unfinished'))";
  std::string sql;
  if (by == LedgerBy::Step) {
    sql = "WITH " + span +
          " SELECT step, COUNT(DISTINCT serial), COUNT(*), (SELECT COUNT(*) FROM done)"
          " FROM done WHERE result = 'failed' GROUP BY step ORDER BY COUNT(*) DESC, step";
  } else {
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

bool IsDatabaseLedger(const std::string& where) {
  if (where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0) return true;
  // A libpq key=value string begins with a keyword and "=": "host=db1 dbname=line". A file's
  // path with "=" in its first word can be given as ./NAME.
  size_t i = 0;
  while (i < where.size() && std::isspace(static_cast<unsigned char>(where[i]))) ++i;
  const size_t word = i;
  while (i < where.size() && (std::islower(static_cast<unsigned char>(where[i])) || where[i] == '_')) ++i;
  if (i == word) return false;
  while (i < where.size() && where[i] == ' ') ++i;
  return i < where.size() && where[i] == '=';
}

std::string LedgerDisplayName(const std::string& where) {
  return IsDatabaseLedger(where) ? DatabaseDisplayName(where) : where;
}

std::string LedgerRefusal(const std::string& where) {
  return IsDatabaseLedger(where) ? DatabaseRefusal(where) : std::string();
}

std::unique_ptr<Ledger> Ledger::Open(const std::string& where, std::string* error, int busyMs, bool readOnly,
                                     bool* unreachable) {
  if (unreachable != nullptr) *unreachable = false;
  if (!IsDatabaseLedger(where)) return OpenFileLedger(where, error, busyMs, readOnly);
  if (const std::string refusal = DatabaseRefusal(where); !refusal.empty()) {
    *error = refusal;
    return nullptr;
  }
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
    if (name.empty() || (equals != std::string::npos && !NextSerial(first))) {
      *error = "\"" + source + "\" is no counter of the ledger: give counter:NAME, or counter:NAME=SN-000001 to start it";
      return nullptr;
    }
    if (const std::string refusal = DatabaseRefusal(where); !refusal.empty()) {
      *error = refusal;
      return nullptr;
    }
    return MakeDatabaseCounter(where, name, first);
  }
  return MakeSerialSource(source, slots, pattern, error);
}

#if KORVANE_LEDGER

namespace {


// A prepared statement, finalized when it goes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Ok() const { return code_ == SQLITE_OK; }
  int Code() const { return code_; }
  void Text(int i, const std::string& text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return code_ = sqlite3_step(stmt_); }
  std::string ColumnText(int i) const {
    const unsigned char* text = sqlite3_column_text(stmt_, i);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
  }
  int64_t ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int code_ = SQLITE_OK;
};

void BindRun(Statement& s, const LedgerRun& r) {
  s.Text(1, r.Serial);
  s.Text(2, r.Result);
  s.Text(3, r.Reason);
  s.Text(4, r.Package);
  s.Text(5, r.ImageSha256);
  s.Text(6, r.Signer);
  s.Text(7, r.Host);
  s.Text(8, r.Port);
  s.Text(9, r.StableName);
  s.Int(10, r.Slot);
  s.Int(11, r.Board);
  s.Text(12, r.Start);
  s.Text(13, r.End);
  s.Int(14, r.Milliseconds);
  s.Text(15, r.RecordFile);
  s.Int(16, r.Repeat ? 1 : 0);
  s.Text(17, r.Step);
}

LedgerRun ReadRun(const Statement& s) {
  LedgerRun r;
  r.Id = s.ColumnInt(0);
  r.Serial = s.ColumnText(1);
  r.Result = s.ColumnText(2);
  r.Reason = s.ColumnText(3);
  r.Package = s.ColumnText(4);
  r.ImageSha256 = s.ColumnText(5);
  r.Signer = s.ColumnText(6);
  r.Host = s.ColumnText(7);
  r.Port = s.ColumnText(8);
  r.StableName = s.ColumnText(9);
  r.Slot = static_cast<int>(s.ColumnInt(10));
  r.Board = static_cast<int>(s.ColumnInt(11));
  r.Start = s.ColumnText(12);
  r.End = s.ColumnText(13);
  r.Milliseconds = s.ColumnInt(14);
  r.RecordFile = s.ColumnText(15);
  r.Repeat = s.ColumnInt(16) != 0;
  r.Step = s.ColumnText(17);
  return r;
}

const char* const kInsert =
    "INSERT INTO runs(serial, result, reason, package, image_sha256, signer, host, port, stable_name, slot, board,"
    " start_time, end_time, ms, record, repeat, step) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13,"
    " ?14, ?15, ?16, ?17)";

}  // namespace

struct SqliteDb {
  sqlite3* Db = nullptr;
  int BusyMs = 0;
  ~SqliteDb() { sqlite3_close_v2(Db); }

  // "the ledger PATH is locked by another program (waited 5 s): database is locked"
  std::string Failure(const std::string& path, int code) const {
    const char* what = "cannot be written";
    switch (code & 0xFF) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED: {
        const std::string waited = "is locked by another program (waited " + std::to_string(BusyMs / 1000) + "." +
                                   std::to_string(BusyMs % 1000 / 100) + " s)";
        return "the ledger " + path + " " + waited + ": " + sqlite3_errstr(code);
      }
      case SQLITE_NOTADB:
      case SQLITE_CORRUPT: what = "is damaged"; break;
      case SQLITE_READONLY: what = "is read-only"; break;
      case SQLITE_CANTOPEN: what = "cannot be opened"; break;
      case SQLITE_FULL: what = "cannot grow (the disk is full)"; break;
      default: break;
    }
    const char* message = Db != nullptr && sqlite3_errcode(Db) == code ? sqlite3_errmsg(Db) : sqlite3_errstr(code);
    return "the ledger " + path + " " + what + ": " + message;
  }

  int Exec(const char* sql) { return sqlite3_exec(Db, sql, nullptr, nullptr, nullptr); }

  // Runs body between BEGIN IMMEDIATE and COMMIT (the write lock taken at once, so that a
  // busy ledger makes the wait at the start, not half-way); rolled back when body fails.
  template <typename Body>
  int Transaction(Body body) {
    int code = Exec("BEGIN IMMEDIATE");
    if (code != SQLITE_OK) return code;
    code = body();
    if (code == SQLITE_OK) code = Exec("COMMIT");
    if (code != SQLITE_OK) Exec("ROLLBACK");
    return code;
  }
};

class SqliteLedger : public Ledger {
 public:
  SqliteLedger(std::string path, std::unique_ptr<SqliteDb> impl) : Ledger(std::move(path)), impl_(std::move(impl)) {}
  LedgerClaim Begin(LedgerRun run, bool allowRepeat) override;
  bool Finish(const LedgerRun& run, std::string* error) override;
  bool Add(const LedgerRun& run, std::string* error) override;
  std::optional<std::vector<LedgerRun>> History(const std::string& serial, std::string* error) const override;
  std::optional<std::vector<LedgerRun>> Between(const std::string& since, const std::string& until,
                                                std::string* error) const override;
  std::optional<std::vector<LedgerSum>> Summary(LedgerBy by, const std::string& since, const std::string& until,
                                                std::string* error) const override;

 private:
  std::unique_ptr<SqliteDb> impl_;
};

namespace {

// The schema version of an open ledger, or -1 with *refusal or *code when it has none.
int SchemaVersion(sqlite3* db, const std::string& path, std::string* refusal, int* code) {
  Statement tables(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('schema', 'runs')");
  if (!tables.Ok() || tables.Step() != SQLITE_ROW) return *code = tables.Code(), -1;
  const int64_t found = tables.ColumnInt(0);
  Statement any(db, "SELECT count(*) FROM sqlite_master");
  if (!any.Ok() || any.Step() != SQLITE_ROW) return *code = any.Code(), -1;
  if (found == 0 && any.ColumnInt(0) > 0) {
    *refusal = "the ledger " + path + " is not a Korvane ledger: it holds other tables";
    return -1;
  }
  if (found == 0) return 0;
  Statement read(db, "SELECT version FROM schema");
  if (!read.Ok() || read.Step() != SQLITE_ROW) {
    *refusal = "the ledger " + path + " is damaged: it has no schema version";
    return -1;
  }
  return static_cast<int>(read.ColumnInt(0));
}

std::string NewerRefusal(const std::string& path, int version) {
  return "the ledger " + path + " has schema version " + std::to_string(version) + ", newer than this program's " +
         std::to_string(kLedgerSchemaVersion) + ": use the Korvane that wrote it, or another --ledger";
}

}  // namespace

std::unique_ptr<Ledger> OpenFileLedger(const std::string& path, std::string* error, int busyMs, bool readOnly) {
  if (readOnly) {
    auto impl = std::make_unique<SqliteDb>();
    impl->BusyMs = busyMs;
    int code = sqlite3_open_v2(path.c_str(), &impl->Db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (code != SQLITE_OK) {
      *error = impl->Failure(path, code);
      return nullptr;
    }
    sqlite3_busy_timeout(impl->Db, busyMs);
    sqlite3_extended_result_codes(impl->Db, 0);
    std::string refusal;
    code = SQLITE_OK;
    const int version = SchemaVersion(impl->Db, path, &refusal, &code);
    if (version != kLedgerSchemaVersion) {
      *error = !refusal.empty() ? refusal
               : version > kLedgerSchemaVersion ? NewerRefusal(path, version)
               : version < 0                    ? impl->Failure(path, code)
                                                : "the ledger " + path + " has schema version " + std::to_string(version) +
                                       ": a run of this program with --serial upgrades it";
      return nullptr;
    }
    return std::make_unique<SqliteLedger>(path, std::move(impl));
  }
  const std::filesystem::path file = FileSystemPath(path);
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    *error = "the ledger " + path + " cannot be created: " + Utf8Text(file.parent_path()) + ": " + ec.message();
    return nullptr;
  }
  auto impl = std::make_unique<SqliteDb>();
  impl->BusyMs = busyMs;
  int code = sqlite3_open_v2(path.c_str(), &impl->Db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (code != SQLITE_OK) {
    *error = impl->Failure(path, code);
    return nullptr;
  }
  // A file that the system lets this user only read is opened read-only without a word:
  // no board may be programmed into a ledger that cannot take its row.
  if (sqlite3_db_readonly(impl->Db, "main") == 1) {
    *error = impl->Failure(path, SQLITE_READONLY);
    return nullptr;
  }
  sqlite3_busy_timeout(impl->Db, busyMs);
  sqlite3_extended_result_codes(impl->Db, 0);
  // The write-ahead log lets readers (--history) read while slots write; NORMAL syncs at each
  // checkpoint, which in WAL mode loses no committed row to a crash of the program.
  {
    Statement wal(impl->Db, "PRAGMA journal_mode=WAL");
    code = wal.Ok() ? wal.Step() : wal.Code();
    if (code != SQLITE_ROW) {
      *error = impl->Failure(path, code);
      return nullptr;
    }
  }
  impl->Exec("PRAGMA synchronous=NORMAL");

  std::string refusal;
  code = impl->Transaction([&]() -> int {
    int failed = SQLITE_ERROR;
    const int version = SchemaVersion(impl->Db, path, &refusal, &failed);
    if (version < 0) return failed;
    if (version > kLedgerSchemaVersion) {
      refusal = NewerRefusal(path, version);
      return SQLITE_ERROR;
    }
    const std::vector<std::string> steps = LedgerSchemaSteps(false);
    for (int step = version; step < kLedgerSchemaVersion; ++step) {
      const int stepped = impl->Exec(steps[static_cast<size_t>(step)].c_str());
      if (stepped != SQLITE_OK) return stepped;
    }
    if (version == kLedgerSchemaVersion) return SQLITE_OK;
    Statement set(impl->Db, "UPDATE schema SET version = ?1");
    set.Int(1, kLedgerSchemaVersion);
    return set.Step() == SQLITE_DONE ? SQLITE_OK : set.Code();
  });
  if (code != SQLITE_OK) {
    *error = refusal.empty() ? impl->Failure(path, code) : refusal;
    return nullptr;
  }
  return std::make_unique<SqliteLedger>(path, std::move(impl));
}

LedgerClaim SqliteLedger::Begin(LedgerRun run, bool allowRepeat) {
  LedgerClaim claim;
  const int code = impl_->Transaction([&]() -> int {
    {
      Statement pass(impl_->Db, (std::string("SELECT ") + kLedgerColumns +
                                 " FROM runs WHERE serial = ?1 AND result = 'passed' ORDER BY start_time DESC, id DESC"
                                 " LIMIT 1")
                                    .c_str());
      if (!pass.Ok()) return pass.Code();
      pass.Text(1, run.Serial);
      const int found = pass.Step();
      if (found == SQLITE_ROW) {
        claim.Earlier = ReadRun(pass);
        run.Repeat = true;
      } else if (found != SQLITE_DONE) {
        return found;
      }
    }
    const bool refuse = run.Repeat && !allowRepeat;
    if (refuse) {
      run.Result = "refused";
      run.Reason = RepeatRefusal(claim.Earlier);
      claim.Refusal = run.Reason;
      run.Repeat = false;
      run.End = run.Start;
    } else {
      run.Result = "unfinished";
    }
    Statement insert(impl_->Db, kInsert);
    if (!insert.Ok()) return insert.Code();
    BindRun(insert, run);
    if (insert.Step() != SQLITE_DONE) return insert.Code();
    claim.Id = sqlite3_last_insert_rowid(impl_->Db);
    claim.Outcome = refuse ? LedgerClaim::Kind::Repeat : LedgerClaim::Kind::Claimed;
    return SQLITE_OK;
  });
  if (code != SQLITE_OK) {
    claim = {};
    claim.Error = impl_->Failure(Path(), code);
  }
  return claim;
}

bool SqliteLedger::Finish(const LedgerRun& run, std::string* error) {
  const int code = impl_->Transaction([&]() -> int {
    // A second pass of a serial that two slots held at once is kept, as a repeat: the index of
    // the one pass refuses it as the first.
    for (const bool repeat : {false, true}) {
      Statement update(impl_->Db,
                       repeat ? "UPDATE runs SET result = ?2, reason = ?3, end_time = ?4, ms = ?5, record = ?6, step = ?7,"
                                " repeat = 1 WHERE id = ?1"
                              : "UPDATE runs SET result = ?2, reason = ?3, end_time = ?4, ms = ?5, record = ?6, step = ?7"
                                " WHERE id = ?1");
      if (!update.Ok()) return update.Code();
      update.Int(1, run.Id);
      update.Text(2, run.Result);
      update.Text(3, repeat ? std::string(kPassedMeanwhile) : run.Reason);
      update.Text(4, run.End);
      update.Int(5, run.Milliseconds);
      update.Text(6, run.RecordFile);
      update.Text(7, run.Step);
      const int stepped = update.Step();
      if (stepped == SQLITE_CONSTRAINT && !repeat) continue;
      if (stepped != SQLITE_DONE) return update.Code();
      break;
    }
    return sqlite3_changes(impl_->Db) == 1 ? SQLITE_OK : SQLITE_NOTFOUND;
  });
  if (code != SQLITE_OK) *error = impl_->Failure(Path(), code);
  return code == SQLITE_OK;
}

bool SqliteLedger::Add(const LedgerRun& run, std::string* error) {
  const int code = impl_->Transaction([&]() -> int {
    Statement insert(impl_->Db, kInsert);
    if (!insert.Ok()) return insert.Code();
    BindRun(insert, run);
    return insert.Step() == SQLITE_DONE ? SQLITE_OK : insert.Code();
  });
  if (code != SQLITE_OK) *error = impl_->Failure(Path(), code);
  return code == SQLITE_OK;
}

namespace {

template <typename Bind>
std::optional<std::vector<LedgerRun>> Select(sqlite3* db, const std::string& sql, Bind bind, int* code) {
  Statement s(db, sql.c_str());
  if (!s.Ok()) {
    *code = s.Code();
    return std::nullopt;
  }
  bind(s);
  std::vector<LedgerRun> runs;
  int step = SQLITE_OK;
  while ((step = s.Step()) == SQLITE_ROW) runs.push_back(ReadRun(s));
  if (step != SQLITE_DONE) {
    *code = step;
    return std::nullopt;
  }
  return runs;
}

}  // namespace

std::optional<std::vector<LedgerRun>> SqliteLedger::History(const std::string& serial, std::string* error) const {
  int code = SQLITE_OK;
  auto runs = Select(
      impl_->Db, std::string("SELECT ") + kLedgerColumns + " FROM runs WHERE serial = ?1 ORDER BY start_time DESC, id DESC",
      [&](Statement& s) { s.Text(1, serial); }, &code);
  if (!runs) *error = impl_->Failure(Path(), code);
  return runs;
}

std::optional<std::vector<LedgerRun>> SqliteLedger::Between(const std::string& since, const std::string& until,
                                                      std::string* error) const {
  int code = SQLITE_OK;
  auto runs = Select(impl_->Db,
                     std::string("SELECT ") + kLedgerColumns +
                         " FROM runs WHERE (?1 = '' OR start_time >= ?1) AND (?2 = '' OR start_time < ?2)"
                         " ORDER BY start_time, id",
                     [&](Statement& s) {
                       s.Text(1, since);
                       s.Text(2, until);
                     },
                     &code);
  if (!runs) *error = impl_->Failure(Path(), code);
  return runs;
}

std::optional<std::vector<LedgerSum>> SqliteLedger::Summary(LedgerBy by, const std::string& since,
                                                          const std::string& until, std::string* error) const {
  const std::string sql = LedgerSummarySql(by);
  Statement s(impl_->Db, sql.c_str());
  if (!s.Ok()) {
    *error = impl_->Failure(Path(), s.Code());
    return std::nullopt;
  }
  s.Text(1, since);
  s.Text(2, until);
  std::vector<LedgerSum> sums;
  int step = SQLITE_OK;
  while ((step = s.Step()) == SQLITE_ROW) {
    LedgerSum sum;
    sum.Key = s.ColumnText(0);
    sum.Boards = s.ColumnInt(1);
    if (by == LedgerBy::Step) {
      sum.Runs = s.ColumnInt(2);
      sum.AllRuns = s.ColumnInt(3);
    } else {
      sum.Passed = s.ColumnInt(2);
      sum.FirstPass = s.ColumnInt(3);
      sum.Runs = s.ColumnInt(4);
      sum.Refused = s.ColumnInt(5);
      sum.Milliseconds = s.ColumnInt(6);
      for (int i = 7; i < 13; i += 2)
        if (!s.ColumnText(i).empty()) sum.FailedSteps.emplace_back(s.ColumnText(i), s.ColumnInt(i + 1));
    }
    sums.push_back(std::move(sum));
  }
  if (step != SQLITE_DONE) {
    *error = impl_->Failure(Path(), step);
    return std::nullopt;
  }
  return sums;
}

#else  // a build without SQLite

std::unique_ptr<Ledger> OpenFileLedger(const std::string& path, std::string* error, int, bool) {
  *error = "the ledger " + path + " cannot be opened: this build of Korvane has no ledger file (built without SQLite)";
  return nullptr;
}

#endif

}  // namespace korvane
