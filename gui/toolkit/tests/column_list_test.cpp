// Tests of column lists: the two kinds look alike, appended rows follow those before under the
// numbers returned, and a list over a model formats and measures only what it must.
#include <QHeaderView>
#include <QTreeWidget>
#include <QtTest>

#include <memory>
#include <string>

#include "toolkit/column_list.h"

namespace {

// Rows of a list over a model whose cells count how often they are asked for.
struct counted_rows {
  int count;
  int asked = 0;

  clist_rows rows(std::function<clist_texts(int)> widest = {}) {
    return {count,
            [this](int row, int column) {
              ++asked;
              return std::to_string(row) + "." + std::to_string(column);
            },
            std::move(widest)};
  }
};

QString text_of(const QTreeView *list, int row, int column) {
  return list->model()->index(row, column).data().toString();
}

}  // namespace

class column_list_test : public QObject {
  Q_OBJECT

 private slots:
  // The look of clist_new_with_titles, whichever list it is.
  void both_kinds_look_alike() {
    std::unique_ptr<QTreeView> lists[] = {
        std::unique_ptr<QTreeView>(clist_new_with_titles({"A", "B"}, selection_mode::single)),
        std::unique_ptr<QTreeView>(clist_new_with_model({"A", "B"}, selection_mode::single))};
    for (const auto &list : lists) {
      QCOMPARE(list->model()->columnCount(), 2);
      QCOMPARE(list->model()->headerData(1, Qt::Horizontal).toString(), QString("B"));
      QVERIFY(!list->rootIsDecorated());
      QVERIFY(!list->header()->sectionsClickable());
      QVERIFY(!list->header()->sectionsMovable());
      QVERIFY(!list->isSortingEnabled());
      QCOMPARE(list->frameShadow(), QFrame::Sunken);
      QCOMPARE(list->frameShape(), QFrame::StyledPanel);
      QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
      QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    }
  }

  // Each append returns the number of its first row, counted after the rows already there.
  void appends_return_their_first_row() {
    std::unique_ptr<QTreeWidget> list(clist_new_with_titles({"A", "B"}, selection_mode::single));
    QCOMPARE(clist_append(list.get(), {"a", "1"}), 0);
    QCOMPARE(clist_append_rows(list.get(), {{"b", "2"}, {"c", "3"}}), 1);
    QCOMPARE(clist_append_rows(list.get(), {}), 3);
    QCOMPARE(clist_append(list.get(), {"d", "4"}), 3);
    QCOMPARE(clist_append_rows(list.get(), {{"e", "5"}}), 4);
    QCOMPARE(clist_row_count(list.get()), 5);
    const char *const expected[][2] = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};
    for (int row = 0; row < 5; ++row)
      for (int column = 0; column < 2; ++column) {
        std::string text;
        QVERIFY(clist_get_text(list.get(), row, column, &text));
        QCOMPARE(QString::fromStdString(text), QString(expected[row][column]));
      }
  }

  void rows_replace_the_rows_before() {
    std::unique_ptr<QTreeView> list(clist_new_with_model({"A", "B"}, selection_mode::single));
    QCOMPARE(list->model()->rowCount(), 0);
    counted_rows three{3};
    clist_set_rows(list.get(), three.rows());
    QCOMPARE(list->model()->rowCount(), 3);
    QCOMPARE(text_of(list.get(), 2, 1), QString("2.1"));
    list->setCurrentIndex(list->model()->index(1, 0));
    QVERIFY(list->selectionModel()->hasSelection());
    counted_rows one{1};
    clist_set_rows(list.get(), one.rows());
    QCOMPARE(list->model()->rowCount(), 1);
    QCOMPARE(text_of(list.get(), 0, 0), QString("0.0"));
    QVERIFY(!list->selectionModel()->hasSelection());
    clist_set_rows(list.get(), {});
    QCOMPARE(list->model()->rowCount(), 0);
  }

  // 100,000 rows on a small list: only the rows on screen are ever formatted, and the columns
  // fit the widest texts they were told of.
  void only_shown_rows_are_formatted() {
    std::unique_ptr<QTreeView> list(clist_new_with_model({"A", "B"}, selection_mode::single));
    list->resize(300, 200);
    list->show();
    QVERIFY(QTest::qWaitForWindowExposed(list.get()));
    counted_rows many{100000};
    const std::string widest[] = {std::string(20, 'W'), std::string(1, 'i')};
    clist_set_rows(list.get(), many.rows([&](int column) { return clist_texts{widest[column]}; }));
    QApplication::processEvents();
    QVERIFY2(many.asked < 1000, qPrintable(QString::number(many.asked)));
    const QFontMetrics metrics = list->fontMetrics();
    const int widest_width = metrics.horizontalAdvance(QString::fromStdString(widest[0]));
    QVERIFY(list->header()->sectionSize(0) >= widest_width);
    QVERIFY(list->header()->sectionSize(0) < 2 * widest_width);
  }

  // Column 0 is measured; the last column takes the room that is left.
  void widest_of_several_texts_sets_the_width() {
    std::unique_ptr<QTreeView> list(clist_new_with_model({"A", "B"}, selection_mode::single));
    list->show();
    counted_rows two{2};
    const clist_texts texts = {"i", std::string(30, 'M'), "ii"};
    clist_set_rows(list.get(), two.rows([&](int) { return texts; }));
    QApplication::processEvents();
    const int wide = list->header()->sectionSize(0);
    QVERIFY(wide >= list->fontMetrics().horizontalAdvance(QString::fromStdString(texts[1])));
    // Without a wide text the column is narrow again.
    clist_set_rows(list.get(), two.rows([](int) { return clist_texts{"i"}; }));
    QApplication::processEvents();
    QVERIFY(list->header()->sectionSize(0) < wide / 2);
  }
};

QTEST_MAIN(column_list_test)
#include "column_list_test.moc"
