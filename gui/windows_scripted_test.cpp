// Tests of the windows on the scripted kernel behind the bridge layer's seam: what they show
// for given records and what an edit sends, as any user, without a namespace.
#include <linux/if_bridge.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dialog_test_support.h"
#include "helper_client.h"
#include "notifier.h"
#include "scripted_kernel/scripted_kernel.h"

namespace {

using namespace dialog_test;

// One change of a bridge's attributes, as the scripted kernel renders it.
std::string bridge_change(int ifindex, const std::string &data) {
  return "newlink ack index " + std::to_string(ifindex) + " linkinfo{kind=bridge data{" + data +
         "}}";
}

// The label at the head of a value's row.
QString row_label(QWidget *value) {
  for (QWidget *row = value->parentWidget(); row; row = row->parentWidget())
    for (QLabel *label : row->findChildren<QLabel *>(Qt::FindDirectChildrenOnly))
      if (label != value) return label->text();
  return {};
}

// Read-only, and looks it: no frame, and not the colour of a field to type into.
bool looks_read_only(const QLineEdit *entry) {
  return entry->isReadOnly() && !entry->hasFrame() &&
         entry->palette().color(QPalette::Base) == entry->palette().color(QPalette::Window);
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

  // The port dialog of eth12 on br0, with every change going through a scripted helper.
  port_config *port_dialog_through_the_helper(std::vector<int> answers, std::vector<int> delays) {
    scripted::add_bridge(k.model, 2, "br0", {{1, 11}, {2, 12}});
    pontil_stack_window_update_all();
    pontil_port_preferences("eth12", "br0", &ma);
    k.helper.capable = false;
    k.helper.spawns = 0;
    k.helper.script.answers = std::move(answers);
    k.helper.script.delays_ms = std::move(delays);
    if (!scripted::script_the_helper()) return nullptr;
    setenv("PONTIL_HELPER", "/scripted/helper", 1);
    return port_dialog("br0", "eth12");
  }

  struct main_loop_ticks {
    qint64 longest_gap_ms = 0;
    bool answered = false;
  };

  // Runs the main loop until the changes asked are done, with a 10 ms timer whose longest gap
  // between ticks it tells; input() is given once the loop has run 200 ms, and tells whether
  // the window answered it at once.
  static main_loop_ticks ticks_until_changes_are_done(const std::function<bool()> &input) {
    main_loop_ticks ticks;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
      ticks.longest_gap_ms = std::max(ticks.longest_gap_ms, clock.elapsed() - last);
      last = clock.elapsed();
    });
    timer.start(10);
    bool given = false;
    while (pontil_changes_under_way()) {
      QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
      if (!given && clock.elapsed() >= 200) {
        given = true;
        ticks.answered = input() && pontil_changes_under_way();
      }
    }
    return ticks;
  }

  static QWidget *toolbar_button(const QString &label) {
    QToolBar *bar = ma.app->findChild<QToolBar *>();
    for (QAction *action : bar->actions())
      if (action->text() == label) return bar->widgetForAction(action);
    return nullptr;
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
    finish_changes();
    br_helper_stop();
    unsetenv("PONTIL_HELPER");
    k.helper.capable = true;
    br_sys.access = br_real_system_calls.access;
    br_sys.spawn = br_real_system_calls.spawn;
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
                             << "Can't delete bridge: " + QString::fromUtf8(std::strerror(EACCES))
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
    k.netlink.answer.error = EACCES;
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
    QCOMPARE(row_label(bc->topology_change_label), "Topology change");
    QCOMPARE(bc->topology_change_label->text(), "yes");
    QCOMPARE(row_label(bc->topology_change_detected_label), "Topology change detected");
    QCOMPARE(bc->topology_change_detected_label->text(), "no");
    QVERIFY2(row_tooltip(bc->designated_root_entry).contains("hexadecimal"),
             qPrintable(row_tooltip(bc->designated_root_entry)));
    for (QLineEdit *value : bc->values_vbox->findChildren<QLineEdit *>())
      QVERIFY(looks_read_only(value));
    QCOMPARE(bc->max_age_entry->text(), "20.00");
    QCOMPARE(bc->hello_time_entry->text(), "2.00");
    QCOMPARE(bc->forward_delay_entry->text(), "15.00");

    // Refresh reads the record again.
    scripted::bridge_named(k.model, "br0")->raw.root_port = 5;
    QTest::mouseClick(refresh_button(bc->property_box), Qt::LeftButton);
    QCOMPARE(bc->root_port_entry->text(), "5");
  }

  // The port's Values page: its flags in words, its hexadecimal values saying so.
  void port_values_say_how_to_read_them() {
    scripted::add_bridge(k.model, 2, "br0", {{1, 11}});
    pontil_stack_window_update_all();
    pontil_port_preferences("eth11", "br0", &ma);
    port_config *pc = port_dialog("br0", "eth11");
    QVERIFY(pc);
    QCOMPARE(row_label(pc->config_pending_label), "Configuration pending");
    QCOMPARE(pc->config_pending_label->text(), "no");
    QCOMPARE(row_label(pc->top_change_ack_label), "Topology change acknowledged");
    QCOMPARE(pc->top_change_ack_label->text(), "no");
    for (QLineEdit *hex : {pc->port_id_entry, pc->designated_root_entry,
                           pc->designated_bridge_entry, pc->designated_port_entry})
      QVERIFY2(row_tooltip(hex).contains("hexadecimal"), qPrintable(row_label(hex)));
    for (QLineEdit *value : pc->values_vbox->findChildren<QLineEdit *>())
      QVERIFY(looks_read_only(value));
  }

  // While a Values page is shown its timers tick, the bridge read once a second; while another
  // page is shown nothing is read.
  void values_tick_while_shown() {
    scripted::add_bridge(k.model, 2, "br0");
    pontil_stack_window_update_all();
    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    QVERIFY(bc);
    __bridge_info &raw = scripted::bridge_named(k.model, "br0")->raw;
    const int &reads = k.control.seen[BRCTL_GET_BRIDGE_INFO];
    int before = reads;
    QTest::qWait(1200);
    QCOMPARE(reads, before);

    raw.hello_timer_value = 150;  // 1/100 s
    QElapsedTimer shown;
    shown.start();
    property_box_notebook(bc->property_box)->setCurrentWidget(bc->values_vbox);
    QCOMPARE(bc->hello_timer_entry->text(), "1.50");
    before = reads;
    for (int ticks = 1; ticks <= 2; ++ticks) {
      raw.hello_timer_value = 150 - 50 * ticks;
      QTRY_COMPARE_WITH_TIMEOUT(bc->hello_timer_entry->text(),
                                QString::asprintf("%.2f", (150 - 50 * ticks) / 100.0), 3000);
    }
    QVERIFY(reads - before >= 2);
    QVERIFY2(reads - before <= shown.elapsed() / 1000 + 1, qPrintable(QString::number(reads)));

    property_box_notebook(bc->property_box)->setCurrentWidget(bc->settings_vbox);
    before = reads;
    raw.hello_timer_value = 0;
    QTest::qWait(1200);
    QCOMPARE(reads, before);
    QCOMPARE(bc->hello_timer_entry->text(), "0.50");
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
    QVERIFY(shown_reports(pc->property_box).isEmpty());
  }

  // Apply sends the settings the user typed, in the page's order, times in ticks of 1/100 s, to
  // the dialog's bridge alone.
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
    const std::vector<std::string> sent = {bridge_change(2, "ageing_time=12300"),
                                           bridge_change(2, "forward_delay=400")};
    QCOMPARE(k.netlink.changes, sent);
    QVERIFY(shown_reports(bc->property_box).isEmpty());
  }

  // What the kernel refused of an Apply is raised over the dialog, not over the main window,
  // and outlives the dialog when OK closes it.
  void refusals_are_raised_over_the_dialog() {
    scripted::add_bridge(k.model, 2, "br0");
    pontil_stack_window_update_all();
    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    QVERIFY(bc);
    const QString refused =
        "Can't set GC Interval: " + QString::fromUtf8(std::strerror(EOPNOTSUPP));
    type_into(bc->setgcint, "5");
    press(bc->property_box, property_box_button::apply);
    QCOMPARE(shown_reports(ma.app), QStringList{});
    QCOMPARE(shown_reports(bc->property_box), QStringList{refused});
    type_into(bc->setgcint, "6");
    press(bc->property_box, property_box_button::ok);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!bridge_dialog("br0"));
    QStringList open;
    for (QWidget *w : QApplication::topLevelWidgets())
      if (auto *report = qobject_cast<QMessageBox *>(w); report && report->isVisible()) {
        open.append(report->text());
        report->close();
      }
    QCOMPARE(open, QStringList{refused});
  }

  // Another tool's changes since the page was shown are read before Apply and kept: only the
  // rows the user changed go out, whatever the page showed of the others. A bridge that is
  // down says that its page may be old, and since when.
  void apply_sends_only_the_edited_rows_data() {
    QTest::addColumn<bool>("up");
    QTest::addColumn<QString>("notice");
    QTest::newRow("down") << false
                          << "This bridge is down: the kernel does not announce its changes; "
                             "values as read at \\d\\d:\\d\\d:\\d\\d";
    QTest::newRow("up") << true << "";
  }

  void apply_sends_only_the_edited_rows() {
    QFETCH(bool, up);
    QFETCH(QString, notice);
    scripted::add_bridge(k.model, 2, "br0");
    if (up) k.model.up.insert(2);
    pontil_stack_window_update_all();
    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    QVERIFY(bc);
    QCOMPARE(!bc->settings_notice->isHidden(), !notice.isEmpty());
    QVERIFY2(QRegularExpression("^" + notice + "$").match(bc->settings_notice->text()).hasMatch(),
             qPrintable(bc->settings_notice->text()));
    QCOMPARE(bc->setprio->text(), "32768");
    // Told to no one, as the kernel tells nothing of a bridge that is down.
    scripted::kernel_bridge *br0 = scripted::bridge_named(k.model, "br0");
    // Priority 12288, as the ioctl and rtnetlink both tell it.
    reinterpret_cast<unsigned char *>(&br0->raw.bridge_id)[0] = 0x30;
    reinterpret_cast<unsigned char *>(&br0->link.bridge_id)[0] = 0x30;
    br0->raw.stp_enabled = 1;
    type_into(bc->sethello, "3");
    k.netlink.changes.clear();
    press(bc->property_box, property_box_button::apply);
    QCOMPARE(k.netlink.changes, std::vector<std::string>{bridge_change(2, "hello_time=300")});
    QCOMPARE(bc->setprio->text(), "12288");
    QCOMPARE(bc->setstp->text(), "Enabled");
    QVERIFY(shown_reports(bc->property_box).isEmpty());
  }

  // Apply through a helper that takes 3 s over its first answer: the box is busy meanwhile,
  // the main loop keeps its 10 ms timer going and a click on Stack opens its window at once.
  void apply_waits_on_a_slow_helper_without_holding_the_window() {
    port_config *pc = port_dialog_through_the_helper({0, 0}, {3000});
    QVERIFY(pc);
    type_into(pc->setpathcost, "123");
    type_into(pc->setportprio, "5");
    QElapsedTimer clock;
    clock.start();
    press(pc->property_box, property_box_button::apply);
    QVERIFY(property_box_is_busy(pc->property_box));
    QVERIFY(
        !property_box_standard_button(pc->property_box, property_box_button::close)->isEnabled());
    QCOMPARE(pc->property_box->cursor().shape(), Qt::BusyCursor);
    const main_loop_ticks ticks = ticks_until_changes_are_done([] {
      QTest::mouseClick(toolbar_button("Stack"), Qt::LeftButton);
      return pontil_stack_window_count() == 1;
    });
    QVERIFY(clock.elapsed() >= 2900);
    QVERIFY(ticks.answered);
    QVERIFY2(ticks.longest_gap_ms < 1000, qPrintable(QString::number(ticks.longest_gap_ms)));
    QVERIFY(!property_box_is_busy(pc->property_box));
    QCOMPARE(pc->property_box->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(scripted::frames_read().size(), size_t(2));
    QVERIFY(shown_reports(pc->property_box).isEmpty());
  }

  // A helper that never answers: its request fails after 10 s and is told, the box is usable
  // again, and the next Apply works through a new helper.
  void a_helper_that_never_answers_fails_its_request_in_10_s() {
    port_config *pc = port_dialog_through_the_helper({scripted::never_answers}, {});
    QVERIFY(pc);
    type_into(pc->setpathcost, "123");
    QElapsedTimer clock;
    clock.start();
    press(pc->property_box, property_box_button::apply);
    // The helpers started from now on answer: this Apply's priority, and the next Apply.
    k.helper.script.answers = {0, 0, 0};
    finish_changes();
    QVERIFY(clock.elapsed() >= 9900);
    QCOMPARE(shown_reports(pc->property_box),
             QStringList{"Can't set Path Cost: " + QString::fromUtf8(std::strerror(ETIMEDOUT))});
    QVERIFY(!property_box_is_busy(pc->property_box));
    type_into(pc->setpathcost, "124");
    press(pc->property_box, property_box_button::apply);
    finish_changes();
    QVERIFY(shown_reports(pc->property_box).isEmpty());
    QCOMPARE(k.helper.spawns, 2);
  }
};

int main(int argc, char **argv) {
  return sandbox::qt_test_main<windows_scripted_test>(argc, argv, "");
}

#include "windows_scripted_test.moc"
