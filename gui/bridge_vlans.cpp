// The bridge dialog's VLANs page: the bridge's VLAN options and its own VLANs, and an
// overview of every port by VLAN, read-only.

#include <linux/if_ether.h>
#include <QCheckBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QVBoxLayout>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bridge.h"
#include "bridgelib.h"
#include "toolkit/check_log.h"
#include "toolkit/property_box.h"
#include "vlan_pages.h"
#include "windows.h"

namespace {

// The page's widgets, found again by name under the dialog's window.
struct bridge_page {
  QLabel *notice;
  QCheckBox *filtering;
  QLineEdit *default_pvid;
  QLineEdit *protocol;
  QLineEdit *own_vlans;
  QTableWidget *overview;
};

// The names must match those given at construction; the check box and the table are found by type
// alone, so the page must hold just one of each. The page must already be in the property box, as
// the result of the first search is used without a test.
bridge_page page_of(bridge_config *bc) {
  auto *page = bc->property_box->findChild<QWidget *>(pontil_vlans_page_name);
  return {page->findChild<QLabel *>("notice"),          page->findChild<QCheckBox *>(),
          page->findChild<QLineEdit *>("default_pvid"), page->findChild<QLineEdit *>("protocol"),
          page->findChild<QLineEdit *>("own_vlans"),    page->findChild<QTableWidget *>()};
}

// The object name is what page_of searches for. The entry starts without a parent and gets one
// through the form layout it is added to.
QLineEdit *read_only_entry(const char *name) {
  auto *entry = new QLineEdit;
  entry->setObjectName(name);
  entry->setReadOnly(true);
  return entry;
}

// A VLAN's state on one member, as `bridge vlan show` tells it.
enum class vlan_state : uint8_t { none, tagged, untagged, pvid_tagged, pvid_untagged };

// Indexed by the number of a vlan_state, so the order must follow the enum.
const char *const state_texts[] = {"", "tagged", "untagged", "PVID", "PVID untagged"};

// Gives the arrays the indices 0 to 4094, 4094 being the highest VLAN number in use.
constexpr int vlan_count = 4095;  // by VLAN number; 0 unused

using member_states = std::array<vlan_state, vlan_count>;

// Each range must end at 4094 or below, since the array is indexed without a check. VLANs in no
// range stay none, and where ranges overlap the later one wins.
member_states states_of(const br_vlan_member &member) {
  member_states states = {};
  for (const br_vlan_range &r : member.vlans) {
    // Computes the enum's number from the two flags: neither gives 1 (tagged), untagged alone 2,
    // pvid alone 3, both 1 + 1 + 2 = 4 (pvid_untagged). Reordering vlan_state would break this.
    const auto state = vlan_state(1 + int(r.untagged) + 2 * int(r.pvid));
    for (int vlan = r.first; vlan <= r.last; ++vlan) states[size_t(vlan)] = state;
  }
  return states;
}

// One column of the overview: a VLAN, or a run of VLANs on which every port agrees.
struct overview_column {
  br_vlan_range vlans;  // only first and last tell
  // One state for each port, in the order of the ports given to overview_columns.
  std::vector<vlan_state> cells;
};

bool same_on_every_port(const std::vector<member_states> &ports, size_t a, size_t b) {
  for (const member_states &states : ports)
    if (states[a] != states[b]) return false;
  return true;
}

// Walks the VLANs upwards and widens the last column while the states stay equal. If one port has
// 10-12 tagged and another 10-11 tagged, VLAN 11 joins the column of 10, but at 12 the second port
// changes to none, so the columns are 10-11 and 12.
std::vector<overview_column> overview_columns(const std::vector<member_states> &ports) {
  std::vector<overview_column> columns;
  for (size_t vlan = 1; vlan < vlan_count; ++vlan) {
    bool used = false;
    for (const member_states &states : ports) used = used || states[vlan] != vlan_state::none;
    // A VLAN that no port has gets no column and also ends a run: after a gap, last + 1 no longer
    // equals the next VLAN.
    if (!used) continue;
    if (!columns.empty() && columns.back().vlans.last + 1u == vlan &&
        same_on_every_port(ports, columns.back().vlans.last, vlan)) {
      columns.back().vlans.last = uint16_t(vlan);
      continue;
    }
    overview_column &column = columns.emplace_back();
    column.vlans = {uint16_t(vlan), uint16_t(vlan), false, false};
    for (const member_states &states : ports) column.cells.push_back(states[vlan]);
  }
  return columns;
}

// Ports are the rows and runs of VLANs the columns. Without ports, both counts become 0 and the
// table is empty.
void fill_overview(QTableWidget *table, const br_bridge_vlans &vlans) {
  std::vector<member_states> ports;
  QStringList names;
  for (const br_vlan_member &port : vlans.ports) {
    ports.push_back(states_of(port));
    names << QString::fromUtf8(port.ifname);
  }
  const std::vector<overview_column> columns = overview_columns(ports);
  table->clear();
  table->setRowCount(int(ports.size()));
  table->setColumnCount(int(columns.size()));
  // Set after the row count, because labels go only to rows that exist. cellActivated later reads
  // the port's name back from this header.
  table->setVerticalHeaderLabels(names);
  QStringList headers;
  for (int c = 0; c < int(columns.size()); ++c) {
    headers << pontil_vlan_range_text(columns[size_t(c)].vlans);
    for (int r = 0; r < int(ports.size()); ++r) {
      auto *item = new QTableWidgetItem(state_texts[int(columns[size_t(c)].cells[size_t(r)])]);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      // The table takes ownership of the item, and clear() deletes it at the next fill.
      table->setItem(r, c, item);
    }
  }
  table->setHorizontalHeaderLabels(headers);
  table->resizeColumnsToContents();
}

// For example, VLAN 1 with both flags and a plain range 10 to 12 read "1 PVID Untagged, 10-12".
QString vlans_text(const br_vlan_member &member) {
  QStringList parts;
  for (const br_vlan_range &r : member.vlans)
    parts << pontil_vlan_range_text(r) + (r.pvid ? " PVID" : "") + (r.untagged ? " Untagged" : "");
  return parts.join(", ");
}

// An empty why means that vlans was read. Otherwise why is shown as the notice, the controls are
// disabled and emptied, and vlans is not looked at.
void show_vlans(const bridge_page &page, const br_bridge_vlans &vlans, const QString &why) {
  const bool read = why.isEmpty();
  page.notice->setText(why);
  page.notice->setVisible(!read);
  for (QWidget *control : std::initializer_list<QWidget *>{
           page.filtering, page.default_pvid, page.protocol, page.own_vlans, page.overview})
    control->setEnabled(read);
  page.filtering->setChecked(read && vlans.filtering);
  page.default_pvid->setText(
      read ? (vlans.default_pvid ? QString::number(vlans.default_pvid) : QString("none"))
           : QString());
  // Protocols other than the two known ones are shown as at least four hexadecimal digits, padded
  // with zeros: 0x800 reads "0x0800".
  page.protocol->setText(!read                            ? QString()
                         : vlans.protocol == ETH_P_8021AD ? QString("802.1ad")
                         : vlans.protocol == ETH_P_8021Q
                             ? QString("802.1Q")
                             : QString("0x%1").arg(vlans.protocol, 4, 16, QChar(u'0')));
  page.own_vlans->setText(read ? vlans_text(vlans.bridge) : QString());
  fill_overview(page.overview, read ? vlans : br_bridge_vlans{});
}

}  // namespace

QString pontil_vlan_range_text(const br_vlan_range &range) {
  return range.first == range.last ? QString::number(range.first)
                                   : QString("%1-%2").arg(range.first).arg(range.last);
}

// The result has three meanings: a null string says the bridge is gone, an empty but non-null one
// that *vlans was read, any other text why it could not be. Callers must test isNull() first,
// since isEmpty() is true for the first two.
QString pontil_read_vlans(const char *bridge_name, br_bridge_vlans *vlans) {
  *vlans = {};
  const bridge *br = br_find_bridge(bridge_name);
  if (!br) return {};
  // What the model read of the link says already whether the kernel filters by VLAN at all.
  if (br->settings.read && !br->settings.vlan_filtering_supported)
    return "not supported by this kernel";
  const int result = br_read_vlans(br->ifindex, vlans);
  if (result == 0) return "";
  // The bridge can vanish between the lookup in the model and this read, which then counts as gone
  // too.
  if (result == ENODEV) return {};
  if (result == EOPNOTSUPP) return "not supported by this kernel";
  return QString("Can't read VLANs: %1").arg(std::strerror(result));
}

// The new page has no parent, so the caller must put it into a window. The notice is the first
// widget in the layout that is returned.
QVBoxLayout *pontil_vlans_page_new(QWidget **page) {
  *page = new QWidget;
  (*page)->setObjectName(pontil_vlans_page_name);
  auto *layout = new QVBoxLayout(*page);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(5);
  auto *notice = new QLabel;
  notice->setObjectName("notice");
  layout->addWidget(notice);
  return layout;
}

void pontil_bridge_construct_vlans_tab(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  QWidget *page = nullptr;
  QVBoxLayout *layout = pontil_vlans_page_new(&page);
  auto *form = new QFormLayout;
  auto *filtering = new QCheckBox;
  // Shown, not set: the page is read-only.
  filtering->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Ignoring the mouse is not enough: with the focus, the space bar would still toggle the box.
  filtering->setFocusPolicy(Qt::NoFocus);
  form->addRow("VLAN filtering", filtering);
  form->addRow("Default PVID", read_only_entry("default_pvid"));
  form->addRow("Protocol", read_only_entry("protocol"));
  form->addRow("Bridge's own VLANs", read_only_entry("own_vlans"));
  layout->addLayout(form);
  layout->addWidget(new QLabel("Ports by VLAN"));
  auto *overview = new QTableWidget;
  overview->setEditTriggers(QAbstractItemView::NoEditTriggers);
  overview->horizontalHeader()->setMinimumSectionSize(24);
  layout->addWidget(overview, 1);
  // The row's header gives the port's name. The table is the connection's context, so the handler
  // goes with it, but bc is a bare pointer and must live as long.
  QObject::connect(overview, &QTableWidget::cellActivated, overview, [bc, overview](int row, int) {
    const QTableWidgetItem *port = overview->verticalHeaderItem(row);
    if (port)
      pontil_port_preferences(port->text().toUtf8().constData(), bc->bridge_name, bc->parent);
  });
  property_box_append_page(bc->property_box, page, "VLANs");
  // Comes after the page is appended, because page_of searches for it under the property box.
  pontil_bridge_refresh_vlans_tab(bc);
}

// A bridge that is gone leaves the page as it was, as the other pages; the dialog says so.
void pontil_bridge_refresh_vlans_tab(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  br_bridge_vlans vlans;
  const QString why = pontil_read_vlans(bc->bridge_name, &vlans);
  if (why.isNull()) return;
  show_vlans(page_of(bc), vlans, why);
}
