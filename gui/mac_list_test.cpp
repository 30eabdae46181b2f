// Tests of the bridge dialog's MAC list against the kernel's forwarding table.
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTreeView>
#include <vector>

#include "dialog_test_support.h"

using namespace dialog_test;

namespace {

struct mac_row {
  QString port_no, interface, mac, local;
  bool operator==(const mac_row &) const = default;
};

QList<mac_row> listed_rows(QTreeView *list) {
  QList<mac_row> rows;
  const QStringList ports = column(list, 0), interfaces = column(list, 1), macs = column(list, 2),
                    locals = column(list, 3);
  for (qsizetype i = 0; i < ports.size(); ++i)
    rows.append({ports[i], interfaces[i], macs[i], locals[i]});
  return rows;
}

QString port_number(const QString &device) {
  bool ok = false;
  int number = QString::fromStdString(port_attr(device.toStdString(), "port_no")).toInt(&ok, 16);
  return ok ? QString::number(number) : QString();
}

// The bridge's forwarding entries as iproute2 sees them, in the kernel's order.
QList<mac_row> kernel_rows(const char *bridge) {
  QList<mac_row> rows;
  std::map<QString, QString> numbers;
  for (const kernel_view::json &entry : kernel_view::bridge_fdb(bridge).items) {
    if (entry["master"].text != bridge) continue;
    QString device = QString::fromStdString(entry["ifname"].text);
    if (!numbers.count(device)) numbers[device] = port_number(device);
    rows.append({numbers[device], device, QString::fromStdString(entry["mac"].text),
                 entry["state"].text == "permanent" ? "yes" : "no"});
  }
  return rows;
}

// Rows in the list's order: by port number text, and within one port in the kernel's order.
QList<mac_row> sorted_by_port_text(QList<mac_row> rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const mac_row &a, const mac_row &b) { return a.port_no < b.port_no; });
  return rows;
}

std::string mac_for(int n) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "02:00:00:%.2x:%.2x:%.2x", (n >> 16) & 0xff, (n >> 8) & 0xff,
                n & 0xff);
  return mac;
}

// Adds count static entries on each of devices, interleaved so that kernel order matters;
// every address is new.
void add_static_entries(const QStringList &devices, int count) {
  static int n = 0;
  std::vector<std::string> batch;
  for (int i = 0; i < count; ++i)
    for (const QString &device : devices)
      batch.push_back("fdb add " + mac_for(++n) + " dev " + device.toStdString() +
                      " master static");
  if (sandbox::run_batch("bridge", batch) != 0) qFatal("bridge -batch failed");
}

}  // namespace

class mac_list_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { start_tests(); }

  void init() {
    QStringList ports;
    for (int i = 1; i <= 10; ++i) ports.append(QString("v%1").arg(i));
    start_case(ports);
  }

  void cleanup() { close_all_windows(); }

  void list_follows_the_kernel_table_data() {
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<int>("per_device");
    QTest::newRow("empty table") << QStringList{} << 0;
    QTest::newRow("ports 2, 10 and 1") << QStringList{"v2", "v10", "v1"} << 3;
    QTest::newRow("over 1024 entries") << QStringList{"v1", "v3"} << 750;
  }

  void list_follows_the_kernel_table() {
    QFETCH(QStringList, devices);
    QFETCH(int, per_device);
    add_static_entries(devices, per_device);
    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    QVERIFY(bc);
    const QList<mac_row> expected = sorted_by_port_text(kernel_rows("br0"));
    QCOMPARE(int(expected.size()), devices.size() * per_device + 10);
    QCOMPARE(listed_rows(bc->mac_clist), expected);
    // A refresh reads the whole table again.
    add_static_entries({"v5"}, 1);
    QTest::mouseClick(bc->mac_refresh_button, Qt::LeftButton);
    QCOMPARE(listed_rows(bc->mac_clist), sorted_by_port_text(kernel_rows("br0")));
  }

  void text_order_and_cells() {
    add_static_entries({"v2", "v10", "v1"}, 1);
    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    QStringList ports;
    for (const mac_row &row : listed_rows(bc->mac_clist))
      if (row.local == "no") ports.append(row.port_no);
    QCOMPARE(ports, QStringList({"1", "10", "2"}));
    const QRegularExpression timer("^\\d+\\.\\d\\d$");
    for (const QString &ageing : column(bc->mac_clist, 4)) {
      QVERIFY2(timer.match(ageing).hasMatch(), qPrintable(ageing));
      // Fresh entries: their ageing timers have only begun to run.
      QVERIFY(ageing.toDouble() < 60);
    }
  }

  // A learnt entry's timer counts up from the read, as the kernel's does; a local entry's shows
  // none.
  void ageing_timers_count_up_between_reads() {
    // The kernel learns only on a port that forwards: up, with STP off.
    for (const char *link : {"v1", "br0"})
      sandbox::must(std::string("ip link set ") + link + " up");
    if (sandbox::run_batch("bridge", {"fdb replace 02:00:00:aa:00:01 dev v1 master dynamic"}) != 0)
      QFAIL("bridge fdb replace failed");
    QTest::qWait(50);  // past the kernel's first tick, so that its timer reads above 0
    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    QVERIFY(bc);
    const int learnt = row_of_mac(bc, "02:00:00:aa:00:01");
    QVERIFY(learnt >= 0);
    const auto ageing = [bc](int row) { return column(bc->mac_clist, 4).at(row); };
    const double first = ageing(learnt).toDouble();
    QTest::qWait(1100);
    QVERIFY2(ageing(learnt).toDouble() >= first + 1.0, qPrintable(ageing(learnt)));
    const QList<mac_row> rows = listed_rows(bc->mac_clist);
    for (int row = 0; row < rows.size(); ++row)
      if (rows[row].local == "yes") QCOMPARE(ageing(row), QString("0.00"));
  }

  // Typing part of an address or of an interface name shows the matching rows at once, in
  // their order, whatever the case; a refresh keeps the filter.
  void filter_shows_matching_rows_data() {
    QTest::addColumn<QString>("text");         // "part" stands for the end of a listed address
    QTest::addColumn<QStringList>("devices");  // whose rows match
    QTest::newRow("nothing typed")
        << "" << QStringList{"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10"};
    QTest::newRow("interface") << "v2" << QStringList{"v2"};
    QTest::newRow("interfaces holding it") << "V1" << QStringList{"v1", "v10"};
    QTest::newRow("part of an address") << " part " << QStringList{};
    QTest::newRow("no match") << "zz" << QStringList{};
  }

  void filter_shows_matching_rows() {
    QFETCH(QString, text);
    QFETCH(QStringList, devices);
    add_static_entries({"v1", "v2", "v10"}, 4);
    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    auto *filter = bc->macs_vbox->findChild<QLineEdit *>();
    QVERIFY(filter);
    const QList<mac_row> all = sorted_by_port_text(kernel_rows("br0"));
    const QString part = all[5].mac.right(5);
    type_into(filter, QString(text).replace("part", part.toUpper()));
    QList<mac_row> expected;
    for (const mac_row &row : all)
      if (devices.contains(row.interface) || (text.contains("part") && row.mac.endsWith(part)))
        expected.append(row);
    QVERIFY(!text.contains("part") || !expected.isEmpty());
    QCOMPARE(listed_rows(bc->mac_clist), expected);
    add_static_entries({"v2"}, 1);
    QTest::mouseClick(bc->mac_refresh_button, Qt::LeftButton);
    QCOMPARE(row_count(bc->mac_clist), int(expected.size()) + (devices.contains("v2") ? 1 : 0));
    filter->clear();
    QCOMPARE(listed_rows(bc->mac_clist), sorted_by_port_text(kernel_rows("br0")));
  }

  // Every cell of every row fits its column, as the old toolkit's automatic widths made
  // sure, and a column is not much wider than its widest cell or its title.
  void columns_fit_every_row() {
    add_static_entries({"v1", "v10"}, 300);
    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    property_box_notebook(bc->property_box)->setCurrentIndex(3);
    QVERIFY(QTest::qWaitForWindowExposed(bc->property_box));
    QTreeView *list = bc->mac_clist;
    QStyleOptionViewItem option;
    option.initFrom(list->viewport());
    const int slack = list->fontMetrics().horizontalAdvance(QString(6, u'0'));
    for (int column = 0; column < 5; ++column) {
      int widest = list->header()->sectionSizeHint(column);
      for (int row = 0; row < list->model()->rowCount(); ++row) {
        QModelIndex cell = list->model()->index(row, column);
        widest = std::max(widest, list->itemDelegate()->sizeHint(option, cell).width());
      }
      const int width = list->header()->sectionSize(column);
      QVERIFY2(width >= widest,
               qPrintable(QString("column %1: %2 < %3").arg(column).arg(width).arg(widest)));
      // The last column takes what room is left.
      if (column == 4 && list->header()->stretchLastSection()) continue;
      QVERIFY2(width <= widest + slack,
               qPrintable(QString("column %1: %2 > %3").arg(column).arg(width).arg(widest)));
    }
  }
};

int main(int argc, char **argv) { return sandbox::qt_test_main<mac_list_test>(argc, argv); }
#include "mac_list_test.moc"
