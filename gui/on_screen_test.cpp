// What the lists show on a real X display after the commands that change them: the pixels of
// their rows as the X server holds them, read back, against what the lists paint from their
// rows, and those rows against the kernel's.
#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTabWidget>
#include <QToolBar>
#include <QTreeView>

#include "dialog_test_support.h"
#include "toolkit/column_list.h"

using namespace dialog_test;

namespace {

// The list's rows as the X server shows them.
QImage on_screen(QAbstractItemView *list) {
  QWidget *viewport = list->viewport();
  QWidget *window = viewport->window();
  const QPoint at = viewport->mapTo(window, QPoint(0, 0));
  return window->screen()
      ->grabWindow(window->winId(), at.x(), at.y(), viewport->width(), viewport->height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

// The list's rows as it paints them now, from the rows it holds.
QImage painted(QAbstractItemView *list) {
  return list->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Whether the screen shows what the list paints, once the screen has stopped changing. The
// screen is read first: painting the list for the comparison must not mend what it shows.
bool screen_shows_rows(QAbstractItemView *list, const char *what) {
  QImage before = on_screen(list);
  for (int i = 0; i < 20; ++i) {
    QTest::qWait(100);
    QImage now = on_screen(list);
    if (now == before) break;
    before = now;
  }
  if (before == painted(list)) return true;
  const QString stem = QDir::temp().filePath(QString("pontil-on-screen-%1").arg(what));
  before.save(stem + "-screen.png");
  painted(list).save(stem + "-painted.png");
  qWarning("the screen differs from what the list paints; see %s-*.png", qPrintable(stem));
  return false;
}

QStringList sorted(QStringList names) {
  names.sort();
  return names;
}

QStringList kernel_links(const std::string &args) {
  QStringList names;
  for (const kernel_view::json &link : kernel_view::ip_links(args).items)
    names.append(QString::fromStdString(link["ifname"].text));
  return sorted(names);
}

// The request dialog open on window, the main window by default.
QDialog *open_request(QWidget *window = nullptr) {
  QDialog *found = nullptr;
  const bool open = QTest::qWaitFor([&found, window] {
    for (QDialog *dialog : (window ? window : ma.app)->findChildren<QDialog *>())
      if (dialog->isVisible() && dialog->findChild<QLineEdit *>()) found = dialog;
    return found != nullptr;
  });
  return open ? found : nullptr;
}

// Types text into the request open on window and presses Enter, as a user answers it.
bool answer_request(const QString &text, QWidget *window = nullptr) {
  QDialog *request = open_request(window);
  if (!request) return false;
  auto *entry = request->findChild<QLineEdit *>();
  QTest::keyClicks(entry, text);
  QTest::keyClick(entry, Qt::Key_Return);
  return true;
}

void click_toolbar(const QString &label) {
  auto *toolbar = ma.app->findChild<QToolBar *>();
  for (QAction *action : toolbar->actions())
    if (action->iconText() == label)
      QTest::mouseClick(toolbar->widgetForAction(action), Qt::LeftButton);
}

}  // namespace

class on_screen_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    enter_fresh_namespace();
    pontil_construct_main_window();
    QVERIFY(QTest::qWaitForWindowExposed(ma.app));
  }

  void init() {
    enter_fresh_namespace();
    for (const char *name : {"alpha", "bravo", "charlie"})
      sandbox::must(std::string("ip link add ") + name + " type bridge");
    pontil_refresh_bridge_list(nullptr, nullptr);
    QVERIFY(screen_shows_rows(ma.bridge_clist, "start"));
  }

  void cleanup() { close_all_windows(); }

  // With a row selected, as a user who edited a bridge before adds the next one.
  void add_bridge_from_the_request() {
    QVERIFY(select_listed_bridge("bravo"));
    click_toolbar("Add Bridge");
    QVERIFY(answer_request("delta"));
    QCOMPARE(sorted(column(ma.bridge_clist, 0)), kernel_links("type bridge"));
    QCOMPARE(row_count(ma.bridge_clist), 4);
    QVERIFY(screen_shows_rows(ma.bridge_clist, "add-bridge"));
  }

  void delete_bridge() {
    QVERIFY(select_listed_bridge("bravo"));
    click_toolbar("Delete Bridge");
    QVERIFY(answer_question(ma.app));
    QCOMPARE(sorted(column(ma.bridge_clist, 0)), kernel_links("type bridge"));
    QCOMPARE(row_count(ma.bridge_clist), 2);
    QVERIFY(screen_shows_rows(ma.bridge_clist, "delete-bridge"));
  }

  void add_and_delete_interface() {
    for (const char *port : {"p1", "p2", "p3"}) add_port("bravo", port);
    sandbox::make_veth({.end = "free", .peer = "freep", .up = true});
    pontil_stack_window_update_all();
    pontil_bridge_preferences("bravo", &ma);
    bridge_config *bc = bridge_dialog("bravo");
    QVERIFY(bc);
    QVERIFY(QTest::qWaitForWindowExposed(bc->property_box));
    QTreeWidget *list = bc->interface_clist;
    QVERIFY(screen_shows_rows(list, "interfaces"));

    clist_select_row(list, 1);
    QTest::mouseClick(bc->add_button, Qt::LeftButton);
    QVERIFY(answer_request("free", bc->property_box));
    QCOMPARE(sorted(column(list, 0)), kernel_links("master bravo"));
    QCOMPARE(row_count(list), 4);
    QVERIFY(screen_shows_rows(list, "add-interface"));

    clist_select_row(list, 1);
    QTest::mouseClick(bc->remove_button, Qt::LeftButton);
    QVERIFY(answer_question(bc->property_box));
    QCOMPARE(sorted(column(list, 0)), kernel_links("master bravo"));
    QCOMPARE(row_count(list), 3);
    QVERIFY(screen_shows_rows(list, "delete-interface"));
  }

  void refresh_and_filter_the_mac_list() {
    add_port("bravo", "p1");
    for (const char *mac : {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:01:01"})
      sandbox::must(std::string("bridge fdb add ") + mac + " dev p1 master static");
    pontil_stack_window_update_all();
    pontil_bridge_preferences("bravo", &ma);
    bridge_config *bc = bridge_dialog("bravo");
    QVERIFY(bc);
    property_box_notebook(bc->property_box)->setCurrentIndex(3);
    QVERIFY(QTest::qWaitForWindowExposed(bc->property_box));
    QTreeView *list = bc->mac_clist;
    QVERIFY(screen_shows_rows(list, "macs"));
    sandbox::must("bridge fdb add 02:00:00:00:01:02 dev p1 master static");
    QTest::mouseClick(bc->mac_refresh_button, Qt::LeftButton);
    QCOMPARE(row_count(list), 5);  // and the port's own address
    QVERIFY(screen_shows_rows(list, "refreshed-macs"));
    QTest::keyClicks(bc->macs_vbox->findChild<QLineEdit *>(), "00:01:0");
    QCOMPARE(sorted(column(list, 2)), QStringList({"02:00:00:00:01:01", "02:00:00:00:01:02"}));
    QVERIFY(screen_shows_rows(list, "filtered-macs"));
  }
};

int main(int argc, char **argv) { return sandbox::qt_test_main<on_screen_test>(argc, argv); }
#include "on_screen_test.moc"
