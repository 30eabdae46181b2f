// Tests of the windows on the scripted kernel behind the bridge layer's seam: what they show
// for given records and what an edit sends, as any user, without a namespace.
#include <linux/if_bridge.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dialog_test_support.h"
#include "notifier.h"
#include "scripted_kernel/scripted_kernel.h"

namespace {

using namespace dialog_test;

// One change of a bridge's attributes, as the scripted kernel renders it.
std::string bridge_change(int ifindex, const std::string &data) {
  return "newlink ack index " + std::to_string(ifindex) + " linkinfo{kind=bridge data{" + data +
         "}}";
}

std::string port_change(int ifindex, const std::string &info) {
  return "setlink ack family bridge index " + std::to_string(ifindex) + " protinfo{" + info + "}";
}

}  // namespace

class windows_scripted_test : public QObject {
  Q_OBJECT

  scripted::kernel k;
  std::optional<scripted::installed_kernel> installed;

  // br0 with the port v0, br9 with the port v9, read into the model.
  void add_bridges_with_ports_v0_and_v9() {
    scripted::add_bridge(k.model, 2, "br0", {{1, 11}});
    scripted::add_bridge(k.model, 9, "br9", {{1, 19}});
    k.model.names[11] = "v0";
    k.model.names[19] = "v9";
    pontil_stack_window_update_all();
  }

 private slots:
  // Installed before anything reads the model, so that nothing reaches the real kernel.
  void initTestCase() { installed.emplace(k); }

  void init() {
    k.model.bridges.clear();
    k.model.names.clear();
    k.netlink.changes.clear();
    pontil_stack_window_update_all();
    pontil_construct_main_window();
    pontil_construct_bridge_list();
  }

  // The model emptied releases every record, so the count of allocations shows a leak.
  void cleanup() {
    while (pontil_stack_window_count() > 0) delete pontil_stack_window_nth(0)->window;
    close_all_windows();
    k.model.bridges.clear();
    br_refresh();
    QCOMPARE(k.model.live.size(), size_t(0));
    QCOMPARE(k.model.bad_frees, 0);
    delete ma.app;
    ma = main_app{};
  }

  void cleanupTestCase() { installed.reset(); }

  void list_of_no_bridges() {
    QCOMPARE(clist_row_count(ma.bridge_clist), 0);
    QCOMPARE(ma.bridge_clist->headerItem()->text(0), QString("Bridge Name"));
    QCOMPARE(ma.bridge_clist->headerItem()->text(1), QString("Bridge Id"));
    QCOMPARE(ma.bridge_clist->headerItem()->text(2), QString("STP enabled"));
  }

  // Each row: the name, the identifier as priority and address, and whether STP is on.
  void list_shows_the_records() {
    scripted::add_bridge(k.model, 5, "br0", {{1, 7}});
    scripted::add_bridge(k.model, 0xa1, "stp1");
    scripted::kernel_bridge *stp = scripted::bridge_named(k.model, "stp1");
    stp->raw.stp_enabled = 1;
    reinterpret_cast<unsigned char *>(&stp->raw.bridge_id)[0] = 0x10;  // priority 4096
    stp->link.bridge_id = stp->raw.bridge_id;
    pontil_refresh_bridge_list(nullptr, nullptr);
    const std::set<QStringList> expected = {{"br0", "8000.02:00:00:00:00:05", "no"},
                                            {"stp1", "1000.02:00:00:00:00:a1", "yes"}};
    QList<QStringList> rows = list_rows();
    QCOMPARE(rows.size(), 2);
    QCOMPARE(std::set<QStringList>(rows.begin(), rows.end()), expected);

    k.model.bridges.erase(k.model.bridges.begin());
    pontil_refresh_bridge_list(nullptr, nullptr);
    QCOMPARE(list_rows(), (QList<QStringList>{{"stp1", "1000.02:00:00:00:00:a1", "yes"}}));
  }

  // A bridge gone meanwhile is not asked for; a refusal of the deletion sent by the bridge's
  // index is reported as the system's text. Either way the list is kept.
  void delete_failures_data() {
    QTest::addColumn<bool>("gone");
    QTest::addColumn<QString>("report");
    QTest::addColumn<std::vector<std::string>>("sent");
    QTest::newRow("gone meanwhile")
        << true << "Can't delete bridge, bridge 'br0' doesn't exist" << std::vector<std::string>{};
    QTest::newRow("refused") << false
                             << "Can't delete bridge: " + QString::fromUtf8(std::strerror(EPERM))
                             << std::vector<std::string>{"dellink ack index 2"};
  }

  void delete_failures() {
    QFETCH(bool, gone);
    QFETCH(QString, report);
    QFETCH(std::vector<std::string>, sent);
    scripted::add_bridge(k.model, 2, "br0");
    scripted::add_bridge(k.model, 3, "br1");
    pontil_refresh_bridge_list(nullptr, nullptr);
    if (gone) k.model.names.erase(2);
    k.netlink.answer.error = EPERM;
    QVERIFY(select_listed_bridge("br0"));
    pontil_del_bridge(nullptr, nullptr);
    QVERIFY(answer_question(ma.app));
    k.netlink.answer.error = 0;
    QCOMPARE(k.netlink.changes, sent);
    QCOMPARE(shown_reports(ma.app), QStringList{report});
    QStringList names;
    for (const QStringList &row : list_rows()) names.append(row.front());
    names.sort();
    QCOMPARE(names, (QStringList{"br0", "br1"}));
  }

  void led_color_by_state_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("color");
    for (const auto &[state, color] : state_colors)
      QTest::addRow("state %d", state) << state << color;
    QTest::newRow("state 5") << 5 << "#ff0000";
    QTest::newRow("state 7") << 7 << "#ff0000";
    QTest::newRow("state -1") << -1 << "#ff0000";
  }

  void led_color_by_state() {
    QFETCH(int, state);
    QFETCH(QString, color);
    QCOMPARE(QString(pontil_stack_led_color(state)), color);
  }

  // Each port's LED shows the state its record was last read with, and the LED timer reads
  // them again: the window polls, for the scripted kernel sends no notices.
  void leds_follow_the_port_records() {
    scripted::add_bridge(k.model, 2, "br0", {{1, 11}, {2, 12}});
    scripted::bridge_named(k.model, "br0")->port_states = {{1, BR_STATE_FORWARDING},
                                                           {2, BR_STATE_BLOCKING}};
    pontil_stack_window_update_all();
    QVERIFY(!pontil_listen_to_kernel());
    QVERIFY(!pontil_listening());
    QVERIFY(shown_reports(ma.app).isEmpty());
    stack_window *sw = open_stack_window();
    QCOMPARE(sw->n_bridges, 1);
    stack_window_bridge *swb = sw->bridges[0];
    QCOMPARE(swb->n_ports, 2);
    QCOMPARE(QString(swb->ports[0]->name), QString("eth11"));
    QCOMPARE(QString(swb->ports[1]->name), QString("eth12"));
    QCOMPARE(fill_color(swb->ports[0]->led), state_colors.at(BR_STATE_FORWARDING));
    QCOMPARE(fill_color(swb->ports[1]->led), state_colors.at(BR_STATE_BLOCKING));
    QVERIFY(sw->timeout->isActive());

    scripted::bridge_named(k.model, "br0")->port_states = {{1, BR_STATE_LEARNING}};
    pontil_stack_update_port_leds(sw);
    QCOMPARE(fill_color(swb->ports[0]->led), state_colors.at(BR_STATE_LEARNING));
    QCOMPARE(fill_color(swb->ports[1]->led), state_colors.at(BR_STATE_DISABLED));
  }

  void bridge_dialog_opening_failures() {
    scripted::add_bridge(k.model, 2, "br0");
    pontil_stack_window_update_all();
    check_capture checks;
    pontil_bridge_preferences("nosuch", &ma);
    QCOMPARE(shown_reports(ma.app), QStringList{"Cannot find bridge."});
    QVERIFY(windows_titled("Bridge [nosuch] - Configuration").isEmpty());
    pontil_bridge_preferences("br0", nullptr);
    QCOMPARE(checks.expressions(), QStringList{"parent != NULL"});
    QVERIFY(windows_titled("Bridge [br0] - Configuration").isEmpty());
  }

  void port_dialog_opening_failures_data() {
    QTest::addColumn<QString>("bridge");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("report");
    // clang-format off
    QTest::newRow("no bridge") << "nosuch" << "v0" << "Can't find bridge 'nosuch'.";
    QTest::newRow("no interface") << "br0" << "nosuch" << "Can't find port 'nosuch'.";
    QTest::newRow("port of another bridge") << "br0" << "v9" << "Can't find port 'v9'.";
    // clang-format on
  }

  void port_dialog_opening_failures() {
    QFETCH(QString, bridge);
    QFETCH(QString, port);
    QFETCH(QString, report);
    add_bridges_with_ports_v0_and_v9();
    pontil_port_preferences(port.toUtf8().constData(), bridge.toUtf8().constData(), &ma);
    QCOMPARE(shown_reports(ma.app), QStringList{report});
    QVERIFY(!port_dialog(bridge.toUtf8().constData(), port.toUtf8().constData()));
  }

  void port_dialog_null_parent() {
    add_bridges_with_ports_v0_and_v9();
    check_capture checks;
    pontil_port_preferences("v0", "br0", nullptr);
    QCOMPARE(checks.expressions(), QStringList{"parent != NULL"});
    QVERIFY(!port_dialog("br0", "v0"));
  }

  // The Values page shows the bridge's record: its root, its port and cost to it, its flags,
  // and its times in seconds whatever the kernel's tick (the record's at HZ 250).
  void values_show_the_record() {
    scripted::add_bridge(k.model, 2, "br0");
    __bridge_info &raw = scripted::bridge_named(k.model, "br0")->raw;
    unsigned char root[8] = {0x10, 0x00, 0x02, 0, 0, 0, 0, 0x07};
    std::memcpy(&raw.designated_root, root, sizeof root);
    raw.root_port = 3;
    raw.root_path_cost = 19;
    raw.topology_change = 1;
    pontil_stack_window_update_all();
    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    QVERIFY(bc);
    QCOMPARE(bc->designated_root_entry->text(), "1000.02:00:00:00:00:07");
    QCOMPARE(bc->root_port_entry->text(), "3");
    QCOMPARE(bc->path_cost_entry->text(), "19");
    QCOMPARE(bc->topology_change_label->text(), "enabled");
    QCOMPARE(bc->topology_change_detected_label->text(), "disabled");
    QCOMPARE(bc->max_age_entry->text(), "20.00");
    QCOMPARE(bc->hello_time_entry->text(), "2.00");
    QCOMPARE(bc->forward_delay_entry->text(), "15.00");

    // Refresh reads the record again.
    scripted::bridge_named(k.model, "br0")->raw.root_port = 5;
    QTest::mouseClick(refresh_button(bc->property_box), Qt::LeftButton);
    QCOMPARE(bc->root_port_entry->text(), "5");
  }

  // The port dialog's Apply sends the typed cost and priority to that port alone, and no
  // flag that was left as it was.
  void port_apply_sends_the_typed_settings() {
    scripted::add_bridge(k.model, 2, "br0", {{1, 11}, {2, 12}});
    pontil_stack_window_update_all();
    pontil_port_preferences("eth12", "br0", &ma);
    port_config *pc = port_dialog("br0", "eth12");
    QVERIFY(pc);
    type_into(pc->setpathcost, "123");
    type_into(pc->setportprio, "5");
    k.netlink.changes.clear();
    press(pc->property_box, property_box_button::apply);
    QCOMPARE(k.netlink.changes, (std::vector<std::string>{port_change(12, "cost=123"),
                                                          port_change(12, "priority=5")}));
    QVERIFY(shown_reports(ma.app).isEmpty());
  }

  // Apply sends every setting in its fixed order, times in ticks of 1/100 s, to the dialog's
  // bridge alone.
  void apply_sends_the_typed_forward_delay() {
    scripted::add_bridge(k.model, 2, "br0");
    scripted::add_bridge(k.model, 3, "br1");
    pontil_stack_window_update_all();
    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    QVERIFY(bc);
    type_into(bc->setfd, "4");
    type_into(bc->setageing, "123");
    k.netlink.changes.clear();
    press(bc->property_box, property_box_button::apply);
    // The GC interval is refused before it is sent: the kernel keeps none.
    const std::vector<std::string> sent = {
        bridge_change(2, "ageing_time=12300"), bridge_change(2, "priority=32768"),
        bridge_change(2, "forward_delay=400"), bridge_change(2, "hello_time=200"),
        bridge_change(2, "max_age=2000"),      bridge_change(2, "stp_state=0")};
    QCOMPARE(k.netlink.changes, sent);
    QVERIFY(shown_reports(ma.app).isEmpty());
  }
};

int main(int argc, char **argv) {
  return sandbox::qt_test_main<windows_scripted_test>(argc, argv, "");
}

#include "windows_scripted_test.moc"
