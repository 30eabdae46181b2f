// Tests of the display utilities: text forms, the time reader, rows, buttons, error reports.
#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QtTest>

#include "shell_test_support.h"
#include "toolkit/boxes.h"
#include "util.h"

namespace {

// Stands in the buffer before each call of null_arguments_only_log; a formatter that writes
// despite a null argument changes this text, and the comparison after the call shows it.
constexpr char untouched[] = "untouched";

// expression is the exact text of the one check that must be logged. call gets a buffer already
// holding untouched; the cases whose destination is the null argument ignore it and leave it as it
// is.
struct null_case {
  const char *expression;
  std::function<void(char *dst)> call;
};

// Every formatter with one null argument: each must log its check and write nothing.
const null_case null_cases[] = {
    {"tv != NULL", [](char *dst) { pontil_dump_timer(dst, nullptr); }},
    {"dst != NULL",
     [](char *) {
       timeval tv{1, 0};
       pontil_dump_timer(nullptr, &tv);
     }},
    {"tv != NULL", [](char *dst) { pontil_dump_timeval(nullptr, dst); }},
    {"tempstring != NULL",
     [](char *dst) {
       // The time reader has no text buffer to spoil, so this case watches its output itself: if
       // either 7 changes, it writes into dst, and the caller's comparison with untouched then
       // fails.
       timeval tv{7, 7};
       pontil_dump_timeval(&tv, nullptr);
       if (tv.tv_sec != 7 || tv.tv_usec != 7) std::strcpy(dst, "written");
     }},
    {"x != NULL", [](char *dst) { pontil_dump_bridge_id(dst, nullptr); }},
    {"dst != NULL",
     [](char *) {
       bridge_id id{};
       pontil_dump_bridge_id(nullptr, &id);
     }},
    {"x != NULL", [](char *dst) { pontil_dump_bridge_prio(dst, nullptr); }},
    {"dst != NULL",
     [](char *) {
       bridge_id id{};
       pontil_dump_bridge_prio(nullptr, &id);
     }},
    {"info != NULL",
     [](char *dst) {
       // Each bridge time case has a single null argument. The checks run in the order info, tv,
       // dst and return at the first failure, so a second null would go unlogged.
       timeval tv{1, 0};
       pontil_dump_bridge_time(dst, nullptr, &tv);
     }},
    {"tv != NULL",
     [](char *dst) {
       bridge_info info{};
       pontil_dump_bridge_time(dst, &info, nullptr);
     }},
    {"dst != NULL",
     [](char *) {
       bridge_info info{};
       pontil_dump_bridge_time(nullptr, &info, &info.max_age);
     }},
};

// The functions under test return QLineEdit, QLabel or QPushButton; call widens them all to
// QWidget so that one loop of rows can compare every result with nullptr.
struct row_null_case {
  const char *expression;
  std::function<QWidget *(QWidget *box)> call;
};

// The checks must come before the row is built: a null name or value found later would leave a
// half-filled row in the box, which row_null_arguments looks for.
const row_null_case row_null_cases[] = {
    {"box != NULL", [](QWidget *) { return pontil_add_value_box(nullptr, "n", "v"); }},
    {"name != NULL", [](QWidget *b) { return pontil_add_value_box(b, nullptr, "v"); }},
    {"value != NULL", [](QWidget *b) { return pontil_add_value_box(b, "n", nullptr); }},
    {"box != NULL", [](QWidget *) { return pontil_add_value_label(nullptr, "n", "v"); }},
    {"name != NULL", [](QWidget *b) { return pontil_add_value_label(b, nullptr, "v"); }},
    {"value != NULL", [](QWidget *b) { return pontil_add_value_label(b, "n", nullptr); }},
    {"box != NULL", [](QWidget *) { return pontil_add_setting_box(nullptr, "n", "v"); }},
    {"name != NULL", [](QWidget *b) { return pontil_add_setting_box(b, nullptr, "v"); }},
    {"value != NULL", [](QWidget *b) { return pontil_add_setting_box(b, "n", nullptr); }},
    {"icon != NULL", [](QWidget *) { return pontil_gnome_stock_button(nullptr, "t"); }},
    {"text != NULL", [](QWidget *) { return pontil_gnome_stock_button("Add", nullptr); }},
};

// Shared by the formatter's own test and the round trip, so both see exactly what
// pontil_dump_timer writes into a buffer of the agreed size.
QString timer_text(int sec, int usec) {
  timeval tv{};
  tv.tv_sec = sec;
  tv.tv_usec = usec;
  char buf[pontil_text_form_size];
  pontil_dump_timer(buf, &tv);
  return QString::fromLatin1(buf);
}

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot of the same name without the ending, which then runs once for each row and reads its
// columns with QFETCH.
class util_test : public QObject {
  Q_OBJECT

 private slots:
  void dump_timer_data();
  void dump_timer();
  void dump_timeval_data();
  void dump_timeval();
  void every_hundredth_reads_back_data();
  void every_hundredth_reads_back();
  void bridge_time_data();
  void bridge_time();
  void bridge_id_and_prio_data();
  void bridge_id_and_prio();
  void null_arguments_only_log_data();
  void null_arguments_only_log();
  void row_null_arguments_data();
  void row_null_arguments();
  void selected_row();
  void rows_in_call_order();
  void value_box_shows_bridge_id_whole();
  void setting_box_takes_sixteen_characters();
  void stock_button();
  void error_report_texts_data();
  void error_report_texts();
  void perror_appends_system_text_data();
  void perror_appends_system_text();
  void error_report_bounded_to_255();
  void error_reports_do_not_wait();
  void error_report_null_arguments();

 private:
  // Parent of the error reports, and one object for the whole run, so what one test leaves in it
  // the next one sees. error_report_texts counts exactly one message box and
  // error_report_null_arguments expects none, so earlier reports must be gone when they start.
  QMainWindow app_;
};

// Hundredths come from integer division of the microseconds by 10000: 999999 gives 99 and 5000
// gives 0, with no carry into the seconds.
void util_test::dump_timer_data() {
  QTest::addColumn<int>("sec");
  QTest::addColumn<int>("usec");
  QTest::addColumn<QString>("text");
  QTest::newRow("whole") << 20 << 0 << "20.00";
  QTest::newRow("half") << 2 << 500000 << "2.50";
  QTest::newRow("truncated, not rounded") << 0 << 999999 << "0.99";
  QTest::newRow("below a hundredth") << 1 << 5000 << "1.00";
  QTest::newRow("zero") << 0 << 0 << "0.00";
  // Seconds and hundredths are printed as two separate signed numbers: -500000 / 10000 is -50, and
  // the precision of two counts digits, not the sign.
  QTest::newRow("negative keeps sign after point") << -1 << -500000 << "-1.-50";
  // The smallest int is written as a subtraction because 2147483648 does not fit an int, and the
  // column takes an int. The text has 15 characters, well within pontil_text_form_size.
  QTest::newRow("longest") << -2147483647 - 1 << -990000 << "-2147483648.-99";
}

void util_test::dump_timer() {
  QFETCH(int, sec);
  QFETCH(int, usec);
  QFETCH(QString, text);
  QCOMPARE(timer_text(sec, usec), text);
}

// A bridge's two times in the kernel's own ticks tell nothing while their rate is unknown; the
// forward delay in force comes from rtnetlink, in 1/100 s.
void util_test::bridge_time_data() {
  QTest::addColumn<bool>("rate_unknown");
  QTest::addColumn<int>("field");
  QTest::addColumn<QString>("text");
  // The order must match the member pointers in bridge_time, because only the index travels
  // through the table. Indexes 1 and 2, the bridge's max age and hello time, are the two that turn
  // unknown.
  const char *const names[] = {"forward delay", "max age", "hello time", "configured forward delay",
                               "in-force max age"};
  for (int field = 0; field < 5; ++field) {
    QTest::newRow((std::string(names[field]) + ", rate known").c_str()) << false << field << "2.50";
    QTest::newRow((std::string(names[field]) + ", rate unknown").c_str())
        << true << field << (field == 1 || field == 2 ? "unknown" : "2.50");
  }
}

void util_test::bridge_time() {
  QFETCH(bool, rate_unknown);
  QFETCH(int, field);
  QFETCH(QString, text);
  // Same order as the names in bridge_time_data; a field added to one list needs its place in the
  // other and in the loop's bound.
  timeval bridge_info::*const fields[] = {
      &bridge_info::forward_delay, &bridge_info::bridge_max_age, &bridge_info::bridge_hello_time,
      &bridge_info::bridge_forward_delay, &bridge_info::max_age};
  bridge_info info{};
  info.kernel_hz_unknown = rate_unknown;
  info.*fields[field] = {2, 500000};
  char dst[pontil_text_form_size] = "";
  // The time passed is the member inside info itself, not a copy, since the function is told both
  // the bridge and which of its times to show.
  pontil_dump_bridge_time(dst, &info, &(info.*fields[field]));
  QCOMPARE(QString(dst), text);
}

void util_test::dump_timeval_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("sec");
  QTest::addColumn<int>("usec");
  QTest::newRow("integer") << "15" << 15 << 0;
  QTest::newRow("2.5") << "2.5" << 2 << 500000;
  QTest::newRow("0.5") << "0.5" << 0 << 500000;
  // If 2.3 is held slightly low, cutting straight to microseconds would give 299999. Rounding to
  // the nearest nanosecond first gives 300000000, and dividing by 1000 then gives 300000.
  QTest::newRow("2.3 held below its value") << "2.3" << 2 << 300000;
  QTest::newRow("0.29 held below its value") << "0.29" << 0 << 290000;
  // The fraction becomes 345678900 nanoseconds, and the division by 1000 drops the last 900
  // instead of rounding up to 345679.
  QTest::newRow("beyond microseconds truncated") << "2.3456789" << 2 << 345678;
  // Seconds are truncated toward zero, so -1.5 splits into -1 and -0.5 and both parts carry the
  // sign, unlike a split into -2 and +500000.
  QTest::newRow("negative") << "-1.5" << -1 << -500000;
  // sscanf skips leading white space and stops at the first character that cannot continue the
  // number.
  QTest::newRow("leading space, trailing word") << "  7 seconds" << 7 << 0;
  QTest::newRow("exponent") << "1e1" << 10 << 0;
  // 0.9999999999 s rounds to 1000000000 ns, a full second. The clamp to 999999999 keeps the result
  // at 999999 microseconds; without it the field would hold 1000000 beside 0 seconds.
  QTest::newRow("just below a second") << "0.9999999999" << 0 << 999999;
  // The range check admits everything below the largest 32-bit second plus one, so the last second
  // keeps its fraction.
  QTest::newRow("largest seconds") << "2147483647.29" << 2147483647 << 290000;
  // One microsecond is 1000 ns here; an error of a single nanosecond downward would give 999, and
  // so 0 microseconds.
  QTest::newRow("six decimals") << "12345678.000001" << 12345678 << 1;
}

void util_test::dump_timeval() {
  QFETCH(QString, text);
  QFETCH(int, sec);
  QFETCH(int, usec);
  timeval tv{};
  pontil_dump_timeval(&tv, text.toLatin1().constData());
  QCOMPARE(int(tv.tv_sec), sec);
  QCOMPARE(int(tv.tv_usec), usec);
}

void util_test::every_hundredth_reads_back_data() {
  QTest::addColumn<int>("sec");
  // 8388609 is 2^23 + 1, just past the point where a double would blur the hundredths, and
  // 2147483647 is the largest second the reader accepts.
  for (int sec : {0, 1, 59, 86400, 8388609, 42949672, 2147483647})
    QTest::newRow(std::to_string(sec).c_str()) << sec;
}

void util_test::every_hundredth_reads_back() {
  QFETCH(int, sec);
  // Formatting and reading must be exact inverses at this resolution, or a value shown and read
  // back unchanged would drift. For 59 s and 29 hundredths: 290000 becomes "59.29", then 290000000
  // ns, then 290000 again.
  for (int hundredths = 0; hundredths < 100; ++hundredths) {
    const QByteArray text = timer_text(sec, hundredths * 10000).toLatin1();
    timeval tv{};
    pontil_dump_timeval(&tv, text.constData());
    QCOMPARE(int(tv.tv_sec), sec);
    QCOMPARE(int(tv.tv_usec), hundredths * 10000);
  }
}

void util_test::bridge_id_and_prio_data() {
  // The eight bytes are two of priority followed by six of address. The explicit length matters
  // because the literals contain NUL bytes: without it the typical row would end after its first
  // byte.
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("id");
  QTest::addColumn<QString>("prio");
  // clang-format off
  QTest::newRow("typical") << QByteArray("\x80\x00\x00\xa0\xc9\x12\x34\x56", 8)
                           << "8000.00:a0:c9:12:34:56" << "8000";
  QTest::newRow("zero") << QByteArray(8, '\0') << "0000.00:00:00:00:00:00" << "0000";
  QTest::newRow("low priority byte") << QByteArray("\x00\x01\xff\xff\xff\xff\xff\xff", 8)
                                     << "0001.ff:ff:ff:ff:ff:ff" << "0001";
  // clang-format on
}

void util_test::bridge_id_and_prio() {
  QFETCH(QByteArray, bytes);
  QFETCH(QString, id);
  QFETCH(QString, prio);
  bridge_id x{};
  // Copies the raw bytes over the whole struct, so every row must supply at least sizeof x bytes,
  // and the expected texts also pin the order of prio and addr in memory.
  std::memcpy(&x, bytes.constData(), sizeof x);
  char buf[pontil_text_form_size];
  pontil_dump_bridge_id(buf, &x);
  QCOMPARE(QString::fromLatin1(buf), id);
  // Reuses the buffer that still holds the longer identifier; the NUL written after the four
  // digits is what ends the text there.
  pontil_dump_bridge_prio(buf, &x);
  QCOMPARE(QString::fromLatin1(buf), prio);
}

void util_test::null_arguments_only_log_data() {
  // The table carries an index because the cases hold functions. The number in the row's name
  // tells apart cases with the same expression, such as the several for "tv != NULL".
  QTest::addColumn<int>("index");
  for (size_t i = 0; i < std::size(null_cases); ++i)
    QTest::newRow((std::to_string(i) + ": " + null_cases[i].expression).c_str()) << int(i);
}

void util_test::null_arguments_only_log() {
  QFETCH(int, index);
  check_capture capture;
  char dst[pontil_text_form_size];
  std::strcpy(dst, untouched);
  null_cases[index].call(dst);
  // Comparing with a list of one also catches a function that logs its check and then carries on
  // into another.
  QCOMPARE(check_capture::expressions(), QStringList{null_cases[index].expression});
  QCOMPARE(QString::fromLatin1(dst), QString::fromLatin1(untouched));
}

void util_test::row_null_arguments_data() {
  QTest::addColumn<int>("index");
  for (size_t i = 0; i < std::size(row_null_cases); ++i)
    // clang-format off
    QTest::newRow((std::to_string(i) + ": " + row_null_cases[i].expression).c_str())
        << int(i);
  // clang-format on
}

void util_test::row_null_arguments() {
  QFETCH(int, index);
  QWidget *box = vbox_new(false, 0);
  check_capture capture;
  QCOMPARE(row_null_cases[index].call(box), nullptr);
  QCOMPARE(check_capture::expressions(), QStringList{row_null_cases[index].expression});
  // Holds trivially for the two button cases, which take no box; for the rows it proves that
  // nothing was packed before the check failed.
  QVERIFY(box->findChildren<QWidget *>().isEmpty());
  delete box;
}

// A filled selection must answer without logging. An empty one becomes a null pointer inside the
// function, so it is reported as a failed check, by that pointer's name, and answers -1.
void util_test::selected_row() {
  check_capture capture;
  QCOMPARE(pontil_get_selected_row({3}), 3);
  QVERIFY(check_capture::lines().isEmpty());
  QCOMPARE(pontil_get_selected_row({}), -1);
  QCOMPARE(check_capture::expressions(), QStringList{"selection != NULL"});
  QVERIFY(check_capture::lines().front().contains("(pontil_get_selected_row)"));
}

void util_test::rows_in_call_order() {
  QWidget *box = vbox_new(false, 5);
  QLineEdit *a = pontil_add_value_box(box, "A", "1");
  QLabel *b = pontil_add_value_label(box, "B", "enabled");
  QLineEdit *c = pontil_add_setting_box(box, "C", "3");
  QVERIFY(a && b && c);
  box->show();
  // Positions mean nothing until the window is shown and its layout has run.
  QVERIFY(QTest::qWaitForWindowExposed(box));
  // Each value lies in a row of its own, so its y within its parent says nothing about the order;
  // mapTo puts all three into the box's coordinates.
  QVERIFY(a->mapTo(box, QPoint()).y() < b->mapTo(box, QPoint()).y());
  QVERIFY(b->mapTo(box, QPoint()).y() < c->mapTo(box, QPoint()).y());
  QCOMPARE(b->text(), QString("enabled"));
  QVERIFY(a->isReadOnly());
  QVERIFY(!c->isReadOnly());
  // Each value sits to the right of its own name.
  for (QWidget *value :
       {static_cast<QWidget *>(a), static_cast<QWidget *>(b), static_cast<QWidget *>(c)}) {
    // Without a unit the value is a direct child of its row. In the row of B both name and value
    // are labels; the name is packed first and so is found first, and the next check makes sure of
    // it.
    auto *name = value->parentWidget()->findChild<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(name && name != value);
    QVERIFY(name->geometry().right() < value->geometry().left());
  }
  delete box;
}

void util_test::value_box_shows_bridge_id_whole() {
  QWidget *box = vbox_new(false, 5);
  const QString id = "8000.00:a0:c9:12:34:56";
  QLineEdit *entry = pontil_add_value_box(box, "Designated Root", id.toLatin1().constData());
  box->show();
  QVERIFY(QTest::qWaitForWindowExposed(box));
  // As narrow as the page allows.
  box->resize(box->minimumSizeHint());
  // Gives the event loop a turn, so that the new size reaches the entry before it is measured.
  QTest::qWait(1);
  // With the text wider than the entry, moving the cursor to its end scrolls it.
  // The entry scrolls its text as it paints.
  entry->setCursorPosition(0);
  entry->repaint();
  // QLineEdit keeps cursorRect() protected; the input method query gives the cursor's rectangle
  // from outside.
  const int start = entry->inputMethodQuery(Qt::ImCursorRectangle).toRect().left();
  entry->setCursorPosition(int(id.size()));
  entry->repaint();
  // If the whole text fits, the cursor travels exactly the text's width. In an entry that is too
  // narrow the text scrolls under the cursor, and the distance comes out shorter.
  QCOMPARE(entry->inputMethodQuery(Qt::ImCursorRectangle).toRect().left() - start,
           entry->fontMetrics().horizontalAdvance(id));
  QCOMPARE(entry->text(), id);
  delete box;
}

void util_test::setting_box_takes_sixteen_characters() {
  QWidget *box = vbox_new(false, 5);
  QLineEdit *entry = pontil_add_setting_box(box, "Ageing", "");
  box->show();
  entry->setFocus();
  // Twenty keys go into an empty entry, and the last four must be refused. Typing also proves that
  // the entry can be edited.
  QTest::keyClicks(entry, "12345678901234567890");
  QCOMPARE(entry->text(), QString("1234567890123456"));
  delete box;
}

void util_test::stock_button() {
  QPushButton *button = pontil_gnome_stock_button("Refresh", "Refresh Interface List");
  QVERIFY(button);
  QCOMPARE(button->text(), QString("Refresh Interface List"));
  QCOMPARE(button->iconSize(), QSize(18, 18));
  // The icon size alone would be right even for an empty icon; a pixmap that is not null shows
  // that the icon name led to a picture.
  QVERIFY(!button->icon().pixmap(18, 18).isNull());
  delete button;
}

void util_test::error_report_texts_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("shown");
  // clang-format off
  QTest::newRow("plain") << "br0"
                         << "Device 'br0' already exists; can't create bridge with the same name";
  QTest::newRow("markup stays text")
      << "<b>x</b>" << "Device '<b>x</b>' already exists; can't create bridge with the same name";
  // The name reaches the formatter as an argument, so its percent signs are copied as they are;
  // they would act only if the finished message were used as a format again.
  QTest::newRow("percent is not a format") << "%s%n"
                                           << "Device '%s%n' already exists; can't create "
                                              "bridge with the same name";
  // clang-format on
}

void util_test::error_report_texts() {
  QFETCH(QString, name);
  QFETCH(QString, shown);
  // The return value counts bytes and QString counts UTF-16 units. They agree here because these
  // texts are plain ASCII and shorter than the message buffer.
  const int length =
      pontil_dump_error(&app_, "Device '%s' already exists; can't create bridge with the same name",
                        name.toUtf8().constData());
  QCOMPARE(length, int(shown.size()));
  const QList<QMessageBox *> boxes = app_.findChildren<QMessageBox *>();
  QCOMPARE(boxes.size(), 1);
  // By default a message box guesses the format and would show the markup row's name in bold,
  // without its tags.
  QCOMPARE(boxes.front()->textFormat(), Qt::PlainText);
  QCOMPARE(shown_reports(&app_), QStringList{shown});
}

// The kernel's refusal for lack of privilege also says, to a user outside the helper's group,
// which group may change bridges.
void util_test::perror_appends_system_text_data() {
  QTest::addColumn<int>("error");
  QTest::addColumn<QString>("after");
  QTest::newRow("no such device") << ENODEV << "";
  // The hint needs EPERM, no words from the bridge layer, no CAP_NET_ADMIN in effect and a user
  // outside the group; the test arranges or checks for these before it calls pontil_perror.
  QTest::newRow("not permitted") << EPERM << "\n" + outsider_hint;
}

void util_test::perror_appends_system_text() {
  QFETCH(int, error);
  QFETCH(QString, after);
  // A process whose effective group is the helper's counts as a member and gets no hint, so the
  // expected text could not appear. The other row expects none and runs anyway.
  if (const group *helper_group = getgrnam(PONTIL_HELPER_GROUP);
      !after.isEmpty() && helper_group && getegid() == helper_group->gr_gid)
    QSKIP("runs in the helper's group");
  // As an ordinary user: without CAP_NET_ADMIN in effect, taken back after.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the capability interface fills two structs of 32 bits each; the kernel would
  // write past a single one.
  __user_cap_data_struct caps[2]{};
  QCOMPARE(syscall(SYS_capget, &header, caps), 0L);
  __user_cap_data_struct without[2] = {caps[0], caps[1]};
  // Clears the effective bit only. The permitted set stays as it was, which is what lets the
  // process raise the capability again afterwards.
  without[0].effective &= ~(1u << CAP_NET_ADMIN);
  QCOMPARE(syscall(SYS_capset, &header, without), 0L);
  // Set directly before the call, after the system calls and comparisons that could overwrite it;
  // pontil_perror reads errno as its first act.
  errno = error;
  pontil_perror(&app_, "Can't add bridge");
  // Restored before the report is compared, because a failed QCOMPARE leaves the function at once
  // and the remaining tests would run without the capability.
  QCOMPARE(syscall(SYS_capset, &header, caps), 0L);
  QCOMPARE(shown_reports(&app_),
           QStringList{"Can't add bridge: " + QString::fromUtf8(std::strerror(error)) + after});
}

void util_test::error_report_bounded_to_255() {
  const std::string long_name(300, 'n');
  // The full text would have 301 characters. The buffer of 256 keeps 255 and the NUL, so the
  // exclamation mark is lost, and the result is the length shown, not the 301 that vsnprintf
  // reports.
  QCOMPARE(pontil_dump_error(&app_, "%s!", long_name.c_str()), 255);
  QCOMPARE(shown_reports(&app_), QStringList{QString(255, u'n')});
}

void util_test::error_reports_do_not_wait() {
  app_.show();
  pontil_dump_error(&app_, "Please select a bridge.");
  // Reached only if the first report returned without waiting for the user; a report that ran its
  // own modal loop would stop the test at the call before.
  pontil_dump_error(&app_, "Please select a bridge to delete.");
  QCOMPARE(QApplication::activeModalWidget(), nullptr);
  QCOMPARE(shown_reports(&app_),
           (QStringList{"Please select a bridge.", "Please select a bridge to delete."}));
  app_.hide();
}

void util_test::error_report_null_arguments() {
  check_capture capture;
  QCOMPARE(pontil_dump_error(nullptr, "Please select a bridge."), -1);
  // Both arguments are null, yet one check is logged: s is tested first and the function returns
  // there. The three calls therefore give three expressions.
  pontil_perror(nullptr, nullptr);
  pontil_perror(nullptr, "Can't delete bridge");
  QCOMPARE(check_capture::expressions(),
           (QStringList{"gnomeapp != NULL", "s != NULL", "gnomeapp != NULL"}));
  QVERIFY(shown_reports(&app_).isEmpty());
}

// The generated main creates the QApplication before the test object, which app_ needs, since a
// widget cannot be constructed without one.
QTEST_MAIN(util_test)
#include "util_test.moc"
