// korvane-devsim for a test: started with its options, ready once it printed its port, and
// ended by its own process id (SIGTERM) so that it writes what its devices received.
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace korvane::test {

class DevSim {
 public:
  // Starts the simulator and waits for its "PORT <path>" line; Port() is empty when it did
  // not come (the simulator failed to start or ended first).
  explicit DevSim(const QStringList& arguments) {
#ifdef KORVANE_DEVSIM
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(KORVANE_DEVSIM), arguments);
    // Bounded only against a simulator that hangs; the line normally comes at once.
    const QDeadlineTimer deadline(30000);
    while (!process_.canReadLine() && process_.state() != QProcess::NotRunning &&
           !deadline.hasExpired())
      process_.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    const QString line = QString::fromLocal8Bit(process_.readLine()).trimmed();
    if (line.startsWith(QStringLiteral("PORT "))) port_ = line.mid(5);
#else
    (void)arguments;
#endif
  }
  ~DevSim() { Stop(); }
  DevSim(const DevSim&) = delete;
  DevSim& operator=(const DevSim&) = delete;

  const QString& Port() const { return port_; }

  // Ends the simulator by its process id; true when it exited normally with 0.
  bool Stop() {
    if (process_.state() == QProcess::NotRunning) return stopped_;
    process_.terminate();
    if (!process_.waitForFinished(30000)) {
      process_.kill();
      process_.waitForFinished();
    }
    stopped_ = process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    return stopped_;
  }

 private:
  QProcess process_;
  QString port_;
  bool stopped_ = false;
};

}  // namespace korvane::test
