// The port dialog's VLANs page: the port's VLANs, single and ranges, read-only.
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstring>

#include "port.h"
#include "vlan_pages.h"

#include "toolkit/check_log.h"
#include "toolkit/property_box.h"

namespace {

// A read-only check mark: enabled, but not checkable by the user.
void set_mark(QTreeWidgetItem *item, int column, bool on) {
  item->setCheckState(column, on ? Qt::Checked : Qt::Unchecked);
}

void show_vlans(QWidget *page, const br_vlan_member *port, const QString &why) {
  auto *notice = page->findChild<QLabel *>("notice");
  auto *list = page->findChild<QTreeWidget *>();
  notice->setText(why);
  notice->setVisible(!why.isEmpty());
  list->setEnabled(why.isEmpty());
  list->clear();
  if (!port) return;
  for (const br_vlan_range &r : port->vlans) {
    auto *item = new QTreeWidgetItem(list, QStringList{pontil_vlan_range_text(r)});
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    set_mark(item, 1, r.pvid);
    set_mark(item, 2, r.untagged);
  }
}

}  // namespace

void pontil_port_construct_vlans_tab(port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  QWidget *page = nullptr;
  QVBoxLayout *layout = pontil_vlans_page_new(&page);
  auto *list = new QTreeWidget;
  list->setRootIsDecorated(false);
  list->setHeaderLabels({"VLAN", "PVID", "Untagged"});
  layout->addWidget(list, 1);
  property_box_append_page(pc->property_box, page, "VLANs");
  pontil_port_refresh_vlans_tab(pc);
}

// A bridge that is gone leaves the page as it was; the dialog says so.
void pontil_port_refresh_vlans_tab(port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  auto *page = pc->property_box->findChild<QWidget *>(pontil_vlans_page_name);
  br_bridge_vlans vlans;
  const QString why = pontil_read_vlans(pc->bridge_name, &vlans);
  if (why.isNull()) return;
  const br_vlan_member *port = nullptr;
  for (const br_vlan_member &member : vlans.ports)
    if (why.isEmpty() && std::strcmp(member.ifname, pc->port_name) == 0) port = &member;
  show_vlans(page, port, why);
}
