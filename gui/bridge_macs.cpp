// The bridge dialog's MACs page: the bridge's forwarding database, read in chunks.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge.h"
#include "bridgelib.h"
#include "notifier.h"
#include "util.h"

#include "toolkit/boxes.h"
#include "toolkit/check_log.h"
#include "toolkit/column_list.h"
#include "toolkit/property_box.h"
#include "toolkit/scrolled_window.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace {

// What the widest text of each column can be, found from the entries without formatting
// them: the most digits of a port number and of the ageing seconds, and whether "yes" and
// "no" occur.
struct column_extent {
  int port_digits = 0, second_digits = 0;
  bool local = false, learned = false;
};

int digits(long value) {
  int n = 1;
  for (; value >= 10; value /= 10) n++;
  return n;
}

column_extent extent_of(const std::vector<fdb_entry> &entries) {
  column_extent e;
  for (const fdb_entry &f : entries) {
    e.port_digits = std::max(e.port_digits, digits(f.port_no));
    e.second_digits = std::max(e.second_digits, digits(long(f.ageing_timer_value.tv_sec)));
    (f.is_local ? e.local : e.learned) = true;
  }
  return e;
}

// The shape with every '#' replaced by one digit, once for each digit: the widest of them is
// as wide as any text of that shape, whichever digit is widest in the font.
QStringList each_digit(const QString &shape, QStringView digits) {
  QStringList texts;
  for (QChar digit : digits) texts.append(QString(shape).replace(u'#', digit));
  return texts;
}

constexpr QStringView decimal_digits = u"0123456789";
constexpr QStringView hex_digits = u"0123456789abcdef";

struct mac_column {
  const char *title;
  QString (*cell)(const fdb_entry &f);
  QStringList (*widest)(const column_extent &e);
};

const mac_column mac_columns[] = {
    {"Port no", [](const fdb_entry &f) { return QString::number(f.port_no); },
     [](const column_extent &e) {
       return each_digit(QString(e.port_digits, u'#'), decimal_digits);
     }},
    {"Mac address",
     [](const fdb_entry &f) {
       char text[18];
       std::snprintf(text, sizeof text, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", f.mac_addr[0],
                     f.mac_addr[1], f.mac_addr[2], f.mac_addr[3], f.mac_addr[4], f.mac_addr[5]);
       return QString::fromLatin1(text);
     },
     [](const column_extent &) {
       return each_digit(QStringLiteral("##:##:##:##:##:##"), hex_digits);
     }},
    {"Is local?", [](const fdb_entry &f) { return QString::fromLatin1(f.is_local ? "yes" : "no"); },
     [](const column_extent &e) {
       QStringList present;
       if (e.local) present.append("yes");
       if (e.learned) present.append("no");
       return present;
     }},
    {"Ageing timer",
     [](const fdb_entry &f) {
       char text[pontil_text_form_size];
       pontil_dump_timer(text, &f.ageing_timer_value);
       return QString::fromLatin1(text);
     },
     [](const column_extent &e) {
       return each_digit(QString(e.second_digits, u'#') + QStringLiteral(".##"), decimal_digits);
     }},
};

QStringList mac_titles() {
  QStringList titles;
  for (const mac_column &column : mac_columns) titles.append(column.title);
  return titles;
}

// The forwarding table as plain entries, each cell formatted only when the list shows it:
// a table of 100,000 entries costs one vector, not 400,000 strings.
struct mac_table {
  std::vector<fdb_entry> entries;
  column_extent extent;
};

// The table that each MAC list shows, kept with the list for the kernel's changes to it.
std::map<const QTreeView *, std::shared_ptr<mac_table>> shown_tables;

void show_table(QTreeView *list, const std::shared_ptr<mac_table> &table) {
  table->extent = extent_of(table->entries);
  shown_tables[list] = table;
  clist_set_rows(list, {int(table->entries.size()),
                        [table](int row, int column) {
                          return mac_columns[column].cell(table->entries[size_t(row)]);
                        },
                        [table](int column) { return mac_columns[column].widest(table->extent); }});
}

void show_entries(QTreeView *list, std::vector<fdb_entry> entries) {
  show_table(list, std::make_shared<mac_table>(mac_table{std::move(entries), {}}));
}

void pontil_bridge_dump_fdb_entry(std::map<std::string, std::vector<fdb_entry>> *by_port_text,
                                  const fdb_entry *f) {
  pontil_return_if_fail(f != NULL);
  pontil_return_if_fail(by_port_text != NULL);
  (*by_port_text)[std::to_string(f->port_no)].push_back(*f);
}

// Ports in the order of their numbers' texts ("10" before "2"), each port's entries in the
// kernel's order.
std::vector<fdb_entry> concatenate(std::map<std::string, std::vector<fdb_entry>> &by_port_text,
                                   size_t count) {
  std::vector<fdb_entry> entries;
  entries.reserve(count);
  for (auto &[text, port_entries] : by_port_text)
    entries.insert(entries.end(), port_entries.begin(), port_entries.end());
  return entries;
}

}  // namespace

void pontil_bridge_construct_mac_tab(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bc->macs_vbox = vbox_new(false, 5);
  container_set_border_width(bc->macs_vbox, 10);
  bc->macs_scrolled_window = scrolled_window_new();
  box_pack_start(bc->macs_vbox, bc->macs_scrolled_window, true, true, 0);
  bc->mac_clist = clist_new_with_model(mac_titles(), selection_mode::single);
  const QTreeView *list = bc->mac_clist;
  widget_on_destroy(bc->mac_clist, [list] { shown_tables.erase(list); });
  scrolled_window_add(bc->macs_scrolled_window, bc->mac_clist);
  bc->mac_refresh_button = pontil_gnome_stock_button("Refresh", "Refresh MAC list");
  QPushButton *button = bc->mac_refresh_button;
  button_on_clicked(button, property_box_handler_context(bc->property_box),
                    [bc, button] { pontil_bridge_refresh_mac_list(button, bc); });
  box_pack_start(bc->macs_vbox, button, false, false, 0);
  property_box_append_page(bc->property_box, bc->macs_vbox, "MACs");
}

void pontil_bridge_construct_mac_list(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bridge *br = br_find_bridge(bc->bridge_name);
  pontil_return_if_fail(br != NULL);
  static fdb_entry chunk[br_fdb_chunk_entries];
  std::map<std::string, std::vector<fdb_entry>> by_port_text;
  int n;
  int offset = 0;
  // Only a request that yields nothing ends the table; a failed one ends it too.
  for (; (n = br_read_fdb(br, chunk, offset, br_fdb_chunk_entries)) > 0; offset += n)
    for (int i = 0; i < n; ++i) pontil_bridge_dump_fdb_entry(&by_port_text, &chunk[i]);
  show_entries(bc->mac_clist, concatenate(by_port_text, size_t(offset)));
}

void pontil_bridge_refresh_mac_list(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  pontil_refresh_views(refresh_scope::record_views);
  pontil_bridge_fill_mac_list(bc);
}

void pontil_bridge_fill_mac_list(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bc->mac_list_stale = false;
  show_entries(bc->mac_clist, {});
  pontil_bridge_construct_mac_list(bc);
}

// In place: the list is given its rows again before it can ask for one.
void pontil_bridge_edit_mac_entries(bridge_config *bc,
                                    const std::function<void(std::vector<fdb_entry> &)> &edit) {
  pontil_return_if_fail(bc != NULL);
  const auto found = shown_tables.find(bc->mac_clist);
  if (found == shown_tables.end()) return;
  const std::shared_ptr<mac_table> table = found->second;
  edit(table->entries);
  show_table(bc->mac_clist, table);
}
