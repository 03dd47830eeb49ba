// The ledger in an SQLite file (see Ledger.h): write-ahead log, a busy timeout, one transaction
// a change.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#if KORVANE_LEDGER
#include <sqlite3.h>
#endif

#include "core/LedgerKinds.h"
#include "package/FileNames.h"

namespace korvane {

#if KORVANE_LEDGER

namespace {


// A prepared statement, finalized when it goes.
class Statement {
 public:
  // A failed prepare stays in code_ for Ok() and Code() and leaves stmt_ null, which
  // sqlite3_finalize in the destructor accepts as nothing to do.
  Statement(sqlite3* db, const char* sql) { code_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Tells of the prepare only until the first Step, which puts SQLITE_ROW, SQLITE_DONE or an error
  // into the same code_.
  bool Ok() const { return code_ == SQLITE_OK; }
  int Code() const { return code_; }
  // Parameters count from 1, while the columns of ColumnText and ColumnInt count from 0.
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so a caller may pass a temporary, as
  // Finish does for its reason.
  void Text(int i, const std::string& text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return code_ = sqlite3_step(stmt_); }
  // A NULL column reads as an empty string, since std::string must not be built from a null
  // pointer.
  std::string ColumnText(int i) const {
    const unsigned char* text = sqlite3_column_text(stmt_, i);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
  }
  int64_t ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int code_ = SQLITE_OK;
};

// The numbers are those of the parameters in kInsert, so a new column must be added in both places
// and in ReadRun. r.Id is not bound: SQLite gives a new row its id.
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

// Expects the columns in the order of kLedgerColumns: the id at 0, then each field at the number
// that BindRun gives its parameter, such as the slot at 10 and the step at 17.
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

// One connection and the busy timeout it was opened with; BusyMs serves only the wording of
// Failure, the timeout itself being set on the handle by OpenFileLedger.
struct SqliteDb {
  sqlite3* Db = nullptr;
  int BusyMs = 0;
  // sqlite3_close_v2 does nothing for a null handle, and it must also be called for a handle whose
  // opening failed, so each early return in OpenFileLedger can simply let its SqliteDb go.
  ~SqliteDb() { sqlite3_close_v2(Db); }

  // "the ledger PATH is locked by another program (waited 5 s): database is locked"
  std::string Failure(const std::string& path, int code) const {
    const char* what = "cannot be written";
    // The low byte of an SQLite result is its primary code, so an extended code finds the same
    // case as its primary one.
    switch (code & 0xFF) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED: {
        // Whole seconds and one digit of tenths, cut off and not rounded: 5000 ms gives "5.0 s",
        // 5270 ms gives "5.2 s".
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
    // The handle's own message says more, but it belongs to the latest call. After a ROLLBACK that
    // succeeded the handle no longer reports code, and the general text for code is used instead.
    const char* message = Db != nullptr && sqlite3_errcode(Db) == code ? sqlite3_errmsg(Db) : sqlite3_errstr(code);
    return "the ledger " + path + " " + what + ": " + message;
  }

  int Exec(const char* sql) { return sqlite3_exec(Db, sql, nullptr, nullptr, nullptr); }

  // Runs body between BEGIN IMMEDIATE and COMMIT (the write lock taken at once, so that a
  // busy ledger makes the wait at the start, not half-way); rolled back when body fails.
  template <typename Body>
  int Transaction(Body body) {
    // body must return SQLITE_OK to have its work committed; even SQLITE_DONE would roll it back,
    // so callers turn a finished step into SQLITE_OK. Transactions do not nest: a BEGIN inside
    // body would fail.
    int code = Exec("BEGIN IMMEDIATE");
    if (code != SQLITE_OK) return code;
    code = body();
    if (code == SQLITE_OK) code = Exec("COMMIT");
    // A COMMIT that fails can leave the transaction open, and the next BEGIN would then fail too,
    // so this case is rolled back like a failed body. The result of ROLLBACK is dropped to keep
    // the first error for the caller.
    if (code != SQLITE_OK) Exec("ROLLBACK");
    return code;
  }
};

// Changes go through SqliteDb::Transaction, while the three queries run as single statements
// outside one. In all of them *error is written only on failure.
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
  // Both tables are looked for by name before schema is read, so that a new, empty file can be
  // told from a damaged ledger. The count gives one row even when it is 0, so anything but
  // SQLITE_ROW is an error, handed back in *code.
  Statement tables(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('schema', 'runs')");
  if (!tables.Ok() || tables.Step() != SQLITE_ROW) return *code = tables.Code(), -1;
  const int64_t found = tables.ColumnInt(0);
  Statement any(db, "SELECT count(*) FROM sqlite_master");
  if (!any.Ok() || any.Step() != SQLITE_ROW) return *code = any.Code(), -1;
  // Neither table, yet something else in the file: it belongs to another program and must not get
  // the ledger's tables added.
  if (found == 0 && any.ColumnInt(0) > 0) {
    *refusal = "the ledger " + path + " is not a Korvane ledger: it holds other tables";
    return -1;
  }
  // An empty database counts as version 0, from which OpenFileLedger runs every schema step.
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
  // A reader creates and upgrades nothing: without SQLITE_OPEN_CREATE a file that does not exist
  // is an error, and only the exact schema version is accepted.
  if (readOnly) {
    auto impl = std::make_unique<SqliteDb>();
    impl->BusyMs = busyMs;
    int code = sqlite3_open_v2(path.c_str(), &impl->Db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (code != SQLITE_OK) {
      *error = impl->Failure(path, code);
      return nullptr;
    }
    sqlite3_busy_timeout(impl->Db, busyMs);
    // With extended codes off, SQLite returns primary codes, which the plain comparisons with
    // SQLITE_BUSY and SQLITE_CONSTRAINT in this file depend on.
    sqlite3_extended_result_codes(impl->Db, 0);
    std::string refusal;
    code = SQLITE_OK;
    const int version = SchemaVersion(impl->Db, path, &refusal, &code);
    // The order of the tests matters: a refusal explains itself and comes first, then a newer
    // schema, then -1 with an SQLite code. What remains is an older version, 0 for an empty
    // database included.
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
  // A bare file name has no parent, and creating an empty path would be reported as an error.
  // Directories that exist already are no error.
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
  std::string refusal;
  // Safe to repeat as a whole: the switch to the write-ahead log changes nothing when it is
  // already on, and the schema work either commits fully or is rolled back.
  const auto setUp = [&]() -> int {
    {
      Statement wal(impl->Db, "PRAGMA journal_mode=WAL");
      const int switched = wal.Ok() ? wal.Step() : wal.Code();
      if (switched != SQLITE_ROW) return switched;
    }
    impl->Exec("PRAGMA synchronous=NORMAL");
    // The version is read under the write lock, so of several slots opening a new ledger one runs
    // the steps and the next, once it gets the lock, finds them done.
    return impl->Transaction([&]() -> int {
      // Stays SQLITE_ERROR when SchemaVersion sets a refusal instead of a code. The transaction is
      // then rolled back, and the loop below does not take the result for a busy ledger.
      int failed = SQLITE_ERROR;
      const int version = SchemaVersion(impl->Db, path, &refusal, &failed);
      if (version < 0) return failed;
      if (version > kLedgerSchemaVersion) {
        refusal = NewerRefusal(path, version);
        return SQLITE_ERROR;
      }
      const std::vector<std::string> steps = LedgerSchemaSteps(false);
      // Step n brings version n to n + 1: a ledger at version 1 starts with steps[1], a new one
      // with steps[0]. LedgerSchemaSteps must therefore give at least kLedgerSchemaVersion
      // entries, in order.
      for (int step = version; step < kLedgerSchemaVersion; ++step) {
        const int stepped = impl->Exec(steps[static_cast<size_t>(step)].c_str());
        if (stepped != SQLITE_OK) return stepped;
      }
      if (version == kLedgerSchemaVersion) return SQLITE_OK;
      // Written in the same transaction as the steps, so a failure leaves the old tables together
      // with the old version number.
      Statement set(impl->Db, "UPDATE schema SET version = ?1");
      set.Int(1, kLedgerSchemaVersion);
      return set.Step() == SQLITE_DONE ? SQLITE_OK : set.Code();
    });
  };
  // Slots that open a new ledger at once race to make it: the one that finds the file half
  // way to the write-ahead log is answered "busy" at once, without the busy timeout, so the
  // setting up is tried again for as long as that timeout.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyMs);
  code = setUp();
  // Only a busy ledger is worth another try; a refusal or any other error would come out the same.
  // An attempt begun shortly before until may still wait out the busy timeout in its BEGIN
  // IMMEDIATE, so opening can take longer than busyMs.
  while (code == SQLITE_BUSY && refusal.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    code = setUp();
  }
  if (code != SQLITE_OK) {
    *error = refusal.empty() ? impl->Failure(path, code) : refusal;
    return nullptr;
  }
  return std::make_unique<SqliteLedger>(path, std::move(impl));
}

LedgerClaim SqliteLedger::Begin(LedgerRun run, bool allowRepeat) {
  LedgerClaim claim;
  // The search for an earlier pass and the insert share one write lock, so no other slot or
  // process can record a pass between them.
  const int code = impl_->Transaction([&]() -> int {
    {
      // Only passed rows count: a serial whose earlier runs failed, were refused or are unfinished
      // may be claimed again. The newest pass is the one taken, and the block finalizes the query
      // before the insert.
      Statement pass(impl_->Db, (std::string("SELECT ") + kLedgerColumns +
                                 " FROM runs WHERE serial = ?1 AND result = 'passed' ORDER BY start_time DESC, id DESC"
                                 " LIMIT 1")
                                    .c_str());
      if (!pass.Ok()) return pass.Code();
      pass.Text(1, run.Serial);
      const int found = pass.Step();
      if (found == SQLITE_ROW) {
        // Filled in for an allowed repeat too, so the caller can tell of the earlier pass in
        // either case.
        claim.Earlier = ReadRun(pass);
        run.Repeat = true;
      } else if (found != SQLITE_DONE) {
        return found;
      }
    }
    // With an earlier pass and allowRepeat false, the attempt is still recorded, as a "refused"
    // row that ends when it started. With allowRepeat true the row is "unfinished" and marked as a
    // repeat, and without a pass it is "unfinished" and unmarked.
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
    // Finish finds its row by this id, so a caller has to carry it over into LedgerRun::Id.
    claim.Id = sqlite3_last_insert_rowid(impl_->Db);
    claim.Outcome = refuse ? LedgerClaim::Kind::Repeat : LedgerClaim::Kind::Claimed;
    return SQLITE_OK;
  });
  if (code != SQLITE_OK) {
    // The row was rolled back, so an id or earlier pass already put into claim must not reach the
    // caller beside the error.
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
      // The first form leaves the repeat column alone, so a mark that Begin set stays. Only the
      // second form sets it, and it also replaces the run's reason with kPassedMeanwhile.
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
      // A constraint error undoes just this UPDATE and keeps the transaction open, so the second
      // form runs under the same lock. If that one is refused as well, the error is returned.
      if (stepped == SQLITE_CONSTRAINT && !repeat) continue;
      if (stepped != SQLITE_DONE) return update.Code();
      break;
    }
    // An UPDATE that matches no row still ends in SQLITE_DONE. The count of changed rows is what
    // shows that run.Id is unknown, and this is then reported as a failure.
    return sqlite3_changes(impl_->Db) == 1 ? SQLITE_OK : SQLITE_NOTFOUND;
  });
  if (code != SQLITE_OK) *error = impl_->Failure(Path(), code);
  return code == SQLITE_OK;
}

// Writes a whole row in one go, with result and repeat mark as the caller set them. Unlike Begin
// it looks for no earlier pass, and unlike Finish it does not try again after a constraint error.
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

// bind gets the prepared statement before its first step, to set the parameters. *code is written
// only when nullopt is returned.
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
  // An error half-way drops the rows read so far, so that a partial list is not taken for the full
  // history.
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
                       // Each bound is bound once though the query names it twice. A run that
                       // starts exactly at since is included and one at until is not, so ranges
                       // that meet share no run.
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
    // LedgerSummarySql gives a different set of columns for steps: after the key and the boards
    // come only two counts. The reads here must follow that order.
    if (by == LedgerBy::Step) {
      sum.Runs = s.ColumnInt(2);
      sum.AllRuns = s.ColumnInt(3);
    } else {
      sum.Passed = s.ColumnInt(2);
      sum.FirstPass = s.ColumnInt(3);
      sum.Runs = s.ColumnInt(4);
      sum.Refused = s.ColumnInt(5);
      sum.Milliseconds = s.ColumnInt(6);
      // Columns 7 to 12 hold up to three pairs of a failed step and its count, at 7 and 8, 9 and
      // 10, 11 and 12. A pair without a step name is left out.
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

// Keeps the signature of the SQLite build, so callers need no condition of their own: they get
// nullptr and *error, as for a ledger that cannot be opened.
std::unique_ptr<Ledger> OpenFileLedger(const std::string& path, std::string* error, int, bool) {
  *error = "the ledger " + path + " cannot be opened: this build of Korvane has no ledger file (built without SQLite)";
  return nullptr;
}

#endif

}  // namespace korvane
