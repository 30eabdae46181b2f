// The bridge dialog's MACs page: the bridge's forwarding database, read in chunks.
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>

#include "boxes.h"
#include "bridge.h"
#include "bridgelib.h"
#include "check_log.h"
#include "column_list.h"
#include "property_box.h"
#include "stack.h"
#include "util.h"

namespace {

constexpr int fdb_chunk = 1024;

QStringList fdb_row(const fdb_entry &f) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", f.mac_addr[0], f.mac_addr[1],
                f.mac_addr[2], f.mac_addr[3], f.mac_addr[4], f.mac_addr[5]);
  char ageing[32];
  pontil_dump_timer(ageing, &f.ageing_timer_value);
  return {QString::number(f.port_no), QString::fromLatin1(mac),
          QString::fromLatin1(f.is_local ? "yes" : "no"), QString::fromLatin1(ageing)};
}

void pontil_bridge_dump_fdb_entry(QList<QStringList> *rows, const fdb_entry *f) {
  pontil_return_if_fail(f != NULL);
  pontil_return_if_fail(rows != NULL);
  rows->append(fdb_row(*f));
}

// By the port number's text, as the list sorts ("10" before "2"); stable, so the entries of
// one port stay in the kernel's order.
void sort_by_port_text(QList<QStringList> *rows) {
  std::stable_sort(rows->begin(), rows->end(), [](const QStringList &a, const QStringList &b) {
    return a.first() < b.first();
  });
}

}  // namespace

void pontil_bridge_construct_mac_tab(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bc->macs_vbox = vbox_new(false, 5);
  container_set_border_width(bc->macs_vbox, 10);
  bc->mac_clist = clist_new_with_titles({"Port no", "Mac address", "Is local?", "Ageing timer"},
                                        selection_mode::browse);
  bc->macs_scrolled_window = pontil_bridge_scrolled_list(bc->mac_clist);
  box_pack_start(bc->macs_vbox, bc->macs_scrolled_window, true, true, 0);
  bc->mac_refresh_button = pontil_gnome_stock_button("Refresh", "Refresh MAC list");
  QPushButton *button = bc->mac_refresh_button;
  QObject::connect(button, &QPushButton::clicked, property_box_handler_context(bc->property_box),
                   [bc, button] { pontil_bridge_refresh_mac_list(button, bc); });
  box_pack_start(bc->macs_vbox, button, false, false, 0);
  property_box_append_page(bc->property_box, bc->macs_vbox, "MACs");
  bc->macs_vbox->show();
}

// Sorted once and filled at once: a table of 100,000 entries stays quick.
void pontil_bridge_construct_mac_list(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bridge *br = br_find_bridge(bc->bridge_name);
  pontil_return_if_fail(br != NULL);
  static fdb_entry chunk[fdb_chunk];
  QList<QStringList> rows;
  int n;
  // Only a request that yields nothing ends the table; a failed one ends it too.
  for (int offset = 0; (n = br_read_fdb(br, chunk, offset, fdb_chunk)) > 0; offset += n)
    for (int i = 0; i < n; ++i) pontil_bridge_dump_fdb_entry(&rows, &chunk[i]);
  sort_by_port_text(&rows);
  clist_append_rows(bc->mac_clist, rows);
  for (int column = 0; column < 4; ++column)
    clist_set_column_auto_resize(bc->mac_clist, column, true);
}

void pontil_bridge_refresh_mac_list(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  clist_clear(bc->mac_clist);
  pontil_stack_window_update_all();
  pontil_bridge_construct_mac_list(bc);
}
