// The window's production station: a tile per slot (a port with its fixture), readable from
// two metres, showing the slot's state in large type and colour, its counters and its last
// boards. Each slot runs on its own worker thread through the one run driver; what a slot
// does reaches its tile through queued calls. Every board is recorded in the run records
// folder, as every run of the window is.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "app/SerialOptions.h"
#include "core/StationCount.h"
#include "core/StationPolicy.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace korvane {

class ScanSource;
class SerialSource;
class StationTile;
struct SlotEnd;

class StationView : public QWidget {
  Q_OBJECT

 public:
  // package and ports are locked for the station's life; recordFolder: the run records
  // folder (empty for none), in which each Start makes the station's own folder
  // (StationRecordFolder) for every board's report and traffic log, none of them ever removed.
  StationView(const QString& package, const QStringList& ports, const QString& recordFolder, QWidget* parent = nullptr);
  ~StationView() override;

  // The station's policy and keys that Start obeys: the system's unless given (the window
  // gives its own).
  void SetStationFiles(const StationFiles& files) { stationFiles_ = files; }
  // Where each board's serial comes from and the ledger it goes into (none by default). With
  // scan, each tile has an entry that takes the board's label while its slot waits for it.
  void SetSerials(const SerialOptions& serials) { serials_ = serials; }
  // Checks the package once and starts every slot; false with the refusal shown in the view.
  // The header's tooltip names what the station's policy left out.
  bool Start();
  // Stops the boards under way as Stop does in a run, and ends the station; the counters stay.
  void Stop();
  bool Running() const { return running_ > 0; }
  // korvane-cli's exit code of the station that ended (StationExitCode).
  int ExitCode() const { return exitCode_; }
  StationTile* Tile(int slot) const { return tiles_.at(static_cast<size_t>(slot)); }

 signals:
  // Every slot has ended.
  void Ended(int exitCode);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Slot;
  void SlotFinished(size_t slot);
  // Every tile says that the station did not start, and why.
  void NotStarted(const QString& why);
  void ShowTotal();
  void ShowRecordLost(const QString& port, int board, const QString& problem);
  // A scan typed into slot's tile: taken for its next board, or refused on the tile.
  void TakeScan(size_t slot, const QString& text);
  void FocusFirstAsking();

  QString package_;
  QStringList ports_;
  QString recordFolder_;
  QString boardsFolder_;  // this station's own inside recordFolder_, made at Start
  StationFiles stationFiles_ = ProgramStationFiles();
  SerialOptions serials_;
  // The boards' serials of every slot, made at Start; scans_ is it when the operator scans.
  std::shared_ptr<SerialSource> source_;
  ScanSource* scans_ = nullptr;
  QLabel* header_ = nullptr;
  // Records not written: the last board's file and reason while the station runs, then every
  // such board of each slot.
  QLabel* records_ = nullptr;
  QString lastLost_;  // the last board whose record was lost, and why
  QLabel* total_ = nullptr;
  QPushButton* stop_ = nullptr;
  // Once in the header, whichever slot noticed first: new files are taken at the next start.
  void ShowPackageChanged(const QString& text);
  bool packageChangeShown_ = false;
  std::vector<StationTile*> tiles_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::mutex recordsMutex_;  // the slots' boards share the records folder
  std::atomic<bool> stopRequested_{false};
  int running_ = 0;
  bool closeWhenEnded_ = false;
  int exitCode_ = 0;
};

// One slot's tile. Its texts are public for the tests: the state in large type, the line
// under it, the counters and the last boards.
class StationTile : public QWidget {
  Q_OBJECT

 public:
  // Warning: the slot needs the operator (a board left in, the adapter gone).
  enum class Look { Waiting, Programming, Pass, Fail, Refused, Ended, Warning };
  StationTile(const QString& port, QWidget* parent = nullptr);

  void Show(Look look, const QString& state, const QString& detail);
  void SetCounters(const SlotCount& count);
  void AddBoard(const QString& line);
  Look CurrentLook() const { return look_; }
  SlotCount Count() const { return count_; }
  // The last board's result in words: "board 3 in 4.2 s".
  void SetLastResult(const QString& text) { lastResult_ = text; }
  const QString& LastResult() const { return lastResult_; }

  // The scan entry: shown where boards' labels are scanned, and open only while the slot asks
  // for one ("Scan board"); Enter hands its text on (ScanEntered).
  void OfferScan();
  void AskScan();
  void CloseScan();
  // The scan was taken for the next board, which the tile now awaits; or refused, and asked again.
  void ScanTaken(const QString& serial);
  void ScanRefused(const QString& why);
  // The serial scanned for the board to come or under way; empty when none is.
  const QString& Scanned() const { return scanned_; }

  QLabel* Port = nullptr;
  QLabel* State = nullptr;
  QLabel* Detail = nullptr;
  QLabel* Counters = nullptr;
  QLabel* Boards = nullptr;
  QLineEdit* Scan = nullptr;

 private:
  Look look_ = Look::Waiting;
  SlotCount count_;
  QString lastResult_;
  QStringList boards_;
  QString scanned_;

 signals:
  void CountersChanged();
  void ScanEntered(const QString& text);
  void ScanAsked();
};

}  // namespace korvane
