// Repeating timers on QTimer.
#include "timeout.h"

#include <QTimer>

QTimer *timeout_new(int interval_ms, timeout_handler handler, void *data) {
  auto *timeout = new QTimer;
  timeout->setInterval(interval_ms);
  // A coarse timer may slip by 5 % of its period.
  timeout->setTimerType(Qt::PreciseTimer);
  QObject::connect(timeout, &QTimer::timeout, timeout, [timeout, handler, data] {
    if (!handler(data)) timeout->stop();
  });
  return timeout;
}

void timeout_start(QTimer *timeout) { timeout->start(); }

void timeout_stop(QTimer *timeout) { timeout->stop(); }

void timeout_destroy(QTimer *timeout) { delete timeout; }
