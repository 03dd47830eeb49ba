// Whole runs from the window against korvane-devsim over a pseudo-terminal: a download that
// ends in "Downloading OK", and runs stopped by the Stop button and by the close box.
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <functional>

#include "app/RunDetails.h"
#include "core/Ledger.h"
#include "core/RunHistory.h"
#include "support/Processes.h"
#include "WindowFixture.h"

namespace korvane::test {
namespace {

// A window with a valid one-device package chosen (by a drop, as the operator would).
class PackageTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_TRUE(dir.isValid());
    // 2,000 image bytes in packets of 4 payloads of 100 bytes: five packets.
    for (int i = 0; i < 2000; ++i) image.append(static_cast<char>((i * 7 + 3) & 0xFF));
    WriteFile("fw.bin", image);
    WriteFile("fw.ini", TestDescriptor("KV-WINDOW"));
    form->show();
    form->FormDropFiles({dir.filePath("fw.ini")});
  }

  void WriteFile(const QString& name, const QByteArray& bytes) {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }

  // Calls act once, from inside the run, when the first device is addressed.
  void OnFirstAddress(std::function<void()> act) {
    QObject::connect(form->AddressEdit, &QLineEdit::textChanged, form.get(),
                     [this, act, done = false](const QString& text) mutable {
                       if (done || text.isEmpty()) return;
                       done = true;
                       // Queued, as a click or the close box arrives: between two steps.
                       QTimer::singleShot(0, form.get(), act);
                     });
  }

  void ExpectBackOnPageMain() {
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet1);
    EXPECT_FALSE(form->InProgressFlag);
    EXPECT_FALSE(form->StopRequestedFlag);
    EXPECT_TRUE(form->StartButton->isEnabled());
    EXPECT_TRUE(form->ExitButton->isEnabled());
    EXPECT_TRUE(form->isVisible());
  }

  QTemporaryDir dir;
  QByteArray image;
};

TEST_F(PackageTest, AfterAFailedRunTheReasonStaysUntilTheNextStart) {
  // A port text that passes the check but names no port: the run fails when it opens it.
  form->ComPortList->setEditText(dir.filePath("no-such-port"));
  ClickStart();
  EXPECT_EQ(ReadBars(), (Bars{"Error", "Error in COM port! @9600", "Status", "Process stopped"}));
  // The error bar's tooltip tells why, as korvane-cli's reason line does.
  EXPECT_TRUE(form->ErrorBar->toolTip().startsWith(dir.filePath("no-such-port") + ": no such device."))
      << form->ErrorBar->toolTip().toStdString();
  ExpectBackOnPageMain();

  form->ComPortList->setEditText("COM");
  ClickStart();
  EXPECT_EQ(ReadBars(), (Bars{"Error", "Wrong COM port", "Status", ""}));
  EXPECT_TRUE(form->ErrorBar->toolTip().startsWith("\"COM\" is not a port name"))
      << form->ErrorBar->toolTip().toStdString();
}

// A station whose policy lets only its own keys count: the window's Start counts no key of the
// user's own folder, says so in the details, and refuses the unsigned package with the reason
// that names the setting. The station's files are in a folder of the test's own.
TEST_F(PackageTest, UnderTheStationsPolicyAKeyOfTheUsersOwnIsNotCounted) {
  const QString station = dir.filePath("station");
  ASSERT_TRUE(QDir().mkpath(station + "/trusted-keys"));
  ASSERT_TRUE(QDir().mkpath(dir.filePath("config/korvane/trusted-keys")));
  WriteFile("station/policy.conf", "require-signature = station-keys\n");
  // As root keeps it, whatever the umask: only its owner may write it.
  for (const QString& path : {station, station + "/policy.conf"})
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                QFileDevice::ReadGroup | QFileDevice::ReadOther));
  WriteFile("config/korvane/trusted-keys/own.pub",
            "untrusted comment: minisign public key 9F1F5481B882417C\n"
            "RWR8QYK4gVQfn2kaGEF3Z6krm4UByTWhdRJ9U11zGZmk7vVjp3FoZG8m\n");
  const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", dir.filePath("config").toLocal8Bit());
  const StationFiles files{(station + "/policy.conf").toStdString(), (station + "/trusted-keys").toStdString(),
                           station.toStdString(), static_cast<uint32_t>(geteuid())};
  form->SetStationFiles(files);
  form->ComPortList->setEditText(dir.filePath("no-such-port"));
  ClickStart();
  if (oldConfig.isNull())
    qunsetenv("XDG_CONFIG_HOME");
  else
    qputenv("XDG_CONFIG_HOME", oldConfig);

  EXPECT_EQ(form->LastResult(), RunResult::Refused);
  EXPECT_EQ(ReadBars().Error1, "Package is not signed!");
  const std::string rule = "only the keys of " + files.KeyFolder + " count on this station: " + files.Policy +
                           " sets require-signature=station-keys";
  EXPECT_TRUE(form->ErrorBar->toolTip().toStdString().find(rule) != std::string::npos)
      << form->ErrorBar->toolTip().toStdString();
  form->ShowDetails();
  EXPECT_EQ(form->Details()->StationNotes(),
            QStringList{QString::fromStdString("the key " +
                                               dir.filePath("config/korvane/trusted-keys/own.pub").toStdString() +
                                               " is not counted: " + rule)});
}

// The same window with korvane-devsim playing the package's device on the chosen port.
class WindowRunTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    StartSimulator("out");
  }

  void StartSimulator(const QString& outDir) {
    // Each answer takes a while, so that a stop or a close from the window lands inside the
    // run, which goes on its own thread.
    sim = std::make_unique<Simulator>(
        std::vector<std::string>{"--package", dir.filePath("fw.ini").toStdString(), "--think-ms", "20"},
        dir.filePath(outDir).toStdString());
    ASSERT_FALSE(sim->Port.empty()) << "korvane-devsim gave no PORT line";
    form->ComPortList->setEditText(QString::fromStdString(sim->Port));
  }

  std::unique_ptr<Simulator> sim;
};

TEST_F(WindowRunTest, AWholeDownloadEndsInDownloadingOkOnPageMain) {
  bool sawRunPage = false;
  OnFirstAddress([&] {
    sawRunPage = form->PageControl1->currentWidget() == form->TabSheet2 && form->InProgressFlag &&
                 form->DeviceName->text() == "KV-WINDOW" && form->StatusBar->PanelText(1) == "Downloading..";
  });
  ClickStart();

  EXPECT_TRUE(sawRunPage);
  EXPECT_EQ(ReadBars(), (Bars{"", "", "Status", "Downloading OK"}));
  // How many devices and how long, beside the window's own text.
  EXPECT_TRUE(form->windowTitle().startsWith("Korvane - Downloading OK: 1 device in "))
      << form->windowTitle().toStdString();
  EXPECT_TRUE(form->StatusBar->Note().startsWith("1 device in ")) << form->StatusBar->Note().toStdString();
  ExpectBackOnPageMain();
  EXPECT_EQ(form->DeviceName->text(), "KV-WINDOW");
  EXPECT_EQ(form->ProgressBar1->value(), form->ProgressBar1->maximum());

  ASSERT_EQ(sim->Stop(), 0);
  const Bytes received = sim->Image(0x10);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(received.data()), static_cast<qsizetype>(received.size())), image);
}

TEST_F(WindowRunTest, APackageNamedRelativelyAtStartIsDownloadedFromAnyFolder) {
  // As `korvane fw.ini` run in the package's folder: the image is found beside the
  // descriptor even once the working folder has changed.
  form->OpenDialogChoice(QStringLiteral("/elsewhere/other.zip"));
  const QString cwd = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  form->OpenPackageArgument(QStringLiteral("fw.ini"));
  ASSERT_TRUE(QDir::setCurrent(QDir::rootPath()));
  ClickStart();
  QDir::setCurrent(cwd);

  EXPECT_EQ(ReadBars(), (Bars{"", "", "Status", "Downloading OK"}));
  ASSERT_EQ(sim->Stop(), 0);
  const Bytes received = sim->Image(0x10);
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(received.data()), static_cast<qsizetype>(received.size())), image);
}

TEST_F(WindowRunTest, StopKeepsTheWindowAndBringsPageMainBack) {
  bool stayed = false, exitDisabled = false, timeoutBarAtMinimum = false;
  OnFirstAddress([&] {
    form->ProgressBar2->setRange(0, 40);
    form->ProgressBar2->setValue(30);
    form->StopButton->click();
    stayed = form->isVisible() && form->StopRequestedFlag;
    exitDisabled = !form->ExitButton->isEnabled();
    timeoutBarAtMinimum = form->ProgressBar2->value() == form->ProgressBar2->minimum();
  });
  ClickStart();

  EXPECT_TRUE(stayed);
  EXPECT_TRUE(exitDisabled);
  EXPECT_TRUE(timeoutBarAtMinimum);
  EXPECT_EQ(form->StatusBar->PanelText(1), "User stopped process..");
  EXPECT_TRUE(form->ErrorBar->PanelText(1).isEmpty());
  ExpectBackOnPageMain();
  EXPECT_EQ(form->SerialPort->LastErrorCode(), 0);

  // The next run in the same window works; the stopped device stays at the programming
  // speed, as a real one would until it is reset, so a fresh one takes the run.
  ASSERT_EQ(sim->Stop(), 0);
  StartSimulator("out2");
  ClickStart();
  EXPECT_EQ(ReadBars(), (Bars{"", "", "Status", "Downloading OK"}));
}

TEST_F(WindowRunTest, ACloseWhileDownloadingIsFirstShownStopsTheRun) {
  // The close box pressed right after Start is handled once the download has begun.
  QTimer::singleShot(0, form.get(), [&] { form->windowHandle()->close(); });
  ClickStart();

  EXPECT_TRUE(form->isVisible());
  EXPECT_EQ(form->StatusBar->PanelText(1), "User stopped process..");
  ExpectBackOnPageMain();
  EXPECT_EQ(form->SerialPort->LastErrorCode(), 0);
}

TEST_F(WindowRunTest, TheCloseBoxDuringARunActsAsStopEveryTime) {
  int refused = 0;
  OnFirstAddress([&] {
    for (int press = 0; press < 2; ++press) {
      form->windowHandle()->close();
      if (form->isVisible() && form->StopRequestedFlag && form->StatusBar->PanelText(1) == "User stopped process..")
        ++refused;
      form->StatusBar->SetPanelText(1, "");
    }
  });
  ClickStart();

  EXPECT_EQ(refused, 2);
  EXPECT_NE(form->StatusBar->PanelText(1), "Downloading OK");
  ExpectBackOnPageMain();

  // Idle again: the close box ends the window.
  const std::array<int, 2> fonts = form->FontHandles();
  form->windowHandle()->close();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->FontHandles(), (std::array<int, 2>{-1, -1}));
  EXPECT_GE(fonts[0], 0);
}

// Two devices, the second not in boot mode: the details view says which device got its
// image, which failed and why, and the run's record says the same.
TEST_F(PackageTest, TheDetailsAndTheRecordNameTheDeviceThatFailed) {
  WriteFile("fw.ini",
            "[Device]\r\nDEV_ID=KV-WINDOW\r\nBIN_FILE=fw.bin\r\nFILE_TYP=1\r\nPROT_VER=0\r\nFAM_ID=1\r\n"
            "RX_ADD=0x10\r\nNUM_DEV=2\r\nADD_INCR=1\r\nBYTE_x_PAYL=100\r\nPAYL_x_PCK=4\r\n"
            "START_BAUD=9600\r\nPROG_BAUD=115200\r\nWRONG_KEY=1\r\n");
  Simulator sim({"--package", dir.filePath("fw.ini").toStdString(), "--fault", "noboot@0x11"});
  ASSERT_FALSE(sim.Port.empty());
  form->ComPortList->setEditText(QString::fromStdString(sim.Port));
  form->SetRecordFolder(dir.filePath("runs"));
  ClickStart();

  EXPECT_EQ(form->LastResult(), RunResult::Failed);
  EXPECT_EQ(ReadBars(), (Bars{"Error", "Device is not in boot mode!", "Status", "Process stopped"}));
  // The reason is there without hovering.
  EXPECT_TRUE(form->ErrorBar->MarkerShown());
  EXPECT_EQ(form->ErrorBar->cursor().shape(), Qt::PointingHandCursor);

  // The failed device at a glance, without a click: in the title and the address box, and the
  // details open by themselves.
  EXPECT_EQ(form->windowTitle(), "Korvane - 0x11 failed");
  EXPECT_EQ(form->AddressEdit->text(), "0x11");
  EXPECT_EQ(form->StatusBar->Note(), "0x11 failed") << "on the page Main, after the status text";
  RunDetails* details = form->Details();
  ASSERT_TRUE(details->isVisible());
  EXPECT_TRUE(details->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) << "never under the main window";
  EXPECT_EQ(details->font().family(), form->AddressEdit->font().family());
  QTest::keyClick(details, Qt::Key_Escape);
  EXPECT_FALSE(details->isVisible()) << "Escape closes the details";
  QApplication::setActiveWindow(form.get());
  QTest::keyClick(form.get(), Qt::Key_F2);
  ASSERT_TRUE(details->isVisible());
  const QStringList lines = details->DeviceLines();
  ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].startsWith("0x10 | done | boot-mode check (08) ok, 1 try ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains("; image transfer ok, ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith("0x11 | failed at the boot-mode check (08) | boot-mode check (08) failed, 12 tries "))
      << lines[1].toStdString();
  EXPECT_TRUE(lines[1].contains("| 0x11, boot-mode check (08): no answer in ")) << lines[1].toStdString();
  EXPECT_TRUE(details->ReasonText().startsWith("Device is not in boot mode!\n0x11, boot-mode check (08)"))
      << details->ReasonText().toStdString();
  // The descriptor's unknown key is among the package's warnings.
  EXPECT_TRUE(details->LintLines().join('\n').contains("WRONG_KEY")) << details->LintLines().join('\n').toStdString();

  // The record: one report and its traffic log, named by date, time and port.
  const QString report = form->LastRecord();
  EXPECT_EQ(details->RecordFile(), report);
  EXPECT_TRUE(details->OpenRecord->isEnabled());
  EXPECT_TRUE(QFileInfo(report).fileName().endsWith("_" + QString::fromStdString(SafePortName(sim.Port)) + ".jsonl"))
      << report.toStdString();
  EXPECT_GT(QFileInfo(report.chopped(6) + ".log").size(), 0);
  ExpectReportsKeepToTheSchema({report.toStdString()});
  QFile file(report);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> records = file.readAll().trimmed().split('\n');
  ASSERT_GE(records.size(), 3);
  EXPECT_TRUE(records.first().startsWith(R"({"type":"start")")) << records.first().toStdString();
  EXPECT_TRUE(records.last().startsWith(R"({"type":"end")")) << records.last().toStdString();
  EXPECT_TRUE(records.last().contains(R"("exit_code":1)")) << records.last().toStdString();
  EXPECT_TRUE(records.last().contains(R"("reason":"0x11, boot-mode check (08))")) << records.last().toStdString();
}

// A run whose record cannot be written goes on to "Downloading OK", but says so in the status
// bar, the title and the details, with the file and the system's reason, and ends 5 for a
// --start --exit: a record lost is never a run that ended 0.
TEST_F(WindowRunTest, ARecordThatCannotBeWrittenIsSaidAndTheRunDoesNotEndZero) {
  WriteFile("blocker", "a file where the records folder should be\n");
  form->SetRecordFolder(dir.filePath("blocker/runs"));
  int exitCode = -1;
  QObject::connect(form.get(), &TForm1::RunEnded, form.get(), [&exitCode](int code) { exitCode = code; });
  ClickStart();

  EXPECT_EQ(ReadBars(), (Bars{"", "", "Status", "Downloading OK"}));
  EXPECT_EQ(form->LastResult(), RunResult::FilesLost);
  EXPECT_EQ(exitCode, 5);
  const QString problem = "the report " + dir.filePath("blocker/runs/");
  EXPECT_TRUE(form->RecordProblem().startsWith(problem)) << form->RecordProblem().toStdString();
  EXPECT_TRUE(form->RecordProblem().endsWith(": Not a directory")) << form->RecordProblem().toStdString();
  EXPECT_TRUE(form->StatusBar->Note().contains("record not written: " + form->RecordProblem()))
      << form->StatusBar->Note().toStdString();
  EXPECT_TRUE(form->windowTitle().endsWith(" - record not written")) << form->windowTitle().toStdString();
  // The details open by themselves, as after a failure, and say it too.
  RunDetails* details = form->Details();
  EXPECT_TRUE(details->isVisible());
  EXPECT_TRUE(details->RecordsText().contains("This run's record was not written whole: " + form->RecordProblem()))
      << details->RecordsText().toStdString();

  // The next run, recorded where it can be, ends well again.
  form->SetRecordFolder(dir.filePath("runs"));
  ClickStart();
  EXPECT_EQ(form->LastResult(), RunResult::Succeeded);
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(form->RecordProblem(), "");
  EXPECT_FALSE(details->RecordsText().contains("not written")) << details->RecordsText().toStdString();
  EXPECT_EQ(sim->Stop(), 0);
  EXPECT_EQ(sim->Image(0x10), Bytes(image.begin(), image.end()));
}

// The ledger needs SQLite, which a build may lack.
#if KORVANE_LEDGER
// The main window with --serial: a row of its own under the package's, the rest a row lower.
class SerialRunTest : public WindowRunTest {
 protected:
  void Choose(const std::string& source) {
    SerialOptions serials;
    serials.Source = source;
    serials.Ledger = dir.filePath("ledger.sqlite").toStdString();
    form->SetSerials(serials);
    form->SetRecordFolder(dir.filePath("runs"));
    ASSERT_NE(form->SerialEdit, nullptr);
  }
  // The start line of the last run's report.
  QJsonObject LastStart() const {
    QFile file(form->LastRecord());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readLine()).object();
  }
  std::vector<LedgerRun> History(const std::string& serial) const {
    std::string error;
    const std::unique_ptr<Ledger> ledger = Ledger::Open(dir.filePath("ledger.sqlite").toStdString(), &error, 5000, true);
    if (!ledger) {
      ADD_FAILURE() << error;
      return {};
    }
    return ledger->History(serial, &error).value_or(std::vector<LedgerRun>{});
  }
};

// A scan is the board's at Start: none scanned is refused before the port is opened, and the
// scan of a board that passed is used up.
TEST_F(SerialRunTest, StartTakesTheScannedSerialAndSaysWhenThereIsNone) {
  Choose("scan");
  EXPECT_EQ(form->SerialEdit->geometry(), form->FilenameEdit->geometry().translated(0, 34));
  EXPECT_EQ(form->ComPortList->y(), 48 + 34);
  EXPECT_EQ(form->StartButton->y(), 88 + 34);
  EXPECT_EQ(form->size(), QSize(347, 197 + 34));
  EXPECT_FALSE(form->SerialEdit->isReadOnly());

  ClickStart();
  EXPECT_EQ(form->LastResult(), RunResult::SerialRefused);
  EXPECT_EQ(form->ErrorBar->PanelText(1), "Serial refused!");
  EXPECT_EQ(form->ErrorBar->toolTip(), "a blank scan is no serial; scan the board's label again");
  EXPECT_EQ(form->windowTitle(), "Korvane - serial refused");
  EXPECT_FALSE(QFile::exists(dir.filePath("ledger.sqlite"))) << "a refused scan writes no row";

  QTest::keyClicks(form->SerialEdit, "SN-000001");
  ClickStart();
  EXPECT_EQ(form->LastResult(), RunResult::Succeeded) << form->ErrorBar->toolTip().toStdString();
  EXPECT_EQ(form->SerialEdit->text(), "") << "a serial that passed is not offered to the next board";
  const QJsonObject start = LastStart();
  EXPECT_EQ(start.value("serial").toString(), "SN-000001");
  EXPECT_EQ(start.value("serial_source").toString(), "scan");
  const std::vector<LedgerRun> runs = History("SN-000001");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Result, "passed");
  EXPECT_EQ(runs[0].Slot, 0);
  EXPECT_EQ(QString::fromStdString(runs[0].RecordFile), form->LastRecord());
  ASSERT_EQ(sim->Stop(), 0);
  EXPECT_EQ(sim->Image(0x10), Bytes(image.begin(), image.end()));
}

// A counter's next serial shows before Start, and the one after it once the board passed.
TEST_F(SerialRunTest, ACountersSerialIsShownAndMovesOnWithAPass) {
  WriteFile("next.txt", "C-0099\n");
  Choose("counter:" + dir.filePath("next.txt").toStdString());
  EXPECT_TRUE(form->SerialEdit->isReadOnly());
  EXPECT_EQ(form->SerialEdit->text(), "C-0099");
  ClickStart();
  EXPECT_EQ(form->LastResult(), RunResult::Succeeded) << form->ErrorBar->toolTip().toStdString();
  EXPECT_EQ(LastStart().value("serial").toString(), "C-0099");
  EXPECT_EQ(LastStart().value("serial_source").toString(), "counter");
  EXPECT_EQ(form->SerialEdit->text(), "C-0100");
  QFile counter(dir.filePath("next.txt"));
  ASSERT_TRUE(counter.open(QIODevice::ReadOnly));
  EXPECT_EQ(counter.readAll(), "C-0100\n");
}
#endif

}  // namespace
}  // namespace korvane::test
