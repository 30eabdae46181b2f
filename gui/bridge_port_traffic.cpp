// The bridge dialog's Interfaces list, after its own columns: each port's traffic as the
// kernel counts it (received and sent bytes and packets, errors and drops), read once a second
// while the list is shown and never while it is not.
#include <unordered_map>
#include <vector>

#include <QAbstractItemModel>
#include <QStringList>
#include <QTimer>
#include <QTreeWidget>

#include "bridge.h"
#include "bridge_pages.h"
#include "bridgelib.h"
#include "diagnosis.h"

#include "toolkit/column_list.h"
#include "toolkit/timeout.h"
#include "toolkit/window.h"

namespace {

constexpr int reread_interval_ms = 1000;

struct traffic_column {
  const char *title;
  __u64 rtnl_link_stats64::*count;
};

const traffic_column traffic_columns[] = {
    {"RX Bytes", &rtnl_link_stats64::rx_bytes},     {"RX Packets", &rtnl_link_stats64::rx_packets},
    {"RX Errors", &rtnl_link_stats64::rx_errors},   {"RX Dropped", &rtnl_link_stats64::rx_dropped},
    {"TX Bytes", &rtnl_link_stats64::tx_bytes},     {"TX Packets", &rtnl_link_stats64::tx_packets},
    {"TX Errors", &rtnl_link_stats64::tx_errors},   {"TX Dropped", &rtnl_link_stats64::tx_dropped},
};

// The column of the first count: the list's own columns come before.
int first_traffic_column(const QTreeWidget *list) {
  return list->columnCount() - int(std::size(traffic_columns));
}

// Writes each row's counts, found by the row's interface; a row whose interface went, or
// whose counts the dump did not bring, shows none.
void show_traffic(QTreeWidget *list) {
  std::vector<br_link_statistics> read;
  if (br_read_link_statistics(&read) != 0) read.clear();
  std::unordered_map<int, const br_link_statistics *> by_index;
  for (const br_link_statistics &link : read)
    if (link.has_traffic) by_index[link.ifindex] = &link;
  const int first = first_traffic_column(list);
  for (int row = 0; row < clist_row_count(list); ++row) {
    std::string name;
    const int ifindex = clist_get_row_data(list, row, &name) ? br_interface_index(name.c_str()) : 0;
    const auto found = by_index.find(ifindex);
    QTreeWidgetItem *item = list->topLevelItem(row);
    for (int i = 0; i < int(std::size(traffic_columns)); ++i)
      item->setText(first + i, found == by_index.end()
                                   ? QString()
                                   : QString::number(found->second->traffic.*traffic_columns[i].count));
  }
}

int reread_while_shown(void *data) {
  auto *list = static_cast<QTreeWidget *>(data);
  if (list->isVisible()) show_traffic(list);
  return true;
}

}  // namespace

void pontil_bridge_add_traffic_columns(bridge_config *bc) {
  QTreeWidget *list = bc->interface_clist;
  QStringList titles;
  for (int column = 0; column < list->columnCount(); ++column)
    titles.append(list->headerItem()->text(column));
  for (const traffic_column &column : traffic_columns) titles.append(column.title);
  list->setHeaderLabels(titles);
  for (int column = first_traffic_column(list); column < list->columnCount(); ++column)
    clist_set_column_auto_resize(list, column, true);
  // Rows written anew show their counts at once, not a second later.
  QObject::connect(list->model(), &QAbstractItemModel::rowsInserted, list, [list] {
    if (list->isVisible()) show_traffic(list);
  });
  QTimer *timer = timeout_new(reread_interval_ms, reread_while_shown, list);
  timeout_start(timer);
  widget_on_destroy(list, [timer] { timeout_destroy(timer); });
}
