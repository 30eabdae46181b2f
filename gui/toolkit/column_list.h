// Column lists: a flat list of rows of texts under titled columns, and the same list over rows
// that the caller keeps, whose texts are made only when they are shown.
// Part of the platform layer over Qt.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QObject;
class QTreeView;
class QTreeWidget;

// The texts of a row, one per column, in UTF-8 as the titles are.
using clist_texts = std::vector<std::string>;

// At most one row selected, none at first.
enum class selection_mode { single };

// A list with the given column titles, titles shown and passive (a click sorts nothing),
// an etched-in frame.
QTreeWidget *clist_new_with_titles(const std::vector<const char *> &titles, selection_mode mode);

// Appends one row and returns its number. The list keeps its own copies of the texts.
int clist_append(QTreeWidget *list, const clist_texts &texts);

// Appends many rows at once, in the order given: much cheaper than one by one. Returns the
// number of the first of them (the row count before, also when rows is empty). Each row takes
// the bytes of data in its place, where given (see clist_set_row_data): in a sorted list the
// rows go where their order puts them.
int clist_append_rows(QTreeWidget *list, const std::vector<clist_texts> &rows,
                      const std::vector<std::string> &data = {});

// Removes every row, and with them the selection.
void clist_clear(QTreeWidget *list);

int clist_row_count(const QTreeWidget *list);

// The text of a cell; false when the row or column does not exist.
bool clist_get_text(const QTreeWidget *list, int row, int column, std::string *text);

// Bytes that a row carries besides its texts, such as the name a text shows decoded.
void clist_set_row_data(QTreeWidget *list, int row, std::string_view data);
// False when the row does not exist or carries nothing.
bool clist_get_row_data(const QTreeWidget *list, int row, std::string *data);

// Row numbers of the selected rows, empty when nothing is selected.
std::vector<int> clist_selection(const QTreeWidget *list);

void clist_select_row(QTreeWidget *list, int row);

// Puts texts in the row's cells in place of its own; false when the row does not exist.
bool clist_set_row_texts(QTreeWidget *list, int row, const clist_texts &texts);
// Removes the row; the rows after it move up by one.
void clist_remove_row(QTreeWidget *list, int row);

// A click on a title sorts the rows by that column, a second one the other way; until then
// they stay in the order they came.
void clist_set_sortable(QTreeWidget *list);

// Runs handler when a row is activated: double-clicked, or Enter pressed on it.
void clist_on_row_activated(QTreeWidget *list, QObject *context, std::function<void()> handler);

// Column keeps fitting its contents as rows come and go.
void clist_set_column_auto_resize(QTreeWidget *list, int column, bool auto_resize);

// The rows of a list over a model: how many, and the text of one cell, made only when the list
// shows it, so that a list of 100,000 rows holds no texts at all.
struct clist_rows {
  int count = 0;
  std::function<std::string(int row, int column)> cell;
  // Texts of which the widest is as wide as any cell of the column: the column fits its
  // contents by measuring these alone instead of every row.
  std::function<clist_texts(int column)> widest;
};

// A list with the look of clist_new_with_titles, empty until it is given rows; every column
// keeps fitting its contents.
QTreeView *clist_new_with_model(const std::vector<const char *> &titles, selection_mode mode);

// Shows rows in place of the rows before; the selection goes with them.
void clist_set_rows(QTreeView *list, clist_rows rows);

// The selected row of a list over rows, or -1 when none is.
int clist_selected_row(const QTreeView *list);
// Selects the row and makes it current; -1 selects none.
void clist_select_row(QTreeView *list, int row);
// Runs handler after every change of the selection, by the user or the program, until the
// list or context goes.
void clist_on_selection_changed(QTreeView *list, QObject *context, std::function<void()> handler);
