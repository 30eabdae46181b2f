// Tests of the MACs page's static entries against the kernel's forwarding table: Add Static
// Entry, Delete Entry and Flush Learnt Entries, the list following them by the kernel's
// notices, and what is refused before anything is sent.
#include <linux/rtnetlink.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QTreeView>

#include "dialog_test_support.h"
#include "notifier.h"
#include "system_calls.h"
#include "toolkit/column_list.h"

using namespace dialog_test;

namespace {

constexpr int follow_ms = 5000;

// Change messages sent to rtnetlink by this process, counted through the bridge layer's seam;
// the reads before a change are no change.
int changes_sent = 0;

ssize_t counting_send(int fd, const void *buffer, size_t size, int flags) {
  nlmsghdr header;
  if (size >= sizeof header) {
    std::memcpy(&header, buffer, sizeof header);
    if (header.nlmsg_type >= RTM_BASE && (header.nlmsg_type & 3) != 2) ++changes_sent;
  }
  return br_real_system_calls.send(fd, buffer, size, flags);
}

// The bridge's forwarding entries as iproute2 shows them: "address port state", sorted.
QStringList kernel_entries() {
  QStringList entries;
  for (const kernel_view::json &entry : kernel_view::bridge_fdb("br0").items)
    if (entry["master"].text == "br0" && entry["mac"].text.rfind("02:00:00:00:", 0) == 0)
      entries.append(QString::fromStdString(entry["mac"].text + " " + entry["ifname"].text + " " +
                                            entry["state"].text));
  entries.sort();
  return entries;
}

QString own_address(const char *device) {
  return QString::fromStdString(kernel_view::sysfs(std::string(device) + "/address"));
}

bool listed(bridge_config *bc, const QString &mac) { return row_of_mac(bc, mac) >= 0; }

QStringList choices(QDialog *request) {
  QStringList names;
  auto *list = request->findChild<QComboBox *>();
  for (int i = 0; i < list->count(); ++i) names.append(list->itemText(i));
  return names;
}

// What the request shows as refused, "" for nothing.
QString refusal(QDialog *request) {
  for (QLabel *label : request->findChildren<QLabel *>())
    if (label->isVisible() && label->wordWrap()) return label->text();
  return {};
}

}  // namespace

class mac_entries_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { start_tests(); }

  // br0, up, with forwarding ports v1 and v2, which take learnt entries; its dialog open.
  void init() {
    start_case({"v1", "v2"});
    sandbox::must("ip link set br0 up");
    QVERIFY(sandbox::wait_until(
        [] { return port_attr("v1", "state") == "3" && port_attr("v2", "state") == "3"; }));
    pontil_stack_window_update_all();
    QVERIFY(pontil_listen_to_kernel());
    pontil_bridge_preferences("br0", &ma);
    bc = bridge_dialog("br0");
    QVERIFY(bc);
    changes_sent = 0;
    br_sys.send = counting_send;
  }

  void cleanup() {
    br_sys = br_real_system_calls;
    pontil_stop_listening();
    close_all_windows();
  }

  // Added through the request, shown by the list without a refresh, deleted after the
  // question: the kernel's table each time.
  void a_static_entry_is_added_shown_and_deleted() {
    QTest::mouseClick(bc->mac_add_button, Qt::LeftButton);
    QDialog *request = open_choice_request();
    QVERIFY(request);
    QCOMPARE(choices(request), QStringList({"v1", "v2"}));
    answer_choice_request(request, "02:00:00:00:00:0A", "v2");
    QVERIFY(!open_choice_request());
    QCOMPARE(shown_reports(bc->property_box), QStringList());
    QCOMPARE(kernel_entries(), QStringList({"02:00:00:00:00:0a v2 static"}));
    QTRY_VERIFY_WITH_TIMEOUT(listed(bc, "02:00:00:00:00:0a"), follow_ms);
    select_mac_row(bc, "02:00:00:00:00:0a");
    QVERIFY(bc->mac_delete_button->isEnabled());
    QTest::mouseClick(bc->mac_delete_button, Qt::LeftButton);
    QCOMPARE(open_question(bc->property_box)->text(),
             QString("Delete the static entry 02:00:00:00:00:0a on v2 from bridge 'br0'?"));
    QVERIFY(answer_question(bc->property_box, false));
    QCOMPARE(kernel_entries(), QStringList({"02:00:00:00:00:0a v2 static"}));
    QTest::mouseClick(bc->mac_delete_button, Qt::LeftButton);
    QVERIFY(answer_question(bc->property_box));
    QCOMPARE(shown_reports(bc->property_box), QStringList());
    QCOMPARE(kernel_entries(), QStringList());
    QTRY_VERIFY_WITH_TIMEOUT(!listed(bc, "02:00:00:00:00:0a"), follow_ms);
    QVERIFY(!bc->mac_delete_button->isEnabled());
  }

  // Delete Entry takes a static entry only: a learnt one ages by itself, a local one is the
  // port's own address. The selection, and with it the button, outlasts other rows' changes.
  void delete_takes_only_a_static_entry() {
    sandbox::must(
        "bridge fdb add 02:00:00:00:00:01 dev v1 master dynamic && "
        "bridge fdb add 02:00:00:00:00:02 dev v1 master static");
    QTRY_VERIFY_WITH_TIMEOUT(listed(bc, "02:00:00:00:00:02"), follow_ms);
    QVERIFY(!bc->mac_delete_button->isEnabled());
    const struct {
      QString mac;
      bool deletable;
    } rows[] = {
        {"02:00:00:00:00:01", false}, {own_address("v1"), false}, {"02:00:00:00:00:02", true}};
    for (const auto &row : rows) {
      select_mac_row(bc, row.mac);
      QCOMPARE(bc->mac_delete_button->isEnabled(), row.deletable);
    }
    sandbox::must("bridge fdb add 02:00:00:00:00:03 dev v2 master static");
    QTRY_VERIFY_WITH_TIMEOUT(listed(bc, "02:00:00:00:00:03"), follow_ms);
    QCOMPARE(clist_selected_row(bc->mac_clist), row_of_mac(bc, "02:00:00:00:00:02"));
    QVERIFY(bc->mac_delete_button->isEnabled());
    // Deleted from outside while selected.
    sandbox::must("bridge fdb del 02:00:00:00:00:02 dev v1 master");
    QTRY_VERIFY_WITH_TIMEOUT(!listed(bc, "02:00:00:00:00:02"), follow_ms);
    QVERIFY(!bc->mac_delete_button->isEnabled());
    QCOMPARE(changes_sent, 0);
  }

  // Flush Learnt Entries asks first; then the learnt entries go and the static and local
  // ones stay, in the kernel and in the list.
  void flush_removes_only_the_learnt_entries() {
    sandbox::must(
        "bridge fdb add 02:00:00:00:00:01 dev v1 master dynamic && "
        "bridge fdb add 02:00:00:00:00:02 dev v2 master dynamic && "
        "bridge fdb add 02:00:00:00:00:03 dev v1 master static");
    QTRY_VERIFY_WITH_TIMEOUT(listed(bc, "02:00:00:00:00:03"), follow_ms);
    const QStringList before = kernel_entries();
    QTest::mouseClick(bc->mac_flush_button, Qt::LeftButton);
    QCOMPARE(open_question(bc->property_box)->text(),
             QString("Flush the learnt entries of bridge 'br0'? Static and local entries stay."));
    QVERIFY(answer_question(bc->property_box, false));
    QCOMPARE(kernel_entries(), before);
    QCOMPARE(changes_sent, 0);
    QTest::mouseClick(bc->mac_flush_button, Qt::LeftButton);
    QVERIFY(answer_question(bc->property_box));
    QCOMPARE(shown_reports(bc->property_box), QStringList());
    QCOMPARE(kernel_entries(), QStringList({"02:00:00:00:00:03 v1 static"}));
    QTRY_VERIFY_WITH_TIMEOUT(!listed(bc, "02:00:00:00:00:01") && !listed(bc, "02:00:00:00:00:02"),
                             follow_ms);
    QVERIFY(listed(bc, "02:00:00:00:00:03"));
    QVERIFY(listed(bc, own_address("v1")));
  }

  // A selected learnt entry fills the request in; the static entry takes its place, on the
  // port chosen.
  void a_learnt_entry_is_made_static() {
    sandbox::must("bridge fdb add 02:00:00:00:00:01 dev v1 master dynamic");
    QTRY_VERIFY_WITH_TIMEOUT(listed(bc, "02:00:00:00:00:01"), follow_ms);
    select_mac_row(bc, "02:00:00:00:00:01");
    QTest::mouseClick(bc->mac_add_button, Qt::LeftButton);
    QDialog *request = open_choice_request();
    QVERIFY(request);
    QCOMPARE(request->findChild<QLineEdit *>()->text(), QString("02:00:00:00:00:01"));
    QCOMPARE(request->findChild<QComboBox *>()->currentText(), QString("v1"));
    request->findChild<QComboBox *>()->setCurrentText("v2");
    QTest::mouseClick(request->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok),
                      Qt::LeftButton);
    QCOMPARE(shown_reports(bc->property_box), QStringList());
    QCOMPARE(kernel_entries(), QStringList({"02:00:00:00:00:01 v2 static"}));
    QTRY_COMPARE_WITH_TIMEOUT(column(bc->mac_clist, 1).value(row_of_mac(bc, "02:00:00:00:00:01")),
                              QString("v2"), follow_ms);
  }

  // What cannot be a static entry's address is refused in the request, which keeps what was
  // typed; the forms in use are read.
  void addresses_are_read_or_refused_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("refused");  // "" for taken
    QTest::addColumn<QString>("entry");    // what the kernel then holds
    const QString form =
        "' is not a MAC address: six bytes in hexadecimal, separated by colons, such as "
        "02:00:00:12:34:56.";
    QTest::newRow("colons, upper case") << "02:00:00:00:00:AB"
                                        << ""
                                        << "02:00:00:00:00:ab";
    QTest::newRow("one digit bytes") << "2:0:0:0:0:b"
                                     << ""
                                     << "02:00:00:00:00:0b";
    QTest::newRow("hyphens") << "02-00-00-00-00-0c"
                             << ""
                             << "02:00:00:00:00:0c";
    QTest::newRow("space around") << "  02:00:00:00:00:0d "
                                  << ""
                                  << "02:00:00:00:00:0d";
    QTest::newRow("nothing") << "  "
                             << "Please enter the MAC address of the entry."
                             << "";
    QTest::newRow("five bytes") << "02:00:00:00:01"
                                << "'02:00:00:00:01" + form << "";
    QTest::newRow("seven bytes") << "02:00:00:00:00:01:02"
                                 << "'02:00:00:00:00:01:02" + form << "";
    QTest::newRow("three digits") << "02:00:00:00:00:001"
                                  << "'02:00:00:00:00:001" + form << "";
    QTest::newRow("not hexadecimal") << "02:00:00:00:00:0g"
                                     << "'02:00:00:00:00:0g" + form << "";
    QTest::newRow("mixed separators") << "02:00-00:00:00:01"
                                      << "'02:00-00:00:00:01" + form << "";
    QTest::newRow("empty byte") << "02::00:00:00:01"
                                << "'02::00:00:00:01" + form << "";
    QTest::newRow("a name") << "v1"
                            << "'v1" + form << "";
    QTest::newRow("zero") << "00:00:00:00:00:00"
                          << "00:00:00:00:00:00 is no station's address: the kernel refuses it."
                          << "";
    QTest::newRow("broadcast") << "FF:FF:FF:FF:FF:FF"
                               << "ff:ff:ff:ff:ff:ff is the broadcast address: the bridge sends "
                                  "it to every port and never looks it up in its table."
                               << "";
    QTest::newRow("multicast") << "01:00:5e:00:00:01"
                               << "01:00:5e:00:00:01 is a multicast address: the bridge forwards "
                                  "it by its multicast groups and never looks it up in its table."
                               << "";
  }

  void addresses_are_read_or_refused() {
    QFETCH(QString, typed);
    QFETCH(QString, refused);
    QFETCH(QString, entry);
    QTest::mouseClick(bc->mac_add_button, Qt::LeftButton);
    QDialog *request = open_choice_request();
    QVERIFY(request);
    answer_choice_request(request, typed, "v1");
    QCOMPARE(shown_reports(bc->property_box), QStringList());
    if (refused.isEmpty()) {
      QVERIFY(!open_choice_request());
      QCOMPARE(kernel_entries(), QStringList({entry + " v1 static"}));
      return;
    }
    QCOMPARE(open_choice_request(), request);
    QCOMPARE(refusal(request), refused);
    QCOMPARE(request->findChild<QLineEdit *>()->text(), typed);
    QCOMPARE(changes_sent, 0);
    QCOMPARE(kernel_entries(), QStringList());
    // The address put right clears the refusal as it is typed; the same request adds it.
    QLineEdit *address = request->findChild<QLineEdit *>();
    QTest::keyClicks(address, "x");
    QCOMPARE(refusal(request), refused);
    address->clear();
    QTest::keyClicks(address, "02:00:00:00:00:0e");
    QCOMPARE(refusal(request), QString());
    answer_choice_request(request, "02:00:00:00:00:0e", "v1");
    QVERIFY(!open_choice_request());
    QCOMPARE(kernel_entries(), QStringList({"02:00:00:00:00:0e v1 static"}));
  }

  // The port chosen went to another bridge while the request was open: refused unsent,
  // whether the model has read the move already or the bridge layer finds it in the kernel.
  void a_port_of_another_bridge_is_refused_data() {
    QTest::addColumn<bool>("model_read_again");
    QTest::newRow("model read again") << true;
    QTest::newRow("model not read yet") << false;
  }

  void a_port_of_another_bridge_is_refused() {
    QFETCH(bool, model_read_again);
    pontil_stop_listening();
    QTest::mouseClick(bc->mac_add_button, Qt::LeftButton);
    QDialog *request = open_choice_request();
    QVERIFY(request);
    sandbox::must("ip link add br1 type bridge && ip link set v2 master br1");
    if (model_read_again) pontil_refresh_views(refresh_scope::all_views);
    answer_choice_request(request, "02:00:00:00:00:01", "v2");
    QCOMPARE(shown_reports(bc->property_box),
             QStringList({"'v2' is not a port of bridge 'br0'; the entry is left as it is."}));
    QCOMPARE(changes_sent, 0);
    QCOMPARE(kernel_entries(), QStringList());
    QCOMPARE(sandbox::capture("bridge fdb show br br1 | grep -c 02:00:00:00:00:01"),
             std::string("0\n"));
  }

  // The kernel's own refusals, in the error report with its words where it gives any.
  void the_kernels_refusals_are_reported() {
    sandbox::must("bridge fdb add 02:00:00:00:00:02 dev v1 master static");
    const QString exists = QString::fromUtf8(std::strerror(EEXIST));
    add_static_entry(bc, "02:00:00:00:00:02", "v2");
    QCOMPARE(shown_reports(bc->property_box),
             QStringList({"Can't add static entry 02:00:00:00:00:02 on v2: " + exists}));
    add_static_entry(bc, own_address("v1"), "v2");
    QCOMPARE(shown_reports(bc->property_box),
             QStringList({"Can't add static entry " + own_address("v1") + " on v2: " + exists}));
    QCOMPARE(kernel_entries(), QStringList({"02:00:00:00:00:02 v1 static"}));
  }

  // Without the kernel's notices the list is read again after each change.
  void without_notices_the_list_is_read_again() {
    pontil_stop_listening();
    add_static_entry(bc, "02:00:00:00:00:05", "v1");
    QVERIFY(listed(bc, "02:00:00:00:00:05"));
    select_mac_row(bc, "02:00:00:00:00:05");
    QTest::mouseClick(bc->mac_delete_button, Qt::LeftButton);
    QVERIFY(answer_question(bc->property_box));
    QVERIFY(!listed(bc, "02:00:00:00:00:05"));
    QCOMPARE(kernel_entries(), QStringList());
  }

  void a_bridge_without_ports_takes_no_entry() {
    sandbox::must("ip link add br2 type bridge");
    pontil_stack_window_update_all();
    pontil_bridge_preferences("br2", &ma);
    bridge_config *empty = bridge_dialog("br2");
    QVERIFY(empty);
    QTest::mouseClick(empty->mac_add_button, Qt::LeftButton);
    QVERIFY(!open_choice_request());
    QCOMPARE(
        shown_reports(empty->property_box),
        QStringList({"Bridge 'br2' has no ports: a static entry needs a port to forward to."}));
  }

 private:
  bridge_config *bc = nullptr;
};

int main(int argc, char **argv) { return sandbox::qt_test_main<mac_entries_test>(argc, argv); }
#include "mac_entries_test.moc"
