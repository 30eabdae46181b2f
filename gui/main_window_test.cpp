// Tests of the main window as a user meets it, on real bridges in a network namespace of
// the test's own.
#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <QContextMenuEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QtTest>

#include "bridge.h"
#include "bridgelib.h"
#include "kernel_view.h"
#include "main_window.h"
#include "notifier.h"
#include "port.h"
#include "qt_test_main.h"
#include "sandbox.h"
#include "shell_test_support.h"
#include "stack.h"
#include "toolkit/column_list.h"

namespace {

// Where a user can choose a command.
enum class entry_point { menu, toolbar, popup };

// Indexed by int(entry_point), so the order has to follow the enum. The texts also name data rows,
// as in "edit from toolbar".
const char *const entry_point_names[] = {"menu", "toolbar", "popup"};

// Returns the first action that matches, or nullptr. The mnemonic marks are taken out before the
// comparison, so "&Edit" answers to "Edit". iconText, which Qt derives from the text without its
// trailing dots when none is set, lets a label match with or without them.
QAction *find_action(const QList<QAction *> &actions, const QString &label) {
  for (QAction *action : actions) {
    QString text = action->text();
    text.remove(u'&');
    if (text == label || action->iconText() == label) return action;
  }
  return nullptr;
}

// The texts of one column of the list, top to bottom.
QStringList column(const QTreeWidget *list, int column) {
  // Reads the items by their position in the tree, so the result follows the sorting that is in
  // force and not the order of insertion.
  QStringList texts;
  for (int row = 0; row < list->topLevelItemCount(); ++row)
    texts.append(list->topLevelItem(row)->text(column));
  return texts;
}

// Gives nullptr both when no title matches and when the matching entry holds no menu.
QMenu *menu_bar_menu(const QString &title) {
  QAction *action = find_action(ma.app->menuBar()->actions(), title);
  return action ? action->menu() : nullptr;
}

// Opens the menu-bar menu that holds label and clicks the entry, as a user does.
bool choose_from_menu(const QString &label) {
  // Goes through the menus in the bar's order and takes the first that holds the label. True means
  // that the entry was clicked, not that its command did anything: a click on an insensitive entry
  // also returns true.
  for (QAction *top : ma.app->menuBar()->actions()) {
    QMenu *menu = top->menu();
    // An entry of the bar without a menu of its own is passed over, not dereferenced.
    QAction *action = menu ? find_action(menu->actions(), label) : nullptr;
    if (!action) continue;
    QTest::mouseClick(ma.app->menuBar(), Qt::LeftButton, {},
                      ma.app->menuBar()->actionGeometry(top).center());
    // The entry can only be hit once the menu is on screen, so a menu that does not open within
    // the wait counts as a failure to choose.
    if (!QTest::qWaitFor([menu] { return menu->isVisible(); })) return false;
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    return true;
  }
  return false;
}

// An action has no geometry of its own in a toolbar: the click goes to the button that the toolbar
// made for it. A missing toolbar, action or button gives false.
bool choose_from_toolbar(const QString &label) {
  auto *toolbar = ma.app->findChild<QToolBar *>();
  QAction *action = toolbar ? find_action(toolbar->actions(), label) : nullptr;
  QWidget *button = action ? toolbar->widgetForAction(action) : nullptr;
  if (!button) return false;
  QTest::mouseClick(button, Qt::LeftButton);
  return true;
}

// A right click on the list, then a click on the popup's entry.
bool choose_from_popup(const QString &label) {
  // A tree widget is a scroll area, whose viewport is the widget that the pointer is over. The
  // event therefore goes there, with the same point in both viewport and screen coordinates.
  QWidget *viewport = ma.bridge_clist->viewport();
  const QPoint where(5, 5);
  QContextMenuEvent event(QContextMenuEvent::Mouse, where, viewport->mapToGlobal(where));
  QApplication::sendEvent(viewport, &event);
  QMenu *popup = ma.popup_menu;
  if (!QTest::qWaitFor([popup] { return popup->isVisible(); })) return false;
  // Looked up after the popup has opened, since actionGeometry is only of use for a menu that is
  // laid out.
  QAction *action = find_action(popup->actions(), label);
  if (!action) return false;
  QTest::mouseClick(popup, Qt::LeftButton, {}, popup->actionGeometry(action).center());
  return true;
}

// Indexed by int(entry_point) like the names above: menu, toolbar, popup. A new entry point needs
// its place in the enum and in both tables.
bool (*const choosers[])(const QString &label) = {choose_from_menu, choose_from_toolbar,
                                                  choose_from_popup};

bool choose(entry_point where, const QString &label) { return choosers[int(where)](label); }

// Sorted, so that comparisons with kernel_bridges do not depend on the order of the rows.
// Duplicate names stay, and would show as a difference.
QStringList listed_names() {
  QStringList names;
  for (const QStringList &row : list_rows()) names.append(row.front());
  names.sort();
  return names;
}

// What the kernel holds, read with iproute2.
QStringList kernel_bridges() {
  // Sorted like listed_names. It does not go through the model under test, so a bridge missing
  // from bridge_list still shows up here.
  QStringList names;
  for (const kernel_view::json &link : kernel_view::ip_links("type bridge").items)
    names.append(QString::fromStdString(link["ifname"].text));
  names.sort();
  return names;
}

// The kernel's bridge id "8000.0200000000a1" in the list's form 8000.02:00:00:00:00:a1.
QString kernel_bridge_id(const std::string &name) {
  // For "8000.0200000000a1", 17 characters long, the first 5 give "8000." and the loop takes pairs
  // at 5, 7, 9, 11, 13 and 15. A colon follows a pair only while more text remains: at 15 the next
  // position is 17, the length, so "a1" ends the text.
  QString id = QString::fromStdString(kernel_view::sysfs(name + "/bridge/bridge_id"));
  QString shown = id.left(5);
  for (int i = 5; i < id.size(); i += 2) shown += id.mid(i, 2) + (i + 2 < id.size() ? ":" : "");
  return shown;
}

// The line entry tells a request from a question box, and the visibility test leaves out a request
// that has closed but is not deleted yet. Only descendants of the main window are searched.
QDialog *open_request() {
  for (QDialog *dialog : ma.app->findChildren<QDialog *>())
    if (dialog->isVisible() && dialog->findChild<QLineEdit *>()) return dialog;
  return nullptr;
}

// Types name into the open request and presses its OK (or Cancel) button.
bool answer_request(const QString &name, QDialogButtonBox::StandardButton button) {
  // The waiting condition also stores the dialog it found, so that the rest works on that very
  // dialog. True says only that the button was pressed: a request that refuses its text is still
  // open afterwards.
  QDialog *dialog = nullptr;
  if (!QTest::qWaitFor([&dialog] { return (dialog = open_request()) != nullptr; })) return false;
  // The text goes in as key events, one UTF-16 unit at a time, so a limit on the entry acts at the
  // very character that would exceed it. A character outside the basic plane would arrive in two
  // halves.
  auto *entry = dialog->findChild<QLineEdit *>();
  // keyClicks knows ASCII keys only; other characters arrive as text of an unnamed key.
  for (const QChar c : name)
    QTest::sendKeyEvent(QTest::Click, entry, Qt::Key_unknown, QString(c), Qt::NoModifier);
  QTest::mouseClick(dialog->findChild<QDialogButtonBox *>()->button(button), Qt::LeftButton);
  return true;
}

// Removes CAP_NET_ADMIN from the effective and permitted sets of this process.
bool drop_net_admin() {
  // Version 3 of the interface splits the 64 capability bits over two data records, so the array
  // must have two entries even though CAP_NET_ADMIN lies in the first. The 0 is the process id and
  // stands for the caller itself.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Both sets have to lose the bit. Left in permitted, it could be raised again, and taken from
  // permitted alone, it would make capset fail, since effective must stay within permitted.
  data[0].effective &= ~(1u << CAP_NET_ADMIN);
  data[0].permitted &= ~(1u << CAP_NET_ADMIN);
  return syscall(SYS_capset, &header, data) == 0;
}

// Runs what in a child without CAP_NET_ADMIN; returns the reports it saw, or a failure text.
QStringList reports_without_privileges(const std::function<bool()> &what) {
  // A dropped capability cannot be taken back, so it is dropped in a child and the test process
  // keeps its own for the cases that follow. The two failure texts match no expected report, so a
  // comparison fails and shows which step went wrong.
  const std::string out = sandbox::in_child([&what] {
    if (!drop_net_admin()) return std::string("capset failed");
    if (!what()) return std::string("command not reached");
    return shown_reports(ma.app, false).join(u'\n').toStdString();
  });
  // With no reports the child's text is empty, and skipping empty parts makes that an empty list
  // instead of a list with one empty string.
  return QString::fromStdString(out).split(u'\n', Qt::SkipEmptyParts);
}

// Taken from the C library, so that the expected message agrees with whatever wording strerror
// gives where the tests run.
QString system_text(int code) { return QString::fromUtf8(std::strerror(code)); }

// Titles of the visible top-level windows.
QStringList visible_windows() {
  QStringList titles;
  for (QWidget *window : QApplication::topLevelWidgets())
    if (window->isVisible()) titles.append(window->windowTitle());
  return titles;
}

}  // namespace

// Lets QVariant carry the enum, which addColumn and QFETCH need. The macro has to stand at global
// scope, after the type.
Q_DECLARE_METATYPE(entry_point)

class main_window_test : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls init and cleanup around every case, and around each row of a case with data. A
  // slot ending in _data fills the table for the slot of the same name and runs before init, so it
  // cannot use the main window.
  void init();
  void cleanup();

  void list_shows_every_bridge();
  void add_through_request_dialog_data();
  void add_through_request_dialog();
  void add_cancelled_does_nothing();
  void add_existing_name();
  void add_entry_takes_fifteen_bytes_data();
  void add_entry_takes_fifteen_bytes();
  void add_refuses_names_the_kernel_refuses_data();
  void add_refuses_names_the_kernel_refuses();
  void add_fifteen_characters();
  void delete_bridge_that_is_up();
  void delete_bridge_gone_outside();
  void delete_asks_first();
  void delete_is_insensitive_without_a_selection();
  void activating_a_row_opens_its_dialog();
  void columns_sort_and_tell_up_and_ports();
  void a_change_rewrites_its_own_row();
  void no_selection_messages_data();
  void no_selection_messages();
  void refresh_shows_bridge_made_outside();
  void edit_opens_a_dialog_each_time();
  void stack_opens_a_window_each_time();
  void about_box_each_time();
  void menu_hints_in_status_bar_only();
  void program_ends_data();
  void program_ends();
  void names_are_bytes();
  void without_privileges_data();
  void without_privileges();

 private:
  std::string make_bridge(const std::string &options = "");
};

// QFAIL returns from this function only. No window is built when the case's surroundings could not
// be set up.
void main_window_test::init() {
  const std::string failure = enter_case();
  if (!failure.empty()) QFAIL(failure.c_str());
  // The order matters: pontil_construct_bridge_list needs ma.bridge_clist, which the first call
  // creates. The wait at the end is there because the cases click on the window.
  pontil_construct_main_window();
  pontil_construct_bridge_list();
  QVERIFY(QTest::qWaitForWindowExposed(ma.app));
}

// Takes down in the reverse order of use: the other windows, the kernel's bridges, the model, then
// the main window. The first loop ends because deleting a stack window lowers the count, so index
// 0 is the next one each time.
void main_window_test::cleanup() {
  while (pontil_stack_window_count() > 0) delete pontil_stack_window_nth(0)->window;
  // Dialogs free their records when closed, not when merely deleted.
  for (QWidget *window : QApplication::topLevelWidgets())
    if (window != ma.app && window->isVisible()) window->close();
  // Widgets closed with deleteLater are freed by an event that otherwise waits for an event loop.
  // Sending it here frees them while ma.app and the model still exist.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (const QString &name : kernel_bridges()) sandbox::run("ip link del " + name.toStdString());
  // Empties the model, so nothing of this namespace outlives it.
  br_refresh();
  // The window takes its child widgets with it, so the pointers in ma would dangle. A fresh
  // main_app leaves none of them for the next init.
  delete ma.app;
  ma = main_app{};
}

// The bridge exists in the kernel only. The list shows it after the next refresh, and several
// cases depend on that gap.
std::string main_window_test::make_bridge(const std::string &options) {
  const std::string name = sandbox::unique_name("br");
  sandbox::must("ip link add name " + name + " type bridge " + options);
  return name;
}

void main_window_test::list_shows_every_bridge() {
  // 4096 is 0x1000, and the priority makes up the first four hex digits of a bridge identifier:
  // hence the "1000." that is expected below.
  const std::string stp = make_bridge("stp_state 1 priority 4096");
  const std::string plain = make_bridge("stp_state 0");
  sandbox::must("ip link set " + plain + " address 02:00:00:00:00:a1");
  pontil_refresh_bridge_list(nullptr, nullptr);
  // A set, because the order of the rows is not under test here. The size is compared as well,
  // since a bridge listed twice would vanish in the set.
  std::set<QStringList> expected = {
      {QString::fromStdString(stp), kernel_bridge_id(stp), "yes"},
      {QString::fromStdString(plain), kernel_bridge_id(plain), "no"},
  };
  const QList<QStringList> rows = list_rows();
  QCOMPARE(std::set<QStringList>(rows.begin(), rows.end()), expected);
  QCOMPARE(rows.size(), 2);
  // These two look at the expected values themselves: they show that the kernel took the address
  // and the priority, so that the comparison above was made on distinctive identifiers.
  QVERIFY(kernel_bridge_id(plain).endsWith("02:00:00:00:00:a1"));
  QVERIFY(kernel_bridge_id(stp).startsWith("1000."));
}

void main_window_test::add_through_request_dialog_data() {
  QTest::addColumn<entry_point>("where");
  for (entry_point where : {entry_point::menu, entry_point::toolbar, entry_point::popup})
    QTest::newRow(entry_point_names[int(where)]) << where;
}

void main_window_test::add_through_request_dialog() {
  QFETCH(entry_point, where);
  const QString name = QString::fromStdString(sandbox::unique_name("new"));
  QVERIFY(choose(where, "Add Bridge"));
  QVERIFY(answer_request(name, QDialogButtonBox::Ok));
  // Compared without a wait, so the case also demands that the bridge is made and the list re-read
  // by the time the click on OK returns.
  QCOMPARE(kernel_bridges(), QStringList{name});
  QCOMPARE(listed_names(), QStringList{name});
  // Column 2 is the STP state: a bridge made with nothing but a name has it off.
  QCOMPARE(list_rows().front().at(2), QString("no"));
  QVERIFY(shown_reports(ma.app).isEmpty());
  QCOMPARE(open_request(), nullptr);
}

void main_window_test::add_cancelled_does_nothing() {
  // The whole link listing is compared, not just the bridges, so a stray interface of another type
  // would be noticed too.
  const std::string before = sandbox::capture("ip -o link show");
  QVERIFY(choose(entry_point::menu, "Add Bridge"));
  QVERIFY(answer_request("cancelled0", QDialogButtonBox::Cancel));
  QCOMPARE(sandbox::capture("ip -o link show"), before);
  QVERIFY(shown_reports(ma.app).isEmpty());
  QCOMPARE(clist_row_count(ma.bridge_clist), 0);
}

void main_window_test::add_existing_name() {
  // The name belongs to a veth end, not to a bridge: interface names are shared by devices of
  // every type, so the kernel answers EEXIST and add_bridge picks the message that speaks of a
  // device.
  const std::string taken = sandbox::unique_name("veth");
  sandbox::make_veth({taken, taken + "p"});
  QVERIFY(choose(entry_point::menu, "Add Bridge"));
  QVERIFY(answer_request(QString::fromStdString(taken), QDialogButtonBox::Ok));
  QCOMPARE(shown_reports(ma.app),
           QStringList{QString::fromStdString(
               "Device '" + taken + "' already exists; can't create bridge with the same name")});
  // The veth must not be listed as a bridge, and a failed add leaves the list empty.
  QCOMPARE(clist_row_count(ma.bridge_clist), 0);
  QVERIFY(kernel_bridges().isEmpty());
}

// The entry takes no more than the kernel's 15 bytes, which it would refuse ("Invalid argument").
void main_window_test::add_entry_takes_fifteen_bytes_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("made");
  // The sixteenth letter, "p", is the one that does not fit.
  QTest::newRow("16 characters") << "abcdefghijklmnop"
                                 << "abcdefghijklmno";
  // Fourteen letters and an e acute, which takes two bytes in UTF-8, make 16 bytes. The accented
  // letter is dropped whole, leaving 14 bytes: keeping its first byte would fill the 15 but break
  // the character.
  QTest::newRow("15 characters, 16 bytes")
      << QString::fromUtf8("abcdefghijklmn\u00e9") << "abcdefghijklmn";
  // Thirteen letters and the two bytes make exactly 15, so nothing is dropped. Counting characters
  // instead of bytes would pass this row but not the one before.
  QTest::newRow("14 bytes and a character of 2")
      << QString::fromUtf8("abcdefghijklm\u00e9") << QString::fromUtf8("abcdefghijklm\u00e9");
}

void main_window_test::add_entry_takes_fifteen_bytes() {
  QFETCH(QString, typed);
  QFETCH(QString, made);
  QVERIFY(choose(entry_point::menu, "Add Bridge"));
  QVERIFY(answer_request(typed, QDialogButtonBox::Ok));
  QVERIFY(shown_reports(ma.app).isEmpty());
  QCOMPARE(kernel_bridges(), QStringList{made});
}

// A name that the kernel would refuse is refused in the request before anything is sent, with
// the rule it breaks; the request stays open with the text. iproute2 refuses each of them too.
void main_window_test::add_refuses_names_the_kernel_refuses_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("rule");
  const QString white = "An interface name cannot contain spaces or other white space.";
  const QString latin1_space =
      "An interface name cannot contain the byte 0xa0, which the kernel takes for white space "
      "(it ends characters such as \u00e0 and the no-break space).";
  // clang-format off
  QTest::newRow("empty") << "" << "An interface name cannot be empty.";
  QTest::newRow("space") << "br 0" << white;
  // The space at the end is reported rather than trimmed: the name stays as it was typed.
  QTest::newRow("trailing space") << "br0 " << white;
  // The escape takes four digits, so the name is "br", a no-break space and "0". The space is c2
  // a0 in UTF-8, and its second byte breaks the rule.
  QTest::newRow("no-break space") << QString::fromUtf8("br\u00a00") << latin1_space;
  // A letter and no space at all, but its UTF-8 form is c3 a0, which ends in the same byte.
  QTest::newRow("a grave") << QString::fromUtf8("br\u00e0") << latin1_space;
  QTest::newRow("slash") << "a/b" << "An interface name cannot contain '/'.";
  QTest::newRow("colon") << "br0:1" << "An interface name cannot contain ':'.";
  // As names of directory entries, "." and ".." could not stand for an interface in sysfs.
  QTest::newRow("dot") << "." << "An interface name cannot be '.' or '..'.";
  QTest::newRow("dot dot") << ".." << "An interface name cannot be '.' or '..'.";
  // clang-format on
}

void main_window_test::add_refuses_names_the_kernel_refuses() {
  QFETCH(QString, name);
  QFETCH(QString, rule);
  QVERIFY(choose(entry_point::menu, "Add Bridge"));
  QVERIFY(answer_request(name, QDialogButtonBox::Ok));
  // Still being open after OK is the first sign of the refusal: an accepted name closes the
  // request.
  QDialog *request = open_request();
  QVERIFY(request);
  QCOMPARE(request->findChild<QLineEdit *>()->text(), name);
  // Only labels on screen count, so a rule that is set on a hidden label would not pass. The list
  // is printed on failure to show what the user saw instead.
  QStringList shown;
  for (QLabel *label : request->findChildren<QLabel *>())
    if (label->isVisible()) shown.append(label->text());
  QVERIFY2(shown.contains(rule), qPrintable(shown.join(" | ")));
  QVERIFY(shown_reports(ma.app).isEmpty());
  QVERIFY(kernel_bridges().isEmpty());
  request->reject();
  // The quotes hand the shell each name as one argument, spaces and the empty name included. A
  // non-zero exit means that iproute2 made no bridge of it, and its error text is thrown away as
  // expected noise.
  QVERIFY(sandbox::run("ip link add name '" + name.toStdString() + "' type bridge 2>/dev/null") !=
          0);
  QVERIFY(kernel_bridges().isEmpty());
}

// The longest name there can be, IFNAMSIZ - 1 bytes, has to reach the kernel and come back into
// the list uncut.
void main_window_test::add_fifteen_characters() {
  QVERIFY(choose(entry_point::menu, "Add Bridge"));
  QVERIFY(answer_request("abcdefghijklmno", QDialogButtonBox::Ok));
  QVERIFY(shown_reports(ma.app).isEmpty());
  QCOMPARE(kernel_bridges(), QStringList{"abcdefghijklmno"});
  QCOMPARE(listed_names(), QStringList{"abcdefghijklmno"});
}

// A bridge that is up is taken down and deleted on one yes; Cancel leaves it up. One that came
// up after the list was read is refused by the kernel, and that is said.
void main_window_test::delete_bridge_that_is_up() {
  const std::string name = make_bridge();
  const QString listed = QString::fromStdString(name);
  sandbox::must("ip link set " + name + " up");
  // The refresh after the bridge went up is what puts the state into the model, and so selects the
  // question that offers to take it down.
  pontil_refresh_bridge_list(nullptr, nullptr);
  // Cancel comes first, so that the same bridge is still there, and still up, for the second
  // round, which deletes it.
  for (bool act : {false, true}) {
    QVERIFY(select_listed_bridge(listed));
    QVERIFY(choose(entry_point::menu, "Delete Bridge"));
    QMessageBox *question = open_question(ma.app);
    QVERIFY(question);
    QCOMPARE(question->text(), "Bridge '" + listed + "' is up. Take it down and delete it?");
    QCOMPARE(question->defaultButton(), question->button(QMessageBox::Cancel));
    QVERIFY(answer_question(ma.app, act));
    QVERIFY(!open_question(ma.app));
    QCOMPARE(kernel_bridges(), act ? QStringList{} : QStringList{listed});
  }
  QVERIFY(shown_reports(ma.app).isEmpty());
  QCOMPARE(clist_row_count(ma.bridge_clist), 0);

  // The other order: refreshed while down, then brought up. The model still says down, so
  // pontil_del_bridge asks the plain question and nothing takes the bridge down. The kernel then
  // answers EBUSY.
  sandbox::must("ip link add name " + name + " type bridge");
  pontil_refresh_bridge_list(nullptr, nullptr);
  sandbox::must("ip link set " + name + " up");
  QVERIFY(select_listed_bridge(listed));
  QVERIFY(choose(entry_point::toolbar, "Delete Bridge"));
  QCOMPARE(open_question(ma.app)->text(), "Delete bridge '" + listed + "'?");
  QVERIFY(answer_question(ma.app));
  QCOMPARE(shown_reports(ma.app),
           QStringList{"Bridge '" + listed + "' is still up; can't delete it"});
  QCOMPARE(kernel_bridges(), QStringList{listed});
}

void main_window_test::delete_bridge_gone_outside() {
  const std::string name = make_bridge();
  pontil_refresh_bridge_list(nullptr, nullptr);
  sandbox::must("ip link del " + name);
  // The row is still there to select, since the deletion outside was not followed by a refresh.
  // The command then meets ENXIO.
  QVERIFY(select_listed_bridge(QString::fromStdString(name)));
  QVERIFY(choose(entry_point::popup, "Delete Bridge"));
  QVERIFY(answer_question(ma.app));
  QCOMPARE(shown_reports(ma.app), QStringList{QString::fromStdString(
                                      "Can't delete bridge, bridge '" + name + "' doesn't exist")});
  // A failure leaves the list as it was.
  QCOMPARE(listed_names(), QStringList{QString::fromStdString(name)});
}

// Delete asks first, with Cancel the default: Enter, Escape and Cancel change nothing.
void main_window_test::delete_asks_first() {
  const std::string name = make_bridge();
  pontil_refresh_bridge_list(nullptr, nullptr);
  // 0 is no key: it stands for a click on Cancel. Enter presses the default button, which is why
  // the case first checks that this is Cancel.
  for (int key : {int(Qt::Key_Return), int(Qt::Key_Escape), 0}) {
    QVERIFY(select_listed_bridge(QString::fromStdString(name)));
    QVERIFY(choose(entry_point::toolbar, "Delete Bridge"));
    QMessageBox *question = open_question(ma.app);
    QVERIFY(question);
    QCOMPARE(question->text(), QString::fromStdString("Delete bridge '" + name + "'?"));
    QCOMPARE(question->defaultButton(), question->button(QMessageBox::Cancel));
    if (key)
      QTest::keyClick(question, Qt::Key(key));
    else
      QVERIFY(answer_question(ma.app, false));
    // Frees a question that has closed, so that the next check and the next round cannot come upon
    // the old one.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!open_question(ma.app));
    QCOMPARE(kernel_bridges(), QStringList{QString::fromStdString(name)});
  }
  QVERIFY(shown_reports(ma.app).isEmpty());
}

void main_window_test::no_selection_messages_data() {
  QTest::addColumn<entry_point>("where");
  QTest::addColumn<QString>("command");
  QTest::addColumn<QString>("message");
  // Delete Bridge has no rows here, as its entries are insensitive without a selection and could
  // not be chosen.
  for (entry_point where : {entry_point::menu, entry_point::toolbar, entry_point::popup}) {
    const std::string place = entry_point_names[int(where)];
    // clang-format off
    QTest::newRow(("edit from " + place).c_str())
        << where << "Edit Bridge" << "Please select a bridge.";
    // clang-format on
  }
}

void main_window_test::no_selection_messages() {
  QFETCH(entry_point, where);
  QFETCH(QString, command);
  QFETCH(QString, message);
  // With a bridge in the list, the message can only come from the missing selection and not from
  // an empty list.
  make_bridge();
  pontil_refresh_bridge_list(nullptr, nullptr);
  ma.bridge_clist->clearSelection();
  // Has to exist before the command runs, because it collects the checks that fail while it is in
  // place. The command is expected to fail exactly one, about the selection.
  check_capture capture;
  QVERIFY(choose(where, command));
  QCOMPARE(shown_reports(ma.app), QStringList{message});
  QCOMPARE(check_capture::expressions(), QStringList{"selection != NULL"});
  QCOMPARE(kernel_bridges().size(), 1);
}

// In the menu, the toolbar and the popup alike; its handler still says why, asked without
// an entry.
void main_window_test::delete_is_insensitive_without_a_selection() {
  const std::string name = make_bridge();
  pontil_refresh_bridge_list(nullptr, nullptr);
  // Reads the states anew on each call, in the order menu, toolbar, popup, so the three
  // comparisons follow the selection as it changes.
  const auto sensitive = [] {
    QList<bool> states;
    QAction *in_menu = find_action(menu_bar_menu("Edit")->actions(), "Delete Bridge");
    QAction *in_toolbar = find_action(ma.app->findChild<QToolBar *>()->actions(), "Delete Bridge");
    QAction *in_popup = find_action(ma.popup_menu->actions(), "Delete Bridge");
    for (QAction *action : {in_menu, in_toolbar, in_popup}) states.append(action->isEnabled());
    return states;
  };
  // No selection has been made yet: the state is the one that pontil_construct_main_window sets by
  // calling follow_selection itself.
  QCOMPARE(sensitive(), QList<bool>({false, false, false}));
  QVERIFY(select_listed_bridge(QString::fromStdString(name)));
  QCOMPARE(sensitive(), QList<bool>({true, true, true}));
  ma.bridge_clist->clearSelection();
  QCOMPARE(sensitive(), QList<bool>({false, false, false}));
  check_capture capture;
  // Called directly, because an insensitive entry cannot be clicked.
  pontil_del_bridge(nullptr, nullptr);
  QCOMPARE(shown_reports(ma.app), QStringList{"Please select a bridge to delete."});
}

void main_window_test::activating_a_row_opens_its_dialog() {
  const std::string name = make_bridge();
  pontil_refresh_bridge_list(nullptr, nullptr);
  QVERIFY(select_listed_bridge(QString::fromStdString(name)));
  QWidget *viewport = ma.bridge_clist->viewport();
  // There is one bridge, so its row is item 0. The rectangle is in the viewport's coordinates, so
  // the mouse events go to the viewport too.
  const QPoint row = ma.bridge_clist->visualItemRect(ma.bridge_clist->topLevelItem(0)).center();
  const QString title = QString::fromStdString("Bridge [" + name + "] - Configuration");
  const auto open = [&title] {
    int n = 0;
    for (QWidget *window : QApplication::topLevelWidgets())
      if (window->isVisible() && window->windowTitle() == title) ++n;
    return n;
  };
  // The press that a double click follows, which QTest leaves out.
  QTest::mousePress(viewport, Qt::LeftButton, {}, row);
  QTest::mouseDClick(viewport, Qt::LeftButton, {}, row);
  // Exactly one: the press and the double click together must count as a single activation.
  QCOMPARE(open(), 1);
  // The row is still current, so Return activates it again and opens a second dialog beside the
  // first.
  QTest::keyClick(ma.bridge_clist, Qt::Key_Return);
  QCOMPARE(open(), 2);
}

// Rows come in the model's order until a title is clicked; Up and Ports follow the Parts'
// three columns.
void main_window_test::columns_sort_and_tell_up_and_ports() {
  // Made in an order that is neither ascending nor descending, so that a sort in either direction
  // has something to move.
  sandbox::must("ip link add name mb type bridge");
  sandbox::must("ip link add name zb type bridge");
  sandbox::must("ip link add name ab type bridge");
  // The veth end becomes the one port of zb, so both the Up and the Ports column tell zb from the
  // other two.
  sandbox::make_veth({.end = "zv", .peer = "zvp", .master = "zb", .up = true});
  sandbox::must("ip link set zb up");
  pontil_refresh_bridge_list(nullptr, nullptr);
  QStringList model_order;
  for (const bridge *br = bridge_list; br; br = br->next) model_order.append(br->ifname);
  QCOMPARE(column(ma.bridge_clist, 0), model_order);
  QTreeWidgetItem *titles = ma.bridge_clist->headerItem();
  QCOMPARE(titles->text(3), QString("Up"));
  QCOMPARE(titles->text(4), QString("Ports"));
  QHeaderView *header = ma.bridge_clist->header();
  // A click on the first title sorts ascending. The three comparisons together show that rows move
  // whole: zb goes last and takes its "yes" and its "1" along.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(0) + 5, header->height() / 2));
  QCOMPARE(column(ma.bridge_clist, 0), QStringList({"ab", "mb", "zb"}));
  QCOMPARE(column(ma.bridge_clist, 3), QStringList({"no", "no", "yes"}));
  QCOMPARE(column(ma.bridge_clist, 4), QStringList({"0", "0", "1"}));
  // A second click on the same title turns the order round.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(0) + 5, header->height() / 2));
  QCOMPARE(column(ma.bridge_clist, 0), QStringList({"zb", "mb", "ab"}));
}

// A notice of one bridge rewrites its row alone: the other rows stay the items they were.
void main_window_test::a_change_rewrites_its_own_row() {
  for (const char *name : {"ra", "rb", "rc"})
    sandbox::must(std::string("ip link add name ") + name + " type bridge");
  pontil_refresh_bridge_list(nullptr, nullptr);
  // From here on the kernel's notices drive the list. The refresh comes before, so that the rows
  // compared below already exist.
  QVERIFY(pontil_listen_to_kernel());
  // Kept for their addresses: a rebuilt list would consist of new items, even with the same texts.
  QList<QTreeWidgetItem *> items;
  for (int row = 0; row < ma.bridge_clist->topLevelItemCount(); ++row)
    items.append(ma.bridge_clist->topLevelItem(row));
  // The kernel tells nothing of a bridge that is down but that it went up.
  sandbox::must("ip link set rb up");
  // The list is unsorted, so rewriting the row does not move it and the position stays good while
  // the next line waits for the notice.
  const int rb = int(column(ma.bridge_clist, 0).indexOf("rb"));
  QTRY_COMPARE(column(ma.bridge_clist, 3).at(rb), QString("yes"));
  for (int row = 0; row < items.size(); ++row)
    QCOMPARE(ma.bridge_clist->topLevelItem(row), items[row]);
  sandbox::must("ip link del rc");
  // Here the model has lost the bridge, and redraw_row takes its row away instead of rewriting it.
  QTRY_COMPARE(ma.bridge_clist->topLevelItemCount(), 2);
  QVERIFY(!column(ma.bridge_clist, 0).contains("rc"));
  // The listening ends before cleanup deletes the remaining bridges and the window.
  pontil_stop_listening();
}

void main_window_test::refresh_shows_bridge_made_outside() {
  const std::string first = make_bridge();
  pontil_refresh_bridge_list(nullptr, nullptr);
  QVERIFY(select_listed_bridge(QString::fromStdString(first)));
  const std::string second = make_bridge();
  // Nothing listens to the kernel in this case, so the second bridge stays unseen until the user
  // asks.
  QCOMPARE(listed_names(), QStringList{QString::fromStdString(first)});
  QVERIFY(choose(entry_point::menu, "Refresh"));
  QStringList both{QString::fromStdString(first), QString::fromStdString(second)};
  both.sort();
  QCOMPARE(listed_names(), both);
  // The user's own refresh clears the list and fills it again, which drops the selection. Only
  // changes that come from the kernel are meant to keep it.
  QVERIFY(clist_selection(ma.bridge_clist).empty());
  sandbox::must("ip link del " + first);
  QVERIFY(choose(entry_point::toolbar, "Refresh"));
  QCOMPARE(listed_names(), QStringList{QString::fromStdString(second)});
}

void main_window_test::edit_opens_a_dialog_each_time() {
  const std::string name = make_bridge();
  pontil_refresh_bridge_list(nullptr, nullptr);
  QVERIFY(select_listed_bridge(QString::fromStdString(name)));
  QVERIFY(choose(entry_point::menu, "Edit Bridge"));
  QVERIFY(select_listed_bridge(QString::fromStdString(name)));
  QVERIFY(choose(entry_point::popup, "Edit Bridge"));
  // Both dialogs carry the same title, so counting windows by title shows that the second command
  // opened another one instead of raising the first.
  const QString title = QString::fromStdString("Bridge [" + name + "] - Configuration");
  int open = 0;
  for (QWidget *window : QApplication::topLevelWidgets())
    if (window->isVisible() && window->windowTitle() == title) ++open;
  QCOMPARE(open, 2);
  QVERIFY(shown_reports(ma.app).isEmpty());
}

void main_window_test::stack_opens_a_window_each_time() {
  // Counted from the number already open, so that the case measures only its own three.
  const int before = pontil_stack_window_count();
  QVERIFY(choose(entry_point::menu, "Stack"));
  QVERIFY(choose(entry_point::toolbar, "Stack"));
  QVERIFY(choose(entry_point::popup, "Stack"));
  QCOMPARE(pontil_stack_window_count(), before + 3);
}

void main_window_test::about_box_each_time() {
  QVERIFY(choose(entry_point::menu, "About..."));
  QVERIFY(choose(entry_point::menu, "About..."));
  QList<QMessageBox *> boxes;
  for (QWidget *window : QApplication::topLevelWidgets())
    if (auto *box = qobject_cast<QMessageBox *>(window); box && box->objectName() == "about")
      boxes.append(box);
  QCOMPARE(boxes.size(), 2);
  // The boxes are not modal. A modal one would have kept the second command from being reached.
  QCOMPARE(QApplication::activeModalWidget(), nullptr);
  QVERIFY(boxes.front()->text().startsWith("pontil 0.0"));
  QVERIFY(boxes.front()->informativeText().contains(
      "pontil shows the Linux kernel's Ethernet bridges with their ports, spanning-tree state "
      "and forwarding tables, and creates and deletes bridges, attaches and detaches their "
      "ports and changes their spanning-tree settings."));
  QVERIFY(!boxes.front()->informativeText().contains("GNOME"));
}

void main_window_test::menu_hints_in_status_bar_only() {
  QMenu *edit = menu_bar_menu("Edit");
  QVERIFY(edit);
  QTest::mouseClick(ma.app->menuBar(), Qt::LeftButton, {},
                    ma.app->menuBar()->actionGeometry(edit->menuAction()).center());
  QVERIFY(QTest::qWaitFor([edit] { return edit->isVisible(); }));
  QAction *remove = find_action(edit->actions(), "Edit Bridge");
  // Hovering is enough to make the entry the active one, and nothing is chosen. The hint is the
  // entry's longer text from edit_menu.
  QTest::mouseMove(edit, edit->actionGeometry(remove).center());
  QTRY_COMPARE(ma.appbar->currentMessage(), QString("Edit The Selected Bridge"));
  edit->hide();
  // Without this a hint left over from the menu could be taken for one that the popup wrote.
  ma.appbar->clearMessage();

  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                          ma.bridge_clist->viewport()->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(ma.bridge_clist->viewport(), &event);
  QVERIFY(QTest::qWaitFor([] { return ma.popup_menu->isVisible(); }));
  QAction *popup_remove = find_action(ma.popup_menu->actions(), "Edit Bridge");
  QTest::mouseMove(ma.popup_menu, ma.popup_menu->actionGeometry(popup_remove).center());
  // That nothing appears cannot be waited for as a condition, so a hint gets a fixed 50 ms in
  // which it could show.
  QTest::qWait(50);
  // Shows that the pointer did reach the entry: otherwise the empty status bar below would prove
  // nothing.
  QCOMPARE(ma.popup_menu->activeAction(), popup_remove);
  QCOMPARE(ma.appbar->currentMessage(), QString());
  ma.popup_menu->hide();

  auto *toolbar = ma.app->findChild<QToolBar *>();
  QCOMPARE(find_action(toolbar->actions(), "Delete Bridge")->toolTip(),
           QString("Delete the selected bridge"));
}

void main_window_test::program_ends_data() {
  QTest::addColumn<QString>("how");
  // The second column is compared word for word in program_ends. A text that matches none of its
  // three branches would do nothing until the watchdog fires.
  QTest::newRow("File menu Exit") << "Exit menu";
  QTest::newRow("toolbar Exit") << "Exit button";
  QTest::newRow("window closed") << "close";
}

void main_window_test::program_ends() {
  QFETCH(QString, how);
  // With other windows open, only the program's own handler ends the loop; a property box
  // refuses to be asked to close.
  const std::string name = make_bridge();
  sandbox::make_veth({name + "v", name + "p", name});
  pontil_refresh_bridge_list(nullptr, nullptr);
  pontil_bridge_preferences(name.c_str(), &ma);
  pontil_port_preferences((name + "v").c_str(), name.c_str(), &ma);
  pontil_display_stack(nullptr, nullptr);
  // The main window, the bridge's dialog, the port's dialog and the stack window.
  QCOMPARE(visible_windows().size(), 4);
  // Queued, so that it runs inside the loop that exec starts below. A quit before that loop runs
  // would have no effect.
  QTimer::singleShot(0, [how] {
    if (how == "Exit menu") choose_from_menu("Exit");
    if (how == "Exit button") choose_from_toolbar("Exit");
    if (how == "close") ma.app->close();
  });
  // If nothing ends the loop within 5 seconds, the watchdog does, with exit code 1. A 0 from exec
  // therefore comes from the program's own way out, and the flag says so a second time.
  bool timed_out = false;
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [&timed_out] {
    timed_out = true;
    QCoreApplication::exit(1);
  });
  watchdog.start(5000);
  QCOMPARE(QApplication::exec(), 0);
  QVERIFY(!timed_out);
}

// Interface names are bytes: a name that is not UTF-8 shows decoded, and the commands act on
// the kernel's bytes, in the messages too.
void main_window_test::names_are_bytes() {
  // The byte e9 opens a three-byte sequence in UTF-8 and nothing follows it, so it decodes to the
  // replacement character. Encoded again, that gives ef bf bd, which is another name: a command
  // that used the shown text would not find this bridge.
  const std::string name = "lat\xe9";
  sandbox::must("ip link add '" + name + "' type bridge");
  pontil_refresh_bridge_list(nullptr, nullptr);
  const QString shown = QString::fromUtf8("lat\ufffd");
  QCOMPARE(listed_names(), QStringList{shown});
  QVERIFY(select_listed_bridge(shown));
  QVERIFY(choose(entry_point::menu, "Edit Bridge"));
  QVERIFY(shown_reports(ma.app).isEmpty());
  QCOMPARE(visible_windows().filter("Bridge [" + shown + "] - Configuration").size(), 1);

  // Brought up without a refresh, so the plain question comes and the kernel refuses the deletion.
  // That brings the name into an error message.
  sandbox::must("ip link set '" + name + "' up");
  QVERIFY(select_listed_bridge(shown));
  QVERIFY(choose(entry_point::toolbar, "Delete Bridge"));
  QVERIFY(answer_question(ma.app));
  QCOMPARE(shown_reports(ma.app),
           QStringList{"Bridge '" + shown + "' is still up; can't delete it"});
  sandbox::must("ip link set '" + name + "' down");
  QVERIFY(select_listed_bridge(shown));
  QVERIFY(choose(entry_point::popup, "Delete Bridge"));
  QVERIFY(answer_question(ma.app));
  QVERIFY(shown_reports(ma.app).isEmpty());
  // Asked with the raw bytes. An index of 0 means that no interface has the name.
  QCOMPARE(if_nametoindex(name.c_str()), 0u);
  QVERIFY(listed_names().isEmpty());
}

void main_window_test::without_privileges_data() {
  QTest::addColumn<QString>("command");
  // pontil_perror is expected to add a colon and the system's text for the error to the command's
  // own message.
  QTest::addColumn<QString>("message");
  // clang-format off
  QTest::newRow("add") << "Add Bridge" << "Can't add bridge: " + system_text(EPERM);
  QTest::newRow("delete") << "Delete Bridge" << "Can't delete bridge: " + system_text(EPERM);
  // clang-format on
}

void main_window_test::without_privileges() {
  QFETCH(QString, command);
  QFETCH(QString, message);
  const std::string name = make_bridge();
  pontil_refresh_bridge_list(nullptr, nullptr);
  QVERIFY(select_listed_bridge(QString::fromStdString(name)));
  // The command decides which dialog has to be answered: Delete Bridge asks a question, Add Bridge
  // requests a name. A command that cannot be chosen comes back as "command not reached".
  const QStringList reports = reports_without_privileges([command] {
    if (!choose(entry_point::menu, command)) return false;
    if (command == "Delete Bridge") return answer_question(ma.app);
    return answer_request("unpriv0", QDialogButtonBox::Ok);
  });
  // Root without its capability is no member of the helper's group either.
  QCOMPARE(reports, (QStringList{message, outsider_hint}));
  // Read in the parent after the child is done: the bridge is still there and "unpriv0" was not
  // made.
  QCOMPARE(kernel_bridges(), QStringList{QString::fromStdString(name)});
}

// The include below brings in the moc output, which has to be compiled together with this file
// because the Q_OBJECT class is defined here and not in a header.
int main(int argc, char **argv) { return sandbox::qt_test_main<main_window_test>(argc, argv); }

#include "main_window_test.moc"
