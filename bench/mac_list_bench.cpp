// Benchmark of the bridge dialog's MAC list on forwarding tables of 10,000, 100,000 and 300,000
// entries, each beside
// iproute2 reading the same table: the user's way from Edit Bridge to the MACs tab painted,
// opening the dialog, refreshing the list, and the kernel's read alone. On the platform that
// QT_QPA_PLATFORM names (offscreen by default); with QT_LINUX_ACCESSIBILITY_ALWAYS_ON set, on
// a session bus, it listens to the accessibility bus as a screen reader does. bench/
// mac_list_platforms runs it both ways.
#include <sys/resource.h>

#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge.h"
#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "fdb_table.h"
#include "figures.h"
#include "main_window.h"
#include "paint_watch.h"
#include "toolkit/column_list.h"
#include "toolkit/property_box.h"

namespace {

constexpr int table_sizes[] = {10000, 100000, 300000};
constexpr int n_ports = 4;
constexpr int rounds = 7;
constexpr qint64 paint_limit_ms = 30000;

struct figure {
  double wall_ms, user_ms, system_ms;
};

double cpu_ms(const timeval &tv) { return double(tv.tv_sec) * 1e3 + double(tv.tv_usec) / 1e3; }

double cpu_ms(const rusage &self, const rusage &children, timeval rusage::*field) {
  return cpu_ms(self.*field) + cpu_ms(children.*field);
}

// Wall time, and user and system CPU time of this process and its children: user time is
// the program's own work, system time the kernel's on its behalf.
figure sample(const std::function<void()> &work) {
  rusage self0{}, children0{}, self1{}, children1{};
  getrusage(RUSAGE_SELF, &self0);
  getrusage(RUSAGE_CHILDREN, &children0);
  QElapsedTimer timer;
  timer.start();
  work();
  const double wall = double(timer.nsecsElapsed()) / 1e6;
  getrusage(RUSAGE_SELF, &self1);
  getrusage(RUSAGE_CHILDREN, &children1);
  return {
      wall,
      cpu_ms(self1, children1, &rusage::ru_utime) - cpu_ms(self0, children0, &rusage::ru_utime),
      cpu_ms(self1, children1, &rusage::ru_stime) - cpu_ms(self0, children0, &rusage::ru_stime)};
}

figure median_of(const std::vector<figure> &figures) {
  std::vector<double> wall, user, system;
  for (const figure &f : figures) {
    wall.push_back(f.wall_ms);
    user.push_back(f.user_ms);
    system.push_back(f.system_ms);
  }
  return {bench::median(wall), bench::median(user), bench::median(system)};
}

void print(const char *what, const figure &f) {
  std::printf("  %-30s %8.1f %8.1f %8.1f\n", what, f.wall_ms, f.user_ms, f.system_ms);
}

void close_dialogs() {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (pontil_bridge_config_of(w)) property_box_destroy(w);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The bridge dialog that the action named has shown; without one there is nothing to measure.
bridge_config *shown_dialog(const char *action) {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (bridge_config *bc = pontil_bridge_config_of(w); bc && w->isVisible()) return bc;
  throw std::runtime_error(std::string(action) + " showed no bridge dialog");
}

bridge_config *open_dialog() {
  pontil_bridge_preferences("mb0", &ma);
  QCoreApplication::processEvents();
  return shown_dialog("opening the dialog of mb0");
}

double ms_since(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e6; }

// Where the user's way spends its time, ms from the Edit Bridge command.
struct user_steps {
  std::vector<double> opened, dialog_painted, rows_painted;
};

// The user's way: the bridge selected in the main list, Edit Bridge, a click on the MACs
// tab, until the list's rows are painted.
void edit_bridge_to_macs_painted(user_steps *steps) {
  clist_select_row(ma.bridge_clist, 0);
  QElapsedTimer timer;
  timer.start();
  pontil_display_info_bridge(nullptr, nullptr);
  steps->opened.push_back(ms_since(timer));
  bridge_config *bc = shown_dialog("Edit Bridge");
  QCoreApplication::processEvents();
  steps->dialog_painted.push_back(ms_since(timer));
  paint_watch rows(bc->mac_clist->viewport());
  QTabBar *tabs = property_box_notebook(bc->property_box)->tabBar();
  QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(3).center());
  while (!rows.painted) {
    if (timer.hasExpired(paint_limit_ms))
      throw std::runtime_error("the MACs tab's rows were not painted within " +
                               std::to_string(paint_limit_ms / 1000) + " s of Edit Bridge");
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
  steps->rows_painted.push_back(ms_since(timer));
}

// The kernel's share: the dialog's reading without any list.
void read_table(int n_entries) {
  std::vector<fdb_entry> table;
  if (br_read_fdb_table(br_find_bridge("mb0"), &table) != 0 || table.size() < size_t(n_entries))
    throw std::runtime_error("the forwarding table could not be read whole");
}

// The bridge and its ports go, and their entries with them, for the next table.
void remove_table() {
  std::vector<std::string> lines = {"link del mb0"};
  for (int p = 0; p < n_ports; p++) lines.push_back("link del mv" + std::to_string(p));
  if (sandbox::run_batch("ip", lines) != 0) throw std::runtime_error("cannot remove the table");
}

void read_with_peer() { sandbox::capture("bridge -j fdb show br mb0"); }

// As a screen reader does, asks the accessibility registry for every event of the object,
// window and focus classes, so that Qt's bridge sends them all. The bus is started here, as
// a desktop session starts it at login: Qt turns its bridge on only once the bus is there.
// The connection stays open for the run; the bus goes with the session bus at the end.
std::string listen_as_a_screen_reader() {
  QDBusMessage ask =
      QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
  const QDBusReply<QString> address = QDBusConnection::sessionBus().call(ask);
  if (!address.isValid())
    return "no accessibility bus (at-spi2-core, on a session bus): " +
           address.error().message().toStdString();
  QDBusConnection reader = QDBusConnection::connectToBus(address.value(), "screen reader");
  for (const char *events : {"object:", "window:", "focus:"}) {
    QDBusMessage m =
        QDBusMessage::createMethodCall("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                       "org.a11y.atspi.Registry", "RegisterEvent");
    m << QString(events) << QStringList() << QString();
    const QDBusMessage answer = reader.call(m);
    if (answer.type() == QDBusMessage::ErrorMessage)
      return "the accessibility registry refused " + std::string(events) + ": " +
             answer.errorMessage().toStdString();
  }
  QElapsedTimer timer;
  timer.start();
  while (!QAccessible::isActive() && !timer.hasExpired(10000))
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  if (!QAccessible::isActive()) return "Qt's accessibility bridge did not come on within 10 s";
  // Lets the bridge take the registered events in.
  QElapsedTimer settling;
  settling.start();
  while (!settling.hasExpired(200)) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return "";
}

// What the run measures on: the platform, and whether Qt's accessibility bridge is on.
std::string setting() {
  return QGuiApplication::platformName().toStdString() + ", accessibility " +
         (QAccessible::isActive() ? "on, every event class registered" : "off");
}

double median_ratio(const std::vector<figure> &a, const std::vector<figure> &b) {
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size(); ++i) ratios.push_back(a[i].wall_ms / b[i].wall_ms);
  return bench::median(ratios);
}

// Round by round, so that the kernel's changing pace on a shared machine meets them all;
// each ratio to the peer is the median of the rounds' own.
void measure_table(int n_entries) {
  if (!bench::build_fdb_table("mb0", "mv", n_ports, n_entries))
    throw std::runtime_error("cannot build the forwarding table");
  br_refresh();
  pontil_refresh_bridge_list(nullptr, nullptr);
  std::vector<figure> user_way, open, refresh, reading, peer;
  user_steps steps;
  for (int i = 0; i < rounds; i++) {
    user_way.push_back(sample([&steps] {
      edit_bridge_to_macs_painted(&steps);
      close_dialogs();
    }));
    open.push_back(sample([] {
      open_dialog();
      close_dialogs();
    }));
    bridge_config *bc = open_dialog();
    refresh.push_back(sample([bc] {
      pontil_bridge_refresh_mac_list(nullptr, bc);
      QCoreApplication::processEvents();
    }));
    close_dialogs();
    reading.push_back(sample([n_entries] { read_table(n_entries); }));
    peer.push_back(sample(read_with_peer));
  }
  bridge_config *bc = open_dialog();
  const int rows = bc->mac_clist->model()->rowCount();
  close_dialogs();

  std::printf("MAC list of %d rows (%d static entries on %d ports) on %s; median of %d runs, ms:\n",
              rows, n_entries, n_ports, setting().c_str(), rounds);
  std::printf("  %-30s %8s %8s %8s\n", "", "wall", "user", "system");
  print("Edit Bridge to MACs painted", median_of(user_way));
  std::printf("    dialog open %.1f, dialog painted %.1f, MACs tab rows painted %.1f\n",
              bench::median(steps.opened), bench::median(steps.dialog_painted),
              bench::median(steps.rows_painted));
  print("open bridge dialog", median_of(open));
  print("refresh MAC list", median_of(refresh));
  print("table read alone", median_of(reading));
  print("bridge -j fdb show br mb0", median_of(peer));
  std::printf("  wall ratio to peer: Edit Bridge to MACs painted %.2f, open %.2f, refresh %.2f\n",
              median_ratio(user_way, peer), median_ratio(open, peer), median_ratio(refresh, peer));
  remove_table();
}

}  // namespace

int main(int argc, char **argv) try {
  if (const int status = sandbox::enter_bridge_case_for_main()) return status;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The variable that turns Qt's bridge on, whatever the desktop says.
  if (qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"))
    if (const std::string failure = listen_as_a_screen_reader(); !failure.empty())
      throw std::runtime_error(failure);
  br_refresh();
  pontil_construct_main_window();
  pontil_construct_bridge_list();
  for (int n_entries : table_sizes) measure_table(n_entries);
  return 0;
} catch (const std::runtime_error &failure) {
  std::printf("mac_list_bench: %s\n", failure.what());
  return 1;
}
