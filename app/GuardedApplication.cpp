/*
 * Delivers events inside a catch-all; a throwing handler leaves its text in lastError_, a line on
 * stderr and a queued message box.
 */
#include "app/GuardedApplication.h"

#include <QMessageBox>
#include <cstdio>

#include "core/Session.h"

namespace korvane {

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // Built inside the catch block, while the exception is still the current one.
    lastError_ = QString::fromStdString(UnexpectedErrorText());
    std::fprintf(stderr, "korvane: %s\n", lastError_.toUtf8().constData());
    // Shown once the handler that threw has unwound, without holding up the window.
    QMetaObject::invokeMethod(
        this,
        [text = lastError_] {
          auto* box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Korvane"), text);
          box->setAttribute(Qt::WA_DeleteOnClose);
          box->setModal(false);
          box->show();
        },
        Qt::QueuedConnection);
    // The event counts as not handled.
    return false;
  }
}

}  // namespace korvane
