// A Qt generic plugin whose only effect is a marker file, written the moment a program loads it.
#include <QGenericPlugin>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Runs at load time, before Qt asks the plugin for anything, so no key lookup can hide it.
__attribute__((constructor)) void write_marker() {
  int fd = open(MARKER_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

}  // namespace

class marker_plugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "marker.json")

 public:
  QObject *create(const QString &, const QString &) override { return nullptr; }
};

#include "marker_plugin.moc"
