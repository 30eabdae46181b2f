// Column lists on QTreeWidget, used flat: every row is a top-level item.
#include "column_list.h"

#include <QHeaderView>
#include <QTreeWidget>

namespace {

// A row's bytes go with its first cell, under a role that no view shows.
constexpr int row_data_role = Qt::UserRole;

}  // namespace

QTreeWidget *clist_new_with_titles(const QStringList &titles, selection_mode) {
  auto *list = new QTreeWidget;
  list->setColumnCount(int(titles.size()));
  list->setHeaderLabels(titles);
  list->setRootIsDecorated(false);
  list->setItemsExpandable(false);
  list->setUniformRowHeights(true);
  list->setSortingEnabled(false);
  list->header()->setSectionsClickable(false);
  list->header()->setSectionsMovable(false);
  list->setFrameShadow(QFrame::Sunken);
  list->setFrameShape(QFrame::StyledPanel);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  return list;
}

int clist_append(QTreeWidget *list, const QStringList &texts) {
  list->addTopLevelItem(new QTreeWidgetItem(texts));
  return list->topLevelItemCount() - 1;
}

void clist_append_rows(QTreeWidget *list, const QList<QStringList> &rows) {
  QList<QTreeWidgetItem *> items;
  items.reserve(rows.size());
  for (const QStringList &texts : rows) items.append(new QTreeWidgetItem(texts));
  list->addTopLevelItems(items);
}

void clist_clear(QTreeWidget *list) { list->clear(); }

int clist_row_count(const QTreeWidget *list) { return list->topLevelItemCount(); }

bool clist_get_text(const QTreeWidget *list, int row, int column, QString *text) {
  if (row < 0 || row >= list->topLevelItemCount()) return false;
  if (column < 0 || column >= list->columnCount()) return false;
  *text = list->topLevelItem(row)->text(column);
  return true;
}

void clist_set_row_data(QTreeWidget *list, int row, const QByteArray &data) {
  if (QTreeWidgetItem *item = list->topLevelItem(row)) item->setData(0, row_data_role, data);
}

bool clist_get_row_data(const QTreeWidget *list, int row, QByteArray *data) {
  const QTreeWidgetItem *item = list->topLevelItem(row);
  if (!item) return false;
  const QVariant value = item->data(0, row_data_role);
  if (!value.isValid()) return false;
  *data = value.toByteArray();
  return true;
}

QList<int> clist_selection(const QTreeWidget *list) {
  QList<int> rows;
  for (QTreeWidgetItem *item : list->selectedItems())
    rows.append(list->indexOfTopLevelItem(item));
  return rows;
}

void clist_select_row(QTreeWidget *list, int row) {
  QTreeWidgetItem *item = list->topLevelItem(row);
  if (item) {
    list->setCurrentItem(item);
    item->setSelected(true);
  }
}

void clist_set_column_auto_resize(QTreeWidget *list, int column, bool auto_resize) {
  list->header()->setSectionResizeMode(
      column, auto_resize ? QHeaderView::ResizeToContents : QHeaderView::Interactive);
}
