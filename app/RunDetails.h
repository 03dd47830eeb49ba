// The details of the last run in a window of its own: each device of the package with its
// address, state and step times, the run's reason, the package's lint warnings, what the run
// records folder keeps and a button that opens the run's record. It only shows what the core gathered (RunSummary).
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include "core/RunSummary.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTreeWidget;

namespace korvane {

class RunDetails : public QWidget {
  Q_OBJECT

 public:
  explicit RunDetails(QWidget* parent = nullptr);

  // run: the core's summary; status: the window's last status text (the run's own words
  // while it goes); error and reason: the error bar's text and its reason; lint: the package's
  // warnings; record: the run report's file, empty when the run has none.
  void Show(const RunSummaryView& run, const QString& status, const QString& error, const QString& reason,
            const QStringList& lint, const QString& record);
  // What the station's policy said of the last Start: the keys it did not count and what was
  // wrong with its file; nothing shows without any.
  void ShowStationNotes(const QStringList& notes);

  // What the view shows, for the tests: one line a device
  // ("0x10 | done | boot-mode check (08) ok, 1 try 12 ms; ... | reason").
  QStringList DeviceLines() const;
  QString ReasonText() const;
  QStringList LintLines() const;
  QStringList StationNotes() const;
  QString RecordFile() const { return record_; }

  // The run records: the folder (empty: none are kept), how many older runs the last Start
  // removed, and why this run's record is not whole ("the report /path: No space left on
  // device"; empty while it is).
  void ShowRecords(const QString& folder, size_t removed, const QString& problem);
  QString RecordsText() const;

  QTreeWidget* Devices = nullptr;
  QPushButton* OpenRecord = nullptr;
  // Whether the window opens by itself after a failed run (kept in the settings).
  QCheckBox* OpenOnFailure = nullptr;
  // How many of the window's own runs the records folder keeps, 0 for every run (kept in the
  // settings); a station's boards are kept whatever it says.
  QSpinBox* KeptRuns = nullptr;
  // The ledger of boards' file where --ledger gives none (kept in the settings); its
  // placeholder names the default.
  QLineEdit* Ledger = nullptr;
  // The device rows shown without scrolling at the opening size.
  static constexpr int kShownRows = 8;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void FitRows();

  QLabel* run_ = nullptr;
  QLabel* station_ = nullptr;
  QPlainTextEdit* reason_ = nullptr;
  QListWidget* lint_ = nullptr;
  QLabel* records_ = nullptr;
  bool lintShown_ = false;
  QString record_;
};

// A time as the details view shows it: "850 ms", "12.3 s".
QString DurationText(int64_t milliseconds);

}  // namespace korvane
