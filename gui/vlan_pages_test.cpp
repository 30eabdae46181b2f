// The VLANs pages of the bridge and port dialogs against iproute2, each case in a namespace
// of its own. Run here, where the kernel may have no VLAN filtering, and inside Debian's own
// kernel (scripts/vm-run), which has it; a case skips on the kernel that cannot show it.
#include <QTableWidget>

#include "config_window.h"
#include "dialog_test_support.h"

using namespace dialog_test;

namespace {

bool kernel_takes(const std::string &command) {
  return sandbox::run(command + " 2>/dev/null") == 0;
}

QWidget *vlans_page(QWidget *box) { return box->findChild<QWidget *>("vlans page"); }

QString entry_text(QWidget *page, const char *name) {
  return page->findChild<QLineEdit *>(name)->text();
}

// The overview as text: the header, then each port's row, its cells by column.
QStringList overview_rows(QWidget *page) {
  const auto *table = page->findChild<QTableWidget *>();
  QStringList rows, header = {""};
  for (int c = 0; c < table->columnCount(); ++c) header << table->horizontalHeaderItem(c)->text();
  rows << header.join("|");
  for (int r = 0; r < table->rowCount(); ++r) {
    QStringList row = {table->verticalHeaderItem(r)->text()};
    for (int c = 0; c < table->columnCount(); ++c) row << table->item(r, c)->text();
    rows << row.join("|");
  }
  return rows;
}

// The port page's list as text: each row's VLANs, then P and U where checked.
QStringList port_rows(QWidget *page) {
  const auto *list = page->findChild<QTreeWidget *>();
  QStringList rows;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    const QTreeWidgetItem *item = list->topLevelItem(i);
    rows << item->text(0) + (item->checkState(1) == Qt::Checked ? " P" : "") +
                (item->checkState(2) == Qt::Checked ? " U" : "");
    if (item->flags() & Qt::ItemIsUserCheckable) rows << "(checkable)";
  }
  return rows;
}

// The same from `bridge -compressvlans -j vlan show`, whose ranges are the kernel's.
QStringList as_bridge_shows(const std::string &port) {
  const kernel_view::json shown =
      kernel_view::parse_json(sandbox::capture("bridge -compressvlans -j vlan show dev " + port));
  QStringList rows;
  for (const kernel_view::json &entry : shown[0]["vlans"].items) {
    QString row = QString::number(entry["vlan"].integer());
    if (entry["vlanEnd"].kind != kernel_view::json::null)
      row += "-" + QString::number(entry["vlanEnd"].integer());
    for (const char *flag : {"PVID", "Egress Untagged"})
      for (const kernel_view::json &f : entry["flags"].items)
        if (f.text == flag) row += flag[0] == 'P' ? " P" : " U";
    rows << row;
  }
  return rows;
}

}  // namespace

class vlan_pages_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { start_tests(); }
  void init() { start_case({"v0", "v1"}); }
  void cleanup() {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (pontil_bridge_config_of(w) || pontil_port_config_of(w)) config_window_destroy(w);
  }

  // A kernel without VLAN filtering: both pages say so, with every control insensitive.
  void not_supported_by_this_kernel() {
    if (kernel_takes("ip link set br0 type bridge vlan_filtering 1"))
      QSKIP("this kernel has VLAN filtering");
    pontil_bridge_preferences("br0", &ma);
    pontil_port_preferences("v0", "br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    port_config *pc = port_dialog("br0", "v0");
    QVERIFY(bc && pc);
    for (QWidget *page : {vlans_page(bc->property_box), vlans_page(pc->property_box)}) {
      QVERIFY(page);
      const auto *notice = page->findChild<QLabel *>("notice");
      QCOMPARE(notice->text(), QString("not supported by this kernel"));
      QVERIFY(!notice->isHidden());
      int controls = 0;
      for (QWidget *control : page->findChildren<QWidget *>()) {
        if (qobject_cast<QLabel *>(control) || control->parentWidget() != page) continue;
        ++controls;
        QVERIFY2(!control->isEnabled(), qPrintable(control->metaObject()->className()));
      }
      QVERIFY(controls > 0);
    }
    // A bridge gone leaves both pages as they were.
    sandbox::must("ip link del br0");
    QTest::mouseClick(refresh_button(bc->property_box), Qt::LeftButton);
    QTest::mouseClick(refresh_button(pc->property_box), Qt::LeftButton);
    for (QWidget *page : {vlans_page(bc->property_box), vlans_page(pc->property_box)})
      QCOMPARE(page->findChild<QLabel *>("notice")->text(),
               QString("not supported by this kernel"));
  }

  // What iproute2 set, on both pages, and again after outside changes and Refresh; a cell
  // opens its port's dialog.
  void pages_show_what_iproute2_set() {
    sandbox::must("ip link del br0 && ip link del v0 && ip link del v1");
    if (!kernel_takes("ip link add br0 type bridge vlan_filtering 1 vlan_protocol 802.1ad"))
      QSKIP("this kernel has no VLAN filtering");
    add_port("br0", "v0");
    add_port("br0", "v1");
    pontil_stack_window_update_all();
    QCOMPARE(sandbox::run_batch("bridge", {"vlan add dev v0 vid 10", "vlan add dev v1 vid 10",
                                           "vlan add dev v0 vid 20-30 untagged",
                                           "vlan add dev v1 vid 20-30 untagged",
                                           "vlan add dev v1 vid 25", "vlan add dev v0 vid 100 pvid",
                                           "vlan add dev br0 vid 200-300 self untagged"}),
             0);
    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    QVERIFY(bc);
    QWidget *page = vlans_page(bc->property_box);
    QVERIFY(page->findChild<QLabel *>("notice")->isHidden());
    QVERIFY(page->findChild<QCheckBox *>()->isChecked());
    QCOMPARE(entry_text(page, "default_pvid"), QString("1"));
    QCOMPARE(entry_text(page, "protocol"), QString("802.1ad"));
    QCOMPARE(entry_text(page, "own_vlans"), QString("1 PVID Untagged, 200-300 Untagged"));
    for (QLineEdit *entry : page->findChildren<QLineEdit *>()) QVERIFY(entry->isReadOnly());
    // Port 1's PVID moved off VLAN 1 to 100; VLAN 25 is tagged on v1 alone.
    QCOMPARE(overview_rows(page),
             (QStringList{"|1|10|20-24|25|26-30|100",
                          "v0|untagged|tagged|untagged|untagged|untagged|PVID",
                          "v1|PVID untagged|tagged|untagged|tagged|untagged|"}));

    sandbox::must("bridge vlan del dev v1 vid 25 && bridge vlan add dev v1 vid 25 untagged");
    sandbox::must("ip link set br0 type bridge vlan_filtering 0 vlan_default_pvid 5");
    QTest::mouseClick(refresh_button(bc->property_box), Qt::LeftButton);
    QVERIFY(!page->findChild<QCheckBox *>()->isChecked());
    QCOMPARE(entry_text(page, "default_pvid"), QString("5"));
    // The new default PVID replaced VLAN 1 where it was the PVID; VLAN 25 joined its range.
    QCOMPARE(overview_rows(page)[0], QString("|1|5|10|20-30|100"));
    QCOMPARE(overview_rows(page)[2], QString("v1||PVID untagged|tagged|untagged|"));

    pontil_port_preferences("v0", "br0", &ma);
    port_config *pc = port_dialog("br0", "v0");
    QVERIFY(pc);
    QWidget *port_page = vlans_page(pc->property_box);
    QCOMPARE(port_rows(port_page), as_bridge_shows("v0"));
    QCOMPARE(port_rows(port_page), (QStringList{"1 U", "10", "20-30 U", "100 P"}));
    sandbox::must("bridge vlan add dev v0 vid 10 pvid untagged");
    QTest::mouseClick(refresh_button(pc->property_box), Qt::LeftButton);
    QCOMPARE(port_rows(port_page), as_bridge_shows("v0"));
    QCOMPARE(port_rows(port_page), (QStringList{"1 U", "10 P U", "20-30 U", "100"}));

    auto *table = page->findChild<QTableWidget *>();
    emit table->cellActivated(1, 0);
    QVERIFY(port_dialog("br0", "v1"));
  }
};

int main(int argc, char **argv) { return sandbox::qt_test_main<vlan_pages_test>(argc, argv); }
#include "vlan_pages_test.moc"
