// The ledger in the line's PostgreSQL database, through libpq. Every station's slot has its own
// connection. The database holds the rule that a serial passes once: a session advisory lock on
// the serial, taken at a board's claim and let go once its row is ended, lets one station at a
// time program a serial (a station that dies lets go with its connection), and a unique index
// over the passes that are no repeat refuses a second pass whatever happens. The line's
// counters are rows that a take locks (SELECT ... FOR UPDATE), so that no two stations draw one
// value.
#include "core/LedgerKinds.h"

#if KORVANE_POSTGRES
#include <libpq-fe.h>
#endif

#include <cstdlib>
#include <mutex>
#include <utility>

namespace korvane {

#if KORVANE_POSTGRES

// A namespace of its own, not an anonymous one: the library compiles as one unit, beside the
// SQLite ledger's helpers of the same names.
namespace pgledger {


// Schema changes of several stations starting at once wait for one another (a transaction
// lock, let go at its end); the key is Korvane's own.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(4711420042)";

// libpq's message on one line: its lines joined by "; ".
std::string OneLine(const char* message) {
  std::string text = message == nullptr ? std::string() : std::string(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::string line;
  for (char c : text) {
    if (c == '\n')
      line += "; ";
    else
      line += c;
  }
  return line;
}

using Result = std::unique_ptr<PGresult, void (*)(PGresult*)>;

// One connection to the database, made again after it was lost. Not shared between threads.
class Connection {
 public:
  Connection(std::string conninfo, std::string name) : conninfo_(std::move(conninfo)), name_(std::move(name)) {}
  ~Connection() { Drop(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& Name() const { return name_; }
  bool Unreachable() const { return unreachable_; }
  void Drop() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
  }

  // Connected, or false with *error ("Ledger unreachable: ..." when the server did not answer).
  bool Connect(std::string* error) {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return true;
    Drop();
    // Korvane's defaults come before the given string, whose own values win: a station gives up
    // a connection after 5 s rather than the system's minutes, and notices a server gone within
    // about half a minute.
    const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                          "application_name", "dbname", nullptr};
    const char* values[] = {"5", "10", "5", "3", "korvane", conninfo_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
      PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
      unreachable_ = false;
      return true;
    }
    const std::string message = conn_ != nullptr ? OneLine(PQerrorMessage(conn_)) : std::string("out of memory");
    Drop();
    // A server that answers refused us (a role, a database, the password): that is no outage.
    const PGPing ping = PQpingParams(keys, values, 1);
    unreachable_ = ping == PQPING_NO_RESPONSE || ping == PQPING_REJECT;
    *error = unreachable_ ? "Ledger unreachable: " + name_ + ": " + message
                          : "the ledger " + name_ + " cannot be opened: " + message;
    return false;
  }

  // Runs sql (several statements without parameters, or one with $1...): its result, or null
  // with *error; *state gets the SQLSTATE of a refusal.
  Result Exec(const std::string& sql, const std::vector<std::string>& params, std::string* error,
              std::string* state = nullptr) {
    if (!Connect(error)) return Result(nullptr, PQclear);
    PGresult* r = nullptr;
    if (params.empty()) {
      r = PQexec(conn_, sql.c_str());
    } else {
      // Every value goes as text, its type the server's reading of the statement.
      std::vector<const char*> values;
      for (const std::string& p : params) values.push_back(p.c_str());
      r = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), nullptr, nullptr,
                       0);
    }
    Result result(r, PQclear);
    const ExecStatusType status = r == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(r);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const char* code = r == nullptr ? nullptr : PQresultErrorField(r, PG_DIAG_SQLSTATE);
    const std::string sqlstate = code == nullptr ? std::string() : std::string(code);
    if (state != nullptr) *state = sqlstate;
    const std::string message = OneLine(r != nullptr && *PQresultErrorMessage(r) != '\0' ? PQresultErrorMessage(r)
                                                                                         : PQerrorMessage(conn_));
    // Class 08 is the connection's; 57P01-57P03 a server shutting down or starting up.
    unreachable_ = PQstatus(conn_) != CONNECTION_OK || sqlstate.rfind("08", 0) == 0 || sqlstate == "57P01" ||
                   sqlstate == "57P02" || sqlstate == "57P03";
    if (unreachable_) Drop();
    *error = unreachable_ ? "Ledger unreachable: " + name_ + ": " + message
                          : "the ledger " + name_ + " cannot be written: " + message;
    return Result(nullptr, PQclear);
  }

  // A transaction of body (true to commit); rolled back when body or the commit fails.
  template <typename Body>
  bool Transaction(std::string* error, Body body) {
    if (!Exec("BEGIN", {}, error)) return false;
    if (body() && Exec("COMMIT", {}, error)) return true;
    if (conn_ != nullptr) {
      std::string ignored;
      Exec("ROLLBACK", {}, &ignored);
    }
    return false;
  }

 private:
  std::string conninfo_;
  std::string name_;
  PGconn* conn_ = nullptr;
  bool unreachable_ = false;
};

std::string Text(const PGresult* r, int row, int column) {
  return PQgetisnull(r, row, column) ? std::string() : std::string(PQgetvalue(r, row, column));
}
int64_t Number(const PGresult* r, int row, int column) { return std::strtoll(PQgetvalue(r, row, column), nullptr, 10); }

LedgerRun ReadRun(const PGresult* r, int row) {
  LedgerRun run;
  run.Id = Number(r, row, 0);
  run.Serial = Text(r, row, 1);
  run.Result = Text(r, row, 2);
  run.Reason = Text(r, row, 3);
  run.Package = Text(r, row, 4);
  run.ImageSha256 = Text(r, row, 5);
  run.Signer = Text(r, row, 6);
  run.Host = Text(r, row, 7);
  run.Port = Text(r, row, 8);
  run.StableName = Text(r, row, 9);
  run.Slot = static_cast<int>(Number(r, row, 10));
  run.Board = static_cast<int>(Number(r, row, 11));
  run.Start = Text(r, row, 12);
  run.End = Text(r, row, 13);
  run.Milliseconds = Number(r, row, 14);
  run.RecordFile = Text(r, row, 15);
  run.Repeat = Number(r, row, 16) != 0;
  run.Step = Text(r, row, 17);
  return run;
}

std::vector<std::string> RunParams(const LedgerRun& r) {
  return {r.Serial, r.Result, r.Reason, r.Package, r.ImageSha256, r.Signer, r.Host, r.Port, r.StableName,
          std::to_string(r.Slot), std::to_string(r.Board), r.Start, r.End, std::to_string(r.Milliseconds),
          r.RecordFile, r.Repeat ? "1" : "0", r.Step};
}

const char* const kInsert =
    "INSERT INTO runs(serial, result, reason, package, image_sha256, signer, host, port, stable_name, slot, board,"
    " start_time, end_time, ms, record, repeat, step) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13,"
    " $14, $15, $16, $17) RETURNING id";

// The tables made or upgraded (not readOnly), or checked to be this version (readOnly); false
// with *error.
bool Schema(Connection& db, bool readOnly, std::string* error) {
  const std::string& name = db.Name();
  const auto version = [&](int* found) -> bool {
    Result tables = db.Exec(
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema()"
        " AND table_name IN ('schema', 'runs')",
        {}, error);
    if (!tables) return false;
    if (Number(tables.get(), 0, 0) == 0) {
      *found = 0;
      return true;
    }
    Result read = db.Exec("SELECT version FROM schema", {}, error);
    if (!read) return false;
    if (PQntuples(read.get()) != 1) {
      *error = "the ledger " + name + " is damaged: it has no schema version";
      return false;
    }
    *found = static_cast<int>(Number(read.get(), 0, 0));
    return true;
  };
  const auto newer = [&](int found) {
    return "the ledger " + name + " has schema version " + std::to_string(found) + ", newer than this program's " +
           std::to_string(kLedgerSchemaVersion) + ": use the Korvane that wrote it, or another --ledger";
  };
  if (readOnly) {
    int found = 0;
    if (!version(&found)) return false;
    if (found == kLedgerSchemaVersion) return true;
    *error = found > kLedgerSchemaVersion ? newer(found)
             : found == 0 ? "the ledger " + name + " holds no Korvane ledger yet: a station's run with --serial makes it"
                          : "the ledger " + name + " has schema version " + std::to_string(found) +
                                ": a run of this program with --serial upgrades it";
    return false;
  }
  return db.Transaction(error, [&] {
    if (!db.Exec(kSchemaLock, {}, error)) return false;
    int found = 0;
    if (!version(&found)) return false;
    if (found > kLedgerSchemaVersion) {
      *error = newer(found);
      return false;
    }
    if (found == kLedgerSchemaVersion) return true;
    const std::vector<std::string> steps = LedgerSchemaSteps(true);
    for (int step = found; step < kLedgerSchemaVersion; ++step)
      if (!db.Exec(steps[static_cast<size_t>(step)], {}, error)) return false;
    return static_cast<bool>(db.Exec("UPDATE schema SET version = $1", {std::to_string(kLedgerSchemaVersion)}, error));
  });
}

class DatabaseLedger : public Ledger {
 public:
  DatabaseLedger(const std::string& conninfo, std::string name)
      : Ledger(name), db_(std::make_unique<Connection>(conninfo, std::move(name))) {}

  bool Unreachable() const override { return db_->Unreachable(); }

  LedgerClaim Begin(LedgerRun run, bool allowRepeat) override {
    LedgerClaim claim;
    std::string error;
    const auto failed = [&] {
      claim = {};
      claim.Outcome = db_->Unreachable() ? LedgerClaim::Kind::Unreachable : LedgerClaim::Kind::Failed;
      claim.Error = error;
      return claim;
    };
    // One station at a time programs a serial: the lock is the session's until Finish.
    Result locked = db_->Exec("SELECT pg_try_advisory_lock(hashtextextended($1, 0))", {run.Serial}, &error);
    if (!locked) return failed();
    const bool mine = Text(locked.get(), 0, 0) == "t";
    if (!mine) {
      Result other = db_->Exec(std::string("SELECT ") + kLedgerColumns +
                                   " FROM runs WHERE serial = $1 AND result = 'unfinished' ORDER BY id DESC LIMIT 1",
                               {run.Serial}, &error);
      if (!other) return failed();
      if (PQntuples(other.get()) == 1) {
        claim.Earlier = ReadRun(other.get(), 0);
      } else {
        claim.Earlier.Serial = run.Serial;
        claim.Earlier.Start = run.Start;
      }
      claim.Refusal = InProgressRefusal(claim.Earlier);
    }
    // No transaction around the check and the row: while this connection holds the serial's
    // lock no other station can pass it, and each statement is a round trip less (the row's
    // commit is the claim's one write).
    const bool ok = [&] {
      if (mine) {
        Result pass = db_->Exec(std::string("SELECT ") + kLedgerColumns +
                                    " FROM runs WHERE serial = $1 AND result = 'passed'"
                                    " ORDER BY start_time DESC, id DESC LIMIT 1",
                                {run.Serial}, &error);
        if (!pass) return false;
        if (PQntuples(pass.get()) == 1) {
          claim.Earlier = ReadRun(pass.get(), 0);
          claim.Refusal = RepeatRefusal(claim.Earlier);
          run.Repeat = true;
        }
      }
      const bool refuse = !mine || (run.Repeat && !allowRepeat);
      if (refuse) {
        run.Result = "refused";
        run.Reason = claim.Refusal;
        run.Repeat = false;
        run.End = run.Start;
      } else {
        run.Result = "unfinished";
      }
      Result insert = db_->Exec(kInsert, RunParams(run), &error);
      if (!insert) return false;
      claim.Id = Number(insert.get(), 0, 0);
      claim.Outcome = refuse ? LedgerClaim::Kind::Repeat : LedgerClaim::Kind::Claimed;
      return true;
    }();
    if (!ok) {
      // A lost connection let go of the lock already; otherwise the board goes without it.
      if (mine && !db_->Unreachable()) Unlock();
      return failed();
    }
    if (claim.Outcome == LedgerClaim::Kind::Repeat && mine) Unlock();
    return claim;
  }

  bool Finish(const LedgerRun& run, std::string* error) override {
    std::string state;
    const char* const update =
        "UPDATE runs SET result = $2, reason = $3, end_time = $4, ms = $5, record = $6, step = $7 WHERE id = $1";
    Result done = db_->Exec(update, {std::to_string(run.Id), run.Result, run.Reason, run.End,
                                     std::to_string(run.Milliseconds), run.RecordFile, run.Step},
                            error, &state);
    // The serial passed elsewhere while this board ran (its lock was lost with a connection):
    // this pass is kept, as a repeat.
    if (!done && state == "23505")
      done = db_->Exec(std::string(update).replace(std::string(update).find(" WHERE"), 0, ", repeat = 1"),
                       {std::to_string(run.Id), run.Result, kPassedMeanwhile, run.End, std::to_string(run.Milliseconds),
                        run.RecordFile, run.Step},
                       error);
    if (!done) return false;
    if (std::atoll(PQcmdTuples(done.get())) != 1) {
      *error = "the ledger " + Path() + " cannot be written: the board's row " + std::to_string(run.Id) + " is gone";
      return false;
    }
    Unlock();
    return true;
  }

  bool Add(const LedgerRun& run, std::string* error) override {
    return static_cast<bool>(db_->Exec(kInsert, RunParams(run), error));
  }

  std::optional<std::vector<LedgerRun>> History(const std::string& serial, std::string* error) const override {
    return Select(std::string("SELECT ") + kLedgerColumns +
                      " FROM runs WHERE serial = $1 ORDER BY start_time DESC, id DESC",
                  {serial}, error);
  }
  std::optional<std::vector<LedgerRun>> Between(const std::string& since, const std::string& until,
                                                std::string* error) const override {
    return Select(std::string("SELECT ") + kLedgerColumns +
                      " FROM runs WHERE ($1::text = '' OR start_time >= $1) AND ($2::text = '' OR start_time < $2)"
                      " ORDER BY start_time, id",
                  {since, until}, error);
  }
  std::optional<std::vector<LedgerSum>> Summary(LedgerBy by, const std::string& since, const std::string& until,
                                                std::string* error) const override {
    Result r = db_->Exec(LedgerSummarySql(by), {since, until}, error);
    if (!r) return std::nullopt;
    std::vector<LedgerSum> sums;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      LedgerSum sum;
      sum.Key = Text(r.get(), i, 0);
      sum.Boards = Number(r.get(), i, 1);
      if (by == LedgerBy::Step) {
        sum.Runs = Number(r.get(), i, 2);
        sum.AllRuns = Number(r.get(), i, 3);
      } else {
        sum.Passed = Number(r.get(), i, 2);
        sum.FirstPass = Number(r.get(), i, 3);
        sum.Runs = Number(r.get(), i, 4);
        sum.Refused = Number(r.get(), i, 5);
        sum.Milliseconds = Number(r.get(), i, 6);
        for (int c = 7; c < 13; c += 2)
          if (!Text(r.get(), i, c).empty()) sum.FailedSteps.emplace_back(Text(r.get(), i, c), Number(r.get(), i, c + 1));
      }
      sums.push_back(std::move(sum));
    }
    return sums;
  }

  Connection& Db() { return *db_; }

 private:
  // The serial's lock goes: the board's row says what became of it. A failure here loses
  // nothing (a lost connection has let go of it already).
  void Unlock() {
    std::string ignored;
    db_->Exec("SELECT pg_advisory_unlock_all()", {}, &ignored);
  }
  std::optional<std::vector<LedgerRun>> Select(const std::string& sql, const std::vector<std::string>& params,
                                               std::string* error) const {
    Result r = db_->Exec(sql, params, error);
    if (!r) return std::nullopt;
    std::vector<LedgerRun> runs;
    for (int i = 0; i < PQntuples(r.get()); ++i) runs.push_back(ReadRun(r.get(), i));
    return runs;
  }

  // Reading goes through the same connection: const methods may make it again.
  std::unique_ptr<Connection> db_;
};

// counter:NAME of a database ledger: the row NAME of the table counters holds the line's next
// serial. A take moves it on only from the value it read (compare and set), so that every
// station draws distinct values. A value given back (a station that ends with a failed board's serial) goes into
// counter_spares, and the next take on the line, at any station, draws it first: no value
// is lost and none is given twice.
class DatabaseCounter : public SerialSource {
 public:
  DatabaseCounter(const std::string& conninfo, std::string name, std::string first)
      : db_(conninfo, DatabaseDisplayName(conninfo)), name_(std::move(name)), first_(std::move(first)) {}
  const char* Kind() const override { return "counter"; }

  SerialTake Take(size_t, const std::function<bool()>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    const auto failed = [&] {
      return SerialTake{db_.Unreachable() ? SerialTake::Kind::Unreachable : SerialTake::Kind::Failed, {}, error};
    };
    if (!schemaReady_) {
      if (!Schema(db_, false, &error)) return failed();
      schemaReady_ = true;
    }
    // Each statement its own transaction, a round trip each and one write a take: a value
    // given back is drawn first; else the counter's value moves on only where it still holds
    // what was read, so that of two stations drawing at once one reads again.
    Result spare = db_.Exec(
        "DELETE FROM counter_spares WHERE name = $1 AND serial = (SELECT serial FROM counter_spares WHERE name = $1"
        " ORDER BY length(serial), serial LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING serial",
        {name_}, &error);
    if (!spare) return failed();
    if (PQntuples(spare.get()) == 1) return {SerialTake::Kind::Serial, Text(spare.get(), 0, 0), {}};
    bool started = first_.empty();
    while (true) {
      Result next = db_.Exec("SELECT next FROM counters WHERE name = $1", {name_}, &error);
      if (!next) return failed();
      if (PQntuples(next.get()) == 0) {
        if (started)
          return {SerialTake::Kind::Failed, {},
                  "the counter " + name_ + " is not in the ledger " + db_.Name() + ": start it with --serial counter:" +
                      name_ + "=SN-000001 (its first serial)"};
        if (!db_.Exec("INSERT INTO counters(name, next) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING", {name_, first_},
                      &error))
          return failed();
        started = true;
        continue;
      }
      const std::string serial = Text(next.get(), 0, 0);
      const std::optional<std::string> after = NextSerial(serial);
      if (!after)
        return {SerialTake::Kind::Failed, {},
                "the counter " + name_ + " of the ledger " + db_.Name() + " holds \"" + serial +
                    "\", which has no digits to count up"};
      Result moved =
          db_.Exec("UPDATE counters SET next = $3 WHERE name = $1 AND next = $2", {name_, serial, *after}, &error);
      if (!moved) return failed();
      if (std::atoll(PQcmdTuples(moved.get())) == 1) return {SerialTake::Kind::Serial, serial, {}};
    }
  }

  void GiveBack(const std::string& serial) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string error;
    // Lost when the server is away: a gap in the line's serials, never one given twice.
    db_.Exec("INSERT INTO counter_spares(name, serial) VALUES ($1, $2) ON CONFLICT DO NOTHING", {name_, serial},
             &error);
  }

 private:
  std::mutex mutex_;  // the slots of a station take from one source
  Connection db_;
  std::string name_;
  std::string first_;
  bool schemaReady_ = false;
};

}  // namespace pgledger


std::string DatabaseDisplayName(const std::string& conninfo) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (message != nullptr) PQfreemem(message);
  if (options == nullptr) return "postgresql://(a connection string that cannot be read)";
  std::string user, host, port, dbname, service;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || *o->val == '\0') continue;
    const std::string key = o->keyword;
    if (key == "user") user = o->val;
    if (key == "host" || (key == "hostaddr" && host.empty())) host = o->val;
    if (key == "port") port = o->val;
    if (key == "dbname") dbname = o->val;
    if (key == "service") service = o->val;
  }
  PQconninfoFree(options);
  std::string name = "postgresql://" + (user.empty() ? std::string() : user + "@") + host +
                     (port.empty() ? std::string() : ":" + port) + "/" + dbname;
  if (!service.empty()) name += "?service=" + service;
  return name;
}

std::string DatabaseRefusal(const std::string& conninfo) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &message);
  if (options == nullptr) {
    std::string why = pgledger::OneLine(message);
    if (message != nullptr) PQfreemem(message);
    // libpq quotes pieces of the text, which might hold a password: then none of it is shown.
    if (conninfo.find('@') != std::string::npos || conninfo.find("password") != std::string::npos) why.clear();
    return "the ledger's connection string cannot be read" + (why.empty() ? std::string() : ": " + why) +
           "; give a postgresql:// URI or key=value pairs as libpq takes them";
  }
  bool password = false;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
    if (std::string(o->keyword) == "password" && o->val != nullptr && *o->val != '\0') password = true;
  PQconninfoFree(options);
  if (!password) return {};
  return "the ledger " + DatabaseDisplayName(conninfo) +
         " is given with a password, which never goes on the command line: put it into ~/.pgpass (or the file that "
         "PGPASSFILE names), or name a service of pg_service.conf (service=NAME, PGSERVICEFILE), and give the "
         "connection without it";
}

std::unique_ptr<Ledger> OpenDatabaseLedger(const std::string& conninfo, std::string* error, bool readOnly,
                                           bool* unreachable) {
  auto ledger = std::make_unique<pgledger::DatabaseLedger>(conninfo, DatabaseDisplayName(conninfo));
  if (!pgledger::Schema(ledger->Db(), readOnly, error)) {
    *unreachable = ledger->Unreachable();
    return nullptr;
  }
  return ledger;
}

std::unique_ptr<SerialSource> MakeDatabaseCounter(const std::string& conninfo, const std::string& name,
                                                  const std::string& first) {
  return std::make_unique<pgledger::DatabaseCounter>(conninfo, name, first);
}

#else  // a build without libpq

namespace {
const char* const kNoPostgres = "this build has no PostgreSQL ledger (built without libpq): give --ledger FILE";
}

std::string DatabaseDisplayName(const std::string& conninfo) {
  // Without libpq's reading of the text, only a URI's user and host are shown.
  const size_t scheme = conninfo.find("://");
  if (scheme == std::string::npos) return "(a PostgreSQL connection string)";
  const size_t at = conninfo.find('@', scheme);
  if (at == std::string::npos) return conninfo;
  const std::string userinfo = conninfo.substr(scheme + 3, at - scheme - 3);
  return conninfo.substr(0, scheme + 3) + userinfo.substr(0, userinfo.find(':')) + conninfo.substr(at);
}

std::string DatabaseRefusal(const std::string& conninfo) {
  return "the ledger " + DatabaseDisplayName(conninfo) + " cannot be opened: " + kNoPostgres;
}

std::unique_ptr<Ledger> OpenDatabaseLedger(const std::string& conninfo, std::string* error, bool, bool* unreachable) {
  *unreachable = false;
  *error = DatabaseRefusal(conninfo);
  return nullptr;
}

std::unique_ptr<SerialSource> MakeDatabaseCounter(const std::string&, const std::string&, const std::string&) {
  return nullptr;
}

#endif

}  // namespace korvane
