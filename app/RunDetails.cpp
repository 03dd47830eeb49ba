#include "app/RunDetails.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace korvane {
namespace {

enum Column { kAddress, kState, kSteps, kReason, kColumns };

QString StepsText(const std::vector<StepTime>& steps) {
  QStringList parts;
  for (const StepTime& s : steps) {
    QString part = QString::fromStdString(s.Step) + QLatin1Char(' ') + DurationText(s.Milliseconds);
    if (s.Result != StepResult::Ok) part += QStringLiteral(" (%1)").arg(QLatin1String(StepResultName(s.Result)));
    parts << part;
  }
  return parts.join(QStringLiteral(", "));
}

}  // namespace

QString DurationText(int64_t milliseconds) {
  if (milliseconds < 1000) return QStringLiteral("%1 ms").arg(milliseconds);
  return QStringLiteral("%1 s").arg(static_cast<double>(milliseconds) / 1000.0, 0, 'f', 1);
}

RunDetails::RunDetails(QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle(QStringLiteral("Korvane: run details"));
  resize(640, 400);

  auto* layout = new QVBoxLayout(this);
  run_ = new QLabel(this);
  run_->setTextFormat(Qt::PlainText);
  run_->setWordWrap(true);
  run_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(run_);

  Devices = new QTreeWidget(this);
  Devices->setColumnCount(kColumns);
  Devices->setHeaderLabels({QStringLiteral("Device"), QStringLiteral("State"), QStringLiteral("Steps"),
                            QStringLiteral("Reason")});
  Devices->setRootIsDecorated(false);
  Devices->setUniformRowHeights(true);
  Devices->header()->setStretchLastSection(true);
  layout->addWidget(Devices, 3);

  layout->addWidget(new QLabel(QStringLiteral("Reason"), this));
  reason_ = new QPlainTextEdit(this);
  reason_->setReadOnly(true);
  layout->addWidget(reason_, 1);

  layout->addWidget(new QLabel(QStringLiteral("Package warnings"), this));
  lint_ = new QListWidget(this);
  layout->addWidget(lint_, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  OpenRecord = new QPushButton(QStringLiteral("Open the run's record"), this);
  OpenRecord->setEnabled(false);
  buttons->addWidget(OpenRecord);
  layout->addLayout(buttons);
  connect(OpenRecord, &QPushButton::clicked, this,
          [this] { QDesktopServices::openUrl(QUrl::fromLocalFile(record_)); });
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
  } else {
    head = QStringLiteral("No device has been addressed in this run.");
  }
  if (run.Ended) head += QStringLiteral(" Ended \"%1\" after %2.")
                             .arg(QString::fromStdString(run.End.Result), DurationText(run.End.Milliseconds));
  if (!run.BusSteps.empty()) head += QStringLiteral("\nAll devices: ") + StepsText(run.BusSteps);
  run_->setText(head);

  // Rows are kept and refilled, so that a selection and the scroll stay during a run.
  while (Devices->topLevelItemCount() > static_cast<int>(run.Devices.size())) delete Devices->takeTopLevelItem(0);
  while (Devices->topLevelItemCount() < static_cast<int>(run.Devices.size())) new QTreeWidgetItem(Devices);
  for (size_t i = 0; i < run.Devices.size(); ++i) {
    const DeviceSummary& d = run.Devices[i];
    QTreeWidgetItem* item = Devices->topLevelItem(static_cast<int>(i));
    item->setText(kAddress, QString::fromStdString(AddressText(d.Address)));
    item->setText(kState, QString::fromStdString(DeviceStateText(d)));
    item->setText(kSteps, StepsText(d.Steps));
    item->setText(kReason, QString::fromStdString(d.Reason));
    item->setToolTip(kReason, QString::fromStdString(d.Reason));
    item->setToolTip(kSteps, item->text(kSteps));
  }
  for (int c = 0; c < kReason; ++c) Devices->resizeColumnToContents(c);

  QString words;
  if (!error.isEmpty()) {
    words = error;
    if (!reason.isEmpty()) words += QLatin1Char('\n') + reason;
  } else {
    words = status;
  }
  if (reason_->toPlainText() != words) reason_->setPlainText(words);

  if (LintLines() != lint) {
    lint_->clear();
    if (lint.isEmpty())
      lint_->addItem(QStringLiteral("none"));
    else
      lint_->addItems(lint);
  }

  record_ = record;
  OpenRecord->setEnabled(!record.isEmpty() && QFileInfo::exists(record));
  OpenRecord->setToolTip(record);
}

QStringList RunDetails::DeviceLines() const {
  QStringList lines;
  for (int i = 0; i < Devices->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = Devices->topLevelItem(i);
    QStringList cells;
    for (int c = 0; c < kColumns; ++c) cells << item->text(c);
    lines << cells.join(QStringLiteral(" | "));
  }
  return lines;
}

QString RunDetails::ReasonText() const { return reason_->toPlainText(); }

QStringList RunDetails::LintLines() const {
  QStringList lines;
  for (int i = 0; i < lint_->count(); ++i) lines << lint_->item(i)->text();
  if (lines == QStringList{QStringLiteral("none")}) return {};
  return lines;
}

}  // namespace korvane
