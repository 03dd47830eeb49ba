// The window's application: nothing that a handler throws leaves the event loop. Qt cannot
// carry an exception through its event loop, so one escaping a slot or an event handler
// would end the program with the operator's run and its record; here it is shown instead and
// the window goes on.
#pragma once

#include <QApplication>
#include <QString>

namespace korvane {

class GuardedApplication : public QApplication {
 public:
  GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

  bool notify(QObject* receiver, QEvent* event) override;
  // The last "Unexpected error: ...!" that a handler threw, empty when none.
  const QString& LastError() const { return lastError_; }

 private:
  QString lastError_;
};

}  // namespace korvane
