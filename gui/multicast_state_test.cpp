// Tests of the Multicast page's view of the kernel's multicast state: the group table as a
// host's join makes it, the queriers, and the warning where snooping runs without one, against
// real bridges in a namespace of its own with iproute2 as the oracle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QScrollBar>
#include <set>
#include <tuple>

#include "dialog_test_support.h"

using namespace dialog_test;

namespace {

bridge_config *open_dialog(const char *bridge) {
  pontil_bridge_preferences(bridge, &ma);
  return bridge_dialog(bridge);
}

// A host behind port v0 (on its peer v0p) that joins group: its report reaches br0 through v0.
// The socket leaves the group when it closes.
int join(const char *group) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ip_mreqn request = {};
  inet_pton(AF_INET, group, &request.imr_multiaddr);
  request.imr_ifindex = int(if_nametoindex("v0p"));
  if (fd < 0 || setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
    qFatal("cannot join %s on v0p: %s", group, strerror(errno));
  return fd;
}

// Group, port and source ("" for any source) of each entry.
using group_entry = std::tuple<QString, QString, QString>;

std::set<group_entry> shown_groups(bridge_config *bc) {
  std::set<group_entry> shown;
  const QStringList groups = column(bc->mdb_clist, 0), ports = column(bc->mdb_clist, 1),
                    sources = column(bc->mdb_clist, 5);
  for (int row = 0; row < groups.size(); ++row) shown.insert({groups[row], ports[row], sources[row]});
  return shown;
}

kernel_view::json kernel_mdb() {
  return kernel_view::parse_json(sandbox::capture("bridge -d -j mdb show dev br0"));
}

std::set<group_entry> kernel_groups() {
  std::set<group_entry> held;
  for (const kernel_view::json &bridge : kernel_mdb().items)
    for (const kernel_view::json &entry : bridge["mdb"].items)
      held.insert({QString::fromStdString(entry["grp"].text),
                   QString::fromStdString(entry["port"].text),
                   QString::fromStdString(entry["src"].text)});
  return held;
}

QStringList kernel_router_ports() {
  QStringList ports;
  for (const kernel_view::json &bridge : kernel_mdb().items)
    for (const kernel_view::json &port : bridge["router"]["br0"].items)
      ports.append(QString::fromStdString(port["port"].text));
  return ports;
}

void show_multicast_page(bridge_config *bc) {
  property_box_notebook(bc->property_box)->setCurrentWidget(bc->multicast_vbox);
}

}  // namespace

class multicast_state_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { start_tests(); }

  void init() {
    start_case({"v0"});
    sandbox::must("ip addr add 192.0.2.2/24 dev v0p && ip link set br0 up");
  }

  void cleanup() { close_all_windows(); }

  // The page is not shown, so only the kernel's MDB notice can bring the group to the list.
  void a_joined_group_appears_with_its_port() {
    bridge_config *bc = open_dialog("br0");
    QVERIFY(bc);
    const group_entry joined = {"239.1.2.3", "v0", ""};
    QVERIFY(!shown_groups(bc).count(joined));
    const int fd = join("239.1.2.3");
    QTRY_VERIFY(shown_groups(bc).count(joined));
    QTRY_COMPARE(shown_groups(bc), kernel_groups());
    const QStringList states = column(bc->mdb_clist, 3);
    QVERIFY(states.size() > 0);
    for (const QString &state : states) QCOMPARE(state, "temporary");
    close(fd);
  }

  // With IGMPv3 a host that joins a group for one source alone makes a source-specific entry
  // beside the group's own; a port set as a permanent router port is listed as one.
  void a_source_specific_join_and_a_router_port() {
    sandbox::must("ip link set br0 type bridge mcast_igmp_version 3");
    sandbox::must("bridge link set dev v0 mcast_router 2");
    pontil_stack_window_update_all();
    bridge_config *bc = open_dialog("br0");
    QVERIFY(bc);
    QCOMPARE(column(bc->mdb_router_clist, 0), kernel_router_ports());
    QCOMPARE(column(bc->mdb_router_clist, 0), QStringList({"v0"}));
    QCOMPARE(column(bc->mdb_router_clist, 1), QStringList({"permanent"}));
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ip_mreq_source request = {};
    inet_pton(AF_INET, "232.1.1.1", &request.imr_multiaddr);
    inet_pton(AF_INET, "192.0.2.2", &request.imr_interface);
    inet_pton(AF_INET, "198.51.100.7", &request.imr_sourceaddr);
    QVERIFY(setsockopt(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &request, sizeof request) == 0);
    QTRY_VERIFY(shown_groups(bc).count({"232.1.1.1", "v0", "198.51.100.7"}));
    QTRY_COMPARE(shown_groups(bc), kernel_groups());
    close(fd);
  }

  // The page reads the table again every second while it is shown; a list scrolled down stays
  // where it was.
  void the_list_keeps_its_place_as_it_is_read_again() {
    std::vector<std::string> lines;
    for (int i = 1; i <= 250; ++i)
      lines.push_back("mdb add dev br0 port v0 grp 239.2.0." + std::to_string(i) + " permanent");
    QCOMPARE(sandbox::run_batch("bridge", lines), 0);
    bridge_config *bc = open_dialog("br0");
    QVERIFY(bc);
    show_multicast_page(bc);
    QTRY_VERIFY(row_count(bc->mdb_clist) >= 250);
    QScrollBar *bar = bc->mdb_clist->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    bar->setValue(bar->maximum() / 2);
    const int place = bar->value();
    QTest::qWait(2200);
    QCOMPARE(bar->value(), place);
  }

  // Snooping on and the bridge's querier off, with no other querier on the link: the warning,
  // with the kernel's membership interval; the querier on: the warning goes and the bridge
  // itself is the querier.
  void the_querier_or_the_warning() {
    bridge_config *bc = open_dialog("br0");
    QVERIFY(bc);
    show_multicast_page(bc);
    const kernel_view::json data = kernel_view::ip_links("dev br0")[0]["linkinfo"]["info_data"];
    QCOMPARE(data["mcast_snooping"].integer(), 1);
    QCOMPARE(data["mcast_querier"].integer(), 0);
    const long interval = data["mcast_membership_intvl"].integer() / 100;
    QCOMPARE(bc->querier_warning_label->text(),
             QString("No querier: groups expire %1 s after their last report").arg(interval));
    QCOMPARE(bc->igmp_querier_label->text(), "none");
    sandbox::must("ip link set br0 type bridge mcast_querier 1");
    QTRY_COMPARE(bc->igmp_querier_label->text(), "0.0.0.0 (this bridge)");
    QTRY_VERIFY(bc->mld_querier_label->text().endsWith("(this bridge)"));
    QCOMPARE(bc->querier_warning_label->text(), "");
  }

  // Without snooping the bridge elects no querier and no group expires: nothing to warn of.
  void snooping_off_shows_no_warning() {
    sandbox::must("ip link set br0 type bridge mcast_snooping 0");
    pontil_stack_window_update_all();
    bridge_config *bc = open_dialog("br0");
    QVERIFY(bc);
    QCOMPARE(bc->querier_warning_label->text(), "");
  }
};

int main(int argc, char **argv) { return sandbox::qt_test_main<multicast_state_test>(argc, argv); }

#include "multicast_state_test.moc"
