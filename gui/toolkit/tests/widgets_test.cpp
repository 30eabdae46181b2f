// Tests of the small widgets, their handlers, top-level windows and timers.
#include <unistd.h>

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include "toolkit/fd_watch.h"
#include "toolkit/timeout.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace {

// One kind of signal: how a handler is connected to a new widget, and how the signal is fired.
struct signal_case {
  std::function<QWidget *(QObject *context, widget_handler handler)> connect;
  std::function<void(QWidget *widget)> fire;
};

const signal_case signal_cases[] = {
    {[](QObject *context, widget_handler handler) {
       QPushButton *button = toggle_button_new_with_label("b");
       button_on_clicked(button, context, std::move(handler));
       return button;
     },
     [](QWidget *w) { QTest::mouseClick(w, Qt::LeftButton); }},
    {[](QObject *context, widget_handler handler) {
       QPushButton *button = toggle_button_new_with_label("t");
       toggle_button_on_toggled(button, context, std::move(handler));
       return button;
     },
     [](QWidget *w) {
       auto *button = static_cast<QPushButton *>(w);
       toggle_button_set_active(button, !toggle_button_get_active(button));
     }},
    {[](QObject *context, widget_handler handler) {
       QLineEdit *entry = entry_new("", true);
       entry_on_changed(entry, context, std::move(handler));
       return entry;
     },
     [](QWidget *w) {
       auto *entry = static_cast<QLineEdit *>(w);
       entry_set_text(entry, (entry_get_text(entry) + "x").constData());
     }},
};

struct counting_handler {
  int runs = 0;
  bool keep_going = true;
};

// A timer that goes with the test case, also one that fails.
struct timer_deleter {
  void operator()(QTimer *timeout) const { timeout_destroy(timeout); }
};
using timer = std::unique_ptr<QTimer, timer_deleter>;

int count_tick(void *data) {
  auto *c = static_cast<counting_handler *>(data);
  ++c->runs;
  return c->keep_going;
}

// Reads one byte where the watch says there is input; at a '.' it ends its own watch.
struct pipe_reader {
  int fd;
  int reads = 0;
  QSocketNotifier *watch = nullptr;
};

void read_one(void *data) {
  auto *reader = static_cast<pipe_reader *>(data);
  char byte;
  if (read(reader->fd, &byte, 1) != 1) return;
  ++reader->reads;
  if (byte == '.') fd_watch_destroy(reader->watch);
}

}  // namespace

Q_DECLARE_METATYPE(const signal_case *)

class widgets_test : public QObject {
  Q_OBJECT

 private slots:
  void handlers_go_with_their_context_data() {
    QTest::addColumn<const signal_case *>("which");
    QTest::newRow("clicked") << &signal_cases[0];
    QTest::newRow("toggled") << &signal_cases[1];
    QTest::newRow("changed") << &signal_cases[2];
  }

  // A window's handlers are cut when its context goes, while the widget itself stays.
  void handlers_go_with_their_context() {
    QFETCH(const signal_case *, which);
    auto *context = new QObject;
    int with_context = 0, without = 0;
    std::unique_ptr<QWidget> widget(which->connect(context, [&] { ++with_context; }));
    std::unique_ptr<QWidget> plain(which->connect(nullptr, [&] { ++without; }));
    widget->show();
    plain->show();
    which->fire(widget.get());
    which->fire(plain.get());
    QCOMPARE(with_context, 1);
    QCOMPARE(without, 1);
    delete context;
    which->fire(widget.get());
    which->fire(plain.get());
    QCOMPARE(with_context, 1);
    QCOMPARE(without, 2);
  }

  void texts_are_plain_utf8() {
    std::unique_ptr<QLabel> label(label_new("<b>br0</b>"));
    // Shown as written: wider than the bold word that markup would make of it.
    QVERIFY(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance("<b>br0</b>"));
    label_set_text(label.get(), "\xc3\xa4");
    QCOMPARE(label->text(), QString(QChar(0xe4)));
    std::unique_ptr<QLineEdit> entry(entry_new("\xc3\xa4", true));
    QCOMPARE(entry_get_text(entry.get()), QByteArray("\xc3\xa4"));
  }

  void max_length_limits_typing() {
    std::unique_ptr<QLineEdit> entry(entry_new("", true));
    entry_set_max_length(entry.get(), 4);
    QTest::keyClicks(entry.get(), "abcdef");
    QCOMPARE(entry_get_text(entry.get()), QByteArray("abcd"));
  }

  // The program's own setting is no edit; the user's typing and clicking are, until the
  // program sets the widget again.
  void edits_are_the_users() {
    std::unique_ptr<QLineEdit> entry(entry_new("20.00", true));
    entry_set_text(entry.get(), "15.00");
    QVERIFY(!entry_is_edited(entry.get()));
    QTest::keyClicks(entry.get(), "5");
    QVERIFY(entry_is_edited(entry.get()));
    entry_set_text(entry.get(), "15.00");
    QVERIFY(!entry_is_edited(entry.get()));

    std::unique_ptr<QAbstractButton> buttons[] = {
        std::unique_ptr<QAbstractButton>(toggle_button_new_with_label("Disabled")),
        std::unique_ptr<QAbstractButton>(check_button_new_with_label("Up"))};
    for (const std::unique_ptr<QAbstractButton> &toggle : buttons) {
      toggle_button_set_active(toggle.get(), true);
      QVERIFY(!toggle_button_is_edited(toggle.get()));
      toggle->show();
      QTest::mouseClick(toggle.get(), Qt::LeftButton);
      QVERIFY(toggle_button_is_edited(toggle.get()));
      QVERIFY(!toggle_button_get_active(toggle.get()));
      toggle_button_set_active(toggle.get(), false);
      QVERIFY(!toggle_button_is_edited(toggle.get()));
    }
  }

  // The main loop calls the handler while input waits, and no more once the watch is gone,
  // also when the handler itself ended it.
  void fd_watch_calls_while_input_waits() {
    int ends[2];
    QVERIFY(pipe(ends) == 0);
    pipe_reader reader = {ends[0]};
    reader.watch = fd_watch_new(ends[0], read_one, &reader);
    QPointer<QSocketNotifier> watch = reader.watch;
    QCOMPARE(write(ends[1], "ab", 2), 2);
    QTRY_COMPARE_WITH_TIMEOUT(reader.reads, 2, 5000);
    QCOMPARE(write(ends[1], ".c", 2), 2);
    QTRY_COMPARE_WITH_TIMEOUT(reader.reads, 3, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(watch.isNull(), 5000);
    QTest::qWait(50);
    QCOMPARE(reader.reads, 3);
    close(ends[0]);
    close(ends[1]);
  }

  void closed_window_is_destroyed_once_data() {
    QTest::addColumn<bool>("by_window_manager");
    QTest::newRow("by the window manager") << true;
    QTest::newRow("by widget_destroy") << false;
  }

  // Either way it goes once control is back in the main loop, so a handler of its own can
  // close it.
  void closed_window_is_destroyed_once() {
    QFETCH(bool, by_window_manager);
    QPointer<QWidget> window = window_new("title");
    QCOMPARE(window->windowTitle(), QString("title"));
    container_add(window, label_new("contents"));
    int destroyed = 0;
    widget_on_destroy(window, [&] { ++destroyed; });
    widget_show(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    if (by_window_manager)
      window->close();
    else
      widget_destroy(window);
    QVERIFY(!window.isNull());
    QVERIFY(!window->isVisible());
    QCOMPARE(destroyed, 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(window.isNull());
    QCOMPARE(destroyed, 1);
  }

  void default_size_is_never_below_the_contents() {
    std::unique_ptr<QWidget> window(window_new("sizes"));
    QWidget *child = label_new("a text of some width");
    container_add(window.get(), child);
    const QSize wanted = window->sizeHint();
    window_set_default_size(window.get(), -1, -1);
    QCOMPARE(window->size(), wanted);
    window_set_default_size(window.get(), wanted.width() + 100, -1);
    QCOMPARE(window->size(), QSize(wanted.width() + 100, wanted.height()));
    window_set_default_size(window.get(), 1, 1);
    QCOMPARE(window->size(), wanted);
  }

  void timer_runs_until_its_handler_says_no() {
    counting_handler c;
    timer timeout(timeout_new(20, count_tick, &c));
    QCOMPARE(timeout->interval(), 20);
    QVERIFY(!timeout->isActive());
    timeout_start(timeout.get());
    QTRY_VERIFY_WITH_TIMEOUT(c.runs >= 3, 5000);
    c.keep_going = false;
    QTRY_VERIFY_WITH_TIMEOUT(!timeout->isActive(), 5000);
    const int runs = c.runs;
    QTest::qWait(100);
    QCOMPARE(c.runs, runs);
  }

  void start_counts_a_whole_period_again() {
    counting_handler c;
    timer timeout(timeout_new(1000, count_tick, &c));
    timeout_start(timeout.get());
    QTRY_VERIFY_WITH_TIMEOUT(timeout->remainingTime() < 500, 3000);
    timeout_start(timeout.get());
    QVERIFY(timeout->remainingTime() > 900);
    timeout_stop(timeout.get());
    QVERIFY(!timeout->isActive());
    QCOMPARE(c.runs, 0);
  }
};

QTEST_MAIN(widgets_test)
#include "widgets_test.moc"
