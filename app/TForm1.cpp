#include "app/TForm1.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTabBar>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <exception>

#include "app/FileNameText.h"
#include "app/RunDetails.h"
#include "app/StationView.h"
#include "core/Ledger.h"
#include "link/Pause.h"
#include "core/RunFiles.h"
#include "core/SerialSource.h"
#include "core/TrustedKeys.h"
#include "core/RunHistory.h"
#include "link/Bus485.h"
#include "link/PortList.h"
#include "package/Package.h"
#include "programming/BoardSerials.h"
#include "programming/PackageSteps.h"
#include "programming/RunDriver.h"
#include "programming/Station.h"

// The resources live in a static library; without this the linker may leave them out.
static void InitKorvaneResources() { Q_INIT_RESOURCE(korvane); }

namespace korvane {
namespace {

const QColor kTeal(0x00, 0x9D, 0xA1);
const QColor kEditText(0x20, 0x20, 0x20);
const QString kFilePrompt = QStringLiteral("Select file..");
const QString kPortPrompt = QStringLiteral("Select port..");

const char* const kFontResources[2] = {":/DOSIS_BOLD", ":/DOSIS_BOOK"};

QString ProgressBarStyle(const char* chunkColour) {
  return QStringLiteral(
             "QProgressBar { background-color: white; border: 1px solid #A0A0A0; }"
             "QProgressBar::chunk { background-color: %1; }")
      .arg(QLatin1String(chunkColour));
}

int ClampToInt(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX)); }

// A run whose board takes a serial, as korvane-cli's plain run binds one: scanned is what the
// Serial entry held at Start (a scan's), recordFile the run's report for its row.
RunResult DriveWithSerials(Session& session, RunFrontEnd& frontEnd, const SerialOptions& serials,
                           const std::string& scanned, const std::string& recordFile, const std::atomic<bool>& stop,
                           std::string* rowError) {
  const SerialRequest request{serials.Source, serials.Pattern, serials.Ledger, serials.AllowRepeat, recordFile};
  const auto scan = [&scanned](ScanSource& scans) { return scans.Feed(scanned); };
  RunContext context;
  context.StationHost = StationHostName();
  const auto stopped = [&stop] { return stop.load(); };
  // The line's database out of reach: the status says so, and it is tried again every few
  // seconds until it answers or Stop.
  const auto away = [&session, &stopped](const std::string& text) {
    session.Op.PutStatusString(text + "; trying again every " + std::to_string(kLedgerRetryMs / 1000) + " s", false,
                               Source::None);
    return PauseUnlessStopped(kLedgerRetryMs, stopped);
  };
  return DriveWithSerial(session, frontEnd, request, context, stopped, scan, away, rowError);
}

}  // namespace

QString ReadVersionLabel(const QString& resourcePath, int* major, int* minor) {
  QFile file(resourcePath);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QList<QByteArray> parts = file.readAll().trimmed().split('.');
  if (parts.size() < 2) return {};
  bool majorOk = false;
  bool minorOk = false;
  const uint majorNumber = parts[0].toUInt(&majorOk);
  const uint minorNumber = parts[1].toUInt(&minorOk);
  // A file version carries 16-bit numbers.
  if (!majorOk || !minorOk || majorNumber > 0xFFFF || minorNumber > 0xFFFF) return {};
  if (major) *major = static_cast<int>(majorNumber);
  if (minor) *minor = static_cast<int>(minorNumber);
  return QStringLiteral("v %1 . %2").arg(majorNumber).arg(minorNumber);
}

TForm1::TForm1(QWidget* parent) : QWidget(parent), SerialPort(CreateSystemSerialPort()), Session(*this, *SerialPort) {
  InitKorvaneResources();
  setupUi(this);
  FormCreate();
}

TForm1::~TForm1() {
  if (worker_ != nullptr) {
    // The window goes while a run is under way: the run is stopped and waited for.
    StopRequestedFlag = true;
    worker_->wait();
    delete worker_;
    worker_ = nullptr;
  }
  FormClose();
}

void TForm1::FormCreate() {
  setWindowTitle(QStringLiteral("Korvane"));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
  setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
  setFixedSize(347, 197);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  setAcceptDrops(true);

  // During a run the worker reads the session; Start takes the choices over again.
  connect(FilenameEdit, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (!runActive_) Session.Chosen.FileName = CoreFileName(text);
  });
  connect(ComPortList, &QComboBox::editTextChanged, this, [this](const QString& text) {
    if (!runActive_) Session.PortName = text.toStdString();
    ShowPortText(text);
  });

  Browse->setText(QStringLiteral(". . ."));
  FilenameEdit->setText(kFilePrompt);
  ComPortList->setEditText(kPortPrompt);
  Session.Chosen.FileName = CoreFileName(FilenameEdit->text());
  Session.PortName = ComPortList->currentText().toStdString();
  StopButton->setToolTip(QStringLiteral("You can stop process by clicking on this button"));

  OpenDialog1 = new QFileDialog(this, QStringLiteral("Open existing files"));
  OpenDialog1->setNameFilters({QStringLiteral("File .ini .zip (*.ini *.zip)"), QStringLiteral("File .ini (*.ini)"),
                               QStringLiteral("File .zip (*.zip)")});
  OpenDialog1->selectNameFilter(OpenDialog1->nameFilters().first());
  OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
  // The dialog does not insist that a typed name exists; Start checks it.
  OpenDialog1->setFileMode(QFileDialog::AnyFile);
  OpenDialog1->setViewMode(QFileDialog::Detail);
  OpenDialog1->setSizeGripEnabled(true);

  PageControl1->tabBar()->hide();
  PageControl1->setCurrentWidget(TabSheet1);

  LoadFonts();
  ApplyLookAndFeel();

  InProgressFlag = false;
  StopRequestedFlag = false;

  VersionLabel->setText(ReadVersionLabel(QStringLiteral(":/VERSION")));

  ComPortList->installEventFilter(this);
  ComPortList->lineEdit()->installEventFilter(this);
  connect(StartButton, &QPushButton::clicked, this, &TForm1::StartButtonClick);
  connect(StopButton, &QPushButton::clicked, this, &TForm1::StopButtonClick);
  connect(ExitButton, &QPushButton::clicked, this, &TForm1::ExitButtonClick);
  connect(Browse, &QPushButton::clicked, this, &TForm1::BrowseClick);
  connect(ComPortList, &PortComboBox::dropDown, this, &TForm1::ComPortListDropDown);
  connect(ComPortList, &QComboBox::activated, this, &TForm1::ComPortListSelect);

  Session.Record.Attach(Summary);
  for (StatusPanels* bar : {ErrorBar, StatusBar}) connect(bar, &StatusPanels::clicked, this, &TForm1::ShowDetails);
  auto* f2 = new QShortcut(QKeySequence(Qt::Key_F2), this);
  f2->setContext(Qt::WindowShortcut);
  connect(f2, &QShortcut::activated, this, &TForm1::ShowDetails);
  // F4: the chosen package and port as a production station, in a window of its own.
  auto* f4 = new QShortcut(QKeySequence(Qt::Key_F4), this);
  f4->setContext(Qt::WindowShortcut);
  connect(f4, &QShortcut::activated, this, [this] {
    if (!runActive_) OpenStation(FilenameEdit->text(), {ComPortList->currentText()});
  });
  StartButton->setToolTip(
      QStringLiteral("Download the package into the devices on the port (F4: a production "
                     "station that programs board after board)"));
}

StationView* TForm1::OpenStation(const QString& package, const QStringList& ports) {
  if (station_ != nullptr) {
    station_->raise();
    station_->activateWindow();
    return station_;
  }
  station_ = new StationView(package, ports, recordFolder_, this);
  station_->setAttribute(Qt::WA_DeleteOnClose);
  station_->setFont(font());
  station_->resize(std::min<int>(4, static_cast<int>(ports.size())) * 400 + 40, ports.size() > 4 ? 820 : 440);
  // The package and the port are the station's while it is open: no run of the window beside it.
  for (QWidget* control : std::initializer_list<QWidget*>{StartButton, Browse, FilenameEdit, ComPortList})
    control->setEnabled(false);
  connect(station_, &QObject::destroyed, this, [this] {
    station_ = nullptr;
    for (QWidget* control : std::initializer_list<QWidget*>{StartButton, Browse, FilenameEdit, ComPortList})
      control->setEnabled(true);
  });
  station_->SetStationFiles(stationFiles_);
  if (serials_.Active()) {
    SerialOptions serials = serials_;
    serials.Ledger = CoreFileName(LedgerPath());
    station_->SetSerials(serials);
  }
  station_->show();
  station_->Start();
  return station_;
}

template <typename Fn>
void TForm1::OnWindowThread(Fn fn) {
  if (QThread::currentThread() == thread())
    fn();
  else
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void TForm1::ShowPortText(const QString& text) {
  // A long path shows its end (the device's own name); the tooltip holds all of it.
  ComPortList->setToolTip(text == kPortPrompt ? QString() : text);
  if (!ComPortList->lineEdit()->hasFocus()) ComPortList->lineEdit()->setCursorPosition(static_cast<int>(text.size()));
}

void TForm1::LoadFonts() {
  for (int i = 0; i < 2; ++i) {
    QFile file(QLatin1String(kFontResources[i]));
    // A font that cannot be added leaves the platform's substitute in its place.
    if (file.open(QIODevice::ReadOnly)) fontHandles_[i] = QFontDatabase::addApplicationFontFromData(file.readAll());
  }
}

void TForm1::ApplyLookAndFeel() {
  auto familyOf = [this](int index) {
    const QStringList families =
        fontHandles_[index] < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(fontHandles_[index]);
    return families.value(0, QStringLiteral("Dosis"));
  };

  QPalette teal = palette();
  teal.setColor(QPalette::Window, kTeal);
  setPalette(teal);
  setAutoFillBackground(true);
  for (QWidget* page : {TabSheet1, TabSheet2}) {
    page->setPalette(teal);
    page->setAutoFillBackground(true);
  }

  QFont windowFont(familyOf(0));
  windowFont.setStyleName(QStringLiteral("Bold"));
  windowFont.setBold(true);
  windowFont.setPixelSize(16);
  windowFont.setHintingPreference(QFont::PreferNoHinting);
  setFont(windowFont);

  for (QLabel* label : {FilenameLabel, ComPortLabel, VersionLabel, Label1, Label2}) {
    QPalette colours = label->palette();
    colours.setColor(QPalette::Window, kTeal);
    colours.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(colours);
    label->setAutoFillBackground(true);
  }

  QFont editFont(familyOf(1));
  editFont.setStyleName(QStringLiteral("Book"));
  editFont.setWeight(QFont::Normal);
  editFont.setPixelSize(16);
  editFont.setHintingPreference(QFont::PreferNoHinting);
  for (QWidget* edit : std::initializer_list<QWidget*>{FilenameEdit, ComPortList, AddressEdit, DeviceName}) {
    QPalette colours = edit->palette();
    colours.setColor(QPalette::Base, Qt::white);
    colours.setColor(QPalette::Text, kEditText);
    colours.setColor(QPalette::ButtonText, kEditText);
    edit->setPalette(colours);
    edit->setFont(editFont);
  }

  ProgressBar1->setStyleSheet(ProgressBarStyle("#0080FF"));
  ProgressBar2->setStyleSheet(ProgressBarStyle("#FF0000"));

  for (StatusPanels* bar : {ErrorBar, StatusBar}) bar->setFixedHeight(26);
  StatusBar->SetPanelText(0, QStringLiteral("Status"));
}

void TForm1::PutStatusString(const std::string& text, bool isError, Source /*source*/) {
  OnWindowThread([this, shown = QString::fromStdString(text), isError] { ShowStatus(shown, isError); });
}

void TForm1::ShowStatus(const QString& shown, bool isError) {
  if (isError) {
    ErrorBar->SetPanelText(0, shown.isEmpty() ? QString() : QStringLiteral("Error"));
    ErrorBar->SetPanelText(1, shown);
    // A new error brings its own reason, if any (ShowReason follows).
    ErrorBar->setToolTip(QString());
    ErrorBar->SetMarker(false);
  } else {
    StatusBar->SetPanelText(1, shown);
  }
}

void TForm1::ShowReason(const std::string& reason) {
  OnWindowThread([this, text = QString::fromStdString(reason)] {
    ErrorBar->setToolTip(text);
    ErrorBar->SetMarker(!text.isEmpty());
  });
}

// The run goes on its own thread: nothing waits for the window's events.
void TForm1::ProcessEvents() {}

void TForm1::ShowProgress(Bar bar, const BarState& state) {
  const int index = bar == Bar::Packets ? 0 : 1;
  if (QThread::currentThread() != thread()) {
    // A bar moves every few milliseconds: only its latest state is shown, by one queued call
    // for however many changes came since the last one.
    const std::lock_guard<std::mutex> lock(barsMutex_);
    bars_[index] = state;
    barsChanged_[index] = true;
    if (barsQueued_) return;
    barsQueued_ = true;
    QMetaObject::invokeMethod(
        this, [this] { ShowBars(false); }, Qt::QueuedConnection);
    return;
  }
  {
    const std::lock_guard<std::mutex> lock(barsMutex_);
    barsChanged_[index] = false;
  }
  QProgressBar* shown = index == 0 ? ProgressBar1 : ProgressBar2;
  const int minimum = std::min(ClampToInt(state.Min), INT_MAX - 1);
  const int maximum = ClampToInt(state.Max);
  if (maximum <= minimum) {
    // An empty range (a one-packet image) would make QProgressBar run its busy animation.
    shown->setRange(minimum, minimum + 1);
    shown->setValue(minimum);
    return;
  }
  shown->setRange(minimum, maximum);
  // QProgressBar ignores a value outside its range; the bar shows the nearest end instead.
  shown->setValue(std::clamp(ClampToInt(state.Position), minimum, maximum));
}

void TForm1::ShowBars(bool now) {
  // A redraw of the bars costs more than the run's own work between two changes: they are
  // drawn at most every kBarsIntervalMs, and at once when the run has ended.
  const auto time = std::chrono::steady_clock::now();
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(time - barsShownAt_).count();
  if (!now && since < kBarsIntervalMs) {
    QTimer::singleShot(static_cast<int>(kBarsIntervalMs - since), this, [this] { ShowBars(false); });
    return;
  }
  barsShownAt_ = time;
  BarState states[2];
  bool changed[2];
  {
    const std::lock_guard<std::mutex> lock(barsMutex_);
    for (int i = 0; i < 2; ++i) {
      states[i] = bars_[i];
      changed[i] = barsChanged_[i];
    }
    barsQueued_ = false;
  }
  ShowProgressTitle();
  if (changed[0]) ShowProgress(Bar::Packets, states[0]);
  // A stop puts the answer wait's bar at its start, and there it stays.
  if (changed[1] && !StopRequestedFlag) ShowProgress(Bar::Answer, states[1]);
}

void TForm1::SetAddressText(const std::string& text) {
  OnWindowThread([this, shown = QString::fromStdString(text)] { AddressEdit->setText(shown); });
}

TrustStore TForm1::LoadTrust() {
  StationTrust trust = LoadStationTrust(stationFiles_, {}, false);
  trustNotes_.clear();
  for (const std::string& note : trust.Notes) trustNotes_ << QString::fromStdString(note);
  return std::move(trust.Trust);
}

void TForm1::RestoreItems() {
  DeviceName->clear();
  AddressEdit->clear();
  ErrorBar->SetPanelText(0, QString());
  ErrorBar->SetPanelText(1, QString());
  StatusBar->SetPanelText(1, QString());
  Session.PacketsBar.SetPosition(0);
  Session.AnswerBar.SetPosition(0);
}

// The window's part in the run driver, called on the worker thread.
class TForm1::WindowFrontEnd : public RunFrontEnd {
 public:
  explicit WindowFrontEnd(TForm1& form) : form_(form) {}
  void BeforeDownload() override {
    // What the descriptor makes the run do silently, for the details view: the checked
    // package's own findings.
    QStringList lint;
    for (const LintWarning& w : form_.Session.Package->Warnings)
      lint << (w.Line == 0 ? QString() : QStringLiteral("line %1: ").arg(w.Line)) + QString::fromStdString(w.Text);
    form_.OnWindowThread([&form = form_, lint] { form.lint_ = lint; });
  }
  void Running(bool running) override { form_.InProgressFlag = running; }
  bool MayStart() override {
    // A stop that came before "Downloading.." was sent: its text comes again after that one,
    // and nothing goes on the wire.
    if (form_.StopRequested()) {
      ShowUserStopped(form_);
      return false;
    }
    form_.OnWindowThread([&form = form_, name = QString::fromStdString(form_.Session.Package->Params.DEV_ID)] {
      form.PageControl1->setCurrentWidget(form.TabSheet2);
      form.DeviceName->setText(name);
    });
    return true;
  }

 private:
  TForm1& form_;
};

void TForm1::StartButtonClick() {
  if (runActive_) return;
  runActive_ = true;
  RestoreItems();
  ErrorBar->setToolTip(QString());
  ErrorBar->SetMarker(false);
  Summary.Clear();
  lint_.clear();
  Session.Chosen.FileName = CoreFileName(FilenameEdit->text());
  Session.PortName = ComPortList->currentText().toStdString();
  // The keys of the packages that this station trusts, as korvane-cli reads them: a key placed
  // in a folder counts from the next Start on.
  Session.Options.Trust = LoadTrust();
  setWindowTitle(QStringLiteral("Korvane"));
  StatusBar->SetNote(QString());
  progressText_.clear();
  imageDevice_ = kBus;
  try {
    OpenRecord();
  } catch (...) {
    // Nothing runs without its record; the window stays ready for the next Start.
    record_.Forget();
    SetErrorStatus(*this, Source::Port, UnexpectedErrorText());
    runActive_ = false;
    return;
  }
  RefreshDetails();
  // What a board's serial needs, read here: the worker does not touch the controls.
  SerialOptions serials = serials_;
  serials.Ledger = CoreFileName(LedgerPath());
  const std::string scanned = SerialEdit != nullptr ? SerialEdit->text().toStdString() : std::string();
  const std::string recordFile = CoreFileName(lastReport_);
  rowError_.clear();
  // The package is read and checked on the worker, by the same run as korvane-cli's: reading
  // and hashing a large image takes a moment, and the window stays responsive meanwhile. A
  // close request from now on becomes a stop request; the download sets InProgressFlag.
  worker_ = QThread::create([this, serials, scanned, recordFile] {
    WindowFrontEnd frontEnd(*this);
    RunResult result = RunResult::Failed;
    try {
      result = serials.Active()
                   ? DriveWithSerials(Session, frontEnd, serials, scanned, recordFile, StopRequestedFlag, &rowError_)
                   : DriveRun(Session, frontEnd, true);
    } catch (...) {
      // Nothing may leave the thread; the window must come back so that it can still be closed.
      SetErrorStatus(*this, Source::Port, UnexpectedErrorText());
      try {
        Bus485Disconnect(Session.Bus);
        FinishRun(Session, result);
      } catch (...) {
      }
    }
    workerResult_ = result;
  });
  connect(worker_, &QThread::finished, this, [this] {
    worker_->deleteLater();
    worker_ = nullptr;
    RunFinished(workerResult_);
  });
  worker_->start();
  if (detailsTimer_ != nullptr && details_ != nullptr && details_->isVisible()) detailsTimer_->start();
}

void TForm1::RunFinished(RunResult result) {
  // Only what worked is remembered for the next start: not a package that was refused, nor a
  // port that is no port or could not be opened.
  SaveSettings(result != RunResult::Refused,
               result != RunResult::WrongChoice && result != RunResult::PortFailed && result != RunResult::Refused);
  ShowBars(true);
  CloseRecord();
  InProgressFlag = false;
  StopRequestedFlag = false;
  ExitButton->setEnabled(true);
  StartButton->setEnabled(true);
  PageControl1->setCurrentWidget(TabSheet1);
  // A run whose record was not written whole ends FilesLost where it would end well.
  const QString recordProblem = RecordProblem();
  lastResult_ = WithFiles(result, !recordProblem.isEmpty());
  // A board that passed without its row ended in the ledger ends as korvane-cli's does.
  if (!rowError_.empty() && lastResult_ == RunResult::Succeeded) lastResult_ = RunResult::SerialRefused;
  runActive_ = false;
  if (detailsTimer_ != nullptr) detailsTimer_->stop();
  ShowOutcome(result);
  if (!recordProblem.isEmpty()) {
    const QString note = StatusBar->Note();
    StatusBar->SetNote((note.isEmpty() ? QString() : note + QStringLiteral("; ")) +
                       QStringLiteral("record not written: ") + recordProblem);
    setWindowTitle(windowTitle() + QStringLiteral(" - record not written"));
  }
  if (!rowError_.empty()) {
    const QString note = StatusBar->Note();
    StatusBar->SetNote((note.isEmpty() ? QString() : note + QStringLiteral("; ")) +
                       QStringLiteral("the board's row was not ended: ") + QString::fromStdString(rowError_));
    setWindowTitle(windowTitle() + QStringLiteral(" - ledger row not ended"));
  }
  if (SerialEdit != nullptr) {
    if (SerialEdit->isReadOnly()) {
      ShowNextSerial();
    } else {
      // A scan that passed is used up; another stays, selected, for the same board's next Start
      // or for the next scan to replace.
      if (result == RunResult::Succeeded) SerialEdit->clear();
      SerialEdit->selectAll();
      SerialEdit->setFocus();
    }
  }
  RefreshDetails();
  // A failure is looked at: the details open by themselves unless the operator said not to.
  const bool failed = lastResult_ != RunResult::Succeeded && lastResult_ != RunResult::Stopped;
  if (failed && Details()->OpenOnFailure->isChecked()) ShowDetails();
  emit RunEnded(static_cast<int>(lastResult_));
}

// The run's progress in the window's title, where it shows from across the room and in the
// task bar: the search, or the image's %, the device and how many, the speed and the time left.
void TForm1::ShowProgressTitle() {
  if (!runActive_ || !InProgressFlag) return;
  // Words change slower than bars: four times a second is enough to read them, and the title
  // and the status bar cost the window's thread more than a bar does.
  const auto now = std::chrono::steady_clock::now();
  if (now - titleShownAt_ < std::chrono::milliseconds(kTitleIntervalMs)) return;
  titleShownAt_ = now;
  const RunSummaryView run = Summary.Snapshot();
  QString text;
  QString brief;  // for the status bar, which is narrow
  if (!run.BusStep.empty()) {
    text = QString::fromStdString(DescribeStep(run.BusStep));
    brief = run.BusStep == steps::kFindDevices ? QStringLiteral("looking for the devices") : QString();
  } else {
    for (size_t i = 0; i < run.Devices.size(); ++i) {
      const DeviceSummary& d = run.Devices[i];
      if (d.State != DeviceState::Writing || d.Total == 0) continue;
      text = QStringLiteral("%1 %, %2, %3 of %4")
                 .arg(d.Packets * 100 / d.Total)
                 .arg(QString::fromStdString(AddressText(d.Address)))
                 .arg(i + 1)
                 .arg(run.Devices.size());
      brief = QStringLiteral("%1 %, %2 of %3").arg(d.Packets * 100 / d.Total).arg(i + 1).arg(run.Devices.size());
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - imageSeen_).count();
      if (imageDevice_ != i) {
        imageDevice_ = i;
        imageSeen_ = std::chrono::steady_clock::now();
        imageBytesSeen_ = d.Bytes;
      } else if (seconds > 0.5 && d.Bytes > imageBytesSeen_ && d.Packets > 0) {
        const double rate = static_cast<double>(d.Bytes - imageBytesSeen_) / seconds;
        const double perPacket = static_cast<double>(d.Bytes) / static_cast<double>(d.Packets);
        const auto left = static_cast<int64_t>(perPacket * static_cast<double>(d.Total - d.Packets) / rate + 0.5);
        const QString remaining = QStringLiteral("%1:%2 left").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
        text += QStringLiteral(", %1 kB/s, ").arg(rate / 1000.0, 0, 'f', 1) + remaining;
        brief += QStringLiteral(", ") + remaining;
      }
      break;
    }
  }
  progressText_ = text;
  setWindowTitle(text.isEmpty() ? QStringLiteral("Korvane") : QStringLiteral("Korvane - ") + text);
  // And in the status bar, after "Downloading..": what the run does while the bars move.
  StatusBar->SetNote(brief);
}

// After a run: the window's title and the address box say at a glance how it ended and which
// device failed, beside the window's own texts in the status bars, which stay as they are.
void TForm1::ShowOutcome(RunResult result) {
  const RunSummaryView run = Summary.Snapshot();
  QStringList failed;
  for (const DeviceSummary& d : run.Devices)
    if (d.State == DeviceState::Failed) failed << QString::fromStdString(AddressText(d.Address));
  QString title;
  switch (result) {
    case RunResult::Succeeded:
      title = QStringLiteral("Downloading OK: %1 device%2 in %3")
                  .arg(run.Devices.size())
                  .arg(run.Devices.size() == 1 ? QString() : QStringLiteral("s"))
                  .arg(DurationText(run.End.Milliseconds));
      break;
    case RunResult::Stopped: title = QStringLiteral("stopped"); break;
    case RunResult::FilesLost: title = QStringLiteral("record not written"); break;
    case RunResult::SerialRefused: title = QStringLiteral("serial refused"); break;
    case RunResult::Refused: title = QStringLiteral("package refused"); break;
    case RunResult::WrongChoice:
    case RunResult::PortFailed: title = QStringLiteral("port failed"); break;
    case RunResult::Failed:
      title = failed.isEmpty() ? QStringLiteral("failed")
              : failed.size() == 1
                  ? failed.front() + QStringLiteral(" failed")
                  : QStringLiteral("%1 devices failed: %2").arg(failed.size()).arg(failed.join(QStringLiteral(", ")));
      break;
  }
  setWindowTitle(QStringLiteral("Korvane - ") + title);
  if (!failed.isEmpty()) AddressEdit->setText(failed.join(QStringLiteral(", ")));
  // On the page Main, after the status text: which device failed, or how many took the image.
  if (result == RunResult::Failed && !failed.isEmpty())
    StatusBar->SetNote(title);
  else if (result == RunResult::Succeeded)
    StatusBar->SetNote(QStringLiteral("%1 device%2 in %3")
                           .arg(run.Devices.size())
                           .arg(run.Devices.size() == 1 ? QString() : QStringLiteral("s"))
                           .arg(DurationText(run.End.Milliseconds)));
}

void TForm1::OpenRecord() {
  lastReport_.clear();
  if (recordFolder_.isEmpty()) {
    // No record asked for is none lost: the last run's trouble is not this one's.
    record_.Forget();
    return;
  }
  const std::string report = record_.Open(Session.Record, CoreFileName(recordFolder_),
                                          Session.PortName, "korvane", keptRuns_);
  lastReport_ = WindowFileName(report);
}

void TForm1::CloseRecord() { record_.Close(); }

RunDetails* TForm1::Details() {
  if (details_ == nullptr) {
    details_ = new RunDetails(this);
    // The window's own fonts, the embedded Dosis.
    details_->setFont(AddressEdit->font());
    details_->OpenOnFailure->setChecked(
        QSettings(QSettings::UserScope, QStringLiteral("korvane"), QStringLiteral("window"))
            .value(QStringLiteral("details_on_failure"), true)
            .toBool());
    connect(details_->OpenOnFailure, &QCheckBox::toggled, this, [](bool on) {
      QSettings(QSettings::UserScope, QStringLiteral("korvane"), QStringLiteral("window"))
          .setValue(QStringLiteral("details_on_failure"), on);
    });
    details_->KeptRuns->setValue(static_cast<int>(std::min<size_t>(keptRuns_, INT_MAX)));
    connect(details_->KeptRuns, qOverload<int>(&QSpinBox::valueChanged), this,
            [this](int runs) { SetKeptRuns(static_cast<size_t>(runs)); });
    details_->Ledger->setText(ledgerSetting_);
    details_->Ledger->setPlaceholderText(WindowFileName(DefaultLedgerPath()));
    if (!serials_.Ledger.empty()) {
      // --ledger outweighs the setting while this window lives.
      details_->Ledger->setEnabled(false);
      details_->Ledger->setToolTip(QStringLiteral("--ledger %1 is this window's").arg(LedgerPath()));
    }
    connect(details_->Ledger, &QLineEdit::editingFinished, this,
            [this] { SetLedgerSetting(details_->Ledger->text()); });
    detailsTimer_ = new QTimer(this);
    // A few refreshes a second follow a run without costing it anything worth counting.
    detailsTimer_->setInterval(200);
    connect(detailsTimer_, &QTimer::timeout, this, &TForm1::RefreshDetails);
  }
  return details_;
}

void TForm1::ShowDetails() {
  RunDetails* details = Details();
  RefreshDetails();
  details->show();
  details->raise();
  details->activateWindow();
  if (runActive_ && InProgressFlag) detailsTimer_->start();
}

void TForm1::RefreshDetails() {
  if (details_ == nullptr) return;
  // While the run goes, the details say what the title says: the search, or the image's
  // progress; then the window's status text.
  const QString status = runActive_ && InProgressFlag && !progressText_.isEmpty()
                             ? StatusBar->PanelText(1) + QStringLiteral("\n") + progressText_
                             : StatusBar->PanelText(1);
  details_->ShowStationNotes(trustNotes_);
  details_->Show(Summary.Snapshot(), status, ErrorBar->PanelText(1), ErrorBar->toolTip(), lint_, lastReport_);
  details_->ShowRecords(recordFolder_, record_.Removed(), RecordProblem());
}

void TForm1::SetKeptRuns(size_t runs) {
  keptRuns_ = runs;
  if (details_ != nullptr && static_cast<size_t>(details_->KeptRuns->value()) != runs)
    details_->KeptRuns->setValue(static_cast<int>(std::min<size_t>(runs, INT_MAX)));
  if (useSettings_)
    QSettings(QSettings::UserScope, QStringLiteral("korvane"), QStringLiteral("window"))
        .setValue(QStringLiteral("kept_runs"), static_cast<qulonglong>(runs));
}

void TForm1::StopButtonClick() { close(); }

void TForm1::ExitButtonClick() { close(); }

bool TForm1::FormCloseQuery() {
  // While the package is checked, as while it downloads, the worker holds the session: a
  // close request becomes a stop.
  if (!InProgressFlag && !runActive_) return true;
  StopRequestedFlag = true;
  ShowUserStopped(*this);
  // A text that the run's thread sent before the stop may still be on its way: the stop's
  // text is shown again after it.
  if (worker_ != nullptr)
    QMetaObject::invokeMethod(
        this, [this] { ShowStatus(QString::fromUtf8(kUserStopped), false); }, Qt::QueuedConnection);
  // The worker owns the session's bars: only the control is set.
  ProgressBar2->setValue(ProgressBar2->minimum());
  ExitButton->setEnabled(false);
  return false;
}

void TForm1::FormClose() {
  if (SerialPort) SerialPort->ClosePort();
  for (int& handle : fontHandles_) {
    if (handle >= 0) QFontDatabase::removeApplicationFont(handle);
    handle = -1;
  }
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (!FormCloseQuery()) {
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
}

void TForm1::BrowseClick() {
  // The chooser opens where the chosen package is.
  const QString current = FilenameEdit->text();
  if (current != kFilePrompt && !current.isEmpty()) {
    const QFileInfo info(current);
    if (info.dir().exists()) OpenDialog1->setDirectory(info.dir());
  }
  const int answer = OpenDialog1->exec();
  // A name typed into the chooser and taken with Return leaves the completer's list open
  // once the chooser has gone; an open popup takes the next click only to close itself,
  // so the first click on Start would be lost.
  for (int i = 0; i < 8 && QApplication::activePopupWidget() != nullptr; ++i)
    QApplication::activePopupWidget()->close();
  if (answer != QDialog::Accepted) return;
  const QStringList chosen = OpenDialog1->selectedFiles();
  if (!chosen.isEmpty()) OpenDialogChoice(chosen.first());
}

void TForm1::OpenDialogChoice(const QString& path) {
  ChooseFile(path, false, false);
  // The extension rule is the command line's too.
  ChoosePackage(Session, CoreFileName(path));
}

void TForm1::OpenPackageArgument(const QString& argument) {
  const QUrl url(argument);
  const QString path = url.isLocalFile() ? url.toLocalFile() : argument;
  OpenDialogChoice(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

void TForm1::FormDropFiles(const QStringList& fileNames) {
  // The run reads the choice it started with until it ends, its check included.
  if (runActive_ || InProgressFlag) return;
  // The first name that is a package by the dialog's and the command line's rule (.zip or .ini
  // in any case); the others, and a drop of none, change nothing and say nothing.
  for (const QString& name : fileNames) {
    const Result<PackageFile> kind = korvane::ChooseFile(CoreFileName(name));
    if (!kind) continue;
    ChooseFile(name, kind.Value().IsIniFile, kind.Value().IsZipFile);
    return;
  }
}

void TForm1::ChooseFile(const QString& path, bool isIni, bool isZip) {
  FilenameEdit->setText(path);
  // The end of a long path is the part worth seeing.
  FilenameEdit->setCursorPosition(static_cast<int>(path.size()));
  Session.Chosen.IsIniFile = isIni;
  Session.Chosen.IsZipFile = isZip;
}

void TForm1::LoadSettings() {
  useSettings_ = true;
  const QSettings settings(QSettings::UserScope, QStringLiteral("korvane"), QStringLiteral("window"));
  const QString package = settings.value(QStringLiteral("package")).toString();
  const QString port = settings.value(QStringLiteral("port")).toString();
  bool number = false;
  const qulonglong kept =
      settings.value(QStringLiteral("kept_runs"), static_cast<qulonglong>(kDefaultKeptRuns)).toULongLong(&number);
  if (number) SetKeptRuns(static_cast<size_t>(kept));
  ledgerSetting_ = settings.value(QStringLiteral("ledger")).toString();
  if (!package.isEmpty()) OpenDialogChoice(package);
  if (!port.isEmpty()) ComPortList->setEditText(port);
}

void TForm1::SaveSettings(bool package, bool port) const {
  if (!useSettings_) return;
  QSettings settings(QSettings::UserScope, QStringLiteral("korvane"), QStringLiteral("window"));
  if (package && FilenameEdit->text() != kFilePrompt)
    settings.setValue(QStringLiteral("package"), FilenameEdit->text());
  if (port && ComPortList->currentText() != kPortPrompt)
    settings.setValue(QStringLiteral("port"), ComPortList->currentText());
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (!runActive_ && !InProgressFlag && event->mimeData()->hasUrls())
    event->acceptProposedAction();
  else
    event->ignore();
}

void TForm1::dropEvent(QDropEvent* event) {
  QStringList names;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) names << url.toLocalFile();
  FormDropFiles(names);
  event->acceptProposedAction();
}

void TForm1::ComPortListDropDown() {
  const QString text = ComPortList->currentText();
  const std::vector<PortInfo> ports = ListOpenablePorts();
  {
    // Refilling moves the edit text through the new items; only the text kept counts.
    const QSignalBlocker blocker(ComPortList);
    ComPortList->clear();
    for (const PortInfo& port : ports) {
      ComPortList->addItem(QString::fromStdString(port.Name));
      std::string tip = port.Description;
      for (const std::string& name : port.StableNames) tip += (tip.empty() ? "" : "\n") + name;
      if (!tip.empty())
        ComPortList->setItemData(ComPortList->count() - 1, QString::fromStdString(tip), Qt::ToolTipRole);
    }
    ComPortList->setCurrentIndex(-1);
    ComPortList->setEditText(text);
  }
  Session.PortName = text.toStdString();
}

void TForm1::ComPortListClick() {
  if (ComPortList->currentText() == kPortPrompt) ComPortList->setEditText(QString());
}

void TForm1::ComPortListExit() {
  if (ComPortList->currentText().isEmpty()) ComPortList->setEditText(kPortPrompt);
}

void TForm1::ComPortListSelect() { SetErrorStatus(*this, Source::Port, ""); }

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  const bool portBox = watched == ComPortList || watched == ComPortList->lineEdit();
  if (portBox && event->type() == QEvent::MouseButtonPress) {
    ComPortListClick();
  } else if (portBox && event->type() == QEvent::FocusOut) {
    // Opening the list or switching to another program does not leave the box.
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) ComPortListExit();
  }
  return QWidget::eventFilter(watched, event);
}

void TForm1::SetSerials(const SerialOptions& serials) {
  serials_ = serials;
  if (!serials_.Active()) return;
  if (SerialEdit == nullptr) {
    // A row of its own under the package's: what lies below moves down a row, the window with it.
    constexpr int kRow = 34;
    constexpr int kSerialY = 48;
    for (QWidget* child : TabSheet1->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
      if (child->y() >= kSerialY) child->move(child->x(), child->y() + kRow);
    // The run page's bars stay at the page's foot.
    for (QWidget* bar : std::initializer_list<QWidget*>{ProgressBar1, ProgressBar2})
      bar->move(bar->x(), bar->y() + kRow);
    PageControl1->resize(PageControl1->width(), PageControl1->height() + kRow);
    for (QWidget* bar : std::initializer_list<QWidget*>{ErrorBar, StatusBar}) bar->move(bar->x(), bar->y() + kRow);
    setFixedSize(width(), height() + kRow);
    SerialLabel = new QLabel(QStringLiteral("Serial"), TabSheet1);
    SerialLabel->setGeometry(FilenameLabel->x(), kSerialY, FilenameLabel->width(), FilenameLabel->height());
    SerialLabel->setPalette(FilenameLabel->palette());
    SerialLabel->setAutoFillBackground(true);
    SerialLabel->setFont(FilenameLabel->font());
    SerialLabel->setAlignment(FilenameLabel->alignment());
    SerialEdit = new QLineEdit(TabSheet1);
    SerialEdit->setObjectName(QStringLiteral("SerialEdit"));
    SerialEdit->setGeometry(FilenameEdit->x(), kSerialY, FilenameEdit->width(), FilenameEdit->height());
    SerialEdit->setFont(FilenameEdit->font());
    SerialLabel->show();
    SerialEdit->show();
    QWidget::setTabOrder(Browse, SerialEdit);
    QWidget::setTabOrder(SerialEdit, ComPortList);
    connect(SerialEdit, &QLineEdit::returnPressed, this, &TForm1::CheckScan);
  }
  const bool scan = serials_.Source == "scan";
  SerialEdit->setReadOnly(!scan);
  // A serial that is shown, not typed, looks it.
  QPalette colours = FilenameEdit->palette();
  if (!scan) colours.setColor(QPalette::Base, QColor(0xE8, 0xE8, 0xE8));
  SerialEdit->setPalette(colours);
  if (scan) {
    SerialEdit->setPlaceholderText(QStringLiteral("scan the board's label"));
    SerialEdit->setToolTip(
        QStringLiteral("The board's serial: scan its label before Start") +
        (serials_.Pattern.empty() ? QString()
                                  : QStringLiteral(" (it matches %1)").arg(QString::fromStdString(serials_.Pattern))));
    SerialEdit->setFocus();
  } else {
    // Nothing to show: Start says why (a list run out, a counter that is not there).
    SerialEdit->setPlaceholderText(QStringLiteral("none available"));
    SerialEdit->setToolTip(
        QStringLiteral("The serial that the next board takes, from %1").arg(QString::fromStdString(serials_.Source)));
    ShowNextSerial();
  }
}

void TForm1::ShowNextSerial() {
  if (SerialEdit == nullptr || !SerialEdit->isReadOnly()) return;
  std::string error;
  const std::unique_ptr<SerialSource> source = MakeSerialSource(serials_.Source, 1, serials_.Pattern, &error);
  SerialEdit->setText(source ? QString::fromStdString(source->Next()) : QString());
  SerialEdit->setCursorPosition(0);
}

void TForm1::CheckScan() {
  // Enter, which ends a scanner's label, says at once what Start would refuse of the scan.
  const std::string refusal = ScanSource(1, serials_.Pattern).Feed(SerialEdit->text().toStdString());
  SetErrorStatus(*this, Source::Port, refusal);
  if (refusal.empty()) StartButton->setFocus();
}

QString TForm1::LedgerPath() const {
  if (!serials_.Ledger.empty()) return WindowFileName(serials_.Ledger);
  if (!ledgerSetting_.isEmpty()) return ledgerSetting_;
  return WindowFileName(DefaultLedgerPath());
}

void TForm1::SetLedgerSetting(const QString& file) {
  ledgerSetting_ = file.trimmed();
  if (useSettings_)
    QSettings(QSettings::UserScope, QStringLiteral("korvane"), QStringLiteral("window"))
        .setValue(QStringLiteral("ledger"), ledgerSetting_);
}

}  // namespace korvane
