#include "app/TForm1.h"

#include <QApplication>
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
#include <QMimeData>
#include <QScreen>
#include <QSignalBlocker>
#include <QTabBar>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <climits>
#include <exception>

#include "link/Bus485.h"
#include "link/PortList.h"
#include "package/Package.h"
#include "programming/Run.h"
#include "programming/RunDriver.h"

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

int ClampToInt(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

QString DescribeException() {
  QString text = QStringLiteral("Unexpected error");
  try {
    throw;
  } catch (const std::exception& e) {
    text += QStringLiteral(": ") + QString::fromLocal8Bit(e.what());
  } catch (...) {
  }
  return text + QLatin1Char('!');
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

TForm1::TForm1(QWidget* parent)
    : QWidget(parent), SerialPort(CreateSystemSerialPort()), Session(*this, *SerialPort) {
  InitKorvaneResources();
  setupUi(this);
  FormCreate();
}

TForm1::~TForm1() { FormClose(); }

void TForm1::FormCreate() {
  setWindowTitle(QStringLiteral("Korvane"));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
  setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
  setFixedSize(347, 197);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  setAcceptDrops(true);

  connect(FilenameEdit, &QLineEdit::textChanged, this,
          [this](const QString& text) { Session.FileName = QFile::encodeName(text).toStdString(); });
  connect(ComPortList, &QComboBox::editTextChanged, this,
          [this](const QString& text) { Session.PortName = text.toStdString(); });

  Browse->setText(QStringLiteral(". . ."));
  FilenameEdit->setText(kFilePrompt);
  ComPortList->setEditText(kPortPrompt);
  Session.FileName = QFile::encodeName(FilenameEdit->text()).toStdString();
  Session.PortName = ComPortList->currentText().toStdString();
  StopButton->setToolTip(QStringLiteral("You can stop process by clicking on this button"));

  OpenDialog1 = new QFileDialog(this, QStringLiteral("Open existing files"));
  OpenDialog1->setNameFilters({QStringLiteral("File .ini .zip (*.ini *.zip)"),
                               QStringLiteral("File .ini (*.ini)"),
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
}

void TForm1::LoadFonts() {
  for (int i = 0; i < 2; ++i) {
    QFile file(QLatin1String(kFontResources[i]));
    // A font that cannot be added leaves the platform's substitute in its place.
    if (file.open(QIODevice::ReadOnly))
      fontHandles_[i] = QFontDatabase::addApplicationFontFromData(file.readAll());
  }
}

void TForm1::ApplyLookAndFeel() {
  auto familyOf = [this](int index) {
    const QStringList families = fontHandles_[index] < 0
                                     ? QStringList()
                                     : QFontDatabase::applicationFontFamilies(fontHandles_[index]);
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
  const QString shown = QString::fromStdString(text);
  if (isError) {
    ErrorBar->SetPanelText(0, shown.isEmpty() ? QString() : QStringLiteral("Error"));
    ErrorBar->SetPanelText(1, shown);
    // A new error brings its own reason, if any (ShowReason follows).
    ErrorBar->setToolTip(QString());
  } else {
    StatusBar->SetPanelText(1, shown);
  }
  StatusBar->repaint();
  ErrorBar->repaint();
  QCoreApplication::processEvents();
}

void TForm1::ShowReason(const std::string& reason) { ErrorBar->setToolTip(QString::fromStdString(reason)); }

void TForm1::ProcessEvents() { QCoreApplication::processEvents(); }

void TForm1::ShowProgress(Bar bar, const BarState& state) {
  QProgressBar* shown = bar == Bar::ProgressBar1 ? ProgressBar1 : ProgressBar2;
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

void TForm1::SetAddressText(const std::string& text) {
  AddressEdit->setText(QString::fromStdString(text));
}

void TForm1::Pause(int64_t milliseconds) {
  if (milliseconds > 0) QThread::msleep(static_cast<unsigned long>(milliseconds));
}

void TForm1::RestoreItems() {
  DeviceName->clear();
  AddressEdit->clear();
  ErrorBar->SetPanelText(0, QString());
  ErrorBar->SetPanelText(1, QString());
  StatusBar->SetPanelText(1, QString());
  Session.ProgressBar1.SetPosition(0);
  Session.ProgressBar2.SetPosition(0);
}

void TForm1::StartButtonClick() {
  RestoreItems();
  // The window's part in the run: a refused package leaves the window as it is.
  class FrontEnd : public RunFrontEnd {
   public:
    explicit FrontEnd(TForm1& form) : form_(form) {}
    void BeforeDownload() override {
      // Set before the status is shown: a close request handled while it is shown becomes a
      // stop request and the port stays in place for the run.
      form_.InProgressFlag = true;
    }
    bool MayStart() override {
      form_.PageControl1->setCurrentWidget(form_.TabSheet2);
      form_.DeviceName->setText(QString::fromStdString(form_.Session.PackageParams.DEV_ID));
      return true;
    }

   private:
    TForm1& form_;
  } frontEnd(*this);
  try {
    DriveRun(Session, frontEnd, true);
    if (!InProgressFlag) return;
  } catch (...) {
    // Nothing may leave a slot; the window must come back so that it can still be closed.
    SetErrorStatus(*this, InProgressFlag ? Source::ComPortList : Source::FilenameEdit,
                   DescribeException().toStdString());
    try {
      Bus485Disconnect(Session.Bus);
    } catch (...) {
    }
  }
  InProgressFlag = false;
  StopRequestedFlag = false;
  ExitButton->setEnabled(true);
  StartButton->setEnabled(true);
  PageControl1->setCurrentWidget(TabSheet1);
}

void TForm1::StopButtonClick() { close(); }

void TForm1::ExitButtonClick() { close(); }

bool TForm1::FormCloseQuery() {
  if (!InProgressFlag) return true;
  StopRequestedFlag = true;
  SetErrorStatus(*this, Source::None, "User stopped process..");
  Session.ProgressBar2.SetPosition(Session.ProgressBar2.State().Min);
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
  if (OpenDialog1->exec() != QDialog::Accepted) return;
  const QStringList chosen = OpenDialog1->selectedFiles();
  if (!chosen.isEmpty()) OpenDialogChoice(chosen.first());
}

void TForm1::OpenDialogChoice(const QString& path) {
  ChooseFile(path, false, false);
  // The extension rule is the command line's too.
  ChoosePackage(Session, QFile::encodeName(path).toStdString());
}

void TForm1::OpenPackageArgument(const QString& argument) {
  const QUrl url(argument);
  const QString path = url.isLocalFile() ? url.toLocalFile() : argument;
  OpenDialogChoice(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

void TForm1::FormDropFiles(const QStringList& fileNames) {
  // The run reads the choice it started with until it ends.
  if (InProgressFlag) return;
  for (const QString& name : fileNames) {
    if (name.contains(QLatin1String(".zip"))) {
      ChooseFile(name, false, true);
      return;
    }
    if (name.contains(QLatin1String(".ini"))) {
      ChooseFile(name, true, false);
      return;
    }
  }
}

void TForm1::ChooseFile(const QString& path, bool isIni, bool isZip) {
  FilenameEdit->setText(path);
  // The end of a long path is the part worth seeing.
  FilenameEdit->setCursorPosition(static_cast<int>(path.size()));
  Session.IsIniFile = isIni;
  Session.IsZipFile = isZip;
}


void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (!InProgressFlag && event->mimeData()->hasUrls())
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
  const std::vector<PortInfo> ports = ListOpenablePorts(Session.Bus);
  {
    // Refilling moves the edit text through the new items; only the text kept counts.
    const QSignalBlocker blocker(ComPortList);
    ComPortList->clear();
    for (const PortInfo& port : ports) {
      ComPortList->addItem(QString::fromStdString(port.Name));
      if (!port.Description.empty())
        ComPortList->setItemData(ComPortList->count() - 1,
                                 QString::fromStdString(port.Description), Qt::ToolTipRole);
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

void TForm1::ComPortListSelect() { SetErrorStatus(*this, Source::ComPortList, ""); }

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

}  // namespace korvane
