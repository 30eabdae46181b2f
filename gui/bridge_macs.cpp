// The bridge dialog's MACs page: the bridge's forwarding database, read in chunks.
#include <QAbstractTableModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bridge.h"
#include "bridgelib.h"
#include "notifier.h"
#include "util.h"

#include "toolkit/boxes.h"
#include "toolkit/check_log.h"
#include "toolkit/property_box.h"

namespace {

constexpr int fdb_chunk = 1024;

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

QChar widest_of(const QFontMetrics &metrics, QStringView characters) {
  QChar widest = characters.front();
  for (QChar c : characters)
    if (metrics.horizontalAdvance(c) > metrics.horizontalAdvance(widest)) widest = c;
  return widest;
}

QString digits_text(int count, const QFontMetrics &metrics) {
  return QString(count, widest_of(metrics, u"0123456789"));
}

QString widest_text(const QFontMetrics &metrics, const QStringList &texts) {
  QString widest;
  for (const QString &text : texts)
    if (metrics.horizontalAdvance(text) > metrics.horizontalAdvance(widest)) widest = text;
  return widest;
}

struct mac_column {
  const char *title;
  QString (*cell)(const fdb_entry &f);
  // A text at least as wide as every cell of the column.
  QString (*widest)(const column_extent &e, const QFontMetrics &metrics);
};

const mac_column mac_columns[] = {
    {"Port no", [](const fdb_entry &f) { return QString::number(f.port_no); },
     [](const column_extent &e, const QFontMetrics &m) { return digits_text(e.port_digits, m); }},
    {"Mac address",
     [](const fdb_entry &f) {
       char text[18];
       std::snprintf(text, sizeof text, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", f.mac_addr[0],
                     f.mac_addr[1], f.mac_addr[2], f.mac_addr[3], f.mac_addr[4], f.mac_addr[5]);
       return QString::fromLatin1(text);
     },
     [](const column_extent &, const QFontMetrics &m) {
       QString pair(2, widest_of(m, u"0123456789abcdef"));
       return QStringList(6, pair).join(u':');
     }},
    {"Is local?",
     [](const fdb_entry &f) { return QString::fromLatin1(f.is_local ? "yes" : "no"); },
     [](const column_extent &e, const QFontMetrics &m) {
       QStringList present;
       if (e.local) present.append("yes");
       if (e.learned) present.append("no");
       return widest_text(m, present);
     }},
    {"Ageing timer",
     [](const fdb_entry &f) {
       char text[32];
       pontil_dump_timer(text, &f.ageing_timer_value);
       return QString::fromLatin1(text);
     },
     [](const column_extent &e, const QFontMetrics &m) {
       return digits_text(e.second_digits, m) + u'.' + digits_text(2, m);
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
    extent_ = extent_of(entries_);
    endResetModel();
  }

  const column_extent &extent() const { return extent_; }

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
  column_extent extent_;
};

fdb_model *model_of(const QTreeView *list) { return static_cast<fdb_model *>(list->model()); }

// Columns fit their contents, every row of them as on the old toolkit, by measuring only the
// widest text a column can hold: Qt's own fitting lays out up to a thousand rows of every
// column at each reset and each show, which with 100,000 entries costs more than painting
// the page.
class mac_list_view : public QTreeView {
 public:
  int sizeHintForColumn(int column) const override {
    const fdb_model *model = model_of(this);
    if (model->rowCount({}) == 0 || column < 0 || column >= mac_column_count) return -1;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.features |= QStyleOptionViewItem::HasDisplay;
    option.text = mac_columns[column].widest(model->extent(), option.fontMetrics);
    return style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).width();
  }
};

// A flat list with passive titles and an etched-in frame; one row at a time is selected.
QTreeView *mac_list_new() {
  auto *list = new mac_list_view;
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
