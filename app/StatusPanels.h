// A status bar of two panels: panel 0 a fixed 60 pixels with its text centred, panel 1 the
// rest of the bar. It keeps the platform's status-bar colours whatever the window's are.
// A click on it is announced (the window opens its details view), and a marker at its end
// can say that there is more to read than the bar shows.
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
  // Words shown after panel 1's text, which PanelText(1) leaves out: "0x11 failed".
  void SetNote(const QString& note);
  QString Note() const { return note_; }

  // Shows or hides the marker at the bar's right end; the cursor points while it shows.
  void SetMarker(bool shown);
  bool MarkerShown() const;

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void ShowPanel(int index);

  QLabel* panels_[2];
  QString texts_[2];
  QString note_;
  QLabel* marker_;
};

}  // namespace korvane
