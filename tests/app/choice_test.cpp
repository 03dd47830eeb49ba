// The operator's choices: the port text and file checks of Start, the file dialog's
// extension rule, dropped files and the port box.
#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFileDialog>
#include <QFocusEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest/QTest>
#include <functional>

#include "WindowFixture.h"
#include "app/RunDetails.h"

namespace korvane::test {
namespace {

// Acts on a modal dialog once its own event loop runs, which is when it handles timers.
void WhenShown(QDialog* dialog, std::function<void()> act) {
  // The timer is a child of the dialog, so it is deleted with it even if the dialog is never
  // shown.
  auto* poll = new QTimer(dialog);
  QObject::connect(poll, &QTimer::timeout, dialog, [dialog, poll, act] {
    // The timer may tick before the dialog's own loop has begun; those ticks are skipped, and the
    // next one looks again.
    if (QApplication::activeModalWidget() != dialog) return;
    // Deletion is deferred because this lambda runs from the timer's own signal. Stopping it as
    // well, before act is called, keeps act to a single call even if act runs events itself.
    poll->deleteLater();
    poll->stop();
    act();
  });
  // It repeats every 10 ms instead of firing once, since the dialog may not be up at the first
  // tick.
  poll->start(10);
}

// Seeds a port and a package as if kept from an earlier session, then lets Start refuse first the
// port text and then the file. Both refusals must leave the seeded values as they were.
TEST_F(WindowTest, OnlyAPortAndAPackageThatWorkedAreRemembered) {
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  // Sends the user's settings to the temporary folder, so the test neither reads nor changes those
  // of whoever runs it. It has to come before the first QSettings object that should use the new
  // place.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
  // Opens the settings anew at each call, so it reads what is stored and not what the window
  // holds. A missing key gives an empty string.
  const auto remembered = [](const char* key) {
    return QSettings(QSettings::UserScope, QStringLiteral("korvane"), QStringLiteral("window"))
        .value(QLatin1String(key))
        .toString();
  };
  {
    // The enclosing block ends this object before LoadSettings runs, and its destructor writes out
    // what was set.
    QSettings kept(QSettings::UserScope, QStringLiteral("korvane"), QStringLiteral("window"));
    kept.setValue(QStringLiteral("port"), QStringLiteral("/dev/ttyUSB1"));
    kept.setValue(QStringLiteral("package"), QStringLiteral("/srv/fw/good.zip"));
  }
  form->LoadSettings();
  // A port text that is no port: refused at Start, and not kept.
  form->ComPortList->setEditText(QStringLiteral("ttyUSB0"));
  ClickStart();
  EXPECT_EQ(form->ErrorBar->PanelText(1), QStringLiteral("Wrong COM port"));
  // Its reason points at the window's own port list, not at korvane-cli's options.
  QCoreApplication::processEvents();
  EXPECT_TRUE(form->ErrorBar->toolTip().contains(QStringLiteral("the port list shows the ports")))
      << form->ErrorBar->toolTip().toStdString();
  EXPECT_FALSE(form->ErrorBar->toolTip().contains(QStringLiteral("--"))) << form->ErrorBar->toolTip().toStdString();
  EXPECT_EQ(remembered("port"), QStringLiteral("/dev/ttyUSB1"));
  // A package that is not there: refused, and not kept either.
  form->ComPortList->setEditText(QStringLiteral("/dev/ttyUSB2"));
  form->FilenameEdit->setText(QDir(config.path()).filePath(QStringLiteral("missing.zip")));
  // The port text now passes its check, so Start gets as far as the file and stops there.
  ClickStart();
  EXPECT_EQ(form->ErrorBar->PanelText(1), QStringLiteral("Select a correct file"));
  EXPECT_EQ(remembered("package"), QStringLiteral("/srv/fw/good.zip"));
  EXPECT_EQ(remembered("port"), QStringLiteral("/dev/ttyUSB1")) << "the port was never tried";
}

// What the records folder keeps is a setting the details view shows and sets, kept between
// starts; each Start removes the oldest of the window's own runs beyond it and says how many,
// and never touches a station's folder.
TEST_F(WindowTest, TheRunsKeptAreASettingAndPruningIsSaid) {
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
  const auto kept = [] {
    return QSettings(QSettings::UserScope, QStringLiteral("korvane"), QStringLiteral("window"))
        .value(QStringLiteral("kept_runs"))
        .toInt();
  };
  // A temporary object: it is gone at the end of the statement, with the value written.
  QSettings(QSettings::UserScope, QStringLiteral("korvane"), QStringLiteral("window"))
      .setValue(QStringLiteral("kept_runs"), 2);
  // The stored 2 has no effect until LoadSettings reads it; until then the window uses its
  // default.
  EXPECT_EQ(form->KeptRuns(), TForm1::kDefaultKeptRuns);
  form->LoadSettings();
  EXPECT_EQ(form->KeptRuns(), 2u);
  RunDetails* details = form->Details();
  EXPECT_EQ(details->KeptRuns->text(), QStringLiteral("the last 2 runs"));
  // Changing the box is enough: both the window's value and the stored one follow, with no
  // separate save.
  details->KeptRuns->setValue(3);
  EXPECT_EQ(form->KeptRuns(), 3u);
  EXPECT_EQ(kept(), 3);
  // Zero means no limit, not that no run is kept, and the box shows words in place of the number.
  details->KeptRuns->setValue(0);
  EXPECT_EQ(details->KeptRuns->text(), QStringLiteral("every run"));
  EXPECT_EQ(kept(), 0);
  // Back to a limit of 3, which the pruning below counts on.
  details->KeptRuns->setValue(3);

  const QDir runs(QDir(config.path()).filePath(QStringLiteral("runs")));
  // A station's folder lies inside the window's records folder, with a board's record dated before
  // the runs made below. Pruning by age alone would take it first.
  ASSERT_TRUE(runs.mkpath(QStringLiteral("station_2026-01-01_06-00-00")));
  QFile board(runs.filePath(QStringLiteral("station_2026-01-01_06-00-00/2026-01-01_06-00-05_COM3.jsonl")));
  ASSERT_TRUE(board.open(QIODevice::WriteOnly));
  board.close();
  form->SetRecordFolder(runs.path());
  // A refused Start leaves a record too: five of them, of which the newest three stay.
  form->ComPortList->setEditText(QStringLiteral("ttyUSB0"));
  // Starts 1 to 3 fill the limit of 3 and remove nothing. Start 4 makes a fourth record and
  // removes the oldest, and start 5 does the same, so the note is expected only when start > 3.
  for (int start = 1; start <= 5; ++start) {
    ClickStart();
    EXPECT_EQ(form->ErrorBar->PanelText(1), QStringLiteral("Wrong COM port"));
    form->ShowDetails();
    EXPECT_EQ(details->RecordsText().contains(QStringLiteral("This Start removed the records of the 1 oldest run.")),
              start > 3)
        << start << ": " << details->RecordsText().toStdString();
  }
  // A run's report and its traffic log are removed together, so the counts of both kinds stay
  // equal. The listing does not enter subfolders, so the station's file is not among the three.
  EXPECT_EQ(runs.entryList({QStringLiteral("*.jsonl")}, QDir::Files).size(), 3);
  EXPECT_EQ(runs.entryList({QStringLiteral("*.log")}, QDir::Files).size(), 3);
  EXPECT_TRUE(board.exists()) << "a station's board is never removed";
  EXPECT_TRUE(details->RecordsText().startsWith("Records in " + runs.path())) << details->RecordsText().toStdString();
}

// FilenameEdit is left at its prompt throughout, so the error shown tells which check stopped
// Start: "Wrong COM port" for the port, "Select a correct file" once the port has passed.
TEST_F(WindowTest, StartChecksThePortTextBeforeTheFile) {
  struct Case {
    const char* port;
    const char* error;  // the file is still the prompt: a port that passes meets the file check
  };
  // Upper and lower case matter: COM3 passes and com3 does not. Holding COM3 somewhere is not
  // enough either, as USBCOM3 is refused.
  const Case cases[] = {
      {"Select port..", "Wrong COM port"},       {"", "Wrong COM port"},        {"com3", "Wrong COM port"},
      {"COM3", "Select a correct file"},         {"USBCOM3", "Wrong COM port"}, {"3COM", "Select a correct file"},
      {"/dev/ttyUSB0", "Select a correct file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    form->ComPortList->setEditText(c.port);
    // Leaves a text in the status bar, so that the empty panel expected below shows that Start
    // cleared it.
    SetErrorStatus(*form, Source::None, "Process stopped");
    ClickStart();
    EXPECT_EQ(ReadBars(), (Bars{"Error", c.error, "Status", ""}));
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet1);
    // A refused Start must leave the window ready for another try: no run flag up and the button
    // enabled.
    EXPECT_FALSE(form->InProgressFlag);
    EXPECT_TRUE(form->StartButton->isEnabled());
  }
}

TEST_F(WindowTest, StartRefusesAFileThatIsNotThere) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A port text that passes its check, so that the file check is reached.
  form->ComPortList->setEditText("COM3");
  // The untouched prompt, a folder that exists, and a file that does not: existing is not enough,
  // it must be a file.
  for (const QString& file : {QString("Select file.."), dir.path(), dir.filePath("gone.ini")}) {
    SCOPED_TRACE(file.toStdString());
    form->FilenameEdit->setText(file);
    ClickStart();
    EXPECT_EQ(form->ErrorBar->PanelText(1), "Select a correct file");
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet1);
  }
}

TEST_F(WindowTest, TheDialogsChoiceFollowsTheExtensionRule) {
  struct Case {
    const char* path;
    bool ini, zip;
  };
  // The rows expect case to be ignored and more text after the extension to be allowed: .ZIP and
  // .zipped count as zip, .INIT as ini. A cut-off .zi and a name with no dot count as neither.
  const Case cases[] = {
      {"/fw/Pack.ZIP", false, true},  {"/fw/pack.ini", true, false},  {"/fw/pack.zipped", false, true},
      {"/fw/pack.INIT", true, false}, {"/fw/pack.bin", false, false}, {"/fw.zip/pack", false, true},
      {"/fw/pack", false, false},     {"/fw/pack.zi", false, false},  {"zipfile", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The opposite choice first, so that both flags must be written.
    form->OpenDialogChoice(c.zip ? "/fw/pack.ini" : "/fw/pack.zip");
    // Puts up an error first, so that an accepted choice has to clear it.
    ShowError("Select a correct file");
    form->OpenDialogChoice(c.path);
    EXPECT_EQ(form->FilenameEdit->text(), c.path);
    // The cursor goes to the end of the text. The paths are plain ASCII, so the byte count of
    // strlen equals the number of characters.
    EXPECT_EQ(form->FilenameEdit->cursorPosition(), static_cast<int>(strlen(c.path)));
    EXPECT_EQ(form->Session.Chosen.IsIniFile, c.ini);
    EXPECT_EQ(form->Session.Chosen.IsZipFile, c.zip);
    EXPECT_EQ(form->Session.Chosen.FileName, c.path);
    // A path with neither extension is still taken into the box and the session, as checked above;
    // only the flags stay false and the error bar tells why.
    if (c.ini || c.zip)
      EXPECT_EQ(ReadBars(), (Bars{"", "", "Status", ""}));
    else
      EXPECT_EQ(ReadBars(), (Bars{"Error", "Extension of file is not correct!", "Status", ""}));
  }
}

TEST_F(WindowTest, APackageOnTheCommandLineIsTakenAsTheDialogsChoice) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The working folder belongs to the whole process, so it is kept here and put back at the end
  // for the tests that follow.
  const QString cwd = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  const QString here = QDir::currentPath();  // the temporary folder without symbolic links
  struct Case {
    QString argument, path;
    bool ini, zip;
  };
  const Case cases[] = {
      {"pack.zip", here + "/pack.zip", false, true},
      {"fw/../Pack.INI", here + "/Pack.INI", true, false},
      {"./fw/pack.ini", here + "/fw/pack.ini", true, false},
      {"/fw/pack.zip", "/fw/pack.zip", false, true},
      {"file:///fw/a%20b.zip", "/fw/a b.zip", false, true},
      {"/fw/a b#1.zip", "/fw/a b#1.zip", false, true},  // a plain path, not a URL
      {"/fw/pack.bin", "/fw/pack.bin", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument.toStdString());
    form->OpenDialogChoice(c.zip ? "/fw/pack.ini" : "/fw/pack.zip");
    ShowError("Select a correct file");
    form->OpenPackageArgument(c.argument);
    EXPECT_EQ(form->FilenameEdit->text(), c.path);
    EXPECT_EQ(form->Session.Chosen.FileName, c.path.toStdString());
    EXPECT_EQ(form->Session.Chosen.IsIniFile, c.ini);
    EXPECT_EQ(form->Session.Chosen.IsZipFile, c.zip);
    if (c.ini || c.zip)
      EXPECT_EQ(ReadBars(), (Bars{"", "", "Status", ""}));
    else
      EXPECT_EQ(ReadBars(), (Bars{"Error", "Extension of file is not correct!", "Status", ""}));
  }
  QDir::setCurrent(cwd);
}

TEST_F(WindowTest, BrowseOpensTheDialogAndTakesItsChoice) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString chosen = dir.filePath("Pack.ZIP");
  // The dialog belongs to the window and is there before Browse is clicked, so its texts can be
  // checked and an action set up for it beforehand.
  QFileDialog* dialog = form->OpenDialog1;
  EXPECT_EQ(dialog->windowTitle(), "Open existing files");
  EXPECT_EQ(dialog->nameFilters(),
            (QStringList{"File .ini .zip (*.ini *.zip)", "File .ini (*.ini)", "File .zip (*.zip)"}));
  EXPECT_EQ(dialog->selectedNameFilter(), "File .ini .zip (*.ini *.zip)");

  // Cancelled: nothing changes.
  WhenShown(dialog, [&] { dialog->reject(); });
  // Returns only when the dialog has closed, so the action must be set up before this call. For
  // the same reason the action may capture this test's locals by reference.
  form->BrowseClick();
  EXPECT_EQ(form->FilenameEdit->text(), "Select file..");

  // A typed name that does not exist is taken; Start checks it later.
  WhenShown(dialog, [&] {
    // As the operator types it into the dialog's name box.
    dialog->setDirectory(dir.path());
    // This is the object name of the name box in Qt's own file dialog; a platform's native dialog
    // would have no such child.
    QLineEdit* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    if (name == nullptr) {
      ADD_FAILURE() << "the dialog has no name box";
      // Closes the dialog after the failure is noted; otherwise BrowseClick would go on waiting
      // and the test would hang.
      dialog->reject();
      return;
    }
    name->setText("Pack.ZIP");
    // QFileDialog makes accept() protected while QDialog has it public. The call is virtual, so
    // the file dialog's own version still runs.
    static_cast<QDialog*>(dialog)->accept();
  });
  form->BrowseClick();
  EXPECT_EQ(form->FilenameEdit->text(), chosen);
  EXPECT_TRUE(form->Session.Chosen.IsZipFile);
  EXPECT_FALSE(form->Session.Chosen.IsIniFile);
}

// A drop takes a package by the same rule as the dialog and the command line: the extension,
// in any case. A name that merely holds ".zip" is none.
TEST_F(WindowTest, ADropTakesTheFirstPackageByTheDialogsRule) {
  struct Case {
    QStringList dropped;
    const char* chosen;  // nullptr: nothing changes
    bool ini, zip;
  };
  // The first package in the list wins, whichever kind it is: a.txt is passed over for b.ini, and
  // a.ini is taken before b.zip. With two extensions the last decides, so x.zip.ini is an ini
  // only.
  const Case cases[] = {
      {{"/d/a.txt", "/d/b.ini"}, "/d/b.ini", true, false},
      {{"/d/Pack.ZIP"}, "/d/Pack.ZIP", false, true},
      {{"/d/FW.Ini"}, "/d/FW.Ini", true, false},
      {{"/d/x.zip.ini"}, "/d/x.zip.ini", true, false},
      {{"/d/a.ini", "/d/b.zip"}, "/d/a.ini", true, false},
      {{"/d/fw.zip.d/notes.txt", "/d/b.ini"}, "/d/b.ini", true, false},
      {{"/d/fw.zip.txt"}, nullptr, false, false},
      {{}, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dropped.join(' ').toStdString());
    form->FilenameEdit->setText("Select file..");
    // Lowers the flags left by the previous case, so that a drop that changes nothing cannot pass
    // or fail by them.
    form->Session.Chosen.IsIniFile = form->Session.Chosen.IsZipFile = false;
    ShowError("Extension of file is not correct!");
    form->FormDropFiles(c.dropped);
    EXPECT_EQ(form->FilenameEdit->text(), c.chosen ? c.chosen : "Select file..");
    EXPECT_EQ(form->Session.Chosen.IsIniFile, c.ini);
    EXPECT_EQ(form->Session.Chosen.IsZipFile, c.zip);
    // A drop never writes to the bars.
    EXPECT_EQ(form->ErrorBar->PanelText(1), "Extension of file is not correct!");
  }
}

// Goes through the window's event handlers, where the test above calls FormDropFiles directly: the
// URLs must become local paths, and the text file must be passed over.
TEST_F(WindowTest, FilesDroppedOnTheWindowArriveAsADrop) {
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile("/d/a.txt"), QUrl::fromLocalFile("/d/fw.zip")});
  // The events only point to the mime data, so data has to outlive both of them.
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(form.get(), &enter);
  // In a real drag Qt delivers the drop only to a widget that accepted the drag, so this
  // acceptance matters as much as the drop itself.
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(form.get(), &drop);
  EXPECT_EQ(form->FilenameEdit->text(), "/d/fw.zip");
  EXPECT_TRUE(form->Session.Chosen.IsZipFile);
}

TEST_F(WindowTest, ADropDuringARunIsIgnored) {
  form->FormDropFiles({"/d/first.ini"});
  // Only the flag is raised; no run is going. TearDown lowers it again so that the window can
  // close.
  form->InProgressFlag = true;
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile("/d/second.zip")});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(form.get(), &enter);
  EXPECT_FALSE(enter.isAccepted());
  // Calls the handler directly, past the refused drag, to show that it turns files away during a
  // run by itself.
  form->FormDropFiles({"/d/second.zip"});
  EXPECT_EQ(form->FilenameEdit->text(), "/d/first.ini");
  EXPECT_EQ(form->Session.Chosen.FileName, "/d/first.ini");
  EXPECT_TRUE(form->Session.Chosen.IsIniFile);
  EXPECT_FALSE(form->Session.Chosen.IsZipFile);
}

TEST_F(WindowTest, ThePortPromptGivesWayToAClickAndComesBackWhenLeftEmpty) {
  form->show();
  QLineEdit* edit = form->ComPortList->lineEdit();
  // Sends the box a focus-out event with the given reason. The real focus does not move, so the
  // result does not depend on the window system.
  auto leave = [&](Qt::FocusReason reason) {
    QFocusEvent out(QEvent::FocusOut, reason);
    QCoreApplication::sendEvent(form->ComPortList, &out);
  };

  QTest::mouseClick(edit, Qt::LeftButton);
  EXPECT_EQ(form->ComPortList->currentText(), "");
  EXPECT_EQ(form->Session.PortName, "");
  leave(Qt::PopupFocusReason);  // opening the list is not leaving the box
  EXPECT_EQ(form->ComPortList->currentText(), "");
  leave(Qt::TabFocusReason);
  EXPECT_EQ(form->ComPortList->currentText(), "Select port..");
  // The session's port name follows the box, prompt included; Start refuses that text as a wrong
  // port.
  EXPECT_EQ(form->Session.PortName, "Select port..");

  // A text other than the prompt is the operator's own, so neither the click nor leaving the box
  // may change it.
  form->ComPortList->setEditText("COM7");
  QTest::mouseClick(edit, Qt::LeftButton);
  EXPECT_EQ(form->ComPortList->currentText(), "COM7");
  leave(Qt::MouseFocusReason);
  EXPECT_EQ(form->ComPortList->currentText(), "COM7");
  EXPECT_EQ(form->Session.PortName, "COM7");
}

TEST_F(WindowTest, PickingAPortClearsTheErrorBar) {
  form->ComPortList->addItem("COM1");
  // Fills both bars, so the check below can tell that picking a port clears the error and leaves
  // the status text alone.
  SetErrorStatus(*form, Source::Port, "Wrong COM port");
  SetErrorStatus(*form, Source::None, "Process stopped");
  form->ComPortList->setCurrentIndex(0);
  // setCurrentIndex does not emit activated, which Qt keeps for a choice by the user, so the test
  // emits it itself.
  emit form->ComPortList->activated(0);
  EXPECT_EQ(ReadBars(), (Bars{"", "", "Status", "Process stopped"}));
  EXPECT_EQ(form->Session.PortName, "COM1");
}

TEST_F(WindowTest, OpeningThePortListKeepsTheTextAndReportsNothing) {
  form->show();
  // An entry put in by hand to stand for an outdated list; it must be gone once the list has been
  // opened.
  form->ComPortList->addItem("COM99");
  form->ComPortList->setEditText("COM5");
  // Opening the popup rebuilds the list of ports. The typed COM5 has to survive that, in the box
  // and in the session.
  form->ComPortList->showPopup();
  form->ComPortList->hidePopup();
  EXPECT_EQ(form->ComPortList->currentText(), "COM5");
  EXPECT_EQ(form->Session.PortName, "COM5");
  EXPECT_EQ(form->ComPortList->findText("COM99"), -1);  // the list was made afresh
  EXPECT_EQ(ReadBars(), (Bars{"", "", "Status", ""}));
  EXPECT_EQ(form->SerialPort->LastErrorCode(), 0);  // every probe closed its port again
}

}  // namespace
}  // namespace korvane::test
