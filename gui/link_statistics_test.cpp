// Tests of what the dialogs show of the kernel's link statistics: the ports' traffic in the
// bridge dialog's Interfaces list, and the spanning tree's counts on the port dialog's Values
// page, against real bridges in a namespace of its own with iproute2 as the oracle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <QTabWidget>

#include "dialog_test_support.h"

using namespace dialog_test;

namespace {

// The statistics dumps that the bridge layer asks for while it lives.
class stats_dump_count {
 public:
  stats_dump_count() {
    count() = 0;
    previous() = br_sys.send;
    br_sys.send = [](int fd, const void *buffer, size_t size, int flags) {
      nlmsghdr header;
      std::memcpy(&header, buffer, sizeof header);
      if (header.nlmsg_type == RTM_GETSTATS) ++count();
      return previous()(fd, buffer, size, flags);
    };
  }
  ~stats_dump_count() { br_sys.send = previous(); }
  stats_dump_count(const stats_dump_count &) = delete;
  stats_dump_count &operator=(const stats_dump_count &) = delete;
  static int &count() {
    static int seen = 0;
    return seen;
  }

 private:
  static decltype(br_sys.send) &previous() {
    static decltype(br_sys.send) send = nullptr;
    return send;
  }
};

// Datagrams to the broadcast address of v0p's network: each one a frame from v0p into v0.
void send_broadcasts_from_v0p(int count) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.255", &to.sin_addr);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "v0p", 4) != 0)
    qFatal("no broadcast socket on v0p: %s", strerror(errno));
  for (int i = 0; i < count; ++i)
    if (sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 1)
      qFatal("cannot send on v0p: %s", strerror(errno));
  close(fd);
}

// The traffic columns of a port's row, as the list shows them.
QStringList shown_traffic(bridge_config *bc, const QString &port) {
  const int row = int(column(bc->interface_clist, 0).indexOf(port));
  if (row < 0) return {};
  QStringList counts;
  for (int c = 4; c < bc->interface_clist->columnCount(); ++c)
    counts.append(bc->interface_clist->topLevelItem(row)->text(c));
  return counts;
}

QStringList kernel_traffic(const std::string &port) {
  const kernel_view::json links =
      kernel_view::parse_json(sandbox::capture("ip -s -j link show dev " + port));
  const kernel_view::json &stats = links[0]["stats64"];
  QStringList counts;
  for (const char *direction : {"rx", "tx"})
    for (const char *count : {"bytes", "packets", "errors", "dropped"})
      counts.append(QString::fromStdString(stats[direction][count].text));
  return counts;
}

const char *const stp_counts[] = {"rx_bpdu", "tx_bpdu",        "rx_tcn",
                                  "tx_tcn",  "transition_blk", "transition_fwd"};

QStringList kernel_stp_counts(const std::string &port) {
  const kernel_view::json stats = kernel_view::parse_json(sandbox::capture(
      "ip -j stats show dev " + port + " group xstats_slave subgroup bridge suite stp"));
  QStringList counts;
  for (const char *count : stp_counts) counts.append(QString::fromStdString(stats[0]["stp"][count].text));
  return counts;
}

QStringList shown_stp_counts(port_config *pc) {
  QStringList counts;
  for (QLineEdit *entry : {pc->rx_bpdu_entry, pc->tx_bpdu_entry, pc->rx_tcn_entry,
                           pc->tx_tcn_entry, pc->transition_blk_entry, pc->transition_fwd_entry})
    counts.append(entry->text());
  return counts;
}

}  // namespace

class link_statistics_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { start_tests(); }

  void cleanup() { close_all_windows(); }

  // Frames sent from behind v0 come in on v0 and are flooded out of v1; the list shows the
  // kernel's counts.
  void the_interfaces_list_shows_each_ports_traffic() {
    start_case({"v0", "v1"});
    // Without IPv6 the links send nothing of their own, so the counts stand still once the
    // test's frames are through.
    sandbox::must("sysctl -q -w net.ipv6.conf.all.disable_ipv6=1");
    sandbox::must("ip link set br0 up && ip addr add 192.0.2.2/24 dev v0p");
    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    QVERIFY(bc);
    QCOMPARE(bc->interface_clist->headerItem()->text(4), "RX Bytes");
    QCOMPARE(bc->interface_clist->headerItem()->text(11), "TX Dropped");
    send_broadcasts_from_v0p(3);
    for (const char *port : {"v0", "v1"})
      QTRY_COMPARE_WITH_TIMEOUT(shown_traffic(bc, port), kernel_traffic(port), 10000);
    QVERIFY(shown_traffic(bc, "v0")[1].toLong() >= 3);
    QVERIFY(shown_traffic(bc, "v1")[5].toLong() >= 3);
  }

  // While another page is shown, the list reads nothing; shown again, it reads every second.
  void the_list_reads_only_while_shown() {
    start_case({"v0"});
    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    QVERIFY(bc);
    QTabWidget *tabs = property_box_notebook(bc->property_box);
    tabs->setCurrentWidget(bc->settings_vbox);
    stats_dump_count dumps;
    QTest::qWait(2500);
    QCOMPARE(dumps.count(), 0);
    tabs->setCurrentWidget(bc->interfaces_vbox);
    QTRY_VERIFY(dumps.count() >= 2);
  }

  // Two bridges with STP joined twice: BPDUs go both ways and one port blocks. The Values page
  // shows the kernel's counts, and they grow while the page is shown.
  void the_port_dialog_shows_the_spanning_trees_counts() {
    enter_fresh_namespace();
    for (const char *bridge : {"brA", "brB"})
      sandbox::must(std::string("ip link add ") + bridge +
                    " type bridge stp_state 1 forward_delay 200 hello_time 100");
    for (const char *pair : {"1", "2"}) {
      sandbox::must(std::string("ip link add a") + pair + " type veth peer name b" + pair);
      sandbox::must(std::string("ip link set a") + pair + " master brA up");
      sandbox::must(std::string("ip link set b") + pair + " master brB up");
    }
    sandbox::must("ip link set brA up && ip link set brB up");
    pontil_stack_window_update_all();
    pontil_port_preferences("a1", "brA", &ma);
    port_config *pc = port_dialog("brA", "a1");
    QVERIFY(pc);
    property_box_notebook(pc->property_box)->setCurrentWidget(pc->values_vbox);
    const auto bpdus = [pc] {
      return pc->rx_bpdu_entry->text().toLong() + pc->tx_bpdu_entry->text().toLong();
    };
    QTRY_VERIFY_WITH_TIMEOUT(bpdus() >= 2, 10000);
    const long seen = bpdus();
    QTRY_VERIFY_WITH_TIMEOUT(bpdus() > seen, 10000);
    // The counts move every hello time: they agree once two reads in a row do.
    QTRY_COMPARE_WITH_TIMEOUT(shown_stp_counts(pc), kernel_stp_counts("a1"), 10000);
  }
};

int main(int argc, char **argv) { return sandbox::qt_test_main<link_statistics_test>(argc, argv); }

#include "link_statistics_test.moc"
