// Watches on file descriptors on QSocketNotifier.
#include "fd_watch.h"

#include <QSocketNotifier>

QSocketNotifier *fd_watch_new(int fd, fd_watch_handler handler, void *data) {
  auto *watch = new QSocketNotifier(fd, QSocketNotifier::Read);
  QObject::connect(watch, &QSocketNotifier::activated, watch, [handler, data] { handler(data); });
  return watch;
}

// Qt's own signal may still be running: the notifier is deleted later.
void fd_watch_destroy(QSocketNotifier *watch) {
  watch->setEnabled(false);
  watch->deleteLater();
}
