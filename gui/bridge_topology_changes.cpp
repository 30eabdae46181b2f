// The bridge dialog's Values page, below the kernel's values: the topology changes that the
// program has seen on the bridge since it started, each with its time and the ports whose
// state change came with it.
#include <ctime>
#include <string>
#include <vector>

#include <QLabel>
#include <QWidget>
#include <QTreeWidget>

#include "bridge.h"
#include "bridge_pages.h"
#include "bridgelib.h"
#include "topology_log.h"

#include "toolkit/boxes.h"
#include "toolkit/column_list.h"
#include "toolkit/scrolled_window.h"
#include "toolkit/widgets.h"

namespace {

constexpr int list_height_px = 56;

std::string local_time_text(const timeval &when) {
  char text[32] = "";
  tm local;
  const time_t seconds = when.tv_sec;
  if (localtime_r(&seconds, &local)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void show_changes(bridge_config *bc) {
  const bridge *br = br_find_bridge(bc->bridge_name);
  static const std::vector<topology_change_seen> none;
  const std::vector<topology_change_seen> &changes = br ? pontil_topology_changes(br->ifindex) : none;
  const std::string caption = "Topology changes seen: " + std::to_string(changes.size());
  label_set_text(bc->topology_changes_label, caption.c_str());
  std::vector<clist_texts> rows;
  for (const topology_change_seen &change : changes)
    rows.push_back({local_time_text(change.when), change.port});
  clist_clear(bc->topology_change_clist);
  clist_append_rows(bc->topology_change_clist, rows);
}

}  // namespace

void pontil_bridge_construct_topology_changes(bridge_config *bc) {
  QWidget *box = hbox_new(false, 5);
  bc->topology_changes_label = label_new("");
  box_pack_start(box, bc->topology_changes_label, false, false, 0);
  bc->topology_change_clist = clist_new_with_titles({"Time", "Port"}, selection_mode::single);
  for (int column = 0; column < 2; ++column)
    clist_set_column_auto_resize(bc->topology_change_clist, column, true);
  QWidget *scrolled = scrolled_window_new();
  scrolled_window_add(scrolled, bc->topology_change_clist);
  // Beside its caption and two rows high, so that the page makes the dialog no taller than the
  // other pages do; the list scrolls.
  scrolled->setMaximumHeight(list_height_px);
  box_pack_start(box, scrolled, true, true, 0);
  box_pack_start(bc->values_vbox, box, true, true, 0);
  show_changes(bc);
}

void pontil_bridge_refresh_topology_changes(bridge_config *bc) { show_changes(bc); }
