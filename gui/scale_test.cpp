// Tests that every view shows every bridge and every port of a large setup, on the real kernel.
#include <QGraphicsRectItem>
#include <QGraphicsView>
#include <QTextDocumentFragment>
#include <QTreeView>
#include <QTreeWidget>
#include <algorithm>
#include <map>
#include <vector>

#include "dialog_test_support.h"
#include "toolkit/canvas.h"

using namespace dialog_test;

namespace {

// The kernel's port numbers of br0's ports, by interface name, as iproute2 reports them.
std::map<QString, QString> kernel_port_numbers() {
  std::map<QString, QString> numbers;
  for (const kernel_view::json &port : kernel_view::ip_links("master br0").items) {
    const long number = port["linkinfo"]["info_slave_data"]["no"].integer();
    numbers[QString::fromStdString(port["ifname"].text)] = QString::number(number);
  }
  return numbers;
}

}  // namespace

class scale_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { start_tests(); }

  void init() { start_case({}); }

  void cleanup() {
    for (int i = pontil_stack_window_count() - 1; i >= 0; --i)
      pontil_stack_window_nth(i)->window->close();
    close_all_windows();
  }

  // More bridges than the kernel's first answer holds: the main list and the stack window
  // show every one, newest first.
  void every_bridge_in_every_view() {
    std::vector<std::string> lines;
    for (int i = 1; i < 40; ++i)
      lines.push_back("link add br" + std::to_string(i) + " type bridge");
    QCOMPARE(sandbox::run_batch("ip", lines), 0);
    pontil_refresh_bridge_list(nullptr, nullptr);
    QStringList kernel_order;
    for (const kernel_view::json &link : kernel_view::ip_links("type bridge").items)
      kernel_order.prepend(QString::fromStdString(link["ifname"].text));
    QCOMPARE(kernel_order.size(), 40);

    QCOMPARE(column(ma.bridge_clist, 0), kernel_order);

    stack_window *sw = open_stack_window();
    QCOMPARE(sw->n_bridges, 40);
    QStringList drawn;
    for (int i = 0; i < sw->n_bridges; ++i) drawn.append(text_of(sw->bridges[i]->label));
    QCOMPARE(drawn, kernel_order);
  }

  // A bridge of 300 ports: every port on the Interfaces page and in the stack window with the
  // kernel's number, and a forwarding entry on port 258 under 258 on the MACs page.
  void every_port_in_every_view() {
    std::vector<std::string> lines;
    for (int i = 0; i < 300; ++i) {
      // GCC 12 at -O3 reports an overlap here that cannot happen (its bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      std::string port = "v" + std::to_string(i);
#pragma GCC diagnostic pop
      for (const std::string &line : sandbox::veth_lines({port, port + "p", "br0"}))
        lines.push_back(line);
    }
    QCOMPARE(sandbox::run_batch("ip", lines), 0);
    const std::map<QString, QString> numbers = kernel_port_numbers();
    QCOMPARE(numbers.size(), size_t(300));
    QString port_258;
    for (const auto &[name, number] : numbers)
      if (number == "258") port_258 = name;
    QVERIFY(!port_258.isEmpty());
    sandbox::must("bridge fdb add 02:00:00:00:01:02 dev " + port_258.toStdString() +
                  " master static");
    pontil_stack_window_update_all();

    pontil_bridge_preferences("br0", &ma);
    bridge_config *bc = bridge_dialog("br0");
    QVERIFY(bc);
    const QStringList devices = column(bc->interface_clist, 0);
    const QStringList indexes = column(bc->interface_clist, 1);
    QCOMPARE(devices.size(), 300);
    for (qsizetype row = 0; row < devices.size(); ++row) {
      QCOMPARE(indexes[row], numbers.at(devices[row]));
      if (row > 0) QVERIFY(indexes[row].toInt() > indexes[row - 1].toInt());
    }

    const QStringList ports = column(bc->mac_clist, 0), macs = column(bc->mac_clist, 2);
    QCOMPARE(ports[macs.indexOf("02:00:00:00:01:02")], QString("258"));
    QVERIFY(std::is_sorted(ports.begin(), ports.end()));  // by the number's text

    stack_window *sw = open_stack_window();
    QCOMPARE(sw->n_bridges, 1);
    stack_window_bridge *swb = sw->bridges[0];
    QCOMPARE(swb->n_ports, 300);
    QCOMPARE(dynamic_cast<QGraphicsRectItem *>(swb->rect)->rect().width(), 19 * 300 + 1.0);
    for (int i = 0; i < swb->n_ports; ++i) {
      stack_window_port *swp = swb->ports[i];
      QCOMPARE(QString::number(swp->port->index), numbers.at(swp->name));
      // A name wider than its port shows whole in the tooltip.
      QVERIFY(QTextDocumentFragment::fromHtml(swp->label->toolTip())
                  .toPlainText()
                  .startsWith(QString(swp->name) + ": "));
      // Every LED is coloured, port 258's too: the ports are down, so disabled.
      QCOMPARE(fill_color(swp->led), QString("#ff0000"));
    }
  }
};

int main(int argc, char **argv) { return sandbox::qt_test_main<scale_test>(argc, argv); }

#include "scale_test.moc"
