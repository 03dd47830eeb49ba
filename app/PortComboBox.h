// The port box: an editable combo box that says when its list is about to open, so that the
// window can fill the list with the ports that can be opened at that moment.
#pragma once

#include <QComboBox>

namespace korvane {

class PortComboBox : public QComboBox {
  Q_OBJECT

 public:
  using QComboBox::QComboBox;

  void showPopup() override {
    emit dropDown();
    QComboBox::showPopup();
  }

 signals:
  // Emitted before the list opens; the list may be refilled by the receiver.
  void dropDown();
};

}  // namespace korvane
