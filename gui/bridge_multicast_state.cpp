// The bridge dialog's Multicast page, below its options: what the kernel holds of multicast on
// the bridge. The queriers it elected for IGMP and MLD, the warning where snooping runs without
// one, the group table and the router ports. The table follows the kernel's MDB notices while
// the dialog is open; the timers and the queriers, which the kernel announces in no notice,
// are read again once a second while the page is shown.
#include <net/if.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <QLabel>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>

#include "bridge.h"
#include "bridge_pages.h"
#include "bridgelib.h"
#include "diagnosis.h"

#include "toolkit/boxes.h"
#include "toolkit/column_list.h"
#include "toolkit/fd_watch.h"
#include "toolkit/scrolled_window.h"
#include "toolkit/timeout.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace {

constexpr int reread_interval_ms = 1000;

// The kernel's clock ticks, 1/100 s, as seconds.
std::string ticks_text(uint64_t ticks) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%02" PRIu64, ticks / 100, ticks % 100);
  return text;
}

std::string interface_text(int ifindex) {
  char name[IFNAMSIZ];
  if (br_interface_name(ifindex, name)) return name;
  return std::to_string(ifindex);
}

// The ports' names, each asked of the kernel once for a whole table, not once per group.
using interface_names = std::unordered_map<int, std::string>;

const std::string &name_of(interface_names *names, int ifindex) {
  auto found = names->find(ifindex);
  if (found == names->end()) found = names->emplace(ifindex, interface_text(ifindex)).first;
  return found->second;
}

// "192.0.2.1 on eth1, 254.00 s", "0.0.0.0 (this bridge)", or "none".
std::string querier_text(const br_querier &querier) {
  if (!querier.present) return "none";
  if (querier.port_ifindex == 0 && querier.timer == 0) return querier.address + " (this bridge)";
  std::string text = querier.address;
  if (querier.port_ifindex != 0) text += " on " + interface_text(querier.port_ifindex);
  if (querier.timer != 0) text += ", " + ticks_text(querier.timer) + " s";
  return text;
}

// Snooping without a querier: no query asks the hosts again, so a group goes once its
// membership interval has passed since the last report a host sent unasked.
std::string warning_text(const br_multicast_state &state) {
  if (!state.snooping || (state.igmp.present && state.mld.present)) return "";
  return "No querier: groups expire " + std::to_string(state.membership_interval / 100) +
         " s after their last report";
}

// A group's row, told cell by cell: the list makes only the texts that it shows.
struct shown_groups {
  std::vector<br_mdb_group> groups;
  interface_names port_names;  // of every port that a group is on
};

struct group_column {
  const char *title;
  std::string (*text)(const br_mdb_group &group, const interface_names &names);
};

const group_column group_columns[] = {
    {"Group", [](const br_mdb_group &g, const interface_names &) { return g.group; }},
    {"Port",
     [](const br_mdb_group &g, const interface_names &names) {
       return names.at(g.port_ifindex);
     }},
    {"VLAN",
     [](const br_mdb_group &g, const interface_names &) {
       return g.vlan ? std::to_string(g.vlan) : std::string();
     }},
    {"State",
     [](const br_mdb_group &g, const interface_names &) {
       return std::string(g.permanent ? "permanent" : "temporary");
     }},
    {"Timer", [](const br_mdb_group &g, const interface_names &) { return ticks_text(g.timer); }},
    {"Source", [](const br_mdb_group &g, const interface_names &) { return g.source; }},
};

void show_group_rows(QTreeView *list, std::vector<br_mdb_group> groups) {
  auto shown = std::make_shared<shown_groups>();
  shown->groups = std::move(groups);
  for (const br_mdb_group &group : shown->groups) name_of(&shown->port_names, group.port_ifindex);
  clist_rows rows;
  rows.count = int(shown->groups.size());
  rows.cell = [shown](int row, int column) {
    return group_columns[column].text(shown->groups[size_t(row)], shown->port_names);
  };
  clist_set_rows(list, std::move(rows));
}

// MDB_RTR_TYPE_* by number.
const char *const router_types[] = {"disabled", "learnt", "permanent", "temporary"};

void show_router_rows(QTreeWidget *list, const std::vector<br_mdb_router> &routers) {
  std::vector<clist_texts> rows;
  for (const br_mdb_router &router : routers) {
    const bool known = router.type >= 0 && router.type < int(std::size(router_types));
    rows.push_back({interface_text(router.port_ifindex), known ? router_types[router.type] : "",
                    ticks_text(router.timer)});
  }
  clist_clear(list);
  clist_append_rows(list, rows);
}

// A captioned list beside the others in lists.
void add_list(QWidget *lists, const char *caption, QAbstractItemView *list) {
  QWidget *box = vbox_new(false, 5);
  box_pack_start(lists, box, true, true, 0);
  box_pack_start(box, label_new(caption), false, false, 0);
  QWidget *scrolled = scrolled_window_new();
  scrolled_window_add(scrolled, list);
  box_pack_start(box, scrolled, true, true, 0);
}

QTreeView *new_group_list() {
  std::vector<const char *> titles;
  for (const group_column &column : group_columns) titles.push_back(column.title);
  return clist_new_with_model(titles, selection_mode::single);
}

QTreeWidget *new_router_list() {
  const std::vector<const char *> titles = {"Port", "Type", "Timer"};
  QTreeWidget *list = clist_new_with_titles(titles, selection_mode::single);
  for (int column = 0; column < int(titles.size()); ++column)
    clist_set_column_auto_resize(list, column, true);
  return list;
}

void show_queriers(bridge_config *bc, int ifindex) {
  br_multicast_state state;
  if (br_read_multicast_state(ifindex, &state) != 0) {
    label_set_text(bc->igmp_querier_label, "unknown");
    label_set_text(bc->mld_querier_label, "unknown");
    label_set_text(bc->querier_warning_label, "");
    return;
  }
  label_set_text(bc->igmp_querier_label, querier_text(state.igmp).c_str());
  label_set_text(bc->mld_querier_label, querier_text(state.mld).c_str());
  label_set_text(bc->querier_warning_label, warning_text(state).c_str());
}

void show_groups(bridge_config *bc, int ifindex) {
  br_mdb_table table;
  if (br_read_mdb(ifindex, &table) != 0) table = {};
  show_group_rows(bc->mdb_clist, std::move(table.groups));
  show_router_rows(bc->mdb_router_clist, table.routers);
}

void reread(bridge_config *bc) {
  const bridge *br = br_find_bridge(bc->bridge_name);
  if (!br) return;
  show_queriers(bc, br->ifindex);
  show_groups(bc, br->ifindex);
}

void take_notices(void *data) {
  auto *bc = static_cast<bridge_config *>(data);
  const bridge *br = br_find_bridge(bc->bridge_name);
  if (br_take_mdb_notices(bc->mdb_notice_fd, br ? br->ifindex : 0) && br)
    show_groups(bc, br->ifindex);
}

int reread_while_shown(void *data) {
  auto *bc = static_cast<bridge_config *>(data);
  if (bc->multicast_vbox->isVisible()) reread(bc);
  return true;
}

QLabel *add_state_row(QWidget *box, const char *caption) {
  QWidget *row = hbox_new(false, 5);
  box_pack_start(row, label_new(caption), false, false, 0);
  QLabel *value = label_new("");
  label_set_selectable(value);
  box_pack_start(row, value, true, true, 0);
  box_pack_start(box, row, false, false, 0);
  return value;
}

// Starts following the table; a dialog whose notice socket cannot be had still reads it
// every second while the page is shown.
void follow_kernel(bridge_config *bc) {
  bc->mdb_notice_fd = br_open_mdb_notices();
  QSocketNotifier *watch =
      bc->mdb_notice_fd >= 0 ? fd_watch_new(bc->mdb_notice_fd, take_notices, bc) : nullptr;
  QTimer *timer = timeout_new(reread_interval_ms, reread_while_shown, bc);
  timeout_start(timer);
  const int fd = bc->mdb_notice_fd;
  widget_on_destroy(bc->multicast_vbox, [watch, timer, fd] {
    timeout_destroy(timer);
    if (watch) fd_watch_destroy(watch);
    if (fd >= 0) br_close_mdb_notices(fd);
  });
}

}  // namespace

void pontil_bridge_construct_multicast_state(bridge_config *bc) {
  QWidget *box = bc->multicast_vbox;
  box_pack_start(box, hseparator_new(), false, false, 0);
  bc->igmp_querier_label = add_state_row(box, "IGMP querier:");
  bc->mld_querier_label = add_state_row(box, "MLD querier:");
  bc->querier_warning_label = label_new("");
  box_pack_start(box, bc->querier_warning_label, false, false, 0);
  // Side by side, so that the page grows the dialog no taller than the other pages do.
  QWidget *lists = hbox_new(false, 5);
  box_pack_start(box, lists, true, true, 0);
  bc->mdb_clist = new_group_list();
  add_list(lists, "Groups:", bc->mdb_clist);
  bc->mdb_router_clist = new_router_list();
  add_list(lists, "Router ports:", bc->mdb_router_clist);
  reread(bc);
  follow_kernel(bc);
}

// A page that is not shown is read when it is, within the second: a refresh of the dialog
// asks the kernel nothing for it.
void pontil_bridge_refresh_multicast_state(bridge_config *bc) {
  if (bc->multicast_vbox->isVisible()) reread(bc);
}
