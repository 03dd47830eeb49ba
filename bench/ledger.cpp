// The ledger under a production line's load, without a device: SLOTS threads, each with its
// own connection as a station's slots have, take BOARDS serials in all from one counter and
// write each board's two transactions (its row before the run, its end after). LEDGER is a
// file with a counter file COUNTER, or the line's PostgreSQL database (a connection string)
// with its counter named COUNTER; several of these processes on one database are several
// stations. Prints what a board's serial and rows cost (median, 99th percentile, most), then
// checks that every row of its boards is there and no counter value was taken twice. With
// "fill", adds ROWS runs of other serials to a ledger for the --history figure; with "check",
// that the ledger holds exactly BOARDS passed rows SN-000001 to SN-BOARDS, each serial once
// (the whole line's boards, after every station ended).
//   korvane-ledger-bench LEDGER COUNTER BOARDS SLOTS
//   korvane-ledger-bench fill LEDGER ROWS
//   korvane-ledger-bench check LEDGER BOARDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Ledger.h"
#include "core/RunFiles.h"
#include "core/SerialSource.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvane::Ledger;
using korvane::LedgerClaim;
using korvane::LedgerRun;

LedgerRun Row(const std::string& serial, int slot, int board) {
  LedgerRun run;
  run.Serial = serial;
  run.Package = "/srv/fw/demo.zip";
  run.ImageSha256 = "e597f381fd8d95e1697d136b8f7cf68dccde83a6bf96bfdd27549c6d1073e7bd";
  run.Host = "bench";
  run.Port = "/dev/ttyUSB" + std::to_string(slot);
  run.Slot = slot + 1;
  run.Board = board;
  run.Start = korvane::UtcMillis(std::chrono::system_clock::now());
  return run;
}

int Fill(const std::string& path, int rows) {
  std::string error;
  auto ledger = Ledger::Open(path, &error);
  if (!ledger) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  for (int i = 0; i < rows; ++i) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "FILL-%07d", i);
    LedgerRun run = Row(serial, i % 8, i / 8 + 1);
    run.Result = i % 20 == 0 ? "failed" : "passed";
    run.End = run.Start;
    if (!ledger->Add(run, &error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  }
  return 0;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())))];
}

// The whole line's rows: BOARDS passed rows, serials SN-000001 to SN-BOARDS, each once.
int Check(const std::string& path, int boards) {
  std::string error;
  auto ledger = Ledger::Open(path, &error, 5000, true);
  const auto rows = ledger ? ledger->Between("", "", &error) : std::nullopt;
  if (!rows) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  std::set<std::string> serials;
  size_t own = 0, passed = 0;
  for (const LedgerRun& run : *rows)
    if (run.Serial.rfind("SN-", 0) == 0) {
      ++own;
      passed += run.Result == "passed" ? 1 : 0;
      serials.insert(run.Serial);
    }
  bool sequence = serials.size() == static_cast<size_t>(boards);
  for (int i = 1; sequence && i <= boards; ++i) {
    char serial[32];
    std::snprintf(serial, sizeof serial, "SN-%06d", i);
    sequence = serials.count(serial) == 1;
  }
  std::printf("the line's ledger: %zu rows, %zu passed, %zu serials%s\n", own, passed, serials.size(),
              sequence ? ", SN-000001 to the last, none twice and none missing" : "");
  const bool whole = own == static_cast<size_t>(boards) && passed == own && sequence;
  std::printf("%s\n", whole ? "every row is there and no counter value was taken twice"
                            : "ROWS MISSING OR A VALUE TAKEN TWICE");
  return whole ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "fill") return Fill(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "check") return Check(argv[2], std::atoi(argv[3]));
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: korvane-ledger-bench LEDGER COUNTER BOARDS SLOTS | fill LEDGER ROWS | check LEDGER BOARDS\n");
    return 3;
  }
  const std::string path = argv[1], counterPath = argv[2];
  const int boards = std::atoi(argv[3]), slots = std::atoi(argv[4]);
  // A database's counter starts at SN-000001 where it is not there yet (the first station).
  const bool database = korvane::IsDatabaseLedger(path);
  if (!database) std::ofstream(counterPath) << "SN-000001\n";
  const std::string source = "counter:" + counterPath + (database ? "=SN-000001" : "");
  {
    std::string error;
    if (!Ledger::Open(path, &error)) return std::fprintf(stderr, "%s\n", error.c_str()), 1;
  }
  std::mutex mutex;
  int next = 0;
  std::vector<double> costs;  // ms a board
  std::vector<double> takes;  // of which the counter's
  // ... and the rows': the claim and the end, which a board's own time carries (a slot takes
  // its next serial while it waits for the board)
  std::vector<double> rows;
  std::vector<std::string> taken;
  std::vector<std::string> errors;
  const Clock::time_point begin = Clock::now();
  std::vector<std::thread> threads;
  for (int slot = 0; slot < slots; ++slot)
    threads.emplace_back([&, slot] {
      std::string error;
      auto ledger = Ledger::Open(path, &error);
      std::unique_ptr<korvane::SerialSource> counter =
          korvane::MakeLedgerSerialSource(source, static_cast<size_t>(slots), "", path, &error);
      for (int board = 1;; ++board) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (next >= boards) return;
          ++next;
        }
        const Clock::time_point t0 = Clock::now();
        const korvane::SerialTake take = counter->Take(static_cast<size_t>(slot), [] { return false; });
        const double takeMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const Clock::time_point t1 = Clock::now();
        LedgerClaim claim;
        if (take.Outcome == korvane::SerialTake::Kind::Serial && ledger)
          claim = ledger->Begin(Row(take.Serial, slot, board), false);
        LedgerRun end;
        end.Id = claim.Id;
        end.Result = "passed";
        end.End = korvane::UtcMillis(std::chrono::system_clock::now());
        const bool ended = claim.Outcome == LedgerClaim::Kind::Claimed && ledger->Finish(end, &error);
        const Clock::time_point t2 = Clock::now();
        const double ms = std::chrono::duration<double, std::milli>(t2 - t0).count();
        std::lock_guard<std::mutex> lock(mutex);
        costs.push_back(ms);
        rows.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        takes.push_back(takeMs);
        taken.push_back(take.Serial);
        if (!ended) errors.push_back(take.Error + claim.Error + error);
      }
    });
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  std::string error;
  auto ledger = Ledger::Open(path, &error);
  const auto written = ledger ? ledger->Between("", "", &error) : std::nullopt;
  std::set<std::string> serials(taken.begin(), taken.end());
  size_t passed = 0;
  size_t own = 0;  // rows of this process's serials: a filled or shared ledger holds others
  if (written)
    for (const LedgerRun& run : *written)
      if (serials.count(run.Serial) == 1) {
        ++own;
        passed += run.Result == "passed" ? 1 : 0;
      }
  std::printf("%d boards over %d slots in %.1f s: a board's serial and rows %.2f ms median, %.2f ms at the 99th "
              "percentile, %.2f ms at most (the counter's take alone %.2f ms median; the board's claim and end, "
              "in the board's own time, %.2f ms median, %.2f ms at the 99th percentile)\n",
              boards, slots, seconds, Percentile(costs, 0.5), Percentile(costs, 0.99),
              costs.empty() ? 0 : *std::max_element(costs.begin(), costs.end()), Percentile(takes, 0.5),
              Percentile(rows, 0.5), Percentile(rows, 0.99));
  std::printf("rows %zu (passed %zu) of %d boards; counter values %zu taken, %zu distinct; errors %zu%s%s\n",
              own, passed, boards, taken.size(), serials.size(), errors.size(),
              errors.empty() ? "" : ": ", errors.empty() ? "" : errors.front().c_str());
  const bool whole = written && own == static_cast<size_t>(boards) && passed == own &&
                     serials.size() == taken.size() && errors.empty();
  std::printf("%s\n", whole ? "every row is there and no counter value was taken twice"
                            : "ROWS MISSING OR A VALUE TAKEN TWICE");
  return whole ? 0 : 1;
}
