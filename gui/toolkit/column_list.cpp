// Column lists on Qt's tree views, used flat: on QTreeWidget, every row a top-level item; over
// a model, rows that the caller keeps and formats when they are shown.
#include "column_list.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTreeWidget>

namespace {

// A row's bytes go with its first cell, under a role that no view shows.
constexpr int row_data_role = Qt::UserRole;

// Titles (C strings) or cell texts (std::string), UTF-8 both.
template <class Texts>
QStringList qt_texts(const Texts &texts) {
  QStringList list;
  list.reserve(qsizetype(texts.size()));
  for (const auto &text : texts) list.append(QString::fromUtf8(QByteArrayView(text)));
  return list;
}

// Flat rows, passive titles, an etched-in frame, one row selected at a time.
void give_list_look(QTreeView *list) {
  list->setRootIsDecorated(false);
  list->setItemsExpandable(false);
  list->setUniformRowHeights(true);
  list->header()->setSectionsClickable(false);
  list->header()->setSectionsMovable(false);
  list->setFrameShadow(QFrame::Sunken);
  list->setFrameShape(QFrame::StyledPanel);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
}

class rows_model : public QAbstractTableModel {
 public:
  rows_model(const QStringList &titles, QObject *parent)
      : QAbstractTableModel(parent), titles_(titles) {}

  void set_rows(clist_rows rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }
  const clist_rows &rows() const { return rows_; }

  int rowCount(const QModelIndex &parent) const override {
    return parent.isValid() ? 0 : rows_.count;
  }
  int columnCount(const QModelIndex &parent) const override {
    return parent.isValid() ? 0 : int(titles_.size());
  }
  QVariant data(const QModelIndex &index, int role) const override {
    if (role != Qt::DisplayRole || !index.isValid() || !rows_.cell) return {};
    return QString::fromStdString(rows_.cell(index.row(), index.column()));
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section < 0 || section >= titles_.size()) return {};
    return titles_[section];
  }

 private:
  QStringList titles_;
  clist_rows rows_;
};

rows_model *model_of(const QTreeView *list) { return dynamic_cast<rows_model *>(list->model()); }

QString widest_text(const clist_texts &texts, const QFontMetrics &metrics) {
  QString widest;
  for (const std::string &bytes : texts) {
    const QString text = QString::fromStdString(bytes);
    if (metrics.horizontalAdvance(text) > metrics.horizontalAdvance(widest)) widest = text;
  }
  return widest;
}

// Qt lays a view's rows out later, at the first paint or event that needs them. With columns
// that fit their contents, that first need is the header's paint, which measures the rows: the
// layout then runs inside the header's paint, and the repaint of the rows that it asks for
// there is lost, so that the rows keep their old pixels (seen after a reply from a request
// dialog). Every change of rows is laid out at once instead, so its repaint is asked for
// outside any paint.
template <class View>
class settled : public View {
 public:
  using View::View;
  void lay_out_rows() { this->executeDelayedItemsLayout(); }
};

void lay_out_rows(QTreeView *list) {
  if (auto *widget = dynamic_cast<settled<QTreeWidget> *>(list)) widget->lay_out_rows();
}

// Columns fit their contents, every row of them as on the old toolkit, by measuring only the
// widest text a column can hold: Qt's own fitting lays out up to a thousand rows of every
// column at each reset and each show, which with 100,000 rows costs more than painting them.
class rows_view : public settled<QTreeView> {
 public:
  int sizeHintForColumn(int column) const override {
    const clist_rows &rows = model_of(this)->rows();
    if (!rows.widest) return QTreeView::sizeHintForColumn(column);
    if (rows.count == 0 || column < 0 || column >= model()->columnCount()) return -1;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.features |= QStyleOptionViewItem::HasDisplay;
    option.text = widest_text(rows.widest(column), option.fontMetrics);
    return style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).width();
  }
};

}  // namespace

QTreeWidget *clist_new_with_titles(const std::vector<const char *> &titles, selection_mode) {
  auto *list = new settled<QTreeWidget>;
  list->setColumnCount(int(titles.size()));
  list->setHeaderLabels(qt_texts(titles));
  list->setSortingEnabled(false);
  give_list_look(list);
  return list;
}

QTreeView *clist_new_with_model(const std::vector<const char *> &titles, selection_mode) {
  auto *list = new rows_view;
  list->setModel(new rows_model(qt_texts(titles), list));
  give_list_look(list);
  for (int column = 0; column < int(titles.size()); ++column)
    list->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  return list;
}

void clist_set_rows(QTreeView *list, clist_rows rows) {
  rows_model *model = model_of(list);
  if (!model) return;
  model->set_rows(std::move(rows));
  static_cast<rows_view *>(list)->lay_out_rows();
}

int clist_selected_row(const QTreeView *list) {
  const QModelIndexList rows = list->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

void clist_select_row(QTreeView *list, int row) {
  if (row < 0) return list->selectionModel()->clearSelection();
  const QModelIndex index = list->model()->index(row, 0);
  if (!index.isValid()) return;
  list->selectionModel()->setCurrentIndex(
      index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void clist_on_selection_changed(QTreeView *list, QObject *context, std::function<void()> handler) {
  QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged,
                   context ? context : list, [handler = std::move(handler)] { handler(); });
}

// A sorted list puts the row where its order says.
int clist_append(QTreeWidget *list, const clist_texts &texts) {
  auto *item = new QTreeWidgetItem(qt_texts(texts));
  list->addTopLevelItem(item);
  lay_out_rows(list);
  return list->indexOfTopLevelItem(item);
}

int clist_append_rows(QTreeWidget *list, const std::vector<clist_texts> &rows,
                      const std::vector<std::string> &data) {
  const int first = list->topLevelItemCount();
  QList<QTreeWidgetItem *> items;
  items.reserve(qsizetype(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    items.append(new QTreeWidgetItem(qt_texts(rows[i])));
    if (i < data.size())
      items.back()->setData(0, row_data_role,
                            QByteArray(data[i].data(), qsizetype(data[i].size())));
  }
  list->addTopLevelItems(items);
  lay_out_rows(list);
  return first;
}

void clist_clear(QTreeWidget *list) {
  list->clear();
  lay_out_rows(list);
}

int clist_row_count(const QTreeWidget *list) { return list->topLevelItemCount(); }

bool clist_get_text(const QTreeWidget *list, int row, int column, std::string *text) {
  if (row < 0 || row >= list->topLevelItemCount()) return false;
  if (column < 0 || column >= list->columnCount()) return false;
  *text = list->topLevelItem(row)->text(column).toStdString();
  return true;
}

void clist_set_row_data(QTreeWidget *list, int row, std::string_view data) {
  if (QTreeWidgetItem *item = list->topLevelItem(row))
    item->setData(0, row_data_role, QByteArray(data.data(), qsizetype(data.size())));
}

bool clist_get_row_data(const QTreeWidget *list, int row, std::string *data) {
  const QTreeWidgetItem *item = list->topLevelItem(row);
  if (!item) return false;
  const QVariant value = item->data(0, row_data_role);
  if (!value.isValid()) return false;
  *data = value.toByteArray().toStdString();
  return true;
}

std::vector<int> clist_selection(const QTreeWidget *list) {
  std::vector<int> rows;
  for (QTreeWidgetItem *item : list->selectedItems())
    rows.push_back(list->indexOfTopLevelItem(item));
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

bool clist_set_row_texts(QTreeWidget *list, int row, const clist_texts &texts) {
  QTreeWidgetItem *item = list->topLevelItem(row);
  if (!item) return false;
  const QStringList cells = qt_texts(texts);
  for (int column = 0; column < cells.size(); ++column) item->setText(column, cells[column]);
  lay_out_rows(list);
  return true;
}

void clist_remove_row(QTreeWidget *list, int row) {
  delete list->takeTopLevelItem(row);
  lay_out_rows(list);
}

// Qt sorts at once when sorting is turned on: it is, at the first click on a title.
void clist_set_sortable(QTreeWidget *list) {
  QHeaderView *header = list->header();
  header->setSectionsClickable(true);
  QObject::connect(header, &QHeaderView::sectionClicked, list, [list](int column) {
    if (list->isSortingEnabled()) return;
    list->header()->setSortIndicatorShown(true);
    list->header()->setSortIndicator(column, Qt::AscendingOrder);
    list->setSortingEnabled(true);
  });
}

void clist_on_row_activated(QTreeWidget *list, QObject *context, std::function<void()> handler) {
  QObject::connect(list, &QTreeWidget::itemActivated, context ? context : list,
                   [handler = std::move(handler)] { handler(); });
}
