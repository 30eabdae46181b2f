// The bridge dialog's MACs page: the bridge's forwarding database, read in chunks.
#include <QAbstractTableModel>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeView>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "boxes.h"
#include "bridge.h"
#include "bridgelib.h"
#include "check_log.h"
#include "notifier.h"
#include "property_box.h"
#include "util.h"

namespace {

constexpr int fdb_chunk = 1024;

struct mac_column {
  const char *title;
  QString (*cell)(const fdb_entry &f);
};

const mac_column mac_columns[] = {
    {"Port no", [](const fdb_entry &f) { return QString::number(f.port_no); }},
    {"Mac address",
     [](const fdb_entry &f) {
       char text[18];
       std::snprintf(text, sizeof text, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", f.mac_addr[0],
                     f.mac_addr[1], f.mac_addr[2], f.mac_addr[3], f.mac_addr[4], f.mac_addr[5]);
       return QString::fromLatin1(text);
     }},
    {"Is local?",
     [](const fdb_entry &f) { return QString::fromLatin1(f.is_local ? "yes" : "no"); }},
    {"Ageing timer",
     [](const fdb_entry &f) {
       char text[32];
       pontil_dump_timer(text, &f.ageing_timer_value);
       return QString::fromLatin1(text);
     }},
};
constexpr int mac_column_count = int(std::size(mac_columns));

// The forwarding table as plain entries, each cell formatted only when the view shows it:
// a table of 100,000 entries costs one vector, not 400,000 strings.
class fdb_model : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;

  void set_entries(std::vector<fdb_entry> entries) {
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
  }

  int rowCount(const QModelIndex &parent) const override {
    return parent.isValid() ? 0 : int(entries_.size());
  }
  int columnCount(const QModelIndex &parent) const override {
    return parent.isValid() ? 0 : mac_column_count;
  }
  QVariant data(const QModelIndex &index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    return mac_columns[index.column()].cell(entries_[size_t(index.row())]);
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section < 0 || section >= mac_column_count) return {};
    return QString::fromLatin1(mac_columns[section].title);
  }

 private:
  std::vector<fdb_entry> entries_;
};

fdb_model *model_of(QTreeView *list) { return static_cast<fdb_model *>(list->model()); }

// A flat list with passive titles and an etched-in frame; one row at a time is selected.
QTreeView *mac_list_new() {
  auto *list = new QTreeView;
  list->setModel(new fdb_model(list));
  list->setRootIsDecorated(false);
  list->setItemsExpandable(false);
  list->setUniformRowHeights(true);
  list->header()->setSectionsClickable(false);
  list->header()->setSectionsMovable(false);
  list->setFrameShape(QFrame::StyledPanel);
  list->setFrameShadow(QFrame::Sunken);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  for (int column = 0; column < mac_column_count; ++column)
    list->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  return list;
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
  bc->mac_clist = mac_list_new();
  bc->macs_scrolled_window = pontil_bridge_scrolled_list(bc->mac_clist);
  box_pack_start(bc->macs_vbox, bc->macs_scrolled_window, true, true, 0);
  bc->mac_refresh_button = pontil_gnome_stock_button("Refresh", "Refresh MAC list");
  QPushButton *button = bc->mac_refresh_button;
  QObject::connect(button, &QPushButton::clicked, property_box_handler_context(bc->property_box),
                   [bc, button] { pontil_bridge_refresh_mac_list(button, bc); });
  box_pack_start(bc->macs_vbox, button, false, false, 0);
  property_box_append_page(bc->property_box, bc->macs_vbox, "MACs");
}

void pontil_bridge_construct_mac_list(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bridge *br = br_find_bridge(bc->bridge_name);
  pontil_return_if_fail(br != NULL);
  static fdb_entry chunk[fdb_chunk];
  std::map<std::string, std::vector<fdb_entry>> by_port_text;
  int n;
  int offset = 0;
  // Only a request that yields nothing ends the table; a failed one ends it too.
  for (; (n = br_read_fdb(br, chunk, offset, fdb_chunk)) > 0; offset += n)
    for (int i = 0; i < n; ++i) pontil_bridge_dump_fdb_entry(&by_port_text, &chunk[i]);
  model_of(bc->mac_clist)->set_entries(concatenate(by_port_text, size_t(offset)));
}

void pontil_bridge_refresh_mac_list(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  pontil_refresh_views(refresh_scope::record_views);
  pontil_bridge_fill_mac_list(bc);
}

void pontil_bridge_fill_mac_list(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  model_of(bc->mac_clist)->set_entries({});
  pontil_bridge_construct_mac_list(bc);
}
