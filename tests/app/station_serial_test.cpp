// The station view's scans against korvane-devsim's fixtures: a tile that waits for a board's
// label says "Scan board" and takes the scan typed into its entry (a barcode scanner types the
// label and Enter), refuses a blank scan or one off the pattern and asks again, programs the
// board with the serial scanned, shows it, and refuses a serial that passed before.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>
#include <string>

#include "app/StationView.h"
#include "core/Ledger.h"
#include "support/Processes.h"
#include "WindowFixture.h"

namespace korvane::test {
namespace {

// The ledger needs SQLite, which a build may lack.
#if KORVANE_LEDGER
class StationScanTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // 2,000 image bytes in packets of 4 payloads of 100 bytes: five packets.
    for (int i = 0; i < 2000; ++i) image.append(static_cast<char>((i * 5 + 1) & 0xFF));
    WriteFile("fw.bin", image);
    WriteFile("fw.ini", TestDescriptor("KV-STATION"));
  }
  void TearDown() override {
    if (view) {
      view->Stop();
      EXPECT_TRUE(QTest::qWaitFor([this] { return !view->Running(); }, 30000));
    }
  }

  void WriteFile(const QString& name, const QByteArray& bytes) {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  // The simulator's fixtures, one a bus, whose boards the test puts in and takes out.
  void StartFixtures(size_t buses) {
    sim = std::make_unique<Simulator>(
        std::vector<std::string>{"--package", dir.filePath("fw.ini").toStdString(), "--fixture", "--echo-log"},
        dir.filePath("out").toStdString(), buses, true);
    ASSERT_FALSE(sim->Port.empty()) << sim->Stderr();
  }

  void OpenStation(const std::string& pattern) {
    QStringList ports;
    for (const std::string& port : sim->Ports) ports << QString::fromStdString(port);
    view = std::make_unique<StationView>(dir.filePath("fw.ini"), ports, dir.filePath("runs"));
    SerialOptions serials;
    serials.Source = "scan";
    serials.Pattern = pattern;
    serials.Ledger = LedgerFile();
    view->SetSerials(serials);
    view->show();
    ASSERT_TRUE(view->Start());
  }

  std::string LedgerFile() const { return dir.filePath("ledger.sqlite").toStdString(); }

  static bool AsksForScan(StationTile* tile) {
    return tile->State->text() == "Scan board" && tile->Scan != nullptr && tile->Scan->isVisible() &&
           tile->Scan->isEnabled();
  }
  // A scanner's label: its characters, then Enter.
  static void Scan(StationTile* tile, const QString& text) {
    QTest::keyClicks(tile->Scan, text);
    QTest::keyClick(tile->Scan, Qt::Key_Return);
  }
  static bool Wait(const std::function<bool()>& done) { return QTest::qWaitFor(done, 60000); }

  // The station looks into the empty fixture (the boot-mode check of 0x10): a board may go in.
  void BoardIn(const std::string& command) {
    ASSERT_TRUE(sim->WaitForLineWithAll({"\"event\":\"no-board\"", "FF 00 01 10 FC 01 08 C5"}, std::chrono::seconds(20)));
    ASSERT_TRUE(sim->Send(command));
  }

  std::vector<LedgerRun> History(const std::string& serial) const {
    std::string error;
    const std::unique_ptr<Ledger> ledger = Ledger::Open(LedgerFile(), &error, 5000, true);
    if (!ledger) {
      ADD_FAILURE() << error;
      return {};
    }
    const auto runs = ledger->History(serial, &error);
    EXPECT_TRUE(runs) << error;
    return runs.value_or(std::vector<LedgerRun>{});
  }

  // The first line of the station's report of board 1 on port.
  QJsonObject FirstBoardStart(const std::string& port) const {
    QDir runs(dir.filePath("runs"));
    const QStringList stations = runs.entryList({"station_*"}, QDir::Dirs);
    if (stations.size() != 1) {
      ADD_FAILURE() << "not one station folder in " << runs.path().toStdString();
      return {};
    }
    QDir station(runs.filePath(stations.front()));
    const QString device = QString::fromStdString(port).mid(1).replace('/', '_');
    for (const QString& name : station.entryList({"*" + device + ".jsonl"}, QDir::Files)) {
      QFile file(station.filePath(name));
      if (!file.open(QIODevice::ReadOnly)) continue;
      const QJsonObject start = QJsonDocument::fromJson(file.readLine()).object();
      if (start.value("board").toInt() == 1) {
        QJsonObject found = start;
        found.insert("file", station.filePath(name));
        return found;
      }
    }
    ADD_FAILURE() << "no report of board 1 on " << port;
    return {};
  }

  QTemporaryDir dir;
  QByteArray image;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<StationView> view;
};

// One slot: scans off the pattern are refused on the tile with what was scanned; the scan that
// matches programs the board, whose serial the tile, its report and the ledger keep; the same
// serial scanned again is refused on the next board, which gets nothing.
TEST_F(StationScanTest, AScanTypedIntoTheTileProgramsTheBoardAndARepeatIsRefused) {
  StartFixtures(1);
  OpenStation("SN-[0-9]{6}");
  StationTile* tile = view->Tile(0);
  ASSERT_TRUE(Wait([&] { return AsksForScan(tile); })) << tile->State->text().toStdString();

  // Each refusal leaves the slot asking, the entry open and empty for the next scan.
  const struct {
    QString Typed;
    QString Said;
  } refusals[] = {
      {"SN-4711", "the scan \"SN-4711\" does not match --serial-pattern SN-[0-9]{6}; scan the board's label again"},
      {"sn-004711", "the scan \"sn-004711\" does not match --serial-pattern SN-[0-9]{6}; scan the board's label again"},
      {"SN-004711X",
       "the scan \"SN-004711X\" does not match --serial-pattern SN-[0-9]{6}; scan the board's label again"},
      {"   ", "a blank scan is no serial; scan the board's label again"},
  };
  for (const auto& refusal : refusals) {
    Scan(tile, refusal.Typed);
    EXPECT_EQ(tile->Detail->text(), refusal.Said);
    EXPECT_TRUE(AsksForScan(tile)) << refusal.Typed.toStdString();
    EXPECT_EQ(tile->Scan->text(), "");
  }

  Scan(tile, "SN-004711");
  EXPECT_EQ(tile->State->text(), "Insert board");
  EXPECT_EQ(tile->Detail->text(), "SN-004711");
  EXPECT_FALSE(tile->Scan->isEnabled()) << "a second scan would bind the board after this one";
  EXPECT_FALSE(tile->Scan->isVisible());
  BoardIn("insert");
  ASSERT_TRUE(Wait([&] { return tile->CurrentLook() == StationTile::Look::Pass; })) << tile->Detail->text().toStdString();
  EXPECT_EQ(tile->State->text(), "PASS");
  EXPECT_TRUE(tile->Detail->text().startsWith("board 1 (SN-004711) in ")) << tile->Detail->text().toStdString();
  EXPECT_TRUE(tile->Boards->text().contains(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d   #1   SN-004711   PASS   ")))
      << tile->Boards->text().toStdString();

  // Out, and the slot asks for the next board's label.
  ASSERT_TRUE(sim->Send("remove"));
  ASSERT_TRUE(Wait([&] { return AsksForScan(tile); })) << tile->State->text().toStdString();
  EXPECT_TRUE(tile->Detail->text().startsWith("last: board 1 (SN-004711) in ")) << tile->Detail->text().toStdString();

  Scan(tile, "SN-004711");
  BoardIn("insert");
  ASSERT_TRUE(Wait([&] { return tile->CurrentLook() == StationTile::Look::Refused; }))
      << tile->Detail->text().toStdString();
  EXPECT_EQ(tile->State->text(), "REFUSED");
  // The refusal on the tile (followed by "take the board out" once the slot waits for that),
  // whole in its tooltip.
  EXPECT_TRUE(tile->Detail->text().startsWith("board 2 (SN-004711): SN-004711 passed on "))
      << tile->Detail->text().toStdString();
  EXPECT_TRUE(tile->Detail->text().contains(" with fw.ini (sha256 25821177...); --allow-repeat programs it again"))
      << "the image's SHA-256 shortened to fit the tile: " << tile->Detail->text().toStdString();
  const QString refusal = tile->Detail->toolTip();
  // The image's SHA-256 as sha256sum gives it.
  EXPECT_TRUE(refusal.startsWith("SN-004711 passed on ")) << refusal.toStdString();
  EXPECT_TRUE(refusal.endsWith(" with fw.ini (sha256 258211773f1a4ed3cbcef6780f9a5c4093aded28169a6c55a24067eda4cdf6a7); "
                               "--allow-repeat programs it again"))
      << refusal.toStdString();
  EXPECT_EQ(tile->Counters->text(), "passed 1    failed 0    refused 1    yield 100.0 %");
  EXPECT_TRUE(tile->Boards->text().contains(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d   #2   SN-004711   REFUSED\n")))
      << tile->Boards->text().toStdString();
  EXPECT_EQ(view->windowTitle(), "Korvane station - 1 passed, 0 failed, 1 refused");

  view->Stop();
  ASSERT_TRUE(Wait([&] { return !view->Running(); }));
  EXPECT_EQ(view->ExitCode(), 6) << "a refused serial ends the station as korvane-cli's";
  EXPECT_EQ(view->windowTitle(), "Korvane station - ended: 1 passed, 0 failed, 1 refused");
  ASSERT_EQ(sim->Stop(), 0);

  // Board 1 took the image; board 2, refused, nothing.
  const auto boardImage = [&](int board) {
    QFile file(dir.filePath(QStringLiteral("out/board-%1/device-0x10.bin").arg(board)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  EXPECT_EQ(boardImage(1), image);
  EXPECT_TRUE(boardImage(2).isEmpty());

  const QJsonObject start = FirstBoardStart(sim->Port);
  EXPECT_EQ(start.value("serial").toString(), "SN-004711");
  EXPECT_EQ(start.value("serial_source").toString(), "scan");
  const std::vector<LedgerRun> runs = History("SN-004711");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].Result, "refused");
  EXPECT_EQ(runs[0].Board, 2);
  EXPECT_EQ(runs[1].Result, "passed");
  EXPECT_EQ(runs[1].Slot, 1);
  EXPECT_EQ(runs[1].Board, 1);
  EXPECT_EQ(runs[1].Port, sim->Port);
  EXPECT_EQ(QString::fromStdString(runs[1].RecordFile), start.value("file").toString())
      << "the ledger names the board's own report";
}

// Two slots: a scan into the second tile is the second slot's board's, not the first's, which
// goes on asking.
TEST_F(StationScanTest, AScanBelongsToTheTileItWasTypedInto) {
  StartFixtures(2);
  OpenStation("");
  StationTile* first = view->Tile(0);
  StationTile* second = view->Tile(1);
  ASSERT_TRUE(Wait([&] { return AsksForScan(first) && AsksForScan(second); }));
  // A scanner types where the focus is: in a tile that asks.
  EXPECT_TRUE(view->focusWidget() == first->Scan || view->focusWidget() == second->Scan);

  Scan(second, "B-0002");
  EXPECT_EQ(second->State->text(), "Insert board");
  EXPECT_EQ(second->Detail->text(), "B-0002");
  EXPECT_EQ(view->focusWidget(), first->Scan) << "the next scan goes to the tile that still asks";
  BoardIn("insert 2");
  ASSERT_TRUE(Wait([&] { return second->CurrentLook() == StationTile::Look::Pass; }))
      << second->Detail->text().toStdString();
  EXPECT_TRUE(second->Detail->text().startsWith("board 1 (B-0002) in ")) << second->Detail->text().toStdString();
  EXPECT_TRUE(AsksForScan(first));
  // The first tile programmed no board: no yield to tell.
  EXPECT_EQ(first->Counters->text(), "passed 0    failed 0");

  view->Stop();
  ASSERT_TRUE(Wait([&] { return !view->Running(); }));
  EXPECT_EQ(view->ExitCode(), 0);
  const std::vector<LedgerRun> runs = History("B-0002");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Result, "passed");
  EXPECT_EQ(runs[0].Slot, 2);
  EXPECT_EQ(runs[0].Port, sim->Ports[1]);
}
#endif

}  // namespace
}  // namespace korvane::test
