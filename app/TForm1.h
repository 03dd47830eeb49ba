// The main window: the operator's choices of package and port, the Start, Stop and Exit
// buttons, and the bars that show how a run goes. It is the core's Operator. Start checks
// the choices and reads the package on the window's thread, then drives the run (the one
// run driver of programming/) on a worker thread; what the core reports from there reaches
// the controls through queued calls, so the window's event loop keeps running and is never
// re-entered from the link.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "app/SerialOptions.h"
#include "core/Operator.h"
#include "core/RunFiles.h"
#include "core/RunSummary.h"
#include "core/Session.h"
#include "core/StationPolicy.h"
#include "link/SerialPort.h"
#include "programming/Run.h"
#include "ui_TForm1.h"

class QFileDialog;
class QLabel;
class QLineEdit;
class QThread;
class QTimer;

namespace korvane {

class LineFile;
class RunDetails;
class StationView;
class RunReport;
class TrafficLog;

class TForm1 : public QWidget, public Ui::TForm1, public Operator {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Operator. The flags are the fields below; the other calls drive the controls, directly
  // on the window's thread and through queued calls from the run's worker thread.
  bool InProgress() const override { return InProgressFlag; }
  bool StopRequested() const override { return StopRequestedFlag; }
  void PutStatusString(const std::string& text, bool isError, Source source) override;
  // The reason of the error just shown, as the error bar's tooltip.
  void ShowReason(const std::string& reason) override;
  void ProcessEvents() override;
  void ShowProgress(Bar bar, const BarState& state) override;
  void SetAddressText(const std::string& text) override;

  // Run control. StartButtonClick checks the choices and reads the package, then starts the
  // download on the worker thread and returns; RunEnded tells when the run is over. Stop and
  // Exit ask the window to close, which during a run becomes a stop request.
  void StartButtonClick();
  // True from Start until the run's end has been handled (RunEnded emitted).
  bool RunActive() const { return runActive_; }
  // The result of the last run that ended; korvane-cli's exit code.
  RunResult LastResult() const { return lastResult_; }
  void StopButtonClick();
  void ExitButtonClick();
  // Clears the run's displays: device name, address, both bars' texts, both progress bars.
  void RestoreItems();

  // File choice. BrowseClick shows OpenDialog1 and hands a chosen path to OpenDialogChoice,
  // which takes it as ChoosePackage does. FormDropFiles takes the first name containing ".zip", else ".ini"
  // (case-sensitive); it ignores drops while a run is under way.
  void BrowseClick();
  void OpenDialogChoice(const QString& path);
  void FormDropFiles(const QStringList& fileNames);
  // A package named on the command line (`korvane fw.zip`, a file manager's "Open with"):
  // taken as the dialog's choice, with a relative name made absolute against the working
  // folder, since the image of a .ini package is looked for beside it. A file: URL is taken
  // as its local path.
  void OpenPackageArgument(const QString& argument);

  // The choices kept between starts (QSettings): the last package and port, put back by
  // LoadSettings and, once it has been called, saved at the end of every run: the package
  // unless the run refused it, the port unless it was no port or could not be opened.
  void LoadSettings();
  // Keeps the package and the port (each when asked) for the next start.
  void SaveSettings(bool package, bool port) const;
  void ShowProgressTitle();
  void ShowOutcome(RunResult result);

  // Where every run leaves its report and traffic log (korvane-cli's --report and --log),
  // a pair of files a run; empty for none. At each Start the oldest pairs beyond KeptRuns()
  // are removed (0: none), which the details view shows and sets ("kept_runs" in the
  // settings, kDefaultKeptRuns until set); a station's boards are never removed.
  static constexpr size_t kDefaultKeptRuns = 500;
  void SetRecordFolder(const QString& folder) { recordFolder_ = folder; }
  size_t KeptRuns() const { return keptRuns_; }
  void SetKeptRuns(size_t runs);
  // The last run's report, empty when it has none.
  QString LastRecord() const { return lastReport_; }
  // Why the last run's record is not whole, with the file and the system's reason; empty
  // while it is. Such a run that ended "Downloading OK" ends FilesLost.
  QString RecordProblem() const { return QString::fromStdString(record_.Problem()); }

  // The station's policy and keys that Start obeys: the system's; a test gives its own.
  void SetStationFiles(const StationFiles& files) { stationFiles_ = files; }

  // Boards' serials (--serial): a row under the package, Serial, takes the board's scanned
  // label before Start (a pass clears it, anything else leaves it selected for the same board
  // or the next scan), or shows the serial that a counter, a list or a value gives the next
  // board. Start binds it to the run as korvane-cli binds a plain run's: refused when it
  // passed before, its row in the ledger before anything is sent. serials.Ledger: --ledger's
  // file, empty for the setting's. Also the station's (F4) serials.
  void SetSerials(const SerialOptions& serials);
  const SerialOptions& Serials() const { return serials_; }
  QLabel* SerialLabel = nullptr;
  QLineEdit* SerialEdit = nullptr;
  // The ledger of boards: --ledger's file, else the setting ("ledger", set in the details
  // view; empty: none), else DefaultLedgerPath().
  QString LedgerPath() const;
  void SetLedgerSetting(const QString& file);
  const QString& LedgerSetting() const { return ledgerSetting_; }

  // The production station (F4, or korvane --station) on package and ports, in a window of
  // its own that starts at once; the window's own run controls are locked while it is open.
  StationView* OpenStation(const QString& package, const QStringList& ports);

  // The details view (opened by a click on either bar or F2), created on first use.
  RunDetails* Details();
  void ShowDetails();
  // Port choice. The drop-down list holds the ports that can be opened now, each described
  // in its item's tooltip; the prompt "Select port.." gives way to a click and comes back
  // when the box is left empty; picking an entry clears the error bar.
  void ComPortListDropDown();
  void ComPortListClick();
  void ComPortListExit();
  void ComPortListSelect();

  // The font ids of "Dosis Bold" [0] and "Dosis Book" [1] in the application's font
  // database; -1 when not added or already released.
  const std::array<int, 2>& FontHandles() const { return fontHandles_; }

  // The run flags: InProgress while the programming sequence runs, StopRequested once the
  // operator asked to stop it (only ever set while InProgress). Both false between runs.
  // The worker thread reads them while the window's thread sets them.
  std::atomic<bool> InProgressFlag{false};
  std::atomic<bool> StopRequestedFlag{false};

  // Lives as long as the window; closed when the window closes.
  std::unique_ptr<korvane::SerialPort> SerialPort;
  // The core's view of the window: choices, parameter set, port and progress bars. During
  // a run only the worker thread touches it.
  korvane::Session Session;
  // What the run knows of each device, for the details view.
  RunSummary Summary;

  QFileDialog* OpenDialog1 = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  // False refuses the close: a run is under way and has now been asked to stop.
  bool FormCloseQuery();
  // Closes the port and releases the fonts; safe to call more than once.
  void FormClose();
  void LoadFonts();
  void ApplyLookAndFeel();
  void ChooseFile(const QString& path, bool isIni, bool isZip);

  class WindowFrontEnd;

  // Runs fn on the window's thread: at once when called there, else queued.
  template <typename Fn>
  void OnWindowThread(Fn fn);
  void ShowStatus(const QString& text, bool isError);
  void ShowBars(bool now);
  void ShowPortText(const QString& text);
  void RunFinished(RunResult result);
  void OpenRecord();
  void CloseRecord();
  void RefreshDetails();
  // What the Serial row shows of a counter, a list or a value: the next board's serial.
  void ShowNextSerial();
  void CheckScan();

  std::array<int, 2> fontHandles_{-1, -1};

  bool runActive_ = false;
  // The title's speed: the device whose image it follows, since when and from how many bytes.
  size_t imageDevice_ = static_cast<size_t>(-1);
  std::chrono::steady_clock::time_point imageSeen_{};
  uint64_t imageBytesSeen_ = 0;
  QString progressText_;  // what the title says of the run under way
  std::chrono::steady_clock::time_point titleShownAt_{};
  static constexpr int64_t kTitleIntervalMs = 250;
  RunResult lastResult_ = RunResult::Succeeded;
  QThread* worker_ = nullptr;
  RunResult workerResult_ = RunResult::Failed;
  std::string rowError_;  // the board's row in the ledger could not be ended

  SerialOptions serials_;
  QString ledgerSetting_;

  // The bars' latest states from the worker, shown by one queued call at a time.
  std::mutex barsMutex_;
  BarState bars_[2];
  bool barsChanged_[2] = {false, false};
  bool barsQueued_ = false;
  // Ten drawings a second follow a bar well; more take the processor from the run on two cores.
  static constexpr int64_t kBarsIntervalMs = 100;
  std::chrono::steady_clock::time_point barsShownAt_;

  bool useSettings_ = false;
  QString recordFolder_;
  size_t keptRuns_ = kDefaultKeptRuns;
  QString lastReport_;
  RecordedRun record_;

  QStringList lint_;
  // Start's keys, as the station's policy (stationFiles_) lets them count; what it left out
  // and the policy file's warnings are kept for the details.
  TrustStore LoadTrust();
  StationFiles stationFiles_ = ProgramStationFiles();
  QStringList trustNotes_;
  RunDetails* details_ = nullptr;
  StationView* station_ = nullptr;
  QTimer* detailsTimer_ = nullptr;

 signals:
  // The run started by Start has ended with result (also when refused before the download).
  void RunEnded(int exitCode);
};

// The version label for a resource holding a version such as "1.0.0.0": "v 1 . 0"; empty
// when the resource is missing or does not start with two numbers.
QString ReadVersionLabel(const QString& resourcePath, int* major = nullptr, int* minor = nullptr);

}  // namespace korvane
