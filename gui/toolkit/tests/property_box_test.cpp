// Tests of the property box: its buttons, changed mark, notifications and safe closing.
#include "toolkit/property_box.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>
#include <cstdlib>

namespace {

// What the handlers saw, in order: "apply -1", "close", "delete_event".
struct notification_log {
  // One list for all three kinds of notification, so a comparison checks their order as well as
  // their number.
  QStringList seen;
  // When true, the close and delete_event handlers destroy the box while its own notification is
  // still running.
  bool destroy_on_close = false;
};

// The handlers keep the pointer to the log, so the log has to outlive the box. The caller owns the
// box and deletes it, unless a handler has destroyed it.
QWidget *box_with_log(notification_log *log) {
  QWidget *box = property_box_new();
  property_box_on_apply(
      box, [log](QWidget *, int page) { log->seen.append(QString("apply %1").arg(page)); });
  property_box_on_close(box, [log](QWidget *b) {
    log->seen.append("close");
    if (log->destroy_on_close) property_box_destroy(b);
  });
  property_box_on_delete_event(box, [log](QWidget *b, QCloseEvent *) {
    log->seen.append("delete_event");
    if (log->destroy_on_close) property_box_destroy(b);
  });
  return box;
}

// Texts of the push buttons in the box's button row, left to right.
QStringList button_row_texts(QWidget *box) {
  QStringList texts;
  // Finds the row through the OK button's parent; only direct children count, so buttons on the
  // pages are left out.
  auto *row = property_box_standard_button(box, property_box_button::ok)->parentWidget();
  QList<QPushButton *> buttons = row->findChildren<QPushButton *>(Qt::FindDirectChildrenOnly);
  // findChildren does not return buttons by their place on screen, so they are sorted by x. Those
  // positions are set by the layout, so the box has to be shown before this is called.
  std::sort(buttons.begin(), buttons.end(),
            [](QPushButton *a, QPushButton *b) { return a->x() < b->x(); });
  for (QPushButton *b : buttons)
    if (b->isVisibleTo(box)) texts.append(b->text());
  return texts;
}

}  // namespace

// Each test builds its own box, so no state passes from one to the next. The functions ending in
// _data fill the tables of the tests named without it.
class property_box_test : public QObject {
  Q_OBJECT

 private slots:
  void buttons_and_pages() {
    QWidget *box = property_box_new();
    QCOMPARE(property_box_append_page(box, new QWidget, "One"), 0);
    QCOMPARE(property_box_append_page(box, new QWidget, "Two"), 1);
    QVERIFY(property_box_append_button(box, "Refresh", "Refresh"));
    box->show();
    // Waits until the layout has placed the buttons, as button_row_texts goes by their positions.
    QVERIFY(QTest::qWaitForWindowExposed(box));
    // An added button comes after the three standard ones.
    QCOMPARE(button_row_texts(box), QStringList({"OK", "Apply", "Close", "Refresh"}));
    QTabWidget *notebook = property_box_notebook(box);
    QCOMPARE(notebook->count(), 2);
    QCOMPARE(notebook->tabText(0), "One");
    QCOMPARE(notebook->tabText(1), "Two");
    // Adding a second page does not switch away from the first.
    QCOMPARE(notebook->currentIndex(), 0);
    delete box;
  }

  // A box whose subject is gone takes no OK or Apply, changed or not, and says so in itself.
  void not_applicable_refuses_ok_and_apply() {
    QWidget *box = property_box_new();
    QPushButton *ok = property_box_standard_button(box, property_box_button::ok);
    QPushButton *apply = property_box_standard_button(box, property_box_button::apply);
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    QCOMPARE(QByteArray::fromStdString(property_box_get_notice(box)), QByteArray());
    QVERIFY(property_box_is_applicable(box));
    // Marked changed first, so OK and Apply are enabled and the next call has something to turn
    // off.
    property_box_changed(box);
    property_box_set_applicable(box, false);
    property_box_set_notice(box, "<b>gone</b>");
    QVERIFY(!ok->isEnabled() && !apply->isEnabled());
    QCOMPARE(QByteArray::fromStdString(property_box_get_notice(box)), QByteArray("<b>gone</b>"));
    // Shown as written, not as markup.
    QLabel *notice = nullptr;
    // The box gives out the notice's text but not its label, so the label is found by what it
    // shows.
    for (QLabel *label : box->findChildren<QLabel *>())
      if (label->text() == "<b>gone</b>") notice = label;
    QVERIFY(notice && notice->isVisible() && notice->textFormat() == Qt::PlainText);
    property_box_changed(box);
    // A change is still noted while the box is not applicable, but it does not enable the buttons:
    // they need both the mark and a subject.
    QVERIFY(!ok->isEnabled() && !apply->isEnabled() && property_box_is_modified(box));
    property_box_set_applicable(box, true);
    property_box_set_notice(box, "");
    // The mark outlasted the time without a subject, so both buttons return without a new change.
    QVERIFY(ok->isEnabled() && apply->isEnabled());
    QCOMPARE(QByteArray::fromStdString(property_box_get_notice(box)), QByteArray());
    // An empty notice hides the label.
    QVERIFY(!notice->isVisible());
    delete box;
  }

  void changed_mark_enables_ok_and_apply() {
    QWidget *box = property_box_new();
    QPushButton *ok = property_box_standard_button(box, property_box_button::ok);
    QPushButton *apply = property_box_standard_button(box, property_box_button::apply);
    QPushButton *close = property_box_standard_button(box, property_box_button::close);
    // A new box is unchanged: there is nothing to apply, but it can be closed.
    QVERIFY(!ok->isEnabled() && !apply->isEnabled() && close->isEnabled());
    property_box_changed(box);
    QVERIFY(ok->isEnabled() && apply->isEnabled() && property_box_is_modified(box));
    property_box_set_modified(box, false);
    QVERIFY(!ok->isEnabled() && !apply->isEnabled() && !property_box_is_modified(box));
    delete box;
  }

  // While busy every button of the row is insensitive and the pointer busy; after, each has
  // its own sensitivity back, whatever was set meanwhile, and a Close asked meanwhile (OK's
  // or the window manager's) comes then, once.
  void busy_holds_the_buttons_and_the_close() {
    notification_log log;
    QWidget *box = box_with_log(&log);
    QPushButton *refresh = property_box_append_button(box, "Refresh", "Refresh");
    QPushButton *ok = property_box_standard_button(box, property_box_button::ok);
    QPushButton *apply = property_box_standard_button(box, property_box_button::apply);
    QPushButton *close = property_box_standard_button(box, property_box_button::close);
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    property_box_changed(box);
    // All four buttons are enabled at this point, as the box is changed, so the loop below proves
    // that busy disables each one.
    property_box_set_busy(box, true);
    QVERIFY(property_box_is_busy(box));
    for (QPushButton *b : {ok, apply, close, refresh}) QVERIFY(!b->isEnabled());
    QCOMPARE(box->cursor().shape(), Qt::BusyCursor);
    // Clears the mark while busy. The buttons stay disabled now, and after busy ends OK and Apply
    // must follow the new state, not the one from before.
    property_box_set_modified(box, false);
    QVERIFY(!ok->isEnabled());
    // The request is held: nothing is logged until busy ends.
    box->close();
    QCOMPARE(log.seen, QStringList{});
    property_box_set_busy(box, false);
    // The held request arrives as "close", although it came through the window, which raises
    // "delete_event" when the box is not busy.
    QCOMPARE(log.seen, QStringList{"close"});
    QVERIFY(!ok->isEnabled() && !apply->isEnabled() && close->isEnabled() && refresh->isEnabled());
    QCOMPARE(box->cursor().shape(), Qt::ArrowCursor);
    // A second busy spell without a request shows that the held one was used up and does not come
    // again.
    property_box_set_busy(box, true);
    property_box_set_busy(box, false);
    QCOMPARE(log.seen, QStringList{"close"});
    delete box;
  }

  void notifications_data() {
    QTest::addColumn<QString>("press");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QStringList>("seen");
    // The one apply of a press is reported with page -1.
    QTest::newRow("apply when changed") << "apply" << true << QStringList{"apply -1"};
    // A disabled button ignores the click, so nothing is seen.
    QTest::newRow("apply when clean is disabled") << "apply" << false << QStringList{};
    // OK applies first and closes after, so the close handler finds the changes already applied.
    QTest::newRow("ok when changed") << "ok" << true << QStringList{"apply -1", "close"};
    QTest::newRow("ok when clean is disabled") << "ok" << false << QStringList{};
    QTest::newRow("close when changed") << "close" << true << QStringList{"close"};
    QTest::newRow("close when clean") << "close" << false << QStringList{"close"};
    // Closing the window raises only "delete_event", not "close" as well.
    QTest::newRow("window manager") << "window" << true << QStringList{"delete_event"};
  }

  void notifications() {
    QFETCH(QString, press);
    QFETCH(bool, changed);
    QFETCH(QStringList, seen);
    notification_log log;
    QWidget *box = box_with_log(&log);
    box->show();
    if (changed) property_box_changed(box);
    const std::map<QString, property_box_button> buttons = {{"ok", property_box_button::ok},
                                                            {"apply", property_box_button::apply},
                                                            {"close", property_box_button::close}};
    // "window" is not in the map, where at() would throw, so it is handled before the lookup.
    if (press == "window")
      box->close();
    else
      QTest::mouseClick(property_box_standard_button(box, buttons.at(press)), Qt::LeftButton);
    QCOMPARE(log.seen, seen);
    // The handlers did not close it, so it stays.
    QVERIFY(box->isVisible());
    delete box;
  }

  // Escape is Close, also from a widget inside that does not use the key itself.
  void escape_raises_close_data() {
    QTest::addColumn<bool>("in_entry");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QStringList>("seen");
    QTest::newRow("on the box") << false << int(Qt::NoModifier) << QStringList{"close"};
    // A line edit leaves Escape unused, so the key goes on to its parents and reaches the box.
    QTest::newRow("in an entry") << true << int(Qt::NoModifier) << QStringList{"close"};
    // Only Escape without modifiers counts as Close.
    QTest::newRow("with shift") << true << int(Qt::ShiftModifier) << QStringList{};
  }

  void escape_raises_close() {
    QFETCH(bool, in_entry);
    QFETCH(int, modifiers);
    QFETCH(QStringList, seen);
    notification_log log;
    QWidget *box = box_with_log(&log);
    auto *entry = new QLineEdit;
    property_box_append_page(box, entry, "Page");
    box->show();
    // Even with changes waiting, Escape closes without an apply.
    property_box_changed(box);
    QTest::keyClick(in_entry ? static_cast<QWidget *>(entry) : box, Qt::Key_Escape,
                    Qt::KeyboardModifiers(modifiers));
    QCOMPARE(log.seen, seen);
    delete box;
  }

  void destroy_from_own_notification_data() {
    QTest::addColumn<bool>("by_window_manager");
    QTest::newRow("Close button") << false;
    QTest::newRow("window manager") << true;
  }

  void destroy_from_own_notification() {
    QFETCH(bool, by_window_manager);
    notification_log log;
    log.destroy_on_close = true;
    // QPointer turns null when the widget is deleted, which lets the test tell a hidden box from a
    // deleted one.
    QPointer<QWidget> box = box_with_log(&log);
    auto *entry = new QLineEdit;
    property_box_append_page(box, entry, "Page");
    int edits_seen = 0;
    // Connected through the box's handler context, so this connection must end when the box is
    // destroyed, though the entry itself still exists.
    QObject::connect(entry, &QLineEdit::textChanged, property_box_handler_context(box),
                     [&edits_seen] { ++edits_seen; });
    // The box takes the record over and frees it, so the test must not.
    property_box_adopt_record(box, std::calloc(1, 64), "record");
    box->show();
    if (by_window_manager)
      box->close();
    else
      QTest::mouseClick(property_box_standard_button(box, property_box_button::close),
                        Qt::LeftButton);
    // The handler was called from the box's own code, so destroying only hides the box at first,
    // and the deletion comes later.
    QVERIFY(box);
    QVERIFY(!box->isVisible());
    // Until the window is deleted its widgets exist, but no handler may run any more.
    entry->setText("typed after close");
    // setText does emit textChanged, so a count of 0 shows that the connection is gone.
    QCOMPARE(edits_seen, 0);
    // Pressing Close on the destroyed box must not notify again, so the log keeps its single
    // entry.
    QTest::mouseClick(property_box_standard_button(box, property_box_button::close),
                      Qt::LeftButton);
    QCOMPARE(log.seen.size(), 1);
    // Without a running event loop the posted deletion would wait, so it is delivered here by its
    // type.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!box);
  }

  void records_by_kind() {
    QWidget *box = property_box_new();
    void *record = std::calloc(1, 16);
    property_box_adopt_record(box, record, "bridge_config");
    QCOMPARE(property_box_record(box, "bridge_config"), record);
    // A record is found only under the kind it was adopted with, so a caller cannot take it for
    // another structure.
    QCOMPARE(property_box_record(box, "port_config"), nullptr);
    QWidget plain;
    // A widget that is not a property box gives nullptr as well.
    QCOMPARE(property_box_record(&plain, "bridge_config"), nullptr);
    delete box;  // frees the record; the sanitizer build sees a leak or a double free
  }
};

QTEST_MAIN(property_box_test)
#include "property_box_test.moc"
