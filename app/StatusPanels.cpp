#include "app/StatusPanels.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QPalette>

namespace korvane {

StatusPanels::StatusPanels(QWidget* parent) : QFrame(parent) {
  // Only the roles set here override what the window passes down, so the bar stays grey
  // with dark text on the teal window.
  QPalette palette = this->palette();
  const QPalette platform = QApplication::palette();
  palette.setColor(QPalette::Window, platform.color(QPalette::Window));
  palette.setColor(QPalette::WindowText, platform.color(QPalette::WindowText));
  setPalette(palette);
  setAutoFillBackground(true);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 1, 0, 1);
  layout->setSpacing(2);
  for (int i = 0; i < 2; ++i) {
    panels_[i] = new QLabel(this);
    panels_[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panels_[i]->setTextFormat(Qt::PlainText);
    layout->addWidget(panels_[i], i);
  }
  panels_[0]->setFixedWidth(60);
  panels_[0]->setAlignment(Qt::AlignCenter);
  panels_[1]->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  panels_[1]->setIndent(4);
  // A long text is cut at the bar's end instead of widening the fixed-size window.
  panels_[1]->setMinimumWidth(1);

  // Hidden, it takes no room: the bar looks as it always did.
  marker_ = new QLabel(this);
  const int side = 16;
  marker_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(side, side));
  marker_->setFixedSize(side + 4, side);
  marker_->setAlignment(Qt::AlignCenter);
  marker_->hide();
  layout->addWidget(marker_, 0);
}

void StatusPanels::SetMarker(bool shown) {
  // isHidden, not isVisible: the bar may not be on screen yet.
  if (marker_->isHidden() != shown) return;
  marker_->setVisible(shown);
  if (shown)
    setCursor(Qt::PointingHandCursor);
  else
    unsetCursor();
}

bool StatusPanels::MarkerShown() const { return !marker_->isHidden(); }

void StatusPanels::mousePressEvent(QMouseEvent* event) {
  // Taken, so that the release comes here too.
  if (event->button() == Qt::LeftButton) event->accept();
}

void StatusPanels::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
  QFrame::mouseReleaseEvent(event);
}

void StatusPanels::SetPanelText(int index, const QString& text) {
  if (index != 0 && index != 1) return;
  texts_[index] = text;
  ShowPanel(index);
}

QString StatusPanels::PanelText(int index) const { return index == 0 || index == 1 ? texts_[index] : QString(); }

void StatusPanels::SetNote(const QString& note) {
  note_ = note;
  ShowPanel(1);
}

void StatusPanels::ShowPanel(int index) {
  // The note follows the panel's own text, which stays as it is.
  const bool noted = index == 1 && !note_.isEmpty();
  panels_[index]->setText(noted ? texts_[index] + QStringLiteral("  \u2014  ") + note_ : texts_[index]);
}

}  // namespace korvane
