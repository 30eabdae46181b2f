// Tests of scrolled windows: a list scrolls itself, anything else scrolls through a viewport.
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

#include "toolkit/boxes.h"
#include "toolkit/column_list.h"
#include "toolkit/scrolled_window.h"

namespace {

// A shown scrolled window of 200 x 100.
std::unique_ptr<QWidget> shown_window() {
  std::unique_ptr<QWidget> window(scrolled_window_new());
  window->resize(200, 100);
  window->show();
  return window;
}

// A box of labels that needs height pixels.
QWidget *box_of_height(int height) {
  QWidget *box = vbox_new(false, 0);
  auto *label = new QLabel("tall");
  label->setFixedHeight(height);
  box_pack_start(box, label, false, false, 0);
  return box;
}

bool settle(QWidget *window) {
  QApplication::processEvents();
  return QTest::qWaitForWindowExposed(window);
}

}  // namespace

class scrolled_window_test : public QObject {
  Q_OBJECT

 private slots:
  void list_scrolls_its_own_rows() {
    auto window = shown_window();
    QTreeWidget *list = clist_new_with_titles({"Name"}, selection_mode::single);
    scrolled_window_add(window.get(), list);
    for (int row = 0; row < 200; ++row) clist_append(list, {std::to_string(row)});
    QVERIFY(settle(window.get()));
    // No second scroller around the list: its own bar scrolls the rows, and only when needed.
    QVERIFY(window->findChildren<QScrollArea *>().isEmpty());
    QCOMPARE(list->parentWidget(), window.get());
    QCOMPARE(list->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(list->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QVERIFY(list->verticalScrollBar()->isVisible());
    QCOMPARE(list->geometry(), window->rect());
  }

  void other_widgets_scroll_through_a_viewport_data() {
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("scrolls");
    QTest::newRow("taller than the window") << 400 << true;
    QTest::newRow("lower than the window") << 20 << false;
  }

  void other_widgets_scroll_through_a_viewport() {
    QFETCH(int, height);
    QFETCH(bool, scrolls);
    auto window = shown_window();
    QWidget *box = box_of_height(height);
    scrolled_window_add(window.get(), box);
    QVERIFY(settle(window.get()));
    auto *viewport = window->findChild<QScrollArea *>();
    QVERIFY(viewport);
    QCOMPARE(viewport->widget(), box);
    // The bars follow the child's size once the window has laid it out.
    QTRY_COMPARE_WITH_TIMEOUT(viewport->verticalScrollBar()->isVisible(), scrolls, 5000);
    QCOMPARE(viewport->verticalScrollBar()->maximum() > 0, scrolls);
    QVERIFY(!viewport->horizontalScrollBar()->isVisible());
    // The child has at least the room that the window shows.
    QCOMPARE(box->width(), viewport->viewport()->width());
    QCOMPARE(box->height(), std::max(height, viewport->viewport()->height()));
  }

  void taken_child_belongs_to_the_caller() {
    QPointer<QWidget> box = box_of_height(400);
    {
      auto window = shown_window();
      scrolled_window_add(window.get(), box);
      QCOMPARE(scrolled_window_take_child(window.get()), box.data());
      QVERIFY(!box->parent());
      QCOMPARE(scrolled_window_take_child(window.get()), nullptr);
      // The window goes, the taken child stays.
    }
    QVERIFY(!box.isNull());
    delete box.data();
  }

  void new_child_replaces_the_one_before() {
    auto window = shown_window();
    QPointer<QWidget> first = box_of_height(10);
    scrolled_window_add(window.get(), first);
    QWidget *second = box_of_height(20);
    scrolled_window_add(window.get(), second);
    QVERIFY(first.isNull() || !first->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first.isNull());
    QCOMPARE(scrolled_window_take_child(window.get()), second);
    delete second;
  }
};

QTEST_MAIN(scrolled_window_test)
#include "scrolled_window_test.moc"
