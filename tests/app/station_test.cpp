// The window's station tiles against korvane-devsim playing a fixture whose boards are put in
// by commands on its standard input: what a tile shows when a board is swapped in right after
// a pass or a fail, and when the slot's adapter is pulled out and put back.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>

#include "app/StationView.h"
#include "support/Processes.h"
#include "WindowFixture.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

class StationViewTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // 2,000 image bytes in packets of 4 payloads of 100 bytes: five packets of one device.
    QByteArray image;
    for (int i = 0; i < 2000; ++i) image.append(static_cast<char>((i * 7 + 3) & 0xFF));
    WriteFile("fw.bin", image);
    WriteFile("fw.ini",
              "BIN_FILE=fw.bin\r\nFILE_TYP=1\r\nPROT_VER=0\r\nFAM_ID=1\r\nRX_ADD=0x10\r\nNUM_DEV=1\r\n"
              "ADD_INCR=1\r\nBYTE_x_PAYL=100\r\nPAYL_x_PCK=4\r\nSTART_BAUD=9600\r\nPROG_BAUD=115200\r\n");
    link = dir.filePath("fixture");
    sim = std::make_unique<Simulator>(std::vector<std::string>{"--package", dir.filePath("fw.ini").toStdString(),
                                                               "--fixture", "--link", link.toStdString()},
                                      std::filesystem::path(), 1, true);
    ASSERT_FALSE(sim->Port.empty()) << sim->Stderr();
    view = std::make_unique<StationView>(dir.filePath("fw.ini"), QStringList{link}, QString());
    // The station's policy of the test's own: no file, no keys.
    const std::string station = dir.filePath("station").toStdString();
    view->SetStationFiles({station + "/policy.conf", station + "/trusted-keys", station, 0});
    view->show();
    ASSERT_TRUE(view->Start());
    tile = view->Tile(0);
  }
  void TearDown() override {
    if (view) {
      view->Stop();
      EXPECT_TRUE(QTest::qWaitFor([this] { return !view->Running(); }, 20000)) << "the station did not end";
    }
    if (sim) {
      EXPECT_EQ(sim->Stop(), 0);
    }
  }

  void WriteFile(const QString& name, const QByteArray& bytes) {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  // Lets the window's events run until the tile shows state (and detail, when given).
  bool TileShows(const QString& state, const QString& detail = {}, std::chrono::milliseconds limit = 30s) {
    return QTest::qWaitFor(
        [&] { return tile->State->text() == state && (detail.isEmpty() || tile->Detail->text() == detail); },
        static_cast<int>(limit.count()));
  }
  std::string Shown() const {
    return (tile->State->text() + " | " + tile->Detail->text() + " | " + tile->Counters->text()).toStdString();
  }

  QTemporaryDir dir;
  QString link;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<StationView> view;
  StationTile* tile = nullptr;
};

// After a pass, the board swapped in 0.2 s later is programmed: the tile goes from PASS to the
// new board's run and its PASS, never staying on the first one's.
TEST_F(StationViewTest, ABoardSwappedInRightAfterAPassIsProgrammed) {
  ASSERT_TRUE(sim->Send("insert"));
  ASSERT_TRUE(TileShows("PASS")) << Shown();
  ASSERT_TRUE(sim->Send("remove"));
  ASSERT_TRUE(sim->Send("wait 200"));
  ASSERT_TRUE(sim->Send("insert"));
  ASSERT_TRUE(QTest::qWaitFor([this] { return tile->Count().Passed == 2; }, 30000)) << Shown();
  EXPECT_EQ(tile->CurrentLook(), StationTile::Look::Pass);
  EXPECT_TRUE(tile->LastResult().startsWith("board 2 in ")) << Shown();
}

// After a fail, a board swapped in 0.3 s later cannot be told from the failed one: within 10 s
// the tile turns to a warning that a board is still in, and shows the old FAIL only as the
// last board's; plainer from 30 s on is the unit tests' to show.
TEST_F(StationViewTest, ABoardSwappedInRightAfterAFailTurnsTheTileToAWarning) {
  ASSERT_TRUE(sim->Send("insert refuse:0x0E@0x10"));
  ASSERT_TRUE(TileShows("FAIL")) << Shown();
  const auto failed = std::chrono::steady_clock::now();
  ASSERT_TRUE(sim->Send("remove"));
  ASSERT_TRUE(sim->Send("wait 300"));
  ASSERT_TRUE(sim->Send("insert"));
  ASSERT_TRUE(TileShows("Board still in", {}, 20s)) << Shown();
  EXPECT_LT(std::chrono::steady_clock::now() - failed, 15s);
  EXPECT_EQ(tile->CurrentLook(), StationTile::Look::Warning);
  EXPECT_EQ(tile->Detail->text(),
            "The board in the fixture is not programmed: take it out (10 s). Last: board 1: 0x10 saving of permanent "
            "parameters (0E): Saving perm. param. failed!");
  EXPECT_EQ(tile->Count().Failed, 1);
  EXPECT_EQ(tile->Count().Passed, 0);
}

// The adapter pulled out and put back: the tile says it waits for the port, and the slot goes
// on with its counters, the next board programmed.
TEST_F(StationViewTest, AnAdapterPulledOutAndPutBackIsWaitedFor) {
  ASSERT_TRUE(sim->Send("insert"));
  ASSERT_TRUE(TileShows("PASS")) << Shown();
  ASSERT_TRUE(sim->Send("remove"));
  ASSERT_TRUE(sim->Send("unplug 1"));
  ASSERT_TRUE(TileShows("Adapter gone", "Adapter gone: waiting for " + link)) << Shown();
  EXPECT_EQ(tile->CurrentLook(), StationTile::Look::Warning);
  ASSERT_TRUE(sim->Send("replug 1"));
  ASSERT_TRUE(QTest::qWaitFor([this] { return tile->Detail->text().endsWith(" - insert the next board"); }, 10000))
      << Shown();
  ASSERT_TRUE(sim->Send("insert"));
  ASSERT_TRUE(QTest::qWaitFor([this] { return tile->Count().Passed == 2; }, 30000)) << Shown();
}

}  // namespace
// A package that the station refuses leaves no tile asking for a board: each says that the
// station did not start, with no yield in its counters.
TEST(StationViewRefusal, ARefusedPackageStartsNoTile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  StationView view(dir.filePath("nope.zip"), QStringList{dir.filePath("a"), dir.filePath("b")}, QString());
  const std::string station = dir.filePath("station").toStdString();
  view.SetStationFiles({station + "/policy.conf", station + "/trusted-keys", station, 0});
  EXPECT_FALSE(view.Start());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(view.Tile(i)->State->text(), "Not started");
    EXPECT_EQ(view.Tile(i)->Detail->text(), "the package was refused: no board is programmed");
    EXPECT_EQ(view.Tile(i)->Counters->text(), "passed 0    failed 0");
  }
}

}  // namespace korvane::test
