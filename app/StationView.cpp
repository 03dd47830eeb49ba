#include "app/StationView.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>
#include <functional>
#include <chrono>
#include <ctime>
#include <functional>

#include "app/FileNameText.h"
#include "core/RunFiles.h"
#include "core/RunHistory.h"
#include "core/Session.h"
#include "core/StationCount.h"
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
  return QStringLiteral("passed %1    failed %2    yield %3 %")
      .arg(count.Passed)
      .arg(count.Failed)
      .arg(YieldPercent(count), 0, 'f', 1);
}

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
  SlotWorker(StationTile* tile, QString folder, std::mutex& recordsMutex, std::atomic<bool>& stationStop,
             std::function<void(int board, const QString& problem)> lost)
      : tile_(tile),
        folder_(std::move(folder)),
        recordsMutex_(recordsMutex),
        stationStop_(stationStop),
        lost_(std::move(lost)) {}

  Session* Board = nullptr;  // the slot's session, set before ServeSlot
  // Called on the slot's thread when the package's files changed since the station's check.
  std::function<void(const QString&)> OnPackageChanged;

  // Operator: a stop reaches a board under way through StopRequested; the tile shows the rest.
  bool InProgress() const override { return running_; }
  bool StopRequested() const override { return running_ && stationStop_; }
  void PutStatusString(const std::string&, bool, Source) override {}
  void ProcessEvents() override {}
  void ShowProgress(Bar, const BarState&) override {}
  void SetAddressText(const std::string&) override {}

  // RunObserver
  void RunStarted(const RunStart& start) override {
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
  void WaitingForBoard(const SlotCount& count) override {
    // The last board's PASS or FAIL stays in sight until the next board is in.
    const bool first = count.Boards() == 0;
    const bool passed = lastPassed_;
    Post([count, first, passed](StationTile* tile) {
      if (first)
        tile->Show(StationTile::Look::Waiting, QStringLiteral("Insert board"), QString());
      else
        ShowLast(tile, passed, QStringLiteral(" - insert the next board"));
      tile->SetCounters(count.Passed, count.Failed);
    });
  }
  void BoardFound(int number) override {
    board_ = number;
    boardStart_ = Clock::now();
    address_.clear();
    progress_ = {};
    OpenRecord();
    Post([number](StationTile* tile) {
      tile->Show(StationTile::Look::Programming, QStringLiteral("0 %"), QStringLiteral("board %1").arg(number));
    });
  }
  void BoardEnded(const BoardEnd& end, const SlotCount& count) override {
    CloseRecord();
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
    const QString seconds = SecondsText(static_cast<double>(end.Milliseconds) / 1000.0);
    const QString failure = QString::fromStdString(BoardFailureText(end));
    const QString reason = QString::fromStdString(end.Reason);
    const bool passed = end.Passed();
    lastPassed_ = passed;
    const int number = end.Number;
    const QString unrecorded = end.RecordLost ? QStringLiteral("   record not written") : QString();
    Post([=](StationTile* tile) {
      tile->SetLastResult(passed ? QStringLiteral("board %1 in %2").arg(number).arg(seconds)
                                 : QStringLiteral("board %1: %2").arg(number).arg(failure));
      tile->Show(passed ? StationTile::Look::Pass : StationTile::Look::Fail,
                 passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"), tile->LastResult());
      tile->Detail->setToolTip(reason);
      tile->SetCounters(count.Passed, count.Failed);
      tile->AddBoard(QStringLiteral("%1   #%2   %3   %4")
                         .arg(time)
                         .arg(number)
                         .arg(passed ? "PASS" : "FAIL")
                         .arg(passed ? seconds : failure) +
                     unrecorded);
    });
  }
  void PackageChanged(const std::string& text) override {
    if (OnPackageChanged) OnPackageChanged(QString::fromStdString(text));
  }
  void WaitingForRemoval(const BoardEnd&) override {
    const bool passed = lastPassed_;
    Post([passed](StationTile* tile) { ShowLast(tile, passed, QStringLiteral(" - take the board out")); });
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
      const QString last = tile->LastResult().isEmpty() ? QString() : QStringLiteral("; last: ") + tile->LastResult();
      tile->Show(StationTile::Look::Ended, QStringLiteral("Ended"), (error.isEmpty() ? word : error) + last);
    });
  }

 private:
  // The last board's PASS or FAIL with what the slot waits for (after a warning too). On the
  // window's thread: the worker may be gone by then.
  static void ShowLast(StationTile* tile, bool passed, const QString& waiting) {
    tile->Show(passed ? StationTile::Look::Pass : StationTile::Look::Fail,
               passed ? QStringLiteral("PASS") : QStringLiteral("FAIL"), tile->LastResult() + waiting);
  }

  template <typename Fn>
  void Post(Fn fn) {
    StationTile* tile = tile_;
    QMetaObject::invokeMethod(
        tile, [tile, fn] { fn(tile); }, Qt::QueuedConnection);
  }

  void ShowProgressNow() {
    const double done = progress_.Share();
    const double left = progress_.SecondsLeft(std::chrono::duration<double>(Clock::now() - boardStart_).count());
    const QString state = (address_.isEmpty() ? QString() : address_ + QStringLiteral("   ")) +
                          QStringLiteral("%1 %").arg(static_cast<int>(done * 100));
    const QString detail = QStringLiteral("board %1").arg(board_) +
                           (left >= 0 ? QStringLiteral(" - %1 s left").arg(static_cast<int>(left + 0.5)) : QString());
    Post([state, detail](StationTile* tile) { tile->Show(StationTile::Look::Programming, state, detail); });
  }

  // Each board's report and traffic log, a pair in the station's folder, none ever removed.
  void OpenRecord() {
    if (folder_.isEmpty() || Board == nullptr) return;
    const std::lock_guard<std::mutex> lock(recordsMutex_);
    record_.Open(Board->Record, CoreFileName(folder_), Board->PortName, "korvane", 0);
  }
  void CloseRecord() { record_.Close(); }

  StationTile* tile_;
  QString folder_;
  std::mutex& recordsMutex_;
  std::atomic<bool>& stationStop_;
  std::function<void(int, const QString&)> lost_;
  std::atomic<bool> running_{false};
  int board_ = 0;
  bool lastPassed_ = false;  // of the last board ended
  Clock::time_point boardStart_{};
  Clock::time_point shownAt_{};
  QString address_;
  BoardProgress progress_;
  RecordedRun record_;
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
  layout->addWidget(Port);
  layout->addWidget(State);
  layout->addWidget(Detail);
  layout->addWidget(Counters);
  layout->addWidget(Boards, 1);
  setMinimumSize(380, 330);
  SetCounters(0, 0);
  Show(Look::Waiting, QStringLiteral("Insert board"), QString());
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
    case Look::Ended: colours = "background: #9aa0a6; color: #202428;"; break;
    case Look::Warning: colours = "background: #e8710a; color: white;"; break;
  }
  setStyleSheet(QStringLiteral("QWidget#StationTile { %1 border-radius: 10px; } QLabel { %1 }")
                    .arg(QString::fromLatin1(colours)));
}

void StationTile::SetCounters(int passed, int failed) {
  count_ = {passed, failed};
  Counters->setText(CountersText(count_));
  emit CountersChanged();
}

void StationTile::AddBoard(const QString& line) {
  boards_.prepend(line);
  while (boards_.size() > 6) boards_.removeLast();
  Boards->setText(boards_.join(QLatin1Char('\n')));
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
    stop_->setText(QStringLiteral("Close"));
    exitCode_ = static_cast<int>(RunResult::Refused);
    return false;
  }
  header_->setToolTip(package_ + notes);
  const std::shared_ptr<const CheckedPackage> package = session.Package;
  const TrustStore trust = session.Options.Trust;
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
    at->Thread = QThread::create([this, at, tile, port, portName, package, trust] {
      SlotWorker worker(tile, boardsFolder_, recordsMutex_, stopRequested_,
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
      try {
        at->End = ServeSlot(board, worker, SlotPlan{}, {StationHostName(), StableNameOf(port)});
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
  return true;
}

void StationView::Stop() { stopRequested_ = true; }

void StationView::ShowRecordLost(const QString& port, int board, const QString& problem) {
  lastLost_ = QStringLiteral("board %1 on %2: %3").arg(board).arg(port, problem);
  records_->setText(QStringLiteral("Record not written of ") + lastLost_);
  records_->show();
}

void StationView::ShowTotal() {
  SlotCount total;
  for (const StationTile* tile : tiles_) total = total + tile->Count();
  total_->setText(QStringLiteral("%1 boards    %2").arg(total.Boards()).arg(CountersText(total)));
  // The title tells the counters to the task bar (and to a test that reads it).
  setWindowTitle(QStringLiteral("Korvane station - %1 passed, %2 failed").arg(total.Passed).arg(total.Failed));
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
  total_->setText(QStringLiteral("Ended: %1 boards    %2").arg(total.Boards()).arg(CountersText(total)));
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
  setWindowTitle(QStringLiteral("Korvane station - ended: %1 passed, %2 failed").arg(total.Passed).arg(total.Failed));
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
