// Tests of the platform layer pieces the shell brings: text requests and stock pictures.
#include <cstring>
#include <vector>

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "toolkit/request_dialog.h"
#include "toolkit/stock_icons.h"

namespace {

// Every reply a request handed back, with the data it came with.
struct reply {
  bool answered;  // false: the handler got null (cancelled)
  // Converted from the handler's UTF-8, so it stays readable after the call. It is empty on a
  // cancel, and only the flag tells that from an accepted empty answer.
  QString text;
  void *data;
};

// One list for the whole run, because the handler is a plain function and can capture nothing.
// init() empties it, so the counts in a test start from zero.
std::vector<reply> &replies() {
  static std::vector<reply> received;
  return received;
}

void record_reply(const char *text, void *data) {
  replies().push_back({text != nullptr, QString::fromUtf8(text ? text : ""), data});
}

enum class answer { ok_button, enter_key, cancel_button, escape_key, window_closed };

// Answers a request the way a user would. The keys go to the line edit and not to the dialog, so
// Enter and Escape have to work while the user is typing. The children are found by type, so the
// dialog needs a button box and a line edit.
void give(QDialog *dialog, answer how) {
  auto *buttons = dialog->findChild<QDialogButtonBox *>();
  auto *entry = dialog->findChild<QLineEdit *>();
  switch (how) {
    case answer::ok_button:
      QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
      break;
    case answer::enter_key:
      QTest::keyClick(entry, Qt::Key_Return);
      break;
    case answer::cancel_button:
      QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
      break;
    case answer::escape_key:
      QTest::keyClick(entry, Qt::Key_Escape);
      break;
    case answer::window_closed:
      dialog->close();
      break;
  }
}

// The stack picture as described: two framed bridges with a row of lights each.
QRgb expected_stack_pixel(int row, int column) {
  // Rows and columns count from 1. The frames cover rows 2 to 9 and 12 to 19, with lights in rows
  // 5 and 15 and a black line in rows 7 and 17. Row 5, column 6 reads lights[0][1], a 'G', so it
  // is green.
  constexpr QRgb clear = 0, black = 0xff000000, red = 0xffef2323, green = 0xff35ea25;
  const char *const lights[] = {"RGGGRRRRGRRG", "RRRRGGGGGRRG"};
  for (int frame = 0; frame < 2; ++frame) {
    const int top = frame == 0 ? 2 : 12, bottom = top + 7;  // rows and columns from 1
    if (row < top || row > bottom || column < 3 || column > 18) continue;
    if (row == top || row == bottom || column == 3 || column == 18) return black;
    // Leaves a clear column inside each side of the frame. It also keeps the index below in range:
    // columns 5 to 16 give 0 to 11, one for each of the 12 letters.
    if (column < 5 || column > 16) return clear;
    if (row == top + 3) return lights[frame][column - 5] == 'R' ? red : green;
    if (row == top + 5) return black;
  }
  return clear;
}

}  // namespace

// Lets Qt Test store the enum in a data column and fetch it again.
Q_DECLARE_METATYPE(answer)

class toolkit_test : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls init() before and cleanup() after each row of each test.
  void init() { replies().clear(); }
  void cleanup();

  void request_replies_once_data();
  void request_replies_once();
  void request_shows_prompt_and_limits_input();
  void request_checks_then_replies_once_data();
  void request_checks_then_replies_once();
  void requests_open_together();
  void request_closed_with_its_owner_never_replies();
  void choice_request_checks_then_replies_once_data();
  void choice_request_checks_then_replies_once();
  void choice_request_closed_with_its_owner_never_replies();
  void every_stock_icon_has_a_picture_data();
  void every_stock_icon_has_a_picture();
  void stack_icon_pixel_for_pixel();

 private:
  // Parent of the dialogs in all tests, so a search of its children shows whether a request has
  // really gone.
  QWidget window_;
};

// A failed check returns from its test at once, and some tests end with requests still open.
// Deleting them here keeps them out of the next test's search for leftover dialogs.
void toolkit_test::cleanup() {
  for (QDialog *dialog : window_.findChildren<QDialog *>()) delete dialog;
}

// The five ways to end a request and whether each counts as an answer. The tests with a check
// reuse this table.
void toolkit_test::request_replies_once_data() {
  QTest::addColumn<answer>("how");
  QTest::addColumn<bool>("answered");
  QTest::newRow("OK button") << answer::ok_button << true;
  QTest::newRow("Enter") << answer::enter_key << true;
  QTest::newRow("Cancel button") << answer::cancel_button << false;
  QTest::newRow("Escape") << answer::escape_key << false;
  QTest::newRow("closed by the window manager") << answer::window_closed << false;
}

void toolkit_test::request_replies_once() {
  QFETCH(answer, how);
  QFETCH(bool, answered);
  // Only its address matters: the reply must bring back the same pointer.
  int tag = 0;
  QWidget *dialog = request_dialog(&window_, "Enter a name for the new bridge", "br", 16, false,
                                   record_reply, &tag);
  QVERIFY(dialog->isVisible());
  QVERIFY(!dialog->isModal());
  // Typed after the initial "br", this makes "br0", so the initial text must not be selected when
  // the request opens.
  QTest::keyClicks(dialog->findChild<QLineEdit *>(), "0");
  give(static_cast<QDialog *>(dialog), how);
  // A deferred delete waits for the event loop, so it is carried out here. Coming before the
  // count, it would also expose a second reply made while the dialog is destroyed.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCOMPARE(replies().size(), size_t(1));
  QCOMPARE(replies().front().answered, answered);
  QCOMPARE(replies().front().text, answered ? QString("br0") : QString());
  QCOMPARE(replies().front().data, &tag);
  QVERIFY(window_.findChildren<QDialog *>().isEmpty());
}

void toolkit_test::request_shows_prompt_and_limits_input() {
  QWidget *plain = request_dialog(&window_, "Enter a name for the new bridge", "", 16, false,
                                  record_reply, nullptr);
  QVERIFY(plain->findChild<QLabel *>()->text() == "Enter a name for the new bridge");
  auto *entry = plain->findChild<QLineEdit *>();
  QCOMPARE(entry->echoMode(), QLineEdit::Normal);
  // Of the 26 letters the first 16 fit, a to p.
  QTest::keyClicks(entry, "abcdefghijklmnopqrstuvwxyz");
  QCOMPARE(entry->text(), QString("abcdefghijklmnop"));
  // As many bytes of UTF-8 as characters: a name counts in bytes.
  entry->clear();
  // These 15 letters take 15 bytes. The next character takes two, which makes 17 and is over the
  // limit of 16, though it would be only the 16th character.
  QTest::keyClicks(entry, "abcdefghijklmno");
  QTest::sendKeyEvent(QTest::Click, entry, Qt::Key_unknown, QString::fromUtf8("\u00e9"),
                      Qt::NoModifier);
  QCOMPARE(entry->text(), QString("abcdefghijklmno"));
  QWidget *hidden = request_dialog(&window_, "Password", "", 0, true, record_reply, nullptr);
  QCOMPARE(hidden->findChild<QLineEdit *>()->echoMode(), QLineEdit::Password);
}

// A check that refuses the answer keeps the request open with the text and its words; the
// mended answer goes as any other.
void toolkit_test::request_checks_then_replies_once_data() { request_replies_once_data(); }

void toolkit_test::request_checks_then_replies_once() {
  QFETCH(answer, how);
  QFETCH(bool, answered);
  // The check returns the words to show, or null to accept. It refuses only the untouched "br", so
  // the first OK fails and the later "br0" passes.
  auto *dialog = static_cast<QDialog *>(request_dialog(
      &window_, "Enter a name for the new bridge", "br", 16, false, record_reply, nullptr, nullptr,
      [](const char *text) { return std::strcmp(text, "br") == 0 ? "not good" : nullptr; }));
  give(dialog, answer::ok_button);
  QVERIFY(dialog->isVisible());
  QVERIFY(replies().empty());
  QStringList shown;
  // Only visible labels count, so a message that is present but hidden would not pass.
  for (QLabel *label : dialog->findChildren<QLabel *>())
    if (label->isVisible()) shown.append(label->text());
  QVERIFY2(shown.contains("not good"), qPrintable(shown.join("|")));
  // The refused text is selected for the user to type over.
  QTest::keyClicks(dialog->findChild<QLineEdit *>(), "br0");
  // Had the typing been added to the refused text, the answer would be "brbr0". The cancelling
  // rows show that a refusal does not stop a later cancel from replying once.
  give(dialog, how);
  QCOMPARE(replies().size(), size_t(1));
  QCOMPARE(replies().front().text, answered ? QString("br0") : QString());
}

// Opened as first and second but answered the other way round. Replies come in the order of the
// answers, and the data pointer tells whose each one is.
void toolkit_test::requests_open_together() {
  int first = 1, second = 2;
  auto *a = static_cast<QDialog *>(
      request_dialog(&window_, "first", "", 16, false, record_reply, &first));
  auto *b = static_cast<QDialog *>(
      request_dialog(&window_, "second", "", 16, false, record_reply, &second));
  QVERIFY(a->isVisible() && b->isVisible());
  QTest::keyClicks(b->findChild<QLineEdit *>(), "two");
  give(b, answer::ok_button);
  give(a, answer::cancel_button);
  QCOMPARE(replies().size(), size_t(2));
  QCOMPARE(replies()[0].data, &second);
  QCOMPARE(replies()[0].text, QString("two"));
  QCOMPARE(replies()[1].data, &first);
  QVERIFY(!replies()[1].answered);
}

// The owner is also the data, so a late reply would carry a dangling pointer. The dialog must be
// gone as soon as the delete returns, before events are processed.
void toolkit_test::request_closed_with_its_owner_never_replies() {
  auto *owner = new QObject;
  QPointer<QWidget> dialog =
      request_dialog(&window_, "Interface name", "eth0", 16, false, record_reply, owner, owner);
  QVERIFY(dialog->isVisible());
  delete owner;
  QVERIFY(dialog.isNull());
  QApplication::processEvents();
  QVERIFY(replies().empty());
}

// A request whose check refuses "bad": the refusal shows and the request stays with the text.
text_and_choice_request checked_request(std::vector<std::string> *got) {
  // Here an empty string from the check means accepted. The last function stores through got, so
  // the vector must outlive the request.
  return {"Add an entry",
          "Address",
          "bad",
          0,
          "Port",
          {"v1", "v2"},
          "v2",
          [](const std::string &text, const std::string &) {
            return text == "bad" ? std::string("not good") : std::string();
          },
          [got](const std::string &text, const std::string &choice) {
            got->push_back(text + " " + choice);
          }};
}

void toolkit_test::choice_request_checks_then_replies_once_data() { request_replies_once_data(); }

void toolkit_test::choice_request_checks_then_replies_once() {
  QFETCH(answer, how);
  QFETCH(bool, answered);
  std::vector<std::string> got;
  auto *dialog = static_cast<QDialog *>(request_text_and_choice(&window_, checked_request(&got)));
  QCOMPARE(dialog->findChild<QComboBox *>()->currentText(), QString("v2"));
  give(dialog, answer::ok_button);
  QVERIFY(dialog->isVisible());
  QVERIFY(got.empty());
  QStringList shown;
  for (QLabel *label : dialog->findChildren<QLabel *>())
    if (label->isVisible()) shown.append(label->text());
  // The whole list is compared, so the refusal must appear once, after the request's own labels.
  QCOMPARE(shown, QStringList({"Add an entry", "Address", "Port", "not good"}));
  QCOMPARE(dialog->findChild<QLineEdit *>()->text(), QString("bad"));
  QTest::keyClicks(dialog->findChild<QLineEdit *>(), "good");
  // Moves from the preset "v2" to "v1", so the result proves that the current choice is handed
  // over, not the initial one.
  dialog->findChild<QComboBox *>()->setCurrentIndex(0);
  give(dialog, how);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // A cancel leaves the list empty: unlike the plain text request, this one does not call its
  // handler with null.
  QCOMPARE(got, answered ? std::vector<std::string>{"good v1"} : std::vector<std::string>{});
  QVERIFY(window_.findChildren<QDialog *>().isEmpty());
}

void toolkit_test::choice_request_closed_with_its_owner_never_replies() {
  std::vector<std::string> got;
  auto *owner = new QObject;
  text_and_choice_request request = checked_request(&got);
  // A text the check accepts, so that a reply made on closing would reach got and not be stopped
  // by the check.
  request.initial_text = "good";
  QPointer<QWidget> dialog = request_text_and_choice(&window_, std::move(request), owner);
  delete owner;
  QVERIFY(dialog.isNull());
  QApplication::processEvents();
  QVERIFY(got.empty());
}

void toolkit_test::every_stock_icon_has_a_picture_data() {
  QTest::addColumn<QString>("name");
  for (const char *name :
       {"Add", "Remove", "Properties", "Refresh", "Close", "Quit", "About", "Stack"})
    QTest::newRow(name) << name;
}

void toolkit_test::every_stock_icon_has_a_picture() {
  QFETCH(QString, name);
  QIcon icon;
  QVERIFY(stock_icon(name.toLatin1().constData(), &icon));
  QVERIFY(!icon.isNull());
  const QImage picture = icon.pixmap(18, 18).toImage();
  QVERIFY(!picture.isNull());
  // Something is drawn: not every pixel is transparent.
  bool drawn = false;
  // Uses the picture's own size, which need not be the 18 x 18 asked for, and stops at the first
  // pixel that is not fully transparent.
  for (int y = 0; y < picture.height() && !drawn; ++y)
    for (int x = 0; x < picture.width() && !drawn; ++x) drawn = qAlpha(picture.pixel(x, y)) > 0;
  QVERIFY(drawn);
  QIcon unknown;
  QVERIFY(!stock_icon("Unknown", &unknown));
  QVERIFY(unknown.isNull());
}

void toolkit_test::stack_icon_pixel_for_pixel() {
  QIcon icon;
  stack_icon(&icon);
  // A fixed format makes the pixels comparable with the expected values. The size is checked
  // before the loops, which read up to row and column 20.
  const QImage picture = icon.pixmap(20, 20).toImage().convertToFormat(QImage::Format_ARGB32);
  QCOMPARE(picture.size(), QSize(20, 20));
  for (int row = 1; row <= 20; ++row)
    for (int column = 1; column <= 20; ++column) {
      const QRgb actual = picture.pixel(column - 1, row - 1);
      const QRgb expected = expected_stack_pixel(row, column);
      // For a clear pixel only the alpha counts, since its colour cannot be seen; the others must
      // match exactly, alpha included.
      if (qAlpha(expected) == 0)
        QVERIFY2(qAlpha(actual) == 0, qPrintable(QString("row %1 column %2").arg(row).arg(column)));
      else
        QVERIFY2(actual == expected, qPrintable(QString("row %1 column %2").arg(row).arg(column)));
    }
}

QTEST_MAIN(toolkit_test)
#include "toolkit_test.moc"
