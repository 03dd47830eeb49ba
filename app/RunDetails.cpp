/*
 * Builds the details window and copies what it is given into the widgets. Show is a full refresh
 * that can be repeated during a run: it reuses the tree's rows and rewrites the reason and lint
 * boxes only when their content differs. ShowStationNotes and ShowRecords fill labels of their
 * own, apart from Show. The methods that read back, such as DeviceLines and StationNotes, take
 * their answers from the widgets' texts, so a changed wording or separator changes what they
 * return.
 */
#include "app/RunDetails.h"

#include <algorithm>

#include <QCheckBox>
#include <QEvent>
#include <QDesktopServices>
#include <QKeySequence>
#include <QShortcut>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace korvane {
namespace {

// A device's row holds its address, state and reason; a row under it each step it went
// through, with the step's result, tries and time.
enum Column { kName, kState, kTime, kReason, kColumns };

// The result is named only when it is not Ok, so a step that went well reads as its name and time
// alone.
QString StepsText(const std::vector<StepEnd>& steps) {
  QStringList parts;
  for (const StepEnd& s : steps) {
    QString part = QString::fromStdString(DescribeStep(s.Step)) + QLatin1Char(' ') + DurationText(s.Milliseconds);
    if (s.Result != StepResult::Ok) part += QStringLiteral(" (%1)").arg(QLatin1String(StepResultName(s.Result)));
    parts << part;
  }
  return parts.join(QStringLiteral(", "));
}

// Matches the child rows to the steps by position: surplus rows go from the end, missing ones are
// appended empty, then each is overwritten. takeChild hands over ownership, hence the delete.
void FillSteps(QTreeWidgetItem* device, const std::vector<StepEnd>& steps) {
  while (device->childCount() > static_cast<int>(steps.size())) delete device->takeChild(device->childCount() - 1);
  while (device->childCount() < static_cast<int>(steps.size())) device->addChild(new QTreeWidgetItem());
  for (size_t i = 0; i < steps.size(); ++i) {
    const StepEnd& s = steps[i];
    QTreeWidgetItem* row = device->child(static_cast<int>(i));
    row->setText(kName, QString::fromStdString(DescribeStep(s.Step)));
    row->setText(kState, QStringLiteral("%1, %2 %3")
                             .arg(QLatin1String(StepResultName(s.Result)))
                             .arg(s.Tries)
                             .arg(s.Tries == 1 ? QStringLiteral("try") : QStringLiteral("tries")));
    row->setText(kTime, DurationText(s.Milliseconds));
  }
}

// A device's time is the sum of its steps' times; time between steps is not in it.
int64_t TotalMs(const std::vector<StepEnd>& steps) {
  int64_t total = 0;
  for (const StepEnd& s : steps) total += s.Milliseconds;
  return total;
}

}  // namespace

// Whole milliseconds below one second, then seconds with one decimal: 999 gives "999 ms", 1000
// gives "1.0 s", 12345 gives "12.3 s".
QString DurationText(int64_t milliseconds) {
  if (milliseconds < 1000) return QStringLiteral("%1 ms").arg(milliseconds);
  return QStringLiteral("%1 s").arg(static_cast<double>(milliseconds) / 1000.0, 0, 'f', 1);
}

// The main window stays on top of other windows; its details must not hide under it.
RunDetails::RunDetails(QWidget* parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
  setWindowTitle(QStringLiteral("Korvane: run details"));
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // A plain QWidget does not close on Escape by itself as a dialog does.
  connect(escape, &QShortcut::activated, this, &QWidget::close);

  auto* layout = new QVBoxLayout(this);
  run_ = new QLabel(this);
  // Paths and error texts are shown as they are; by default QLabel may take text that looks like
  // markup for rich text.
  run_->setTextFormat(Qt::PlainText);
  run_->setWordWrap(true);
  run_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(run_);
  station_ = new QLabel(this);
  station_->setTextFormat(Qt::PlainText);
  station_->setWordWrap(true);
  station_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  station_->hide();
  layout->addWidget(station_);

  Devices = new QTreeWidget(this);
  Devices->setColumnCount(kColumns);
  Devices->setHeaderLabels(
      {QStringLiteral("Device / step"), QStringLiteral("State"), QStringLiteral("Time"), QStringLiteral("Reason")});
  Devices->setUniformRowHeights(true);
  Devices->header()->setStretchLastSection(true);
  // Spare height is shared 3 to 1 to 1 between the tree, the reason and the warnings.
  layout->addWidget(Devices, 3);
  FitRows();

  layout->addWidget(new QLabel(QStringLiteral("Reason"), this));
  reason_ = new QPlainTextEdit(this);
  reason_->setReadOnly(true);
  layout->addWidget(reason_, 1);

  layout->addWidget(new QLabel(QStringLiteral("Package warnings"), this));
  lint_ = new QListWidget(this);
  layout->addWidget(lint_, 1);

  // What the records folder keeps, where the operator sees it: nothing is removed unsaid.
  auto* keep = new QHBoxLayout();
  keep->addWidget(new QLabel(QStringLiteral("Run records: keep"), this));
  KeptRuns = new QSpinBox(this);
  KeptRuns->setRange(0, 1000000);
  KeptRuns->setPrefix(QStringLiteral("the last "));
  KeptRuns->setSuffix(QStringLiteral(" runs"));
  // Shown in place of prefix, number and suffix at the minimum, 0: the box reads "every run" there
  // and "the last 5 runs" at 5.
  KeptRuns->setSpecialValueText(QStringLiteral("every run"));
  KeptRuns->setToolTip(
      QStringLiteral("The oldest records of this window's runs beyond this number are removed at the next Start "
                     "(0: none). A station's boards are never removed."));
  keep->addWidget(KeptRuns);
  keep->addStretch(1);
  layout->addLayout(keep);
  records_ = new QLabel(this);
  records_->setTextFormat(Qt::PlainText);
  records_->setWordWrap(true);
  records_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(records_);
  auto* ledger = new QHBoxLayout();
  ledger->addWidget(new QLabel(QStringLiteral("Ledger of boards"), this));
  Ledger = new QLineEdit(this);
  Ledger->setToolTip(
      QStringLiteral("The SQLite file that --serial keeps each board's run in, where --ledger names none; "
                     "empty: the one in the user's data folder"));
  ledger->addWidget(Ledger, 1);
  layout->addLayout(ledger);

  auto* buttons = new QHBoxLayout();
  OpenOnFailure = new QCheckBox(QStringLiteral("Open this window when a run fails"), this);
  OpenOnFailure->setChecked(true);
  buttons->addWidget(OpenOnFailure);
  buttons->addStretch(1);
  OpenRecord = new QPushButton(QStringLiteral("Open the run's record"), this);
  OpenRecord->setEnabled(false);
  buttons->addWidget(OpenRecord);
  layout->addLayout(buttons);
  // record_ is read at the click, not at the connect, so this one connection serves whichever run
  // was shown last.
  connect(OpenRecord, &QPushButton::clicked, this, [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(record_)); });
}

// Needs Devices and its header. With a font 16 pixels high the rows take 8 * (16 + 8) = 192
// pixels, to which the header and both frame edges are added.
void RunDetails::FitRows() {
  // A bus of up to eight devices shows whole at the opening size, in whatever font the view
  // has; each device's steps open under it on demand.
  Devices->setMinimumHeight(Devices->header()->sizeHint().height() +
                            kShownRows * (Devices->fontMetrics().height() + 8) + 2 * Devices->frameWidth());
  // A width above 760 is kept, but the height goes back to the layout's hint, also after a font
  // change.
  resize(std::max(width(), 760), sizeHint().height());
}

// No font may be set on this window in the constructor before the tree exists, as the event would
// reach FitRows with Devices still null.
void RunDetails::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) FitRows();
}

void RunDetails::Show(const RunSummaryView& run, const QString& status, const QString& error, const QString& reason,
                      const QStringList& lint, const QString& record) {
  QString head;
  if (run.Started) {
    head = QStringLiteral("Port %1, package %2: %3 bytes in %4 packets, %5 device(s).")
               .arg(QString::fromStdString(run.PortName), QString::fromStdString(run.PackagePath))
               .arg(run.ImageBytes)
               .arg(run.PacketCount)
               .arg(run.Devices.size());
    if (!run.Signature.empty())
      head += QStringLiteral("\nPackage ") + QString::fromStdString(run.Signature) + QLatin1Char('.');
  } else {
    head = QStringLiteral("No device has been addressed in this run.");
  }
  // Tested apart from Started, so a run that ended before any device was addressed still shows its
  // result.
  if (run.Ended)
    head += QStringLiteral(" Ended \"%1\" after %2.")
                .arg(QString::fromStdString(run.End.Result), DurationText(run.End.Milliseconds));
  if (!run.BusSteps.empty()) head += QStringLiteral("\nAll devices: ") + StepsText(run.BusSteps) + QLatin1Char('.');
  if (!run.Adapter.empty()) head += QLatin1Char('\n') + QString::fromStdString(run.Adapter);
  run_->setText(head);

  // Rows are kept and refilled, so that a selection and the scroll stay during a run.
  while (Devices->topLevelItemCount() > static_cast<int>(run.Devices.size())) delete Devices->takeTopLevelItem(0);
  while (Devices->topLevelItemCount() < static_cast<int>(run.Devices.size())) new QTreeWidgetItem(Devices);
  // Rows belong to devices by position, not by address, so every column is written each time,
  // empty texts included; otherwise an earlier run's reason could stay on another device's row.
  for (size_t i = 0; i < run.Devices.size(); ++i) {
    const DeviceSummary& d = run.Devices[i];
    QTreeWidgetItem* item = Devices->topLevelItem(static_cast<int>(i));
    item->setText(kName, QString::fromStdString(AddressText(d.Address)));
    item->setText(kState, QString::fromStdString(DeviceStateText(d)));
    // Blank rather than "0 ms" for a device that has no steps yet.
    item->setText(kTime, d.Steps.empty() ? QString() : DurationText(TotalMs(d.Steps)));
    item->setText(kReason, QString::fromStdString(d.Reason));
    item->setToolTip(kReason, QString::fromStdString(d.Reason));
    FillSteps(item, d.Steps);
  }
  // The Reason column is left out: it is the last one and stretches over the remaining width.
  for (int c = 0; c < kReason; ++c) Devices->resizeColumnToContents(c);

  QString words;
  if (!error.isEmpty()) {
    words = error;
    // The error bar keeps the last error shown; the record's first one is the cause.
    const QString first = QString::fromStdString(run.End.Error);
    // With "B" in the error bar and "A" as the run's first error the text is "B (it began with:
    // A)"; nothing is added when they are the same.
    if (run.Ended && !first.isEmpty() && first != error) words += QStringLiteral(" (it began with: %1)").arg(first);
    if (!reason.isEmpty()) words += QLatin1Char('\n') + reason;
  } else {
    // The reason argument is used only together with an error.
    words = status;
  }
  // Setting the same text again would reset the cursor, the selection and the scroll position.
  if (reason_->toPlainText() != words) reason_->setPlainText(words);

  // Before the first call the list is empty, and LintLines gives the same empty answer for it as
  // for "none". Without lintShown_ a package with no warnings would compare equal and "none" would
  // never be put in.
  if (!lintShown_ || LintLines() != lint) {
    lintShown_ = true;
    lint_->clear();
    if (lint.isEmpty())
      lint_->addItem(QStringLiteral("none"));
    else
      lint_->addItems(lint);
  }

  record_ = record;
  // The file is looked for only here, so one written after this call enables the button at the
  // next Show.
  OpenRecord->setEnabled(!record.isEmpty() && QFileInfo::exists(record));
  OpenRecord->setToolTip(record);
}

// Puts the notes under a heading line, one note a line. No notes clear the text as well as hiding
// the label, because StationNotes goes by the text.
void RunDetails::ShowStationNotes(const QStringList& notes) {
  const QString text =
      notes.isEmpty() ? QString() : QStringLiteral("Station policy:\n") + notes.join(QLatin1Char('\n'));
  if (station_->text() != text) station_->setText(text);
  station_->setVisible(!notes.isEmpty());
}

// Undoes ShowStationNotes: the first line is its heading and is dropped. A note that holds a line
// break comes back as two.
QStringList RunDetails::StationNotes() const {
  const QString text = station_->text();
  if (text.isEmpty()) return {};
  QStringList lines = text.split(QLatin1Char('\n'));
  lines.removeFirst();
  return lines;
}

// Fields are joined with " | " and steps with "; ". A device without steps keeps its empty field,
// so the reason is always the fourth; the device's total time is not included.
QStringList RunDetails::DeviceLines() const {
  QStringList lines;
  for (int i = 0; i < Devices->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = Devices->topLevelItem(i);
    QStringList steps;
    for (int c = 0; c < item->childCount(); ++c)
      steps << item->child(c)->text(kName) + QLatin1Char(' ') + item->child(c)->text(kState) + QLatin1Char(' ') +
                   item->child(c)->text(kTime);
    lines << QStringList{item->text(kName), item->text(kState), steps.join(QStringLiteral("; ")), item->text(kReason)}
                 .join(QStringLiteral(" | "));
  }
  return lines;
}

QString RunDetails::ReasonText() const { return reason_->toPlainText(); }

// The sentence on removed records appears only when there were some: 1 gives "the 1 oldest run", 3
// gives "the 3 oldest runs".
void RunDetails::ShowRecords(const QString& folder, size_t removed, const QString& problem) {
  QString text = folder.isEmpty() ? QStringLiteral("Runs are not recorded.")
                                  : QStringLiteral(
                                        "Records in %1; a station's boards in a folder of each station's "
                                        "own there, never removed.")
                                        .arg(folder);
  if (removed > 0)
    text += QStringLiteral(" This Start removed the records of the %1 oldest run%2.")
                .arg(removed)
                .arg(removed == 1 ? QString() : QStringLiteral("s"));
  if (!problem.isEmpty()) text += QStringLiteral("\nThis run's record was not written whole: %1.").arg(problem);
  if (records_->text() != text) records_->setText(text);
  // A problem turns the whole label red; the empty sheet takes the colour off again at the next
  // call without one.
  records_->setStyleSheet(problem.isEmpty() ? QString() : QStringLiteral("color: #c5221f;"));
}

QString RunDetails::RecordsText() const { return records_->text(); }

// The single row "none" reads back as an empty list, which lets Show compare the result directly
// with the warnings it is given.
QStringList RunDetails::LintLines() const {
  QStringList lines;
  for (int i = 0; i < lint_->count(); ++i) lines << lint_->item(i)->text();
  if (lines == QStringList{QStringLiteral("none")}) return {};
  return lines;
}

}  // namespace korvane
