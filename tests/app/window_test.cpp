// The window after start-up, its look, the reporting rules on its bars, and its close.
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QMessageBox>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimer>
#include <thread>
#include <QtTest/QTest>
#include <climits>
#include <stdexcept>

#include "WindowFixture.h"
#include "app/GuardedApplication.h"

namespace korvane::test {
namespace {

// Drives the main window through the fixture's form and reads its widgets back, from texts,
// geometry and colours to reports, progress and closing. Reports enter through SetErrorStatus:
// Source::None writes the status bar, the other sources used here write the error bar, and the two
// run flags decide what is taken. The tests set InProgressFlag by hand to stand for a run, so
// nothing is sent to a port. Calls from another thread show in the controls after the event loop
// has run. ReadBars gives both bars as four texts: error label, error text, status label, status
// text.
const QColor kTeal(0x00, 0x9D, 0xA1);

TEST_F(WindowTest, StartsIdleOnPageMainWithPromptsAndEmptyBars) {
  EXPECT_EQ(form->windowTitle(), "Korvane");
  EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet1);
  // The form is not shown yet, so isVisible would be false for any child; isVisibleTo tells
  // whether the tab bar would appear once the form is shown.
  EXPECT_FALSE(form->PageControl1->tabBar()->isVisibleTo(form.get()));
  EXPECT_EQ(form->PageControl1->tabText(0), "Main");
  EXPECT_EQ(form->PageControl1->tabText(1), "Downloading..");

  EXPECT_EQ(form->FilenameEdit->text(), "Select file..");
  EXPECT_TRUE(form->FilenameEdit->isReadOnly());
  EXPECT_EQ(form->ComPortList->currentText(), "Select port..");
  EXPECT_TRUE(form->ComPortList->isEditable());
  EXPECT_EQ(form->Browse->text(), ". . .");
  EXPECT_EQ(form->StartButton->text(), "Start");
  EXPECT_EQ(form->ExitButton->text(), "Exit");
  EXPECT_EQ(form->StopButton->text(), "Stop");
  EXPECT_EQ(form->FilenameLabel->text(), "Filename");
  EXPECT_EQ(form->ComPortLabel->text(), "Port");
  EXPECT_EQ(form->Label1->text(), "RX address");
  EXPECT_EQ(form->Label2->text(), "Device name");
  EXPECT_TRUE(form->AddressEdit->text().isEmpty());
  EXPECT_TRUE(form->DeviceName->text().isEmpty());

  EXPECT_FALSE(form->InProgressFlag);
  EXPECT_FALSE(form->StopRequestedFlag);
  EXPECT_FALSE(form->Session.Chosen.IsIniFile);
  EXPECT_FALSE(form->Session.Chosen.IsZipFile);
  // The session starts with the prompts themselves as file and port name, so "nothing chosen yet"
  // is not an empty string here.
  EXPECT_EQ(form->Session.Chosen.FileName, "Select file..");
  EXPECT_EQ(form->Session.PortName, "Select port..");

  EXPECT_EQ(ReadBars(), (Bars{"", "", "Status", ""}));
  EXPECT_EQ(form->ProgressBar1->value(), 0);
  EXPECT_EQ(form->ProgressBar2->value(), 0);

  EXPECT_FALSE(form->IniFileMemo->isVisibleTo(form.get()));
  EXPECT_FALSE(form->IniFileMemo->isEnabled());
  EXPECT_FALSE(form->SerialPort->LastErrorCode());
}

TEST_F(WindowTest, IsAFixedTopmostWindowWithoutMaximiseThatAcceptsDrops) {
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(form->minimumSize(), QSize(347, 197));
  EXPECT_EQ(form->maximumSize(), QSize(347, 197));
  const Qt::WindowFlags flags = form->windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_TRUE(form->acceptDrops());
  EXPECT_FALSE(form->windowIcon().isNull());
  // value(0) gives an invalid QSize when the icon has no sizes, so an empty icon fails the
  // comparison instead of reading past the list.
  EXPECT_EQ(form->windowIcon().availableSizes().value(0), QSize(32, 32));
}

TEST_F(WindowTest, ControlsSitWhereTheLayoutPutsThem) {
  form->show();
  // Each rectangle is x, y, width, height in the parent's coordinates. The lower rows depend on
  // each other: ProgressBar1 ends at 112 + 22 = 134, where ProgressBar2 starts; ErrorBar ends at
  // 145 + 26 = 171, where StatusBar starts; and 171 + 26 = 197 is the window's height. Changing
  // one height means moving what lies below it.
  struct Place {
    QWidget* control;
    QRect geometry;
  };
  const Place places[] = {
      {form->PageControl1, {0, 0, 347, 152}},  {form->FilenameLabel, {8, 14, 65, 23}},
      {form->FilenameEdit, {80, 14, 201, 26}}, {form->Browse, {288, 14, 35, 28}},
      {form->ComPortLabel, {8, 48, 65, 23}},   {form->ComPortList, {80, 48, 104, 23}},
      {form->StartButton, {80, 88, 81, 43}},   {form->ExitButton, {200, 88, 81, 43}},
      {form->VersionLabel, {232, 56, 49, 23}}, {form->Label1, {12, 16, 84, 23}},
      {form->AddressEdit, {104, 16, 49, 23}},  {form->Label2, {12, 48, 84, 23}},
      {form->DeviceName, {104, 48, 104, 23}},  {form->StopButton, {232, 16, 81, 55}},
      {form->ProgressBar1, {0, 112, 339, 22}}, {form->ProgressBar2, {0, 134, 339, 10}},
      {form->ErrorBar, {0, 145, 347, 26}},     {form->StatusBar, {0, 171, 347, 26}},
  };
  for (const Place& place : places)
    EXPECT_EQ(place.control->geometry(), place.geometry) << place.control->objectName().toStdString();
  // The pages fill the page control: their controls' positions are the window's.
  EXPECT_EQ(form->TabSheet1->geometry(), QRect(0, 0, 347, 152));
}

TEST_F(WindowTest, TabOrderFollowsTheLayout) {
  // Walks the focus chain from first and collects the named controls in the order met. The chain
  // also holds widgets that are not listed, such as labels, and these are passed over.
  auto order = [](QWidget* first, const QList<QWidget*>& named) {
    QList<QWidget*> seen;
    for (QWidget* w = first; seen.size() < named.size(); w = w->nextInFocusChain()) {
      if (named.contains(w) && !seen.contains(w)) seen << w;
      // The focus chain is a ring. Without this stop, a named control missing from it would keep
      // the loop going for ever; with it the list comes back short and the comparison fails.
      if (w->nextInFocusChain() == first) break;
    }
    return seen;
  };
  const QList<QWidget*> page1{form->FilenameEdit, form->Browse, form->ComPortList, form->StartButton, form->ExitButton};
  EXPECT_EQ(order(form->FilenameEdit, page1), page1);
  // The second page is walked from its own first control, so the order between the two pages is
  // left open.
  const QList<QWidget*> page2{form->AddressEdit, form->DeviceName, form->StopButton};
  EXPECT_EQ(order(form->AddressEdit, page2), page2);
}

TEST_F(WindowTest, ShowsTheHintsOfTheLayout) {
  EXPECT_EQ(form->StopButton->toolTip(), "You can stop process by clicking on this button");
  EXPECT_EQ(form->AddressEdit->toolTip(), "RX address");
  EXPECT_EQ(form->ProgressBar1->toolTip(), "General progress of downloading");
  EXPECT_EQ(form->ProgressBar2->toolTip(), "Visualization of timeout packets");
  EXPECT_EQ(form->Browse->toolTip(), "Click here to show open file dialog");
  EXPECT_EQ(form->ComPortList->toolTip(), "Edit directly or open drop list");
  // The hint has to mention the browse button by its caption, ". . ."; the rest of its wording is
  // free.
  EXPECT_TRUE(form->FilenameEdit->toolTip().contains(". . ."));
}

TEST_F(WindowTest, DrawsInTealWithWhiteLabelsAndColouredProgressBars) {
  form->show();
  // The points sampled below are window coordinates, which equal image pixels at a device pixel
  // ratio of 1.
  const QImage main = form->grab().toImage();
  EXPECT_EQ(main.pixelColor(3, 3), kTeal);                            // the page, above the labels
  EXPECT_EQ(main.pixelColor(10, 16), kTeal);                          // FilenameLabel's opaque background
  EXPECT_EQ(main.pixelColor(200, 140), kTeal);                        // the page below the buttons
  // rgb() compares plain 8-bit channels, while == on QColor also compares the colour's spec and
  // its wider channels.
  EXPECT_EQ(main.pixelColor(85, 17).rgb(), QColor(Qt::white).rgb());  // FilenameEdit
  EXPECT_EQ(form->FilenameLabel->palette().color(QPalette::WindowText), QColor(Qt::white));
  EXPECT_EQ(form->FilenameEdit->palette().color(QPalette::Text), QColor(0x20, 0x20, 0x20));
  // The status bars keep the platform's colours.
  EXPECT_NE(main.pixelColor(30, 180), kTeal);

  // The progress bars are on the second page, so it has to be in front before the grab. The points
  // are the middles of the bars: y 123 is 112 + 11 and y 139 is 134 + 5, both at x 170, about half
  // of 339.
  form->PageControl1->setCurrentWidget(form->TabSheet2);
  form->ProgressBar1->setValue(100);
  form->ProgressBar2->setValue(100);
  const QImage run = form->grab().toImage();
  EXPECT_EQ(run.pixelColor(170, 123), QColor(0x00, 0x80, 0xFF));
  EXPECT_EQ(run.pixelColor(170, 139), QColor(0xFF, 0x00, 0x00));
}

TEST_F(WindowTest, UsesTheDosisFontsFromItsOwnResources) {
  for (int handle : form->FontHandles()) {
    // Qt's font ids start at 0, and -1 means that the font did not load.
    ASSERT_GE(handle, 0);
    EXPECT_EQ(QFontDatabase::applicationFontFamilies(handle), QStringList{"Dosis"});
  }
  // The casts give the braced list one element type; a list of mixed pointer types would not
  // compile in a range-for.
  for (QWidget* control : {static_cast<QWidget*>(form->StartButton), static_cast<QWidget*>(form->FilenameLabel),
                           static_cast<QWidget*>(form->StatusBar)}) {
    // QFontInfo describes the font that Qt really matched, where QFont would repeat the one asked
    // for. A substitute for a missing Dosis is therefore noticed.
    const QFontInfo info(control->font());
    EXPECT_EQ(info.family(), "Dosis") << control->objectName().toStdString();
    EXPECT_EQ(info.styleName(), "Bold") << control->objectName().toStdString();
    EXPECT_EQ(info.pixelSize(), 16) << control->objectName().toStdString();
  }
  for (QWidget* edit : {static_cast<QWidget*>(form->FilenameEdit), static_cast<QWidget*>(form->ComPortList),
                        static_cast<QWidget*>(form->AddressEdit), static_cast<QWidget*>(form->DeviceName)}) {
    const QFontInfo info(edit->font());
    EXPECT_EQ(info.family(), "Dosis") << edit->objectName().toStdString();
    EXPECT_EQ(info.styleName(), "Book") << edit->objectName().toStdString();
    EXPECT_EQ(info.pixelSize(), 16) << edit->objectName().toStdString();
  }
}

TEST_F(WindowTest, ClosingWhenIdleEndsTheWindowAndReleasesBothFonts) {
  form->show();
  // Copied before the close, which resets the form's own handles to -1; the old ids are needed to
  // ask Qt whether the fonts are gone.
  const std::array<int, 2> handles = form->FontHandles();
  ASSERT_GE(handles[0], 0);
  ASSERT_GE(handles[1], 0);

  EXPECT_TRUE(form->close());
  EXPECT_FALSE(form->isVisible());
  // An id that Qt no longer knows has no families. This shows the fonts were released, which the
  // -1 handles alone would not.
  for (int handle : handles) EXPECT_TRUE(QFontDatabase::applicationFontFamilies(handle).isEmpty());
  EXPECT_EQ(form->FontHandles(), (std::array<int, 2>{-1, -1}));
  EXPECT_EQ(form->SerialPort->LastErrorCode(), 0);
}

TEST_F(WindowTest, VersionLabelShowsTheProgramsVersion) {
  EXPECT_EQ(form->VersionLabel->text(), QString("v %1 . %2").arg(KORVANE_VERSION_MAJOR).arg(KORVANE_VERSION_MINOR));
}

TEST(VersionLabel, ReadsTheFirstTwoNumbersAndIsEmptyWithoutAVersion) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    const char* content;  // nullptr: no resource at all
    const char* label;
  };
  // A label needs two leading numbers separated by a dot; what follows them, even a newline, does
  // not matter. "1" and "one.two" give an empty label, and so does 70000, which is a number but
  // more than 16 bits hold.
  const Case cases[] = {
      {"1.0.0.0\n", "v 1 . 0"}, {"2.13.0.0", "v 2 . 13"}, {nullptr, ""}, {"", ""}, {"1", ""},
      {"one.two", ""},          {"70000.1.0.0", ""},
  };
  for (const Case& c : cases) {
    const QString path = dir.filePath("VERSION");
    QFile::remove(path);
    if (c.content) {
      // The file object ends with this block, which flushes and closes it before ReadVersionLabel
      // opens the path.
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(c.content);
    }
    // The -1 marks show whether the outputs were written: when the label is empty, major must
    // still hold its -1.
    int major = -1, minor = -1;
    EXPECT_EQ(ReadVersionLabel(path, &major, &minor), c.label) << (c.content ? c.content : "(none)");
    if (QString(c.label).isEmpty()) {
      EXPECT_EQ(major, -1);
    }
  }
}

// The reporting table: what one report does to the bars under each state of the run flags.
TEST_F(WindowTest, ReportsFollowTheRunFlags) {
  struct Case {
    const char* name;
    bool inProgress, stopRequested;
    Source source;
    std::string message;
    Bars expected;  // from the bars {"Error", "Old", "Status", "Downloading.."}
  };
  // Four rules are covered. An error during a run also sets the status to "Process stopped"; once
  // a stop is requested, errors are dropped and "Old" stays; a status text is taken whatever the
  // flags; and an empty error clears the error bar's label along with its text, yet still ends a
  // run's status as "Process stopped".
  const Case cases[] = {
      {"error without a run",
       false,
       false,
       Source::Port,
       "Wrong COM port",
       {"Error", "Wrong COM port", "Status", "Downloading.."}},
      {"error during a run", true, false, Source::Port, "Timeout!", {"Error", "Timeout!", "Status", "Process stopped"}},
      {"error after a stop", true, true, Source::Port, "Timeout!", {"Error", "Old", "Status", "Downloading.."}},
      {"status after a stop",
       true,
       true,
       Source::None,
       "User stopped process..",
       {"Error", "Old", "Status", "User stopped process.."}},
      {"empty error without a run", false, false, Source::Package, "", {"", "", "Status", "Downloading.."}},
      {"empty error during a run", true, false, Source::Port, "", {"", "", "Status", "Process stopped"}},
      {"status without a run",
       false,
       false,
       Source::None,
       "Downloading OK",
       {"Error", "Old", "Status", "Downloading OK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both flags are cleared before the bars are seeded, since a stop left over from the case
    // before would drop the "Old" error. The case's own flags are set after the seeding.
    form->InProgressFlag = false;
    form->StopRequestedFlag = false;
    SetErrorStatus(*form, Source::Package, "Old");
    SetErrorStatus(*form, Source::None, "Downloading..");
    form->InProgressFlag = c.inProgress;
    form->StopRequestedFlag = c.stopRequested;
    SetErrorStatus(*form, c.source, c.message);
    EXPECT_EQ(ReadBars(), c.expected);
    // Reports change no flag.
    EXPECT_EQ(form->InProgressFlag, c.inProgress);
    EXPECT_EQ(form->StopRequestedFlag, c.stopRequested);
  }
}

TEST_F(WindowTest, ReportsFromTheRunsThreadReachTheControlsInOrder) {
  form->show();
  // Set before the thread starts, because the error at the thread's end writes "Process stopped"
  // only during a run.
  form->InProgressFlag = true;
  form->PageControl1->setCurrentWidget(form->TabSheet2);
  std::thread run([this] {
    SetErrorStatus(*form, Source::None, "Downloading..");
    form->SetAddressText("0x10");
    form->ShowProgress(Bar::Packets, {0, 99, 40, 1});
    form->ShowProgress(Bar::Packets, {0, 99, 60, 1});
    form->ShowProgress(Bar::Answer, {0, 40, 25, 1});
    SetErrorStatus(*form, Source::Port, "Timeout!", "0x10, image transfer: no answer in 10 tries.");
  });
  // join waits for the thread but runs no event loop, so all its reports are made and still
  // undrawn at the next check.
  run.join();
  // Nothing is drawn from the run's thread: the window shows it when its loop runs.
  EXPECT_EQ(ReadBars(), (Bars{"", "", "Status", ""}));
  QCoreApplication::processEvents();
  // "Process stopped" has replaced the earlier "Downloading..", and below the packets bar stands
  // at 60 rather than 40: the last report won, as it does when the order is kept.
  EXPECT_EQ(ReadBars(), (Bars{"Error", "Timeout!", "Status", "Process stopped"}));
  EXPECT_EQ(form->AddressEdit->text(), "0x10");
  EXPECT_EQ(form->ProgressBar1->value(), 60);
  EXPECT_EQ(form->ProgressBar2->value(), 25);
  // The longer fourth argument of the report does not enter the bar's text; it becomes the
  // tooltip, and the marker is shown with it.
  EXPECT_EQ(form->ErrorBar->toolTip(), "0x10, image transfer: no answer in 10 tries.");
  EXPECT_TRUE(form->ErrorBar->MarkerShown());

  // A stop puts the answer wait's bar at its start; what the run sends after it does not move it.
  form->StopButton->click();
  EXPECT_TRUE(form->StopRequestedFlag);
  EXPECT_FALSE(form->ExitButton->isEnabled());
  EXPECT_EQ(form->ProgressBar2->value(), 0);
  EXPECT_EQ(form->StatusBar->PanelText(1), "User stopped process..");
  // The late values differ from what is on screen: an answer bar that took them would read 30
  // instead of 0, and an accepted error would turn the status into "Process stopped".
  std::thread late([this] {
    form->ShowProgress(Bar::Answer, {0, 40, 30, 1});
    // The stop drops the error reports that follow, not the status texts.
    SetErrorStatus(*form, Source::Port, "Timeout!");
  });
  late.join();
  // The bars are drawn at most every 40 ms: past that, the late state is taken (and dropped).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  QCoreApplication::processEvents();
  EXPECT_EQ(form->ProgressBar2->value(), 0);
  EXPECT_EQ(form->StatusBar->PanelText(1), "User stopped process..");
}

TEST_F(WindowTest, CloseRequestsDuringARunBecomeStopRequestsEachTime) {
  form->show();
  form->InProgressFlag = true;
  // The second round closes with StopRequestedFlag already set, so a repeated request has to act
  // like the first. The status text and Exit button are put back at the start of each round, or
  // the second round would pass on what the first one left.
  for (int attempt = 0; attempt < 2; ++attempt) {
    form->StatusBar->SetPanelText(1, "Downloading..");
    form->ExitButton->setEnabled(true);
    // close() returns false when the window ignores the close event.
    EXPECT_FALSE(form->close());
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->StopRequestedFlag);
    EXPECT_FALSE(form->ExitButton->isEnabled());
    EXPECT_EQ(form->StatusBar->PanelText(1), "User stopped process..");
  }
  // Fonts stay while the window stays.
  for (int handle : form->FontHandles()) EXPECT_GE(handle, 0);
}

TEST_F(WindowTest, ProgressBarsFollowTheCoresBarState) {
  struct Case {
    BarState state;
    int minimum, maximum, value;
  };
  // The first three numbers of a state are start, end and position. In the last case 5,000,000,000
  // is beyond a 32-bit int, whose maximum is 2,147,483,647: end and position both come out as
  // INT_MAX, a full bar instead of an overflowed one.
  const Case cases[] = {
      {{0, 9, 4, 1}, 0, 9, 4},
      {{0, 9, 12, 1}, 0, 9, 9},  // past the end: the bar is full
      {{5, 9, 0, 1}, 5, 9, 5},   // before the start: the bar is empty
      {{0, 0, 0, 1}, 0, 1, 0},   // one packet: an empty bar, never the busy animation
      {{0, 5000000000, 5000000000, 1}, 0, INT_MAX, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.Max);
    // Called on the window's own thread, the bar has to change before ShowProgress returns; no
    // event loop runs before the checks, unlike for the reports of a run's thread.
    form->ShowProgress(Bar::Packets, c.state);
    EXPECT_EQ(form->ProgressBar1->minimum(), c.minimum);
    EXPECT_EQ(form->ProgressBar1->maximum(), c.maximum);
    EXPECT_EQ(form->ProgressBar1->value(), c.value);
  }
}

TEST_F(WindowTest, RestoreItemsClearsTheRunsDisplaysOnly) {
  form->DeviceName->setText("KV");
  form->AddressEdit->setText("0x10");
  SetErrorStatus(*form, Source::Port, "Timeout!");
  SetErrorStatus(*form, Source::None, "Process stopped");
  // The session's bars are left at 9 of 9 and 17 of 40, so a reset that kept these states would
  // not bring the widgets to 0.
  form->Session.PacketsBar.Setup(0, 9, 9, 1);
  form->Session.AnswerBar.Setup(0, 40, 17, 1);
  form->PageControl1->setCurrentWidget(form->TabSheet2);

  form->RestoreItems();

  EXPECT_TRUE(form->DeviceName->text().isEmpty());
  EXPECT_TRUE(form->AddressEdit->text().isEmpty());
  EXPECT_EQ(ReadBars(), (Bars{"", "", "Status", ""}));
  EXPECT_EQ(form->ProgressBar1->value(), 0);
  EXPECT_EQ(form->ProgressBar2->value(), 0);
  // Clearing the displays does not turn the page: the caller stays on the one it was on.
  EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet2);
}

// What a handler throws is caught by the application, shown, and the window goes on.
TEST_F(WindowTest, AnExceptionFromAHandlerIsShownAndTheWindowGoesOn) {
  class Throwing : public QObject {
   public:
    // Throws for QEvent::User alone, so other events the object receives are handled as usual.
    bool event(QEvent* e) override {
      if (e->type() == QEvent::User) throw std::runtime_error("the records folder's name cannot be read");
      return QObject::event(e);
    }
  } thrower;
  // The test binary has to run under a GuardedApplication; under a plain QApplication the cast
  // gives null and the test ends here.
  auto* application = dynamic_cast<GuardedApplication*>(QCoreApplication::instance());
  ASSERT_NE(application, nullptr);
  QEvent event(QEvent::User);
  // sendEvent passes through the application's notify, so the exception is stopped before it
  // reaches this line, and the event counts as not handled.
  EXPECT_FALSE(QCoreApplication::sendEvent(&thrower, &event));
  EXPECT_EQ(application->LastError(), "Unexpected error: the records folder's name cannot be read!");
  // The box is looked for after the loop has run. It must not block: a box waiting for its answer
  // in there would keep processEvents from returning.
  QCoreApplication::processEvents();
  bool shown = false;
  // topLevelWidgets returns a list of its own, so closing a box inside the loop does not disturb
  // the iteration. The box is recognised by its text, which has to be the whole of LastError.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->text() == application->LastError()) {
      shown = true;
      box->close();
    }
  EXPECT_TRUE(shown);
  // The window still takes its controls.
  form->FormDropFiles({"/d/fw.zip"});
  EXPECT_EQ(form->FilenameEdit->text(), "/d/fw.zip");
}

}  // namespace
}  // namespace korvane::test
