// A status bar of two panels: panel 0 a fixed 60 pixels with its text centred, panel 1 the
// rest of the bar. It keeps the platform's status-bar colours whatever the window's are.
#pragma once

#include <QFrame>
#include <QString>

class QLabel;

namespace korvane {

class StatusPanels : public QFrame {
  Q_OBJECT

 public:
  explicit StatusPanels(QWidget* parent = nullptr);

  // index 0 or 1; other indexes are ignored (setting) or give an empty text (reading).
  void SetPanelText(int index, const QString& text);
  QString PanelText(int index) const;

 private:
  QLabel* panels_[2];
};

}  // namespace korvane
