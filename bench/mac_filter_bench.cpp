// Benchmark of the MAC list's filter on a forwarding table of 100,000 entries: from a change
// of the filter's text to the matching rows painted, beside grep filtering the same table as
// iproute2 prints it.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTabWidget>
#include <QTreeView>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge.h"
#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "fdb_table.h"
#include "figures.h"
#include "main_window.h"
#include "paint_watch.h"
#include "toolkit/property_box.h"

namespace {

constexpr int n_entries = 100000;
constexpr int n_ports = 4;
constexpr int rounds = 9;

struct filter_case {
  const char *what;
  const char *text;
};

// "00:12:3" stops in the middle of a byte, so it tests matching a piece of an address; "zz" cannot
// occur in a hexadecimal address.
const filter_case cases[] = {
    {"part of an address", "00:12:3"},
    {"an interface name", "fv2"},
    {"no match", "zz"},
    {"emptied: every row", ""},
};

// ms from the change of the filter's text until the list has painted its new rows.
double filter_to_painted(QLineEdit *filter, QTreeView *list, const char *text) {
  // The line edit signals a change only when its text differs, so a different text goes in first;
  // otherwise the second round of a case would change nothing and the wait below would not end.
  // Its events are handled before the watch exists, outside the timed span.
  filter->setText("something else");
  QCoreApplication::processEvents();
  paint_watch watch(list->viewport());
  QElapsedTimer timer;
  timer.start();
  filter->setText(QString::fromUtf8(text));
  while (!watch.painted) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return double(timer.nsecsElapsed()) / 1e6;
}

// ms of grep over the table as iproute2 prints it, saved once.
double grep_ms(const std::string &table, const char *text) {
  // -F takes the text literally and -i ignores case. An empty text gives the pattern '', which
  // matches every line. The text stands in single quotes, so a case must not contain one.
  const std::string command =
      std::string("grep -i -c -F -e '") + (*text ? text : "") + "' " + table + " >/dev/null";
  QElapsedTimer timer;
  timer.start();
  // The status is dropped because grep exits with 1 when nothing matches, as for "zz".
  sandbox::run(command);
  return double(timer.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  if (const int status = sandbox::enter_bridge_case_for_main()) return status;
  // Set before QApplication is constructed, which picks the platform then; a value from the caller
  // is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (!bench::build_fdb_table("fb0", "fv", n_ports, n_entries)) {
    std::printf("cannot build the forwarding table\n");
    return 1;
  }
  // A writable array, since mkstemp puts the real name in place of the X's.
  char table[] = "/tmp/pontil-mac-filter-XXXXXX";
  const int fd = mkstemp(table);
  if (fd < 0 || sandbox::run(std::string("bridge fdb show br fb0 >") + table) != 0) {
    std::printf("cannot save the table as iproute2 prints it\n");
    return 1;
  }
  br_refresh();
  pontil_construct_main_window();
  pontil_bridge_preferences("fb0", &ma);
  bridge_config *bc = nullptr;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (pontil_bridge_config_of(w)) bc = pontil_bridge_config_of(w);
  if (!bc) {
    std::printf("no bridge dialog for fb0\n");
    return 1;
  }
  // Tab 3 holds the MAC list. A list on a hidden page gets no paint events, so the page must be
  // showing before filter_to_painted waits for one.
  property_box_notebook(bc->property_box)->setCurrentIndex(3);
  QCoreApplication::processEvents();
  auto *filter = bc->macs_vbox->findChild<QLineEdit *>();
  QTreeView *list = bc->mac_clist;

  std::printf("MAC list filter on %d entries (%d ports), median of %d runs, ms:\n", n_entries,
              n_ports, rounds);
  std::printf("  %-22s %-9s %8s %13s %9s\n", "text", "", "rows", "typed->shown", "grep -i");
  for (const filter_case &c : cases) {
    std::vector<double> shown, grep;
    // Both are timed in each round, so a slow spell of the machine falls on both.
    for (int i = 0; i < rounds; i++) {
      shown.push_back(filter_to_painted(filter, list, c.text));
      grep.push_back(grep_ms(table, c.text));
    }
    char quoted[32];
    std::snprintf(quoted, sizeof quoted, "'%s'", c.text);
    // The last round left c.text in the filter, so rowCount is the number of rows that pass it.
    std::printf("  %-22s %-9s %8d %13.1f %9.1f\n", c.what, quoted, list->model()->rowCount(),
                bench::median(shown), bench::median(grep));
  }
  close(fd);
  unlink(table);
  return 0;
}
