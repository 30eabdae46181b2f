// Tests of the configuration windows' room: every hookup reaches the record, and the record
// outlives its close handler and goes with its window.
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include "config_window.h"

#include "toolkit/property_box.h"

namespace {

const char kind[] = "test_config";

// A record as the dialogs have them: widgets it names, and what its handlers saw.
struct test_config {
  QWidget *property_box;
  int refreshes, applies, closes, delete_events;
  QWidget *refreshed_by;
};

void refresh(QWidget *button, test_config *tc) {
  ++tc->refreshes;
  tc->refreshed_by = button;
}
void apply(QWidget *, int, test_config *tc) { ++tc->applies; }
void close(QWidget *box, test_config *tc) {
  ++tc->closes;
  config_window_destroy(box);
}
void delete_event(QWidget *box, QCloseEvent *, test_config *tc) {
  ++tc->delete_events;
  config_window_destroy(box);
}

const config_window_handlers<test_config> handlers = {refresh, apply, close, delete_event};

test_config *open_test_window() {
  auto *tc = config_record_new<test_config>();
  config_window_open(tc, kind, "Bridge [br0] - Configuration", handlers);
  tc->property_box->show();
  return tc;
}

QPushButton *refresh_button(QWidget *box) {
  for (QPushButton *button : box->findChildren<QPushButton *>())
    if (button->text() == "Refresh") return button;
  return nullptr;
}

enum class closed_by { close_button, ok_button, escape_key, window_manager };

void close_window(QWidget *box, closed_by how) {
  switch (how) {
    case closed_by::close_button:
      QTest::mouseClick(property_box_standard_button(box, property_box_button::close),
                        Qt::LeftButton);
      break;
    case closed_by::ok_button:
      property_box_changed(box);
      QTest::mouseClick(property_box_standard_button(box, property_box_button::ok), Qt::LeftButton);
      break;
    case closed_by::escape_key:
      QTest::keyClick(box, Qt::Key_Escape);
      break;
    case closed_by::window_manager:
      box->close();
      break;
  }
}

}  // namespace

Q_DECLARE_METATYPE(closed_by)

class config_window_test : public QObject {
  Q_OBJECT

 private slots:
  void hookups_reach_the_record() {
    test_config *tc = open_test_window();
    QPointer<QWidget> box = tc->property_box;
    QCOMPARE(box->windowTitle(), QString("Bridge [br0] - Configuration"));
    QCOMPARE(config_window_record<test_config>(box, kind), tc);
    QCOMPARE(config_window_record<test_config>(box, "other_config"), nullptr);
    QPushButton *refresh = refresh_button(box);
    QVERIFY(refresh);
    QTest::mouseClick(refresh, Qt::LeftButton);
    QCOMPARE(tc->refreshes, 1);
    QCOMPARE(tc->refreshed_by, refresh);
    property_box_changed(box);
    QTest::mouseClick(property_box_standard_button(box, property_box_button::apply),
                      Qt::LeftButton);
    QCOMPARE(tc->applies, 1);
    QCOMPARE(tc->closes + tc->delete_events, 0);
    delete box.data();  // frees the record; the sanitizer build sees a leak or a double free
  }

  void closing_data() {
    QTest::addColumn<closed_by>("how");
    QTest::addColumn<int>("closes");
    QTest::addColumn<int>("delete_events");
    QTest::addColumn<int>("applies");
    QTest::newRow("Close button") << closed_by::close_button << 1 << 0 << 0;
    QTest::newRow("OK after an edit") << closed_by::ok_button << 1 << 0 << 1;
    QTest::newRow("Escape") << closed_by::escape_key << 1 << 0 << 0;
    QTest::newRow("window manager") << closed_by::window_manager << 0 << 1 << 0;
  }

  // The close handler destroys the window; its record is still whole after the handler (the
  // sanitizer build sees a use after free otherwise), no handler runs any more, and the record
  // goes with the window once control is back in the main loop.
  void closing() {
    QFETCH(closed_by, how);
    QFETCH(int, closes);
    QFETCH(int, delete_events);
    QFETCH(int, applies);
    test_config *tc = open_test_window();
    QPointer<QWidget> box = tc->property_box;
    QPushButton *refresh = refresh_button(box);
    close_window(box, how);
    QCOMPARE(tc->closes, closes);
    QCOMPARE(tc->delete_events, delete_events);
    QCOMPARE(tc->applies, applies);
    QVERIFY(box);
    QVERIFY(!box->isVisible());
    QCOMPARE(config_window_record<test_config>(box, kind), tc);
    refresh->click();
    QCOMPARE(tc->refreshes, 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!box);
  }
};

QTEST_MAIN(config_window_test)
#include "config_window_test.moc"
