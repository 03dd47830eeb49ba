// The names of the run records a front end keeps, and their pruning to the newest runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/RunFiles.h"
#include "core/RunHistory.h"
#include "core/RunRecord.h"
#include "support/TestFolder.h"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

void Touch(const fs::path& file) { std::ofstream(file) << "x\n"; }

TEST(RunHistoryTest, PortNamesBecomeSafeFileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/ttyUSB0", "dev_ttyUSB0"},
      {"COM3", "COM3"},
      {"/dev/serial/by-id/usb-FTDI_A1:2", "dev_serial_by-id_usb-FTDI_A1_2"},
      {"\\\\.\\COM12", "__._COM12"},
      {"/", "port"},
      {"..", "port"},
  };
  for (const auto& [port, safe] : cases) EXPECT_EQ(SafePortName(port), safe) << port;
}

TEST(RunHistoryTest, APairIsNamedByLocalTimeAndPortAndNeverReusesAName) {
  const fs::path dir = TestFolder("history");
  // The names carry local time: this test's is UTC.
  UseUtc();
  // 2026-12-16 18:40:05 UTC
  const std::time_t when = 1797446405;
  const RunFilePair first = NewRunFilePair(dir.string(), "/dev/ttyUSB0", when);
  EXPECT_EQ(fs::path(first.Report).filename(), "2026-12-16_18-40-05_dev_ttyUSB0.jsonl");
  EXPECT_EQ(fs::path(first.Log).filename(), "2026-12-16_18-40-05_dev_ttyUSB0.log");
  EXPECT_EQ(fs::path(first.Report).parent_path(), dir);
  Touch(first.Report);
  const RunFilePair second = NewRunFilePair(dir.string(), "/dev/ttyUSB0", when);
  EXPECT_EQ(fs::path(second.Report).filename(), "2026-12-16_18-40-05_dev_ttyUSB0_002.jsonl");
  EXPECT_EQ(fs::path(second.Log).filename(), "2026-12-16_18-40-05_dev_ttyUSB0_002.log");
  // A station's boards: a folder of its own, named by the station's start.
  EXPECT_EQ(fs::path(StationRecordFolder(dir.string(), when)), dir / "station_2026-12-16_18-40-05");
}

TEST(RunHistoryTest, PruningKeepsTheNewestPairsAndTouchesNothingElse) {
  const fs::path dir = TestFolder("history");
  // Five runs, one of them without its log; the oldest first by name.
  for (const char* stem : {"2026-01-01_00-00-00_COM1", "2026-01-01_00-00-01_COM1", "2026-02-01_00-00-00_COM2",
                           "2026-12-16_18-40-05_dev_ttyUSB0", "2026-12-16_18-40-05_dev_ttyUSB0_002"}) {
    Touch(dir / (std::string(stem) + ".jsonl"));
    if (std::string(stem) != "2026-02-01_00-00-00_COM2") Touch(dir / (std::string(stem) + ".log"));
  }
  Touch(dir / "notes.jsonl");
  Touch(dir / "2026-01-01_00-00-00_COM1.txt");
  // A folder, even one named as a run's file, and what it holds are no run of this folder.
  fs::create_directories(dir / "2025-01-01_00-00-00_COM1.jsonl");
  fs::create_directories(dir / "station_2025-01-01_00-00-00");
  Touch(dir / "station_2025-01-01_00-00-00" / "2025-01-01_00-00-00_COM1.jsonl");

  EXPECT_EQ(PruneRunFiles(dir.string(), 2), 3u);
  EXPECT_EQ(Names(dir),
            (std::set<std::string>{
                "2026-12-16_18-40-05_dev_ttyUSB0.jsonl", "2026-12-16_18-40-05_dev_ttyUSB0.log",
                "2026-12-16_18-40-05_dev_ttyUSB0_002.jsonl", "2026-12-16_18-40-05_dev_ttyUSB0_002.log", "notes.jsonl",
                "2026-01-01_00-00-00_COM1.txt", "2025-01-01_00-00-00_COM1.jsonl", "station_2025-01-01_00-00-00"}));
  EXPECT_EQ(Names(dir / "station_2025-01-01_00-00-00"), std::set<std::string>{"2025-01-01_00-00-00_COM1.jsonl"});
  EXPECT_EQ(PruneRunFiles(dir.string(), 2), 0u);
  // A folder that is not there yet has nothing to prune.
  EXPECT_EQ(PruneRunFiles((dir / "missing").string(), 0), 0u);
}

// The window's station records each board in the station's folder with nothing removed, while
// its own runs beside it are pruned at each Start: 600 boards keep 600 records, whatever the
// window keeps of its own.
TEST(RunHistoryTest, AStationsBoardsAreNeverPrunedAway) {
  const fs::path runs = TestFolder("history") / "runs";
  const std::string station = StationRecordFolder(runs.string(), std::time(nullptr));
  RunRecord record;
  RecordedRun board;
  RecordedRun window;
  for (int n = 1; n <= 600; ++n) {
    // The station as StationView opens each board's record, the window's Start every 50 boards.
    EXPECT_NE(board.Open(record, station, "/dev/ttyUSB" + std::to_string(n % 4), "korvane", 0), "");
    EXPECT_EQ(board.Removed(), 0u);
    board.Close();
    if (n % 50 == 0) {
      EXPECT_NE(window.Open(record, runs.string(), "/dev/ttyUSB9", "korvane", 3), "");
      window.Close();
    }
  }
  EXPECT_EQ(window.Removed(), 1u) << "the twelfth Start keeps its own and the two before";
  size_t reports = 0, logs = 0;
  for (const auto& entry : fs::directory_iterator(station)) {
    reports += entry.path().extension() == ".jsonl";
    logs += entry.path().extension() == ".log";
  }
  EXPECT_EQ(reports, 600u);
  EXPECT_EQ(logs, 600u);
  // The window's own: three pairs and the station's folder.
  EXPECT_EQ(Names(runs).size(), 3u * 2 + 1);
}

}  // namespace
}  // namespace korvane::test
