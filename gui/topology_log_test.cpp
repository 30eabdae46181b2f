// Tests of the topology changes that the program counts from the kernel's notices, against the
// kernel's own TOPOLOGY_CHANGE flag, sampled beside it, in a namespace of its own.
#include "dialog_test_support.h"
#include "notifier.h"
#include "topology_log.h"

using namespace dialog_test;

class topology_log_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { start_tests(); }

  void cleanup() {
    pontil_stop_listening();
    close_all_windows();
  }

  // A port of a bridge with STP that reaches forwarding makes the bridge detect a topology
  // change: the kernel sets its flag once, the log counts one, with that port, and the
  // bridge's Values page lists it.
  void a_port_that_starts_forwarding_is_one_change() {
    enter_fresh_namespace();
    sandbox::must("ip link add brA type bridge stp_state 1 forward_delay 200 hello_time 100 "
                  "max_age 600");
    sandbox::must("ip link set brA up");
    sandbox::make_veth({.end = "a1", .peer = "a1p", .master = "brA", .up = false});
    pontil_stack_window_update_all();
    const int ifindex = br_interface_index("brA");
    pontil_start_topology_log();
    QVERIFY(pontil_listen_to_kernel());
    pontil_bridge_preferences("brA", &ma);
    bridge_config *bc = bridge_dialog("brA");
    QVERIFY(bc);
    QCOMPARE(bc->topology_changes_label->text(), "Topology changes seen: 0");
    QCOMPARE(kernel_view::sysfs("brA/bridge/topology_change"), "0");
    sandbox::must("ip link set a1 up && ip link set a1p up");
    // Listening and learning take a forward delay each; then the flag stays set for the
    // max age and a forward delay.
    int kernel_transitions = 0;
    bool before = false;
    for (int waited = 0; waited < 9000; waited += 20) {
      const bool flag = kernel_view::sysfs("brA/bridge/topology_change") == "1";
      kernel_transitions += flag && !before;
      before = flag;
      QTest::qWait(20);
    }
    QCOMPARE(kernel_transitions, 1);
    const std::vector<topology_change_seen> &seen = pontil_topology_changes(ifindex);
    QCOMPARE(int(seen.size()), kernel_transitions);
    QCOMPARE(seen[0].port, "a1");
    QCOMPARE(bc->topology_changes_label->text(), "Topology changes seen: 1");
    QCOMPARE(column(bc->topology_change_clist, 1), QStringList({"a1"}));
    QVERIFY(!column(bc->topology_change_clist, 0)[0].isEmpty());
  }
};

int main(int argc, char **argv) { return sandbox::qt_test_main<topology_log_test>(argc, argv); }

#include "topology_log_test.moc"
