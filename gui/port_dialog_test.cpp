// Tests of the port configuration dialog against real bridge ports in a namespace of its own.
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include "dialog_test_support.h"
#include "system_calls.h"

using namespace dialog_test;

namespace {

// The record is looked up by bridge and port name once the window is open. It belongs to that
// window, so the pointer must not be used after the dialog has closed.
port_config *open_dialog(const char *port) {
  pontil_port_preferences(port, "br0", &ma);
  return port_dialog("br0", port);
}

// Reads below the port's brport directory, which exists only while the port is on a bridge, so a
// test must not call this for a port it has taken off.
int sysfs_number(const std::string &port, const std::string &attr) {
  return int(kernel_view::sysfs_number(port + "/brport/" + attr));
}

// The index is the kernel's spanning-tree state number. The range check comes before the array
// access, so 3 gives "forwarding" while 5 or -1 gives the invalid text instead of reading past the
// table.
QString state_name(int state) {
  const char *names[] = {"disabled", "listening", "learning", "forwarding", "blocking"};
  return state >= 0 && state <= 4 ? names[state] : "<INVALID STATE>";
}

// Anything but "1" reads as "no", an empty string for an attribute that could not be read
// included.
QString flag_text(const std::string &value) { return value == "1" ? "yes" : "no"; }

// Every row name but "Path Cost" selects the priority entry, so a misspelt name in a data table
// would quietly test the priority.
QLineEdit *setting(port_config *pc, const QString &row) {
  return row == "Path Cost" ? pc->setpathcost : pc->setportprio;
}

// The Flags page's labels in its order, and the attribute that sets each flag.
const char *const flag_labels[] = {
    "Learning",
    "Unicast flood",
    "Multicast flood",
    "Broadcast flood",
    "Hairpin",
    "Isolated",
    "BPDU guard",
    "Root block",
    "Neighbour suppression",
    "Multicast fast leave",
    "Multicast to unicast",
};

// Matched by index with flag_labels, kernel_flags() and flag_buttons(), so a flag has to stand at
// the same place in all of them. Hairpin is sent as IFLA_BRPORT_MODE, BPDU guard as
// IFLA_BRPORT_GUARD and root block as IFLA_BRPORT_PROTECT.
const unsigned flag_attributes[] = {
    IFLA_BRPORT_LEARNING,    IFLA_BRPORT_UNICAST_FLOOD,  IFLA_BRPORT_MCAST_FLOOD,
    IFLA_BRPORT_BCAST_FLOOD, IFLA_BRPORT_MODE,           IFLA_BRPORT_ISOLATED,
    IFLA_BRPORT_GUARD,       IFLA_BRPORT_PROTECT,        IFLA_BRPORT_NEIGH_SUPPRESS,
    IFLA_BRPORT_FAST_LEAVE,  IFLA_BRPORT_MCAST_TO_UCAST,
};
// These checks stop the build when a flag is added to one table and not to the others. They
// compare lengths only: two rows swapped in one table still compile and show up as failing flag
// tests.
static_assert(std::size(flag_labels) == std::size(kernel_view::port_flag_words));
static_assert(std::size(flag_attributes) == std::size(kernel_view::port_flag_words));

// The call is wrapped in a function so that building the table runs nothing; the handler runs
// inside the test, after its capture of failed checks has begun. The last field is the exact
// expression text that the failed check logs.
struct null_case {
  const char *name;
  std::function<void()> call;
  const char *logged;
};

// A new handler that takes a port_config needs a row here. The two opening calls leave out one
// name each, so the logged expression shows which argument was refused.
const null_case null_cases[] = {
    {"no port name", [] { pontil_port_preferences(nullptr, "br0", &ma); }, "port_name != NULL"},
    {"no bridge name", [] { pontil_port_preferences("v0", nullptr, &ma); }, "bridge_name != NULL"},
    {"changed", [] { pontil_port_parameters_changed(nullptr, nullptr); }, "pc != NULL"},
    {"apply", [] { pontil_port_preferences_apply(nullptr, -1, nullptr); }, "pc != NULL"},
    {"refresh", [] { pontil_port_preferences_refresh(nullptr, nullptr); }, "pc != NULL"},
    {"close", [] { pontil_port_preferences_delete(nullptr, nullptr); }, "pc != NULL"},
    {"delete event", [] { pontil_port_preferences_delete_event(nullptr, nullptr, nullptr); },
     "pc != NULL"},
    {"values", [] { pontil_port_refresh_value_tab(nullptr); }, "pc != NULL"},
    {"settings", [] { pontil_port_refresh_settings_tab(nullptr); }, "pc != NULL"},
};

}  // namespace

// Qt Test runs a slot once for each row of its matching _data slot, with init() before and
// cleanup() after every row. Rows therefore do not build on each other, and the tests may count on
// v0 starting with path cost 2 and priority 32.
class port_dialog_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { start_tests(); }

  void init() { start_case({"v0"}); }

  // Runs after a failed row too. QCOMPARE and QVERIFY return from the test at once, so closing
  // windows at the end of a test would leave a dialog open for the next row to find.
  void cleanup() { close_all_windows(); }

  void null_arguments_data() {
    QTest::addColumn<int>("index");
    for (int i = 0; i < int(std::size(null_cases)); ++i) QTest::newRow(null_cases[i].name) << i;
  }

  // Exactly one logged expression is expected, so the handler must return at its first failed
  // check. It must also show no report and leave no dialog behind.
  void null_arguments() {
    QFETCH(int, index);
    check_capture checks;
    null_cases[index].call();
    QCOMPARE(checks.expressions(), QStringList{null_cases[index].logged});
    QVERIFY(shown_reports(ma.app).isEmpty());
    QVERIFY(!port_dialog("br0", "v0"));
  }

  void values_data() {
    QTest::addColumn<QString>("options");
    QTest::newRow("defaults") << "";
    QTest::newRow("priority 5, cost 77") << "priority 5 cost 77";
    QTest::newRow("stp on") << "priority 63 cost 1";
  }

  // The expected texts are built from sysfs, not from the program's own records, so a value
  // misread or misformatted by the program shows up as a difference.
  void values() {
    QFETCH(QString, options);
    if (!options.isEmpty())
      sandbox::must("ip link set v0 type bridge_slave " + options.toStdString());
    // Picked by the row's name: renaming the "stp on" row without changing this text would leave
    // spanning tree off while the row still ran.
    if (QTest::currentDataTag() == QString("stp on"))
      sandbox::must("ip link set br0 type bridge stp_state 1 && ip link set br0 up");
    // The program's records have to be read again after the ip commands and before the dialog
    // opens, or the dialog would be filled from the settings the port had before.
    pontil_stack_window_update_all();
    port_config *pc = open_dialog("v0");
    QVERIFY(pc);
    QCOMPARE(pc->property_box->windowTitle(), "Bridge [br0] - Port [v0] - Configuration");
    QVERIFY(pc->settings_vbox->isVisible() && !pc->values_vbox->isVisible());
    QCOMPARE(pc->setportprio->text(), QString::number(sysfs_number("v0", "priority")));
    QCOMPARE(pc->setpathcost->text(), QString::number(sysfs_number("v0", "path_cost")));
    // Port ids are shown as at least four hex digits without a prefix: 0x8001 appears as "8001".
    QCOMPARE(pc->port_id_entry->text(), QString::asprintf("%.4x", sysfs_number("v0", "port_id")));
    // The dialog writes the address part with colons and sysfs does not. The colons are removed
    // from a copy of the text, so the entry itself stays unedited.
    QCOMPARE(pc->designated_root_entry->text().remove(':'),
             QString::fromStdString(port_attr("v0", "designated_root")));
    QCOMPARE(pc->designated_bridge_entry->text().remove(':'),
             QString::fromStdString(port_attr("v0", "designated_bridge")));
    QCOMPARE(pc->designated_port_entry->text(),
             QString::asprintf("%.4x", sysfs_number("v0", "designated_port")));
    // The cost is decimal, padded with zeros to four digits: 0 is shown as "0000" and 4 as "0004".
    QCOMPARE(pc->designated_cost_entry->text(),
             QString::asprintf("%.4i", sysfs_number("v0", "designated_cost")));
    QCOMPARE(pc->state_label->text(), state_name(sysfs_number("v0", "state")));
    QCOMPARE(pc->config_pending_label->text(), flag_text(port_attr("v0", "config_pending")));
    QCOMPARE(pc->top_change_ack_label->text(), flag_text(port_attr("v0", "change_ack")));
    // Filling the entries while opening must not count as an edit, or Apply would be offered with
    // nothing to send.
    QVERIFY(!can_apply(pc->property_box));
  }

  void untouched_apply_keeps_the_kernel_settings_data() {
    QTest::addColumn<QString>("options");
    QTest::newRow("defaults") << "";
    QTest::newRow("non-default") << "priority 5 cost 77";
    QTest::newRow("highest priority") << "priority 63 cost 65535";
  }

  // Values that the dialog shows must survive being sent back unchanged. The last row uses 63 and
  // 65535, the top of both ranges, where a wrong conversion or limit would show first.
  void untouched_apply_keeps_the_kernel_settings() {
    QFETCH(QString, options);
    if (!options.isEmpty())
      sandbox::must("ip link set v0 type bridge_slave " + options.toStdString());
    pontil_stack_window_update_all();
    const std::string priority = port_attr("v0", "priority");
    const std::string cost = port_attr("v0", "path_cost");
    port_config *pc = open_dialog("v0");
    const QString shown_priority = pc->setportprio->text();
    // Typing the same text again counts as an edit and enables Apply, although the value is equal.
    // The priority row is left alone, so it also shows that an unedited row keeps its kernel
    // value.
    type_into(pc->setpathcost, pc->setpathcost->text());
    QVERIFY(can_apply(pc->property_box));
    press(pc->property_box, property_box_button::apply);
    QCOMPARE(port_attr("v0", "priority"), priority);
    QCOMPARE(port_attr("v0", "path_cost"), cost);
    QCOMPARE(pc->setportprio->text(), shown_priority);
    QVERIFY(!can_apply(pc->property_box));
    QVERIFY(shown_reports(pc->property_box).isEmpty());
  }

  // The kernel tells no change of a port that is down: its Settings page says so, and Apply
  // reads it again and sends only the row the user changed.
  void apply_keeps_what_another_tool_set() {
    sandbox::must("ip link set v0 down");
    pontil_stack_window_update_all();
    port_config *pc = open_dialog("v0");
    // The text goes on after these words, so only its fixed beginning is compared.
    QVERIFY2(pc->settings_notice->text().startsWith(
                 "This port is down: the kernel does not announce its changes; values as read at "),
             qPrintable(pc->settings_notice->text()));
    // Set behind the open dialog, with no update of the program, so the priority row still holds
    // the old number. Sending every row on Apply would overwrite this 9.
    sandbox::must("ip link set v0 type bridge_slave priority 9");
    type_into(pc->setpathcost, "77");
    press(pc->property_box, property_box_button::apply);
    const kernel_view::json port =
        kernel_view::ip_links("dev v0")[0]["linkinfo"]["info_slave_data"];
    QCOMPARE(port["priority"].text, "9");
    QCOMPARE(port["cost"].text, "77");
    // The row nobody edited has taken over the other tool's number, so Apply also refills the
    // page.
    QCOMPARE(pc->setportprio->text(), "9");
    QVERIFY(shown_reports(pc->property_box).isEmpty());
  }

  // What the kernel refuses of the edited rows is told in one report.
  // Every label of both pages shows its whole text, the longest flag names included.
  void labels_are_never_clipped() {
    port_config *pc = open_dialog("v0");
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print which
    // labels are clipped.
    QCOMPARE(clipped_labels(pc->property_box, {pc->settings_vbox, pc->values_vbox, pc->flags_vbox}),
             QStringList{});
  }

  void settings_rows_say_what_they_take() {
    port_config *pc = open_dialog("v0");
    QVERIFY(row_tooltip(pc->setpathcost).startsWith("A whole number, from 1 to 65535."));
    QVERIFY(row_tooltip(pc->setportprio).startsWith("A whole number, from 0 to 63."));
  }

  // Numbers outside the kernel's limits are not sent; what is not sent is told in one report.
  void refusals_are_reported_data() {
    QTest::addColumn<QString>("cost");
    QTest::addColumn<QString>("priority");
    QTest::addColumn<QString>("report");
    // The refused text is quoted as it was typed, so "0x10" appears as such and not as a number.
    const QString cost = "Path Cost: '%1' is not a whole number (1 to 65535)";
    const QString priority = "Priority: '%1' is not a whole number (0 to 63)";
    // clang-format off
    QTest::newRow("cost") << "0" << "32" << cost.arg("0");
    QTest::newRow("priority") << "2" << "64" << priority.arg("64");
    // Two refused rows give one report with a line for each, path cost first. The numbers are the
    // nearest ones outside the ranges: 0 lies just below 1 and 64 just above 63.
    QTest::newRow("both") << "0" << "64" << cost.arg("0") + "\n" + priority.arg("64");
    QTest::newRow("hex") << "0x10" << "32" << cost.arg("0x10");
    QTest::newRow("a word") << "2" << "abc" << priority.arg("abc");
    QTest::newRow("accepted") << "7" << "5" << "";
    // clang-format on
  }

  void refusals_are_reported() {
    QFETCH(QString, cost);
    QFETCH(QString, priority);
    QFETCH(QString, report);
    port_config *pc = open_dialog("v0");
    type_into(pc->setpathcost, cost);
    type_into(pc->setportprio, priority);
    press(pc->property_box, property_box_button::apply);
    // An empty expectation means that no report window appears at all, not a report without text.
    QCOMPARE(shown_reports(pc->property_box),
             report.isEmpty() ? QStringList{} : QStringList{report});
  }

  // The kernel column is what the port holds after Apply and the shown column what the entry then
  // displays. For refused input both are the starting value, cost 2 or priority 32: the bad text
  // does not stay in the entry.
  void typed_settings_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kernel");
    QTest::addColumn<QString>("shown");
    // clang-format off
    // A leading 0 is no octal, and a port's numbers are decimal only.
    QTest::newRow("cost leading 0") << "Path Cost" << "010" << "10" << "10";
    QTest::newRow("cost hex") << "Path Cost" << "0x10" << "2" << "2";
    QTest::newRow("cost decimal") << "Path Cost" << "19" << "19" << "19";
    QTest::newRow("cost refused") << "Path Cost" << "0" << "2" << "2";
    QTest::newRow("cost without a digit") << "Path Cost" << "abc" << "2" << "2";
    QTest::newRow("cost empty") << "Path Cost" << "" << "2" << "2";
    QTest::newRow("priority leading 0") << "Priority" << "010" << "10" << "10";
    QTest::newRow("priority hex") << "Priority" << "0x10" << "32" << "32";
    QTest::newRow("priority decimal") << "Priority" << "19" << "19" << "19";
    QTest::newRow("priority refused") << "Priority" << "64" << "32" << "32";
    QTest::newRow("priority without a digit") << "Priority" << "x" << "32" << "32";
    QTest::newRow("priority empty") << "Priority" << "" << "32" << "32";
    // Does not fit in 32 bits, so it must be refused by the conversion and not wrap into some
    // number that might fall within 0 to 63.
    QTest::newRow("priority beyond an int") << "Priority" << "99999999999" << "32" << "32";
    // clang-format on
    // The 0 of a prefix without a hex digit is no number typed: priority 0 would be sent.
    // clang-format off
    QTest::newRow("priority 0x alone") << "Priority" << "0x" << "32" << "32";
    // Tested on the priority because 0 is a legal priority: a leading 0 taken from this text would
    // pass the range check, while a path cost of 0 would be refused anyway.
    QTest::newRow("priority 0x without a hex digit") << "Priority" << "0xz" << "32" << "32";
    // clang-format on
  }

  // A negative number went out as a huge unsigned word; now no request carries it.
  void negative_values_are_not_sent_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("typed");
    // clang-format off
    QTest::newRow("cost -1") << "Path Cost" << "-1";
    QTest::newRow("priority -1") << "Priority" << "-1";
    QTest::newRow("priority -0x10") << "Priority" << "-0x10";
    // clang-format on
  }

  void negative_values_are_not_sent() {
    QFETCH(QString, row);
    QFETCH(QString, typed);
    port_config *pc = open_dialog("v0");
    const bool cost = row == "Path Cost";
    type_into(setting(pc, row), typed);
    // The other row gets a legal value so that Apply has something to send. Its single request
    // shows that the refused row did not stop the whole Apply.
    type_into(cost ? pc->setportprio : pc->setpathcost, "7");
    // Created after the edits and just before Apply, so the counts cover what Apply sends and not
    // what opening the dialog did.
    request_count requests;
    press(pc->property_box, property_box_button::apply);
    QCOMPARE(requests.port_settings(cost ? IFLA_BRPORT_COST : IFLA_BRPORT_PRIORITY), 0);
    QCOMPARE(requests.port_settings(cost ? IFLA_BRPORT_PRIORITY : IFLA_BRPORT_COST), 1);
    QCOMPARE(port_attr("v0", cost ? "path_cost" : "priority"), cost ? "2" : "32");
    QCOMPARE(port_attr("v0", cost ? "priority" : "path_cost"), "7");
  }

  void flags_page_shows_the_kernels_flags_data() {
    QTest::addColumn<QString>("flags");
    QTest::newRow("defaults") << "";
    // Turns the four flags that start on off and the seven that start off on, so a button stuck at
    // its default is caught.
    QTest::newRow("each turned") << "learning off flood off mcast_flood off bcast_flood off "
                                    "hairpin on isolated on guard on root_block on "
                                    "neigh_suppress on fastleave on mcast_to_unicast on";
    QTest::newRow("some") << "hairpin on learning off isolated on";
  }

  void flags_page_shows_the_kernels_flags() {
    QFETCH(QString, flags);
    if (!flags.isEmpty()) sandbox::must("bridge link set dev v0 " + flags.toStdString());
    pontil_stack_window_update_all();
    port_config *pc = open_dialog("v0");
    QTabWidget *tabs = property_box_notebook(pc->property_box);
    QStringList tab_labels;
    for (int i = 0; i < tabs->count(); ++i) tab_labels.append(tabs->tabText(i));
    QCOMPARE(tab_labels, QStringList({"Settings", "Values", "Flags", "VLANs"}));
    QStringList labels;
    // The children come in the order they were added to the page, so this checks the order of the
    // buttons as well as their texts.
    for (QCheckBox *button : pc->flags_vbox->findChildren<QCheckBox *>())
      labels.append(button->text());
    QCOMPARE(labels, QStringList(std::begin(flag_labels), std::end(flag_labels)));
    QCOMPARE(shown_flags(pc), kernel_flags("v0"));
    for (QCheckBox *button : flag_buttons(pc)) {
      QVERIFY(button->isEnabled());
      const QString help = row_tooltip(button);
      QVERIFY2(!help.isEmpty() && !help.contains('\n'), qPrintable(button->text()));
    }
    QVERIFY(!can_apply(pc->property_box));
  }

  void each_flag_through_the_dialog_data() {
    QTest::addColumn<int>("flag");
    for (int i = 0; i < int(std::size(flag_labels)); ++i) QTest::newRow(flag_labels[i]) << i;
  }

  // Only the flag clicked is sent, and the kernel holds it turned, the others as they were.
  void each_flag_through_the_dialog() {
    QFETCH(int, flag);
    port_config *pc = open_dialog("v0");
    // Taken from the kernel before the click, with one entry turned, so the test does not depend
    // on knowing each flag's default.
    QList<bool> expected = kernel_flags("v0");
    expected[flag] = !expected[flag];
    toggle(flag_buttons(pc)[flag]);
    QVERIFY(can_apply(pc->property_box));
    request_count requests;
    press(pc->property_box, property_box_button::apply);
    QCOMPARE(kernel_flags("v0"), expected);
    // Looking at the kernel's flags alone would not reveal a flag sent again with its old value;
    // counting requests by attribute does.
    for (int i = 0; i < int(std::size(flag_attributes)); ++i)
      QCOMPARE(requests.port_settings(flag_attributes[i]), i == flag ? 1 : 0);
    QCOMPARE(shown_flags(pc), expected);
    QVERIFY(!can_apply(pc->property_box));
    QVERIFY(shown_reports(pc->property_box).isEmpty());
  }

  // An Apply of another row sends no flag and no link state: neither a button left alone nor
  // one clicked twice.
  void untouched_apply_sends_no_flag_and_no_link_state() {
    sandbox::must("bridge link set dev v0 hairpin on learning off");
    pontil_stack_window_update_all();
    const QList<bool> flags = kernel_flags("v0");
    port_config *pc = open_dialog("v0");
    // Clicked twice, a button is back where it began: hairpin goes on, off, on and the link up,
    // down, up. Apply has to compare with the starting state, not note that a click took place.
    toggle(pc->sethairpin);
    toggle(pc->sethairpin);
    toggle(pc->setup);
    toggle(pc->setup);
    type_into(pc->setpathcost, pc->setpathcost->text());
    request_count requests;
    press(pc->property_box, property_box_button::apply);
    for (unsigned attribute : flag_attributes) QCOMPARE(requests.port_settings(attribute), 0);
    QCOMPARE(requests.link_states(), 0);
    // The one cost request proves that Apply really ran; without it the zero counts above would
    // also hold if nothing had been sent at all.
    QCOMPARE(requests.port_settings(IFLA_BRPORT_COST), 1);
    QCOMPARE(kernel_flags("v0"), flags);
    QVERIFY(link_is_up("v0"));
    QCOMPARE(shown_flags(pc), flags);
  }

  // The port's link goes down and up with its button, one request each way.
  void up_and_down_through_the_dialog() {
    port_config *pc = open_dialog("v0");
    QVERIFY(link_is_up("v0"));
    QVERIFY(pc->setup->isChecked());
    QCOMPARE(pc->setup->text(), "Up");
    // Both switches are gathered in one text, a line for each, so a failure shows the requests,
    // the kernel's state and the button's state together.
    QCOMPARE(switch_link_twice(pc->property_box, pc->setup, "v0"),
             "requests 1, kernel down, shown down\nrequests 1, kernel up, shown up\n");
    QVERIFY(shown_reports(pc->property_box).isEmpty());
  }

  void escape_closes_without_applying() {
    port_config *pc = open_dialog("v0");
    type_into(pc->setpathcost, "9");
    QTest::keyClick(pc->setpathcost, Qt::Key_Escape);
    // The window is deleted through the event loop, so the pending deletions are run here before
    // the dialog is looked for. From this point pc is no longer valid, and only the kernel is
    // asked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!port_dialog("br0", "v0"));
    QCOMPARE(port_attr("v0", "path_cost"), "2");
  }

  // The other row is edited too and must arrive whatever becomes of this one.
  void typed_settings() {
    QFETCH(QString, row);
    QFETCH(QString, typed);
    QFETCH(QString, kernel);
    QFETCH(QString, shown);
    // The refused rows expect the cost to stay 2, so that starting value is checked first.
    QCOMPARE(port_attr("v0", "path_cost"), "2");
    port_config *pc = open_dialog("v0");
    const bool cost = row == "Path Cost";
    type_into(setting(pc, row), typed);
    type_into(cost ? pc->setportprio : pc->setpathcost, "7");
    press(pc->property_box, property_box_button::apply);
    QCOMPARE(QString::fromStdString(port_attr("v0", cost ? "path_cost" : "priority")), kernel);
    QCOMPARE(port_attr("v0", cost ? "priority" : "path_cost"), "7");
    QCOMPARE(setting(pc, row)->text(), shown);
    // The port id contains the priority in its upper bits, so the Values page must be refilled by
    // Apply too. With priority 19 and port number 1, 19 shifted left by 10 is 0x4c00 and the entry
    // shows "4c01".
    QCOMPARE(pc->port_id_entry->text(), QString::asprintf("%.4x", sysfs_number("v0", "port_id")));
  }

  // Refresh drops the typed 123 and shows the kernel's 2 again, which also takes back the offer to
  // apply.
  void refresh_without_apply_sends_nothing() {
    port_config *pc = open_dialog("v0");
    type_into(pc->setpathcost, "123");
    QVERIFY(can_apply(pc->property_box));
    QTest::mouseClick(refresh_button(pc->property_box), Qt::LeftButton);
    QCOMPARE(port_attr("v0", "path_cost"), "2");
    QCOMPARE(pc->setpathcost->text(), "2");
    QVERIFY(!can_apply(pc->property_box));
  }

  // Opening the same port twice gives two windows with separate records. Closing one must not free
  // or disconnect what the other uses, which the later refresh of the remaining dialog shows.
  void two_dialogs_are_independent() {
    pontil_port_preferences("v0", "br0", &ma);
    pontil_port_preferences("v0", "br0", &ma);
    QList<QWidget *> boxes = windows_titled("Bridge [br0] - Port [v0] - Configuration");
    QCOMPARE(boxes.size(), 2);
    boxes[0]->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Looked up only after the first window has been deleted, since both dialogs have the same
    // names and the lookup could otherwise return the closing one.
    port_config *left = port_dialog("br0", "v0");
    QVERIFY(left);
    sandbox::must("ip link set v0 type bridge_slave cost 40");
    QTest::mouseClick(refresh_button(left->property_box), Qt::LeftButton);
    QCOMPARE(left->setpathcost->text(), "40");
  }

  void port_removed_while_open() {
    port_config *pc = open_dialog("v0");
    // Copied before the port leaves the bridge, since afterwards there is nothing in sysfs to
    // compare the entries with.
    const QString port_id = pc->port_id_entry->text();
    const QString state = pc->state_label->text();
    sandbox::must("ip link set v0 nomaster");
    check_capture checks;
    QTest::mouseClick(refresh_button(pc->property_box), Qt::LeftButton);
    // The refresh fails its port lookup in two places, and both leave the entries as they were
    // instead of clearing them.
    QCOMPARE(checks.expressions(), QStringList({"p != NULL", "p != NULL"}));
    QCOMPARE(pc->port_id_entry->text(), port_id);
    QCOMPARE(pc->state_label->text(), state);
    QCOMPARE(pc->setpathcost->text(), "2");
    // The dialog says its port is gone and takes no Apply, also after an edit.
    QCOMPARE(QByteArray::fromStdString(property_box_get_notice(pc->property_box)),
             QByteArray("Port 'v0' is no longer on bridge 'br0'"));
    type_into(pc->setpathcost, "99");
    QVERIFY(!can_apply(pc->property_box));
    press(pc->property_box, property_box_button::apply);
    // The capture keeps its earlier entries, so the same two expressions mean that pressing Apply
    // reached no further check.
    QCOMPARE(checks.expressions(), QStringList({"p != NULL", "p != NULL"}));
    QCOMPARE(pc->setpathcost->text(), "99");
    // The port's brport attributes went away with its bridge, so the read gives an empty string
    // rather than the old cost.
    QCOMPARE(port_attr("v0", "path_cost"), std::string());
  }
};

// The test class is declared in this source file, so the generated moc code has to be included
// after it for its slots to be found and linked.
int main(int argc, char **argv) { return sandbox::qt_test_main<port_dialog_test>(argc, argv); }
#include "port_dialog_test.moc"
