#include "app/StationView.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>

#include "app/FileNameText.h"
#include "core/RunFiles.h"
#include "core/RunHistory.h"
#include "core/SerialSource.h"
#include "core/Session.h"
#include "core/StationCount.h"
#include "core/Ledger.h"
#include "core/TrustedKeys.h"
#include "link/SerialPort.h"
#include "programming/PackageSteps.h"
#include "programming/Run.h"
#include "programming/Station.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

QString SecondsText(double seconds) { return QStringLiteral("%1 s").arg(seconds, 0, 'f', 1); }

QString CountersText(const SlotCount& count) {
  // Refused boards only where there were any: a station without serials never has them.
  const QString refused = count.Refused > 0 ? QStringLiteral("    refused %1").arg(count.Refused) : QString();
  const QString yield = QString::fromStdString(YieldText(count));
  return QStringLiteral("passed %1    failed %2%3").arg(count.Passed).arg(count.Failed).arg(refused) +
         (yield.isEmpty() ? QString() : QStringLiteral("    ") + yield);
}

// The counters as the title tells them to the task bar: "3 passed, 1 failed[, 1 refused]".
QString TitleCounters(const SlotCount& count) {
  return QStringLiteral("%1 passed, %2 failed").arg(count.Passed).arg(count.Failed) +
         (count.Refused > 0 ? QStringLiteral(", %1 refused").arg(count.Refused) : QString());
}

// The scan entries' name, by which the view tells a tile's entry that holds the focus.
const QString kScanEntry = QStringLiteral("ScanEntry");

// The operator of the package's one check on the window's thread: the refusal is kept to be
// shown in the view's header.
class CheckOperator : public Operator {
 public:
  bool InProgress() const override { return false; }
  bool StopRequested() const override { return false; }
  void PutStatusString(const std::string& text, bool isError, Source) override {
    if (isError && !text.empty() && Error.empty()) Error = text;
  }
  void ProcessEvents() override {}
  void ShowProgress(Bar, const BarState&) override {}
  void SetAddressText(const std::string&) override {}
  void ShowReason(const std::string& reason) override {
    if (Reason.empty()) Reason = reason;
  }
  std::string Error;
  std::string Reason;
};

}  // namespace

// One slot on its worker thread: the core's operator and front end for its boards, the
// observer of their records, and the writer of each board's record files. What it learns
// goes to its tile by queued calls.
class SlotWorker : public Operator, public RunObserver, public StationFrontEnd {
 public:
  // lost: told, on the slot's thread, of each board whose record was not written whole.
  // scan: the operator scans each board's label into the tile.
  SlotWorker(StationTile* tile, QString folder, std::mutex& recordsMutex, std::atomic<bool>& stationStop, bool scan,
             std::function<void(int board, const QString& problem)> lost)
      : tile_(tile),
        folder_(std::move(folder)),
        recordsMutex_(recordsMutex),
        stationStop_(stationStop),
        scan_(scan),
        lost_(std::move(lost)) {}

  Session* Board = nullptr;  // the slot's session, set before ServeSlot
  // Called on the slot's thread when the package's files changed since the station's check.
  std::function<void(const QString&)> OnPackageChanged;

  // Operator: a stop reaches a board under way through StopRequested; the tile shows the rest.
  bool InProgress() const override { return running_; }
  // The station view has no port list of its own, and a board is run again by putting it in.
  std::string Words(Advice advice) const override {
    return advice == Advice::ListPorts ? "korvane-cli --list-ports lists this computer's ports"
                                       : "put the board in again";
  }
  bool StopRequested() const override { return running_ && stationStop_; }
  void PutStatusString(const std::string&, bool, Source) override {}
  void ProcessEvents() override {}
  void ShowProgress(Bar, const BarState&) override {}
  void SetAddressText(const std::string&) override {}

  // RunObserver
  void RunStarted(const RunStart& start) override {
    serial_ = QString::fromStdString(start.Serial);
    progress_ = {};
    progress_.Devices = start.Devices.size();
  }
  void PacketDone(uint8_t address, uint64_t packets, uint64_t total, uint64_t) override {
    progress_.Sent = packets;
    progress_.Total = total;
    address_ = QString::fromStdString(AddressText(address));
    // Ten drawings a second follow a board well.
    const Clock::time_point now = Clock::now();
    if (now - shownAt_ < std::chrono::milliseconds(100) && packets < total) return;
    shownAt_ = now;
    ShowProgressNow();
  }
  void ImageEnded(const ImageEnd& image) override {
    progress_.Sent = progress_.Total = 0;
    if (image.Result == StepResult::Ok) ++progress_.DevicesDone;
    ShowProgressNow();
  }

  // StationFrontEnd
  bool StationStopped() override { return stationStop_; }
  bool MayStart() override { return !stationStop_; }
  void Running(bool running) override { running_ = running; }
  void WaitingForSerial() override {
    // A counter's or a list's serial is there at once: only a scan is asked for.
    if (!scan_) return;
    scanAsked_ = true;
    Post([](StationTile* tile) { tile->AskScan(); });
  }
  void WaitingForBoard(const SlotCount& count) override {
    // The last board's PASS or FAIL stays in sight until the next board is in; once a scan was
    // asked for, the tile says that the board may come, with its serial.
    const bool first = count.Boards() == 0;
    const bool scanned = scanAsked_;
    scanAsked_ = false;
    const StationTile::Look last = lastLook_;
    Post([count, first, scanned, last](StationTile* tile) {
      if (scanned)
        tile->Show(StationTile::Look::Waiting, QStringLiteral("Insert board"), tile->Scanned());
      else if (first)
        tile->Show(StationTile::Look::Waiting, QStringLiteral("Insert board"), QString());
      else
        ShowLast(tile, last, QStringLiteral(" - insert the next board"));
      tile->SetCounters(count);
    });
  }
  void BoardFound(int number) override {
    board_ = number;
    boardStart_ = Clock::now();
    address_.clear();
    serial_.clear();
    progress_ = {};
    OpenRecord();
    Post([number](StationTile* tile) {
      tile->Show(StationTile::Look::Programming, QStringLiteral("0 %"), BoardText(number, tile->Scanned()));
    });
  }
  void BoardEnded(const BoardEnd& end, const SlotCount& count) override {
    CloseRecord();
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
    const QString seconds = SecondsText(static_cast<double>(end.Milliseconds) / 1000.0);
    const QString failure = QString::fromStdString(BoardFailureText(end));
    const QString reason = QString::fromStdString(end.Reason);
    const QString serial = QString::fromStdString(end.Serial);
    const QString board = BoardText(end.Number, serial);
    // The board's line: its serial after its number, where boards have one.
    const QString numbered =
        QStringLiteral("#%1").arg(end.Number) + (serial.isEmpty() ? QString() : QStringLiteral("   ") + serial);
    const QString unrecorded = end.RecordLost ? QStringLiteral("   record not written") : QString();
    if (end.Result == RunResult::SerialRefused) {
      lastLook_ = StationTile::Look::Refused;
      // Nothing was sent to it: the refusal says where and when its serial passed.
      const QString refusal = QString::fromStdString(end.Error);
      // The image's SHA-256 by its first digits, as a tile has room for; whole in the tooltip.
      QString shown = refusal;
      shown.replace(QRegularExpression(QStringLiteral("\\b([0-9a-f]{8})[0-9a-f]{56}\\b")), QStringLiteral("\\1..."));
      Post([=](StationTile* tile) {
        tile->SetLastResult(board + QStringLiteral(": ") + shown);
        tile->Show(StationTile::Look::Refused, QStringLiteral("REFUSED"), tile->LastResult());
        tile->Detail->setToolTip(refusal);
        tile->SetCounters(count);
        tile->AddBoard(QStringLiteral("%1   %2   REFUSED").arg(time, numbered));
      });
      return;
    }
    const bool passed = end.Passed();
    lastLook_ = passed ? StationTile::Look::Pass : StationTile::Look::Fail;
    Post([=](StationTile* tile) {
      tile->SetLastResult(passed ? QStringLiteral("%1 in %2").arg(board, seconds)
                                 : QStringLiteral("%1: %2").arg(board, failure));
      tile->Show(passed ? StationTile::Look::Pass : StationTile::Look::Fail,
                 passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"), tile->LastResult());
      tile->Detail->setToolTip(reason);
      tile->SetCounters(count);
      tile->AddBoard(QStringLiteral("%1   %2   %3   %4")
                         .arg(time, numbered, passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"),
                              passed ? seconds : failure) +
                     unrecorded);
    });
  }
  std::string BoardRecordFile() override { return report_; }
  void PackageChanged(const std::string& text) override {
    if (OnPackageChanged) OnPackageChanged(QString::fromStdString(text));
  }
  void WaitingForRemoval(const BoardEnd&) override {
    const StationTile::Look last = lastLook_;
    Post([last](StationTile* tile) { ShowLast(tile, last, QStringLiteral(" - take the board out")); });
  }
  void NewBoardIn(const BoardEnd& last) override {
    const int number = last.Number;
    Post([number](StationTile* tile) {
      tile->Show(StationTile::Look::Programming, QStringLiteral("New board"),
                 QStringLiteral("board %1 passed and is out: a new board is in").arg(number));
    });
  }
  // The board that failed is no longer shown as the one in the fixture: a warning, plainer
  // from 30 s on.
  void BoardStillIn(const BoardEnd&, int64_t seconds) override {
    Post([seconds](StationTile* tile) {
      tile->Show(StationTile::Look::Warning,
                 seconds < 30 ? QStringLiteral("Board still in") : QStringLiteral("TAKE THE BOARD OUT"),
                 QStringLiteral("The board in the fixture is not programmed: take it out (%1 s). Last: %2")
                     .arg(seconds)
                     .arg(tile->LastResult()));
    });
  }
  void LedgerUnreachable(const std::string& text) override {
    const QString shown = QString::fromStdString(text);
    Post([shown](StationTile* tile) {
      tile->Show(StationTile::Look::Warning, QStringLiteral("Ledger unreachable"), shown);
    });
  }
  void AdapterGone(const std::string& port) override {
    const QString text = QString::fromStdString(AdapterGoneText(port));
    Post([text](StationTile* tile) { tile->Show(StationTile::Look::Warning, QStringLiteral("Adapter gone"), text); });
  }
  bool RecordLost() override {
    const std::string problem = record_.Problem();
    if (problem.empty()) return false;
    lost_(board_, QString::fromStdString(problem));
    return true;
  }

  void Ended(const SlotEnd& end) {
    CloseRecord();
    const QString word = QString::fromLatin1(SlotEndName(end.Kind));
    const QString error = QString::fromStdString(end.Error);
    Post([word, error](StationTile* tile) {
      tile->CloseScan();
      const QString last = tile->LastResult().isEmpty() ? QString() : QStringLiteral("; last: ") + tile->LastResult();
      tile->Show(StationTile::Look::Ended, QStringLiteral("Ended"), (error.isEmpty() ? word : error) + last);
    });
  }

 private:
  // The last board's PASS or FAIL with what the slot waits for (after a warning too). On the
  // window's thread: the worker may be gone by then.
  static void ShowLast(StationTile* tile, StationTile::Look last, const QString& waiting) {
    const QString word = last == StationTile::Look::Pass     ? QStringLiteral("PASS")
                         : last == StationTile::Look::Refused ? QStringLiteral("REFUSED")
                                                              : QStringLiteral("FAIL");
    tile->Show(last, word, tile->LastResult() + waiting);
  }

  template <typename Fn>
  void Post(Fn fn) {
    StationTile* tile = tile_;
    QMetaObject::invokeMethod(
        tile, [tile, fn] { fn(tile); }, Qt::QueuedConnection);
  }

  // "board 3", or "board 3 (SN-004711)" where it has a serial.
  static QString BoardText(int number, const QString& serial) {
    return QStringLiteral("board %1").arg(number) +
           (serial.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(serial));
  }

  void ShowProgressNow() {
    const double done = progress_.Share();
    const double left = progress_.SecondsLeft(std::chrono::duration<double>(Clock::now() - boardStart_).count());
    const QString state = (address_.isEmpty() ? QString() : address_ + QStringLiteral("   ")) +
                          QStringLiteral("%1 %").arg(static_cast<int>(done * 100));
    const QString detail = BoardText(board_, serial_) +
                           (left >= 0 ? QStringLiteral(" - %1 s left").arg(static_cast<int>(left + 0.5)) : QString());
    Post([state, detail](StationTile* tile) { tile->Show(StationTile::Look::Programming, state, detail); });
  }

  // Each board's report and traffic log, a pair in the station's folder, none ever removed.
  void OpenRecord() {
    report_.clear();
    if (folder_.isEmpty() || Board == nullptr) return;
    const std::lock_guard<std::mutex> lock(recordsMutex_);
    report_ = record_.Open(Board->Record, CoreFileName(folder_), Board->PortName, "korvane", 0);
  }
  void CloseRecord() { record_.Close(); }

  StationTile* tile_;
  QString folder_;
  std::mutex& recordsMutex_;
  std::atomic<bool>& stationStop_;
  bool scan_;
  bool scanAsked_ = false;  // the slot asked for a scan since its last board
  std::function<void(int, const QString&)> lost_;
  std::atomic<bool> running_{false};
  int board_ = 0;
  StationTile::Look lastLook_ = StationTile::Look::Fail;  // of the last board ended: Pass, Fail or Refused
  Clock::time_point boardStart_{};
  Clock::time_point shownAt_{};
  QString address_;
  QString serial_;  // the board's under way, once its run has begun
  BoardProgress progress_;
  RecordedRun record_;
  std::string report_;  // the board's report, for its row in the ledger
};

struct StationView::Slot {
  QThread* Thread = nullptr;
  SlotEnd End;
};

StationTile::StationTile(const QString& port, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("StationTile"));
  setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 12, 18, 12);
  Port = new QLabel(port, this);
  State = new QLabel(this);
  Detail = new QLabel(this);
  Counters = new QLabel(this);
  Boards = new QLabel(this);
  Detail->setWordWrap(true);
  QFont big = font();
  big.setPointSize(40);
  big.setBold(true);
  State->setFont(big);
  QFont medium = font();
  medium.setPointSize(15);
  Detail->setFont(medium);
  Counters->setFont(medium);
  QFont small = font();
  small.setPointSize(11);
  Port->setFont(small);
  Boards->setFont(small);
  Boards->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  // A FAIL line's reason is the part worth reading: wrapped rather than cut at the tile's edge.
  Boards->setWordWrap(true);
  // The board lines hold serials that an operator may copy.
  Boards->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(Port);
  layout->addWidget(State);
  layout->addWidget(Detail);
  layout->addWidget(Counters);
  layout->addWidget(Boards, 1);
  setMinimumSize(380, 330);
  SetCounters({});
  // Nothing is asked of the operator before the station has checked its package.
  Show(Look::Waiting, QStringLiteral("Starting"), QString());
}

void StationTile::Show(Look look, const QString& state, const QString& detail) {
  look_ = look;
  State->setText(state);
  Detail->setText(detail);
  // Colours that tell the state across a room: green passed, red failed, amber at work,
  // orange for the operator's hands.
  const char* colours = "background: #e4e6e8; color: #202428;";
  switch (look) {
    case Look::Waiting: colours = "background: #e4e6e8; color: #202428;"; break;
    case Look::Programming: colours = "background: #ffd966; color: #202428;"; break;
    case Look::Pass: colours = "background: #1e8e3e; color: white;"; break;
    case Look::Fail: colours = "background: #c5221f; color: white;"; break;
    // Not a board that failed: one that was never programmed, its serial having passed before.
    case Look::Refused: colours = "background: #8430ce; color: white;"; break;
    case Look::Ended: colours = "background: #9aa0a6; color: #202428;"; break;
    case Look::Warning: colours = "background: #e8710a; color: white;"; break;
  }
  setStyleSheet(QStringLiteral("QWidget#StationTile { %1 border-radius: 10px; } QLabel { %1 }")
                    .arg(QString::fromLatin1(colours)));
}

void StationTile::SetCounters(const SlotCount& count) {
  count_ = count;
  Counters->setText(CountersText(count_));
  emit CountersChanged();
}

void StationTile::OfferScan() {
  if (Scan != nullptr) return;
  Scan = new QLineEdit(this);
  Scan->setObjectName(kScanEntry);
  QFont medium = font();
  medium.setPointSize(15);
  Scan->setFont(medium);
  Scan->setPlaceholderText(QStringLiteral("scan the board's label"));
  CloseScan();
  // Under the state, where the operator looks when the tile asks for a scan.
  static_cast<QVBoxLayout*>(layout())->insertWidget(layout()->indexOf(Detail) + 1, Scan);
  connect(Scan, &QLineEdit::returnPressed, this, [this] { emit ScanEntered(Scan->text()); });
}

void StationTile::CloseScan() {
  // Out of sight while the slot does not ask: the tile's room goes to its board.
  if (Scan == nullptr) return;
  Scan->setEnabled(false);
  Scan->hide();
}

void StationTile::AskScan() {
  scanned_.clear();
  Show(Look::Waiting, QStringLiteral("Scan board"),
       lastResult_.isEmpty() ? QString() : QStringLiteral("last: ") + lastResult_);
  if (Scan == nullptr) return;
  Scan->clear();
  Scan->setEnabled(true);
  Scan->show();
  emit ScanAsked();
}

void StationTile::ScanTaken(const QString& serial) {
  scanned_ = serial;
  if (Scan != nullptr) {
    Scan->clear();
    CloseScan();
  }
  Show(Look::Waiting, QStringLiteral("Insert board"), serial);
}

void StationTile::ScanRefused(const QString& why) {
  // The slot asks again: the refusal stays in sight until the next scan.
  Detail->setText(why);
  if (Scan != nullptr) Scan->clear();
}

void StationTile::AddBoard(const QString& line) {
  boards_.prepend(line);
  while (boards_.size() > 6) boards_.removeLast();
  Boards->setText(boards_.join(QLatin1Char('\n')));
  Boards->setToolTip(boards_.join(QLatin1Char('\n')));
}

StationView::StationView(const QString& package, const QStringList& ports, const QString& recordFolder, QWidget* parent)
    : QWidget(parent, Qt::Window), package_(package), ports_(ports), recordFolder_(recordFolder) {
  setObjectName(QStringLiteral("StationView"));
  setWindowTitle(QStringLiteral("Korvane station"));
  // A window does not take its parent's font by itself: the tiles' sizes are set from it.
  if (parent != nullptr) setFont(parent->font());
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  header_ = new QLabel(QStringLiteral("Package: %1").arg(QFileInfo(package).fileName()), this);
  header_->setToolTip(package);
  header_->setWordWrap(true);
  QFont headerFont = font();
  headerFont.setPointSize(14);
  header_->setFont(headerFont);
  total_ = new QLabel(this);
  total_->setFont(headerFont);
  stop_ = new QPushButton(QStringLiteral("Stop"), this);
  stop_->setFont(headerFont);
  stop_->setMinimumWidth(120);
  top->addWidget(header_, 1);
  top->addWidget(total_);
  top->addWidget(stop_);
  layout->addLayout(top);
  // A record not written is said at once, in the station's own words, and stays in sight.
  records_ = new QLabel(this);
  records_->setFont(headerFont);
  records_->setWordWrap(true);
  records_->setStyleSheet(QStringLiteral("color: #c5221f;"));
  records_->hide();
  layout->addWidget(records_);
  auto* grid = new QGridLayout;
  grid->setSpacing(12);
  // Up to four tiles a row.
  const int columns = std::min<int>(4, std::max<int>(1, static_cast<int>(ports.size())));
  for (int i = 0; i < ports.size(); ++i) {
    auto* tile = new StationTile(ports[i], this);
    tiles_.push_back(tile);
    connect(tile, &StationTile::CountersChanged, this, &StationView::ShowTotal);
    connect(tile, &StationTile::ScanEntered, this, [this, i](const QString& text) { TakeScan(static_cast<size_t>(i), text); });
    connect(tile, &StationTile::ScanAsked, this, &StationView::FocusFirstAsking);
    grid->addWidget(tile, i / columns, i % columns);
  }
  for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
  layout->addLayout(grid, 1);
  connect(stop_, &QPushButton::clicked, this, [this] {
    if (Running())
      Stop();
    else
      close();
  });
}

StationView::~StationView() {
  Stop();
  for (auto& slot : slots_)
    if (slot->Thread != nullptr) {
      slot->Thread->wait();
      delete slot->Thread;
    }
}

void StationView::ShowPackageChanged(const QString& text) {
  if (packageChangeShown_) return;
  packageChangeShown_ = true;
  header_->setText(header_->text() + QStringLiteral("\n") + text.left(1).toUpper() + text.mid(1) + QStringLiteral("."));
  header_->setStyleSheet(QStringLiteral("color: #9a5b00;"));
}

bool StationView::Start() {
  if (Running()) return false;
  // The package is read, validated and counted once, on the window's thread, before any port
  // opens; a refusal stays in the header.
  CheckOperator check;
  const std::unique_ptr<SerialPort> none = CreateNoPort();
  Session session(check, *none);
  // The keys as the station's policy lets them count; what it left out shows on the header.
  StationTrust keys = LoadStationTrust(stationFiles_, {}, false);
  session.Options.Trust = std::move(keys.Trust);
  QString notes;
  for (const std::string& note : keys.Notes) notes += QLatin1Char('\n') + QString::fromStdString(note);
  ChoosePackage(session, CoreFileName(package_));
  if ((!session.Chosen.IsIniFile && !session.Chosen.IsZipFile) || CheckPackageOnce(session) != RunResult::Succeeded) {
    header_->setText(QStringLiteral("Package refused: %1").arg(QString::fromStdString(check.Error)));
    header_->setToolTip(QString::fromStdString(check.Reason) + notes);
    NotStarted(QStringLiteral("the package was refused: no board is programmed"));
    stop_->setText(QStringLiteral("Close"));
    exitCode_ = static_cast<int>(RunResult::Refused);
    return false;
  }
  header_->setToolTip(package_ + notes);
  // One source for every slot: a counter's file lock, a scan's slots, are the source's.
  source_.reset();
  scans_ = nullptr;
  if (serials_.Active()) {
    // As the command line is checked: a value is one board's, not a station's (F4 takes the
    // main window's serials).
    SerialChoice choice;
    choice.Source = serials_.Source;
    choice.PatternGiven = !serials_.Pattern.empty();
    choice.Pattern = serials_.Pattern;
    choice.Ports = tiles_.size();
    choice.Station = true;
    choice.LedgerGiven = !serials_.Ledger.empty();
    std::string error;
    if (const auto problem = SerialChoiceProblem(choice)) error = problem->first + ": " + problem->second;
    if (error.empty())
      source_ = MakeLedgerSerialSource(serials_.Source, tiles_.size(), serials_.Pattern, serials_.Ledger, &error);
    if (!source_) {
      header_->setText(QStringLiteral("Serials refused: %1").arg(QString::fromStdString(error)));
      NotStarted(QStringLiteral("the serials were refused: no board is programmed"));
      stop_->setText(QStringLiteral("Close"));
      exitCode_ = static_cast<int>(RunResult::SerialRefused);
      return false;
    }
    scans_ = dynamic_cast<ScanSource*>(source_.get());
    if (scans_ != nullptr)
      for (StationTile* tile : tiles_) tile->OfferScan();
    header_->setText(header_->text() + QStringLiteral("    Serials: %1").arg(QString::fromStdString(serials_.Source)));
    header_->setToolTip(header_->toolTip() +
                        (serials_.Pattern.empty()
                             ? QString()
                             : QStringLiteral("\nScans match %1").arg(QString::fromStdString(serials_.Pattern))) +
                        QStringLiteral("\nLedger: %1").arg(QString::fromStdString(serials_.Ledger)));
  }
  const std::shared_ptr<const CheckedPackage> package = session.Package;
  const TrustStore trust = session.Options.Trust;
  const std::shared_ptr<SerialSource> source = source_;
  const SerialOptions serials = serials_;
  const bool scan = scans_ != nullptr;
  stopRequested_ = false;
  boardsFolder_ =
      recordFolder_.isEmpty()
          ? QString()
          : WindowFileName(StationRecordFolder(CoreFileName(recordFolder_), std::time(nullptr)));
  for (size_t i = 0; i < tiles_.size(); ++i) {
    auto slot = std::make_unique<Slot>();
    Slot* at = slot.get();
    StationTile* tile = tiles_[i];
    const std::string port = ports_[static_cast<int>(i)].toStdString();
    const QString portName = ports_[static_cast<int>(i)];
    at->Thread = QThread::create([this, at, tile, port, portName, package, trust, source, serials, scan, i] {
      SlotWorker worker(tile, boardsFolder_, recordsMutex_, stopRequested_, scan,
                        [this, portName](int board, const QString& problem) {
                          QMetaObject::invokeMethod(
                              this, [this, portName, board, problem] { ShowRecordLost(portName, board, problem); },
                              Qt::QueuedConnection);
                        });
      const std::unique_ptr<SerialPort> serial = CreateSystemSerialPort();
      Session board(worker, *serial);
      board.PortName = port;
      board.Chosen = static_cast<const PackageFile&>(*package);
      board.Package = package;
      board.Options.Trust = trust;
      board.Record.Attach(worker);
      worker.Board = &board;
      worker.OnPackageChanged = [this](const QString& text) {
        QMetaObject::invokeMethod(this, [this, text] { ShowPackageChanged(text); }, Qt::QueuedConnection);
      };
      SlotPlan plan;
      if (source) {
        plan.Serials.Source = source.get();
        plan.Serials.LedgerPath = serials.Ledger;
        plan.Serials.AllowRepeat = serials.AllowRepeat;
        plan.Serials.Slot = i;
        plan.Serials.Station = true;
      }
      try {
        at->End = ServeSlot(board, worker, plan, {StationHostName(), StableNameOf(port)});
      } catch (...) {
        at->End.Kind = SlotEndKind::PortFailed;
        at->End.Error = UnexpectedErrorText();
      }
      worker.Ended(at->End);
      board.Record.Detach(worker);
    });
    connect(at->Thread, &QThread::finished, this, [this, i] { SlotFinished(i); });
    slots_.push_back(std::move(slot));
    ++running_;
    at->Thread->start();
  }
  stop_->setText(QStringLiteral("Stop"));
  // The counters from the start, also while every slot waits for a scan.
  ShowTotal();
  return true;
}

void StationView::Stop() { stopRequested_ = true; }

void StationView::TakeScan(size_t slot, const QString& text) {
  if (scans_ == nullptr || slot >= tiles_.size()) return;
  // With several slots a scan names its slot first, as on korvane-cli's standard input.
  const std::string line =
      (tiles_.size() > 1 ? std::to_string(slot + 1) + " " : std::string()) + text.toStdString();
  const std::string refusal = scans_->Feed(line);
  if (refusal.empty()) {
    tiles_[slot]->ScanTaken(text.trimmed());
    FocusFirstAsking();
  } else {
    tiles_[slot]->ScanRefused(QString::fromStdString(refusal));
  }
}

void StationView::FocusFirstAsking() {
  // A scanner types where the focus is: it stays in a tile's entry that asks (the operator
  // may be about to scan there; a click on a tile's entry picks that tile), else it goes to
  // the first tile that asks, in the slots' order. The window's own focus: the application's
  // is none while the window is not active yet.
  const auto* focused = qobject_cast<const QLineEdit*>(focusWidget());
  if (focused != nullptr && focused->objectName() == kScanEntry && focused->isVisible() && focused->isEnabled())
    return;
  for (StationTile* tile : tiles_)
    if (tile->Scan != nullptr && tile->Scan->isEnabled()) {
      tile->Scan->setFocus();
      return;
    }
}

void StationView::ShowRecordLost(const QString& port, int board, const QString& problem) {
  lastLost_ = QStringLiteral("board %1 on %2: %3").arg(board).arg(port, problem);
  records_->setText(QStringLiteral("Record not written of ") + lastLost_);
  records_->show();
}

void StationView::NotStarted(const QString& why) {
  for (StationTile* tile : tiles_) tile->Show(StationTile::Look::Ended, QStringLiteral("Not started"), why);
}

void StationView::ShowTotal() {
  SlotCount total;
  for (const StationTile* tile : tiles_) total = total + tile->Count();
  total_->setText(QString::fromStdString(BoardsText(total.Boards())) + QStringLiteral("    ") + CountersText(total));
  // The title tells the counters to the task bar (and to a test that reads it).
  setWindowTitle(QStringLiteral("Korvane station - ") + TitleCounters(total));
}

void StationView::SlotFinished(size_t slot) {
  (void)slot;
  if (--running_ > 0) return;
  std::vector<SlotEnd> ends;
  SlotCount total;
  for (const auto& s : slots_) {
    ends.push_back(s->End);
    total = total + s->End.Count;
  }
  exitCode_ = StationExitCode(ends);
  total_->setText(QStringLiteral("Ended: ") + QString::fromStdString(BoardsText(total.Boards())) +
                  QStringLiteral("    ") + CountersText(total));
  // The summary names every board whose record was lost, slot by slot.
  QStringList lost;
  for (size_t i = 0; i < slots_.size(); ++i)
    if (!slots_[i]->End.RecordsLost.empty())
      lost << QStringLiteral("%1 board%2 %3")
                  .arg(ports_[static_cast<int>(i)])
                  .arg(slots_[i]->End.RecordsLost.size() == 1 ? QString() : QStringLiteral("s"))
                  .arg(QString::fromStdString(BoardNumbersText(slots_[i]->End.RecordsLost)));
  if (!lost.isEmpty()) {
    records_->setText(QStringLiteral("Records not written: ") + lost.join(QStringLiteral("; ")) +
                      QStringLiteral(". The last: ") + lastLost_);
    records_->show();
  }
  setWindowTitle(QStringLiteral("Korvane station - ended: ") + TitleCounters(total));
  stop_->setText(QStringLiteral("Close"));
  emit Ended(exitCode_);
  if (closeWhenEnded_) close();
}

void StationView::closeEvent(QCloseEvent* event) {
  // The boards under way are stopped first; the view closes once every slot has ended.
  if (Running()) {
    closeWhenEnded_ = true;
    Stop();
    event->ignore();
    return;
  }
  event->accept();
}

}  // namespace korvane
