// Tests that every window follows the kernel's own notices, against real bridges changed from
// outside with iproute2 in a namespace of the test's own.
#include <fcntl.h>
#include <linux/if_bridge.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "dialog_test_support.h"
#include "kernel_events.h"
#include "model_lines.h"
#include "notifier.h"
#include "system_calls.h"
#include "toolkit/column_list.h"

using namespace dialog_test;

namespace {

// Views are polled this long for what the kernel holds; no timing is asserted. A burst, which
// ip itself takes a while to make on a loaded machine, is given longer.
constexpr int follow_ms = 2000;
constexpr int burst_ms = 30000;

// The MAC list's columns of the address and of its local mark.
constexpr int mac_column = 2, local_column = 3;

// Bridge requests, counted through the bridge layer's seam; model rebuilds are the dumps of the
// bridges' links (the general family's; the ports' is the bridge family's).
int bridge_requests = 0, rebuilds = 0, fdb_reads = 0;
// Called at the first bridge request after reset_counts, before it is made.
std::function<void()> at_first_request;

int counting_ioctl(int fd, unsigned long request, void *argument) {
  if (request == SIOCGIFBR || request == SIOCDEVPRIVATE) {
    if (bridge_requests++ == 0 && at_first_request) at_first_request();
    const unsigned long command =
        request == SIOCGIFBR
            ? static_cast<unsigned long *>(argument)[0]
            : reinterpret_cast<unsigned long *>(static_cast<ifreq *>(argument)->ifr_data)[0];
    if (command == BRCTL_GET_FDB_ENTRIES) ++fdb_reads;
  }
  return br_real_system_calls.ioctl(fd, request, argument);
}

ssize_t counting_send(int fd, const void *buffer, size_t size, int flags) {
  if (model_text::starts_a_full_read(buffer, size))
    ++rebuilds;
  return br_real_system_calls.send(fd, buffer, size, flags);
}

void count_requests() {
  br_sys.ioctl = counting_ioctl;
  br_sys.send = counting_send;
}

void reset_counts() { bridge_requests = rebuilds = fdb_reads = 0; }

// The kernel's records of port states that reach the views.
int port_records = 0;

void count_port_records(void *, const br_event *events, int count) {
  for (int i = 0; i < count; i++)
    if (events[i].change == br_change::port_changed && events[i].port_state >= 0) ++port_records;
}

// A veth pair whose end is a port of the bridge, both ends up: without STP it forwards.
std::vector<std::string> port_lines(const std::string &bridge, const std::string &port) {
  return sandbox::veth_lines({.end = port, .peer = port + "p", .master = bridge, .up = true});
}

void build(const std::string &bridge, const std::vector<std::string> &ports,
           const std::string &options = "") {
  std::vector<std::string> lines = {"link add " + bridge + " type bridge " + options};
  for (const std::string &p : ports)
    for (const std::string &line : port_lines(bridge, p)) lines.push_back(line);
  lines.push_back("link set " + bridge + " up");
  if (sandbox::run_batch("ip", lines) != 0) qFatal("cannot build %s", bridge.c_str());
}

// The windows a user has open while others change the kernel.
struct open_views {
  bridge_config *bc = nullptr;
  port_config *pc = nullptr;
  stack_window *sw = nullptr;
};

open_views views;

// Row texts of a column of a list, and the selected row's.
QStringList texts(QTreeWidget *list, int column) {
  QStringList found;
  for (int row = 0; row < clist_row_count(list); ++row) {
    std::string text;
    clist_get_text(list, row, column, &text);
    found.append(QString::fromStdString(text));
  }
  return found;
}

QString selected(QTreeWidget *list) {
  const std::vector<int> rows = clist_selection(list);
  std::string text;
  if (!rows.empty()) clist_get_text(list, rows.front(), 0, &text);
  return QString::fromStdString(text);
}

QString cell(QTreeWidget *list, const QString &name, int column) {
  const int row = int(texts(list, 0).indexOf(name));
  std::string text;
  if (row >= 0) clist_get_text(list, row, column, &text);
  return QString::fromStdString(text);
}

stack_window_bridge *drawing_of(stack_window *sw, const char *name) {
  for (int i = 0; i < sw->n_bridges; i++)
    if (sw->bridges[i] && std::strcmp(sw->bridges[i]->br->ifname, name) == 0) return sw->bridges[i];
  return nullptr;
}

QStringList drawn_bridges(stack_window *sw) {
  QStringList names;
  for (int i = 0; i < sw->n_bridges; i++) names.append(sw->bridges[i]->br->ifname);
  return names;
}

QStringList drawn_ports(stack_window *sw, const char *bridge) {
  QStringList names;
  if (stack_window_bridge *swb = drawing_of(sw, bridge))
    for (int i = 0; i < swb->n_ports; i++) names.append(swb->ports[i]->name);
  return names;
}

QGraphicsItem *led_item(stack_window *sw, const char *bridge, const QString &port) {
  if (stack_window_bridge *swb = drawing_of(sw, bridge))
    for (int i = 0; i < swb->n_ports; i++)
      if (port == swb->ports[i]->name) return swb->ports[i]->led;
  return nullptr;
}

QString led(stack_window *sw, const char *bridge, const QString &port) {
  QGraphicsItem *item = led_item(sw, bridge, port);
  return item ? fill_color(item) : QString();
}

QString color_of(int state) { return pontil_stack_led_color(state); }

QString notice_of(QWidget *box) { return QString::fromStdString(property_box_get_notice(box)); }

// One change made from outside, and what the views show once they follow it.
struct outside_change {
  const char *name;
  const char *set_up;  // before the windows open
  const char *command;
  std::function<bool()> shown;
};

const outside_change outside_changes[] = {
    {"bridge added", "", "ip link add br2 type bridge",
     [] {
       return texts(ma.bridge_clist, 0).contains("br2") && drawn_bridges(views.sw).contains("br2");
     }},
    {"bridge deleted", "", "ip link del br1",
     [] {
       return !texts(ma.bridge_clist, 0).contains("br1") &&
              !drawn_bridges(views.sw).contains("br1");
     }},
    {"port attached", "ip link add v2 type veth peer name v2p", "ip link set v2 master br0",
     [] {
       return texts(views.bc->interface_clist, 0).contains("v2") &&
              drawn_ports(views.sw, "br0").contains("v2");
     }},
    {"port detached", "", "ip link set v1 nomaster",
     [] {
       return !texts(views.bc->interface_clist, 0).contains("v1") &&
              drawn_ports(views.sw, "br0") == QStringList{"v0"};
     }},
    {"STP switched on", "", "ip link set br0 type bridge stp_state 1",
     [] {
       return cell(ma.bridge_clist, "br0", 2) == "yes" && views.bc->setstp->text() == "Enabled";
     }},
    {"a time set", "", "ip link set br0 type bridge hello_time 300",
     [] {
       return views.bc->sethello->text() == "3.00" && views.bc->hello_time_entry->text() == "3.00";
     }},
    {"port taken down", "", "ip link set v0 down",
     [] {
       return led(views.sw, "br0", "v0") == color_of(BR_STATE_DISABLED) &&
              cell(views.bc->interface_clist, "v0", 3) == "disabled" &&
              views.pc->state_label->text() == "disabled" && !views.pc->setup->isChecked();
     }},
    {"port brought up", "ip link set v0 down", "ip link set v0 up",
     [] {
       return led(views.sw, "br0", "v0") == color_of(BR_STATE_FORWARDING) &&
              cell(views.bc->interface_clist, "v0", 3) == "forwarding" &&
              views.pc->state_label->text() == "forwarding" && views.pc->setup->isChecked();
     }},
    {"port cost set", "", "ip link set v0 type bridge_slave cost 40",
     [] { return views.pc->setpathcost->text() == "40"; }},
    {"port flags set", "", "bridge link set dev v0 hairpin on learning off",
     [] { return views.pc->sethairpin->isChecked() && !views.pc->setlearning->isChecked(); }},
    {"port flag set as slave data", "", "ip link set v0 type bridge_slave isolated on",
     [] { return views.pc->setisolated->isChecked(); }},
    {"multicast options set", "",
     "ip link set br0 type bridge mcast_querier 1 mcast_snooping 0 group_fwd_mask 0x4000 "
     "no_linklocal_learn 1",
     [] {
       return views.bc->setquerier->isChecked() && !views.bc->setsnooping->isChecked() &&
              views.bc->setnolllearn->isChecked() && views.bc->setgroupfwdmask->text() == "0x4000";
     }},
    {"bridge taken down", "", "ip link set br0 down", [] { return !views.bc->setup->isChecked(); }},
    {"bridge brought up", "ip link set br0 down", "ip link set br0 up",
     [] { return views.bc->setup->isChecked(); }},
    {"static entry added", "", "bridge fdb add 02:00:00:00:00:42 dev v0 master static",
     [] {
       const int row = int(column(views.bc->mac_clist, mac_column).indexOf("02:00:00:00:00:42"));
       return row >= 0 && column(views.bc->mac_clist, 0)[row] == "1" &&
              column(views.bc->mac_clist, 1)[row] == "v0" &&
              column(views.bc->mac_clist, local_column)[row] == "no";
     }},
    {"static entry deleted", "bridge fdb add 02:00:00:00:00:42 dev v0 master static",
     "bridge fdb del 02:00:00:00:00:42 dev v0 master",
     [] { return !column(views.bc->mac_clist, mac_column).contains("02:00:00:00:00:42"); }},
};

// Reads standard error written while it lives.
class stderr_capture {
 public:
  stderr_capture() : saved_(dup(2)) {
    std::fflush(stderr);
    file_ = std::tmpfile();
    dup2(fileno(file_), 2);
  }
  ~stderr_capture() {
    restore();
    std::fclose(file_);
  }
  QStringList lines() {
    restore();
    std::rewind(file_);
    QStringList found;
    char line[512];
    while (std::fgets(line, sizeof line, file_)) found.append(QString(line).trimmed());
    return found;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int saved_;
  std::FILE *file_;
};

// The event source's socket alone: it is the one that does not block. The model is read on
// others.
int refuse_netlink(int domain, int type, int protocol) {
  if (domain == AF_NETLINK && (type & SOCK_NONBLOCK)) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return br_real_system_calls.socket(domain, type, protocol);
}

// The smallest buffer the kernel allows, in place of the large one.
int tiny_buffer(int fd, int level, int option, const void *, socklen_t) {
  const int one = 1;
  return br_real_system_calls.setsockopt(fd, level, option == SO_RCVBUFFORCE ? SO_RCVBUF : option,
                                         &one, sizeof one);
}

bool links_up(const std::vector<std::string> &links) {
  for (const std::string &link : links)
    if (kernel_view::sysfs(link + "/operstate") != "up") return false;
  return true;
}

// The event source's socket fails; other netlink sockets answer as before.
ssize_t failing_event_recv(int fd, void *buffer, size_t size, int flags, sockaddr *from,
                           socklen_t *from_size) {
  if (fd != br_events_fd())
    return br_real_system_calls.recvfrom(fd, buffer, size, flags, from, from_size);
  errno = EIO;
  return -1;
}

// The MAC list's rows as "port mac local", sorted.
QStringList sorted_rows(QAbstractItemView *list) {
  QStringList rows;
  const QStringList ports = column(list, 0), macs = column(list, mac_column),
                    local = column(list, local_column);
  for (int i = 0; i < int(ports.size()); i++)
    rows.append(ports[i] + " " + macs[i] + " " + local[i]);
  rows.sort();
  return rows;
}

// Runs the main loop in small steps until done, and returns whether it came within the limit:
// a step is far shorter than the re-read's 20 ms, so a notice's own effect is seen before it.
bool step_until(const std::function<bool()> &done, int limit_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    QThread::usleep(200);
  }
  return true;
}

}  // namespace

class listen_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { start_tests(); }

  void cleanup() {
    pontil_stop_listening();
    br_sys = br_real_system_calls;
    for (int i = pontil_stack_window_count(); i > 0; i--)
      pontil_stack_window_nth(0)->window->close();
    close_all_windows();
    views = {};
  }

  void views_follow_outside_changes_data() {
    QTest::addColumn<int>("index");
    for (int i = 0; i < int(std::size(outside_changes)); ++i)
      // clang-format off
      QTest::newRow(outside_changes[i].name) << i;
    // clang-format on
  }

  // Main window with br0 selected, br0's dialog with v0 selected, v0's dialog and a stack
  // window: each follows the change without a press, and keeps its selection.
  void views_follow_outside_changes() {
    QFETCH(int, index);
    const outside_change &change = outside_changes[index];
    open_every_view(change.set_up);
    QVERIFY(pontil_listen_to_kernel());
    sandbox::must(change.command);
    QTRY_VERIFY_WITH_TIMEOUT(change.shown(), follow_ms);
    QCOMPARE(selected(ma.bridge_clist), QString("br0"));
    QCOMPARE(selected(views.bc->interface_clist), QString("v0"));
    QVERIFY(!views.sw->timeout->isActive());
    QVERIFY(!can_apply(views.bc->property_box));
    QVERIFY(!can_apply(views.pc->property_box));
    QVERIFY(shown_reports(ma.app).isEmpty());
  }

  // What the user typed and has not applied stays; the rows around it follow the kernel.
  void edited_settings_keep_the_users_text() {
    open_every_view("");
    QVERIFY(pontil_listen_to_kernel());
    type_into(views.bc->setageing, "123");
    QTest::mouseClick(views.bc->setstp, Qt::LeftButton);
    QCOMPARE(views.bc->setstp->text(), QString("Enabled"));
    type_into(views.pc->setportprio, "40");
    toggle(views.pc->sethairpin);
    toggle(views.bc->setquerier);
    sandbox::must(
        "ip link set br0 type bridge hello_time 300 mcast_snooping 0 && "
        "ip link set v0 type bridge_slave cost 40 && bridge link set dev v0 guard on");
    QTRY_COMPARE_WITH_TIMEOUT(views.bc->sethello->text(), QString("3.00"), follow_ms);
    QTRY_COMPARE_WITH_TIMEOUT(views.pc->setpathcost->text(), QString("40"), follow_ms);
    QTRY_VERIFY_WITH_TIMEOUT(!views.bc->setsnooping->isChecked(), follow_ms);
    QTRY_VERIFY_WITH_TIMEOUT(views.pc->setbpduguard->isChecked(), follow_ms);
    QCOMPARE(views.bc->setageing->text(), QString("123"));
    QCOMPARE(views.bc->setstp->text(), QString("Enabled"));
    QCOMPARE(views.pc->setportprio->text(), QString("40"));
    QVERIFY(views.bc->setquerier->isChecked());
    QVERIFY(views.pc->sethairpin->isChecked());
    QVERIFY(can_apply(views.bc->property_box));
    QVERIFY(can_apply(views.pc->property_box));
    // Applied, the edits reach the kernel, and the rows follow it again.
    press(views.bc->property_box, property_box_button::apply);
    QCOMPARE(bridge_attr("br0", "ageing_time"), std::string("12300"));
    QCOMPARE(bridge_attr("br0", "stp_state"), std::string("1"));
    sandbox::must("ip link set br0 type bridge ageing_time 20000");
    QTRY_COMPARE_WITH_TIMEOUT(views.bc->setageing->text(), QString("200.00"), follow_ms);
  }

  // The kernel's own timers walk the port through listening, learning and forwarding; each
  // LED colour comes from the notice itself, before any bridge request, and the model takes
  // the notice in place: the read of the port's bridge that follows it is no full re-read.
  void leds_follow_the_spanning_tree_without_requests() {
    build("bs", {"s0"}, "stp_state 1 forward_delay 200");
    sandbox::must("ip link set s0 down");
    pontil_stack_window_update_all();
    views.sw = open_stack_window();
    QVERIFY(pontil_listen_to_kernel());
    QVERIFY(!views.sw->timeout->isActive());
    count_requests();
    // The LED as the first bridge request after the notice finds it: on a loaded machine the
    // re-read may come within the same pass of the event loop as the notice, but never before
    // the notice has set the LED. The drawing's item is taken while the model is whole: the
    // request comes when the re-read has already let the old model go.
    QString led_at_first_request;
    QGraphicsItem *s0_led = nullptr;
    at_first_request = [&] { led_at_first_request = fill_color(s0_led); };
    reset_counts();
    sandbox::must("ip link set s0 up");
    for (int state : {BR_STATE_LISTENING, BR_STATE_LEARNING, BR_STATE_FORWARDING}) {
      s0_led = led_item(views.sw, "bs", "s0");
      QVERIFY(s0_led);
      QVERIFY2(step_until([&] { return led(views.sw, "bs", "s0") == color_of(state); }, 5000),
               br_get_state_name(state));
      if (bridge_requests > 0) QCOMPARE(led_at_first_request, color_of(state));
      QVERIFY(step_until([] { return bridge_requests > 0; }, follow_ms));
      QCOMPARE(rebuilds, 0);
      QCOMPARE(br_find_port(br_find_bridge("bs"), "s0")->info.state, state);
      QCOMPARE(kernel_view::sysfs("s0/brport/state"), std::to_string(state));
      // The kernel tells a state more than once: the reads those bring end before the next.
      QTest::qWait(200);
      led_at_first_request.clear();
      reset_counts();
    }
    at_first_request = nullptr;
  }

  // 1,000 state changes on 1,000 ports in one ip batch end in the right picture, taken in
  // place: a full re-read of the model only if the kernel dropped notices.
  void a_burst_ends_in_the_right_picture() {
    const std::vector<std::string> ports = draw_bridge("bb", "b", 1000);
    QVERIFY(pontil_listen_to_kernel());
    QTest::qWait(200);
    count_requests();
    reset_counts();
    port_records = 0;
    pontil_subscribe_changes(count_port_records, nullptr);
    std::vector<std::string> lines;
    for (const std::string &p : ports)
      lines.push_back("link set dev " + p + " type bridge_slave state 2");
    QCOMPARE(sandbox::run_batch("ip", lines), 0);
    QTRY_VERIFY_WITH_TIMEOUT(port_records >= 1000 && leds_show_the_kernel("bb"), burst_ms);
    QTest::qWait(200);
    pontil_unsubscribe_changes(count_port_records, nullptr);
    qInfo("1000 state changes: %d port records, %d model re-reads", port_records, rebuilds);
    QVERIFY(rebuilds <= 1);
    QVERIFY(leds_show_the_kernel("bb"));
  }

  // Entries added, moved to another port and deleted reach the MAC list's rows with neither a
  // read of the table nor a re-read of the model; the rows are those a full read then shows.
  void forwarding_entries_reach_the_rows_without_reads() {
    open_every_view("");
    QVERIFY(pontil_listen_to_kernel());
    count_requests();
    reset_counts();
    std::vector<std::string> lines;
    for (int i = 0; i < 50; i++) {
      char mac[18];
      std::snprintf(mac, sizeof mac, "02:00:00:02:00:%02x", i);
      const char *dev = i % 2 ? " dev v1" : " dev v0";
      lines.push_back(std::string("fdb add ") + mac + dev + " master static");
      if (i % 5 == 0) lines.push_back(std::string("fdb del ") + mac + dev + " master");
    }
    lines.push_back("fdb replace 02:00:00:02:00:02 dev v1 master static");
    QCOMPARE(sandbox::run_batch("bridge", lines), 0);
    QTRY_COMPARE_WITH_TIMEOUT(
        column(views.bc->mac_clist, mac_column).filter("02:00:00:02:00:").size(), 40, follow_ms);
    QTest::qWait(100);
    QCOMPARE(fdb_reads, 0);
    QCOMPARE(rebuilds, 0);
    const QStringList ports = column(views.bc->mac_clist, 0);
    QStringList in_order = ports;
    std::stable_sort(in_order.begin(), in_order.end());
    QCOMPARE(ports, in_order);
    const QStringList followed = sorted_rows(views.bc->mac_clist);
    QTest::mouseClick(views.bc->mac_refresh_button, Qt::LeftButton);
    QVERIFY(fdb_reads > 0);
    QCOMPARE(followed, sorted_rows(views.bc->mac_clist));
    QVERIFY(followed.contains("2 02:00:00:02:00:02 no"));
  }

  // With a buffer too small for the burst the kernel drops notices: one full re-read, the MAC
  // list's table read whole with it, still ends in the right picture.
  void an_overrun_ends_in_the_right_picture() {
    const std::vector<std::string> ports = draw_bridge("ob", "o", 100);
    pontil_bridge_preferences("ob", &ma);
    views.bc = bridge_dialog("ob");
    QVERIFY(views.bc);
    br_sys.setsockopt = tiny_buffer;
    QVERIFY(pontil_listen_to_kernel());
    QTest::qWait(200);
    count_requests();
    reset_counts();
    std::vector<std::string> links, entries;
    for (int i = 0; i < 100; i++) {
      links.push_back("link set dev " + ports[size_t(i)] + " type bridge_slave state 2");
      char mac[18];
      std::snprintf(mac, sizeof mac, "02:00:00:01:00:%02x", i);
      entries.push_back(std::string("fdb add ") + mac + " dev " + ports[size_t(i)] +
                        " master static");
    }
    QCOMPARE(sandbox::run_batch("ip", links), 0);
    QCOMPARE(sandbox::run_batch("bridge", entries), 0);
    QTRY_VERIFY_WITH_TIMEOUT(leds_show_the_kernel("ob"), burst_ms);
    QTRY_VERIFY_WITH_TIMEOUT(static_entries_listed() == 100, burst_ms);
    QVERIFY2(fdb_reads > 0, "no overrun: the table was not read again");
  }

  // A dialog whose bridge is deleted outside says so in its window, keeps what it showed and
  // takes no Apply; a bridge of that name coming back restores it.
  void dialogs_of_a_deleted_bridge() {
    build("br9", {"v9"});
    pontil_stack_window_update_all();
    pontil_bridge_preferences("br9", &ma);
    views.bc = bridge_dialog("br9");
    pontil_port_preferences("v9", "br9", &ma);
    views.pc = port_dialog("br9", "v9");
    QVERIFY(views.bc && views.pc);
    QVERIFY(pontil_listen_to_kernel());
    const QString ageing = views.bc->setageing->text();
    const QString root = views.bc->designated_root_entry->text();
    const QString port_id = views.pc->port_id_entry->text();
    check_capture checks;
    sandbox::must("ip link del br9");
    QTRY_COMPARE_WITH_TIMEOUT(notice_of(views.bc->property_box),
                              QString("Bridge 'br9' no longer exists"), follow_ms);
    QTRY_COMPARE_WITH_TIMEOUT(notice_of(views.pc->property_box),
                              QString("Bridge 'br9' no longer exists"), follow_ms);
    QCOMPARE(views.bc->setageing->text(), ageing);
    QCOMPARE(views.bc->designated_root_entry->text(), root);
    QCOMPARE(views.pc->port_id_entry->text(), port_id);
    type_into(views.bc->setmaxage, "30");
    type_into(views.pc->setpathcost, "7");
    QVERIFY(!can_apply(views.bc->property_box));
    QVERIFY(!can_apply(views.pc->property_box));
    QVERIFY(checks.expressions().isEmpty());

    sandbox::must("ip link add br9 type bridge ageing_time 20000");
    QTRY_VERIFY_WITH_TIMEOUT(notice_of(views.bc->property_box).isEmpty(), follow_ms);
    QTRY_COMPARE_WITH_TIMEOUT(notice_of(views.pc->property_box),
                              QString("Port 'v9' is no longer on bridge 'br9'"), follow_ms);
    QCOMPARE(views.bc->setageing->text(), QString("200.00"));
    QCOMPARE(views.bc->setmaxage->text(), QString("30"));
    QVERIFY(can_apply(views.bc->property_box));
    QVERIFY(!can_apply(views.pc->property_box));

    sandbox::must("ip link set v9 master br9");
    QTRY_VERIFY_WITH_TIMEOUT(notice_of(views.pc->property_box).isEmpty(), follow_ms);
    QTRY_VERIFY_WITH_TIMEOUT(texts(views.bc->interface_clist, 0) == QStringList{"v9"}, follow_ms);
    QCOMPARE(views.pc->setpathcost->text(), QString("7"));
    QVERIFY(can_apply(views.pc->property_box));
    press(views.pc->property_box, property_box_button::apply);
    QCOMPARE(port_attr("v9", "path_cost"), std::string("7"));
  }

  // Without the kernel's notices the stack window reads its ports once a second and the other
  // windows show changes on Refresh, as before; stderr says so once.
  void without_the_event_socket_the_poll_and_refresh_work() {
    open_every_view("");
    br_sys.socket = refuse_netlink;
    {
      stderr_capture err;
      QVERIFY(!pontil_listen_to_kernel());
      QVERIFY(!pontil_listen_to_kernel());
      const QStringList lines = err.lines();
      QCOMPARE(lines.size(), 1);
      QVERIFY2(lines[0].startsWith("pontil: not following the kernel's changes (Address family "
                                   "not supported by protocol)"),
               qPrintable(lines[0]));
    }
    QVERIFY(!pontil_listening());
    QVERIFY(views.sw->timeout->isActive());
    sandbox::must("ip link set v0 down && ip link add br2 type bridge");
    QTRY_COMPARE_WITH_TIMEOUT(led(views.sw, "br0", "v0"), color_of(BR_STATE_DISABLED), 3000);
    QVERIFY(!texts(ma.bridge_clist, 0).contains("br2"));
    QCOMPARE(views.pc->state_label->text(), QString("forwarding"));
    pontil_refresh_bridge_list(nullptr, nullptr);
    QVERIFY(texts(ma.bridge_clist, 0).contains("br2"));
    QTest::mouseClick(refresh_button(views.pc->property_box), Qt::LeftButton);
    QCOMPARE(views.pc->state_label->text(), QString("disabled"));
  }

  // A socket that fails while the program listens leaves it polling as without one. After the
  // case above: the program says so once, and that case counts the line.
  void a_socket_that_fails_leaves_the_poll() {
    open_every_view("");
    QVERIFY(pontil_listen_to_kernel());
    QVERIFY(!views.sw->timeout->isActive());
    br_sys.recvfrom = failing_event_recv;
    sandbox::must("ip link set v0 down");
    QTRY_VERIFY_WITH_TIMEOUT(!pontil_listening(), follow_ms);
    QTRY_VERIFY_WITH_TIMEOUT(views.sw->timeout->isActive(), follow_ms);
    br_sys.recvfrom = br_real_system_calls.recvfrom;
    sandbox::must("ip link set v0 up");
    QTRY_COMPARE_WITH_TIMEOUT(led(views.sw, "br0", "v0"), color_of(BR_STATE_FORWARDING), 3000);
  }

 private:
  // br0 (up) with the ports v0 and v1 (forwarding) and br1, then the windows: br0 selected in
  // the main list, its dialog with v0 selected, v0's dialog, a stack window.
  void open_every_view(const char *set_up) {
    enter_fresh_namespace();
    build("br0", {"v0", "v1"});
    sandbox::must("ip link add br1 type bridge");
    // The kernel tells of carriers late (linkwatch): their notices are all in before a case
    // counts requests.
    QVERIFY(sandbox::wait_until(
        [] {
          return links_up({"br0", "v0", "v1"});
        },
        std::chrono::seconds(60)));
    if (set_up[0]) sandbox::must(set_up);
    pontil_refresh_bridge_list(nullptr, nullptr);
    QVERIFY(select_listed_bridge("br0"));
    views.sw = open_stack_window();
    pontil_bridge_preferences("br0", &ma);
    views.bc = bridge_dialog("br0");
    pontil_port_preferences("v0", "br0", &ma);
    views.pc = port_dialog("br0", "v0");
    QVERIFY(views.sw && views.bc && views.pc);
    const int v0 = int(texts(views.bc->interface_clist, 0).indexOf("v0"));
    QVERIFY(v0 >= 0);
    clist_select_row(views.bc->interface_clist, v0);
  }

  // A bridge of n forwarding ports, named prefix and a number, drawn in a new stack window.
  static std::vector<std::string> draw_bridge(const std::string &bridge, const std::string &prefix,
                                              int n) {
    std::vector<std::string> ports;
    for (int i = 0; i < n; i++) ports.push_back(prefix + std::to_string(i));
    build(bridge, ports);
    // A port whose carrier the kernel tells of late (linkwatch) is set to forwarding again then.
    if (!sandbox::wait_until([&] { return links_up(ports); }, std::chrono::seconds(60)))
      qFatal("the ports of %s are not up", bridge.c_str());
    pontil_stack_window_update_all();
    views.sw = open_stack_window();
    return ports;
  }

  // Every LED of the bridge and the model's record of its port show the port's state as the
  // kernel holds it now. The kernel itself may move a port on (a carrier it tells of late
  // enables the port again): what counts is that the picture follows.
  static bool leds_show_the_kernel(const char *bridge) {
    stack_window_bridge *swb = drawing_of(views.sw, bridge);
    if (!swb) return false;
    for (int i = 0; i < swb->n_ports; i++) {
      const std::string state =
          kernel_view::sysfs(std::string(swb->ports[i]->name) + "/brport/state");
      if (state.empty() || swb->ports[i]->port->info.state != std::stoi(state) ||
          fill_color(swb->ports[i]->led) != color_of(std::stoi(state)))
        return false;
    }
    return true;
  }

  static int static_entries_listed() {
    return int(column(views.bc->mac_clist, mac_column).filter("02:00:00:01:00:").size());
  }
};

int main(int argc, char **argv) { return sandbox::qt_test_main<listen_test>(argc, argv); }

#include "listen_test.moc"
