// Tests of File > Export Configuration... as a user meets it, on real bridges in a network
// namespace of the test's own: the preview is what the command line prints, Save writes it.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "export_window.h"
#include "main_window.h"
#include "qt_test_main.h"
#include "sandbox.h"
#include "shell_test_support.h"

// Drives the export window through its widgets and compares it with the program's own command line
// and with the files on disk. Qt Test runs init() before each case and each data row, and
// cleanup() after it, so every run gets its own namespace, bridges and main window. br0 has a port
// and settings of its own while br1 is plain, which gives the exports something to tell apart. The
// helpers open the window, run the binary and work the directory chooser; the cases then read the
// window's record directly.
class export_window_test : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void opens_from_the_file_menu_with_every_bridge();
  void preview_is_what_the_command_line_prints_data();
  void preview_is_what_the_command_line_prints();
  void save_writes_the_preview_and_asks_before_overwriting();
  void install_commands_wrap_within_the_screen();
};

namespace {

// Opens the window without the menu. Gives nullptr when it is not exposed within Qt's default
// wait, so callers check the result before using it; cleanup() closes the window.
export_config *open_window() {
  export_config *ec = pontil_export_window_open(&ma);
  return QTest::qWaitForWindowExposed(ec->window) ? ec : nullptr;
}

// What pontil --export prints in this namespace.
QString command_line_export(const QStringList &arguments) {
  QProcess pontil;
  pontil.start(PONTIL_BINARY, arguments);
  // A timeout of 20 seconds or a nonzero exit gives a text that no preview holds, so the failure
  // shows up in the caller's comparison.
  if (!pontil.waitForFinished(20000) || pontil.exitCode() != 0) return "(failed)";
  return QString::fromUtf8(pontil.readAllStandardOutput());
}

// Chooses dir in the window's directory chooser, as a user picks it and presses Choose.
bool choose_directory(export_config *ec, const QString &dir) {
  QTest::mouseClick(ec->save_button, Qt::LeftButton);
  QFileDialog *chooser = nullptr;
  // The chooser is looked up among the window's descendants, and the lambda's assignment keeps the
  // pointer for the lines below.
  if (!QTest::qWaitFor([&] { return (chooser = ec->window->findChild<QFileDialog *>()); }))
    return false;
  chooser->selectFile(dir);
  // accept() is protected in QFileDialog, so it is called by name through the meta-object; in the
  // same thread it runs before this returns.
  QMetaObject::invokeMethod(chooser, "accept");
  return true;
}

// A click on the box of a check button, which may be far wider than its label.
void click_check_box(QCheckBox *button) {
  // A plain mouseClick aims at the widget's centre, which in a wide button can lie right of the
  // label, where a check box does not react. Six pixels from the left edge hits the box itself.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

// A file that cannot be opened reads as "(none)", which keeps it apart from an empty file.
QByteArray contents(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

}  // namespace

void export_window_test::init() {
  const std::string failure = enter_case();
  if (!failure.empty()) QFAIL(failure.c_str());
  // The commands are joined with &&, so 0 means that every link was made and set. They come before
  // the main window, which then has both bridges to show.
  QCOMPARE(sandbox::run("ip link add br0 type bridge stp_state 1 priority 4096 && "
                        "ip link add br1 type bridge && "
                        "ip link add v1 type veth peer name v1p && ip link set v1 master br0 && "
                        "ip link set v1 type bridge_slave cost 100 priority 16"),
           0);
  pontil_construct_main_window();
  pontil_construct_bridge_list();
  QVERIFY(QTest::qWaitForWindowExposed(ma.app));
}

void export_window_test::cleanup() {
  for (QWidget *window : QApplication::topLevelWidgets())
    if (window != ma.app && window->isVisible()) window->close();
  // Deferred deletions otherwise wait for an event loop. Delivering them here takes the closed
  // windows and their records away before the main window is deleted.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  delete ma.app;
  // Clears the pointers into the deleted main window, so that the next init() starts from an empty
  // record.
  ma = {};
  sandbox::release_bridge_layer();
}

void export_window_test::opens_from_the_file_menu_with_every_bridge() {
  QMenu *file = nullptr;
  // Menu texts are compared with their mnemonic marks, so moving an "&" or renaming an entry
  // breaks these lookups.
  for (QAction *top : ma.app->menuBar()->actions())
    if (top->text() == "&File") file = top->menu();
  QVERIFY(file);
  QAction *entry = nullptr;
  for (QAction *action : file->actions())
    if (action->text() == "Export &Configuration...") entry = action;
  QVERIFY(entry);
  entry->trigger();
  QWidget *window = nullptr;
  // Triggering the action hands back no pointer, so the window is found by its title among the
  // visible top-level ones.
  QVERIFY(QTest::qWaitFor([&] {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->windowTitle() == "Export Configuration") window = w;
    return window != nullptr;
  }));
  auto *formats = window->findChild<QComboBox *>();
  QVERIFY(formats);
  QCOMPARE(formats->count(), 3);
  QCOMPARE(formats->currentText(), "systemd-networkd (.netdev and .network files)");
  QStringList chosen;
  for (QCheckBox *button : window->findChildren<QCheckBox *>())
    if (button->isChecked()) chosen.append(button->text());
  QCOMPARE(chosen, (QStringList{"br0", "br1"}));
}

// format is the index in the window's menu and option the command line's word for the same format,
// so a reordered menu has to be followed here.
void export_window_test::preview_is_what_the_command_line_prints_data() {
  QTest::addColumn<int>("format");
  QTest::addColumn<QString>("option");
  QTest::newRow("networkd") << 0 << "--export=networkd";
  QTest::newRow("nm") << 1 << "--export=nm";
  QTest::newRow("ip") << 2 << "--export=ip";
}

void export_window_test::preview_is_what_the_command_line_prints() {
  QFETCH(int, format);
  QFETCH(QString, option);
  export_config *ec = open_window();
  QVERIFY(ec);
  // For the networkd row the index is 0 already, so nothing changes and the preview from opening
  // is compared; the other rows rebuild it through the change handler.
  ec->format_menu->setCurrentIndex(format);
  QCOMPARE(ec->preview->toPlainText(), command_line_export({option}));
  // Leaving br1 out leaves what the command line prints for br0 alone.
  click_check_box(ec->bridge_buttons[1]);
  QCOMPARE(ec->preview->toPlainText(), command_line_export({option, "br0"}));
  // br1 is out already, so this leaves no bridge chosen: the preview is empty and Save is
  // disabled.
  click_check_box(ec->bridge_buttons[0]);
  QCOMPARE(ec->preview->toPlainText(), QString());
  QVERIFY(!ec->save_button->isEnabled());
}

void export_window_test::save_writes_the_preview_and_asks_before_overwriting() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  export_config *ec = open_window();
  QVERIFY(ec);
  // Index 1 is the keyfile format, which the file name and commands checked below depend on.
  ec->format_menu->setCurrentIndex(1);
  QVERIFY(choose_directory(ec, dir.path()));
  for (const export_file &file : ec->shown.files)
    QCOMPARE(contents(dir.path() + "/" + QString::fromStdString(file.name)),
             QByteArray::fromStdString(file.text));
  QVERIFY2(ec->saved_text->toPlainText().contains("\ninstall -m 0600 " + dir.path() +
                                                  "/bridge-br0.nmconnection "),
           qPrintable(ec->saved_text->toPlainText()));
  QVERIFY(ec->saved_text->toPlainText().endsWith("\nnmcli connection reload"));

  const QString keyfile = dir.path() + "/bridge-br0.nmconnection";
  // Puts a recognisable text in the saved keyfile, so the checks can tell a refused overwrite from
  // an accepted one.
  QFile mine(keyfile);
  QVERIFY(mine.open(QIODevice::WriteOnly | QIODevice::Truncate));
  mine.write("mine\n");
  mine.close();
  QVERIFY(choose_directory(ec, dir.path()));
  QVERIFY(QTest::qWaitFor([&] { return open_question(ec->window) != nullptr; }));
  QVERIFY(open_question(ec->window)->text().startsWith("'" + keyfile + "' exists already."));
  // Answering no must leave the file untouched; the same save is then repeated and answered yes,
  // which replaces it.
  QVERIFY(answer_question(ec->window, false));
  QCOMPARE(contents(keyfile), QByteArray("mine\n"));
  QVERIFY(choose_directory(ec, dir.path()));
  QVERIFY(QTest::qWaitFor([&] { return open_question(ec->window) != nullptr; }));
  QVERIFY(answer_question(ec->window, true));
  QVERIFY(contents(keyfile).startsWith("[connection]\nid=bridge-br0\n"));
}

// A directory deep enough that one of its paths is wider than the screen: the commands wrap,
// within a word where they must, and the window stays on the screen.
void export_window_test::install_commands_wrap_within_the_screen() {
  QTemporaryDir top;
  QVERIFY(top.isValid());
  QString dir = top.path();
  // Five nested names of 60 letters, "aaa..." to "eee...", add 5 * 61 = 305 characters to the
  // path, while each name stays within the usual limit of 255.
  for (int i = 0; i < 5; ++i) dir += "/" + QString(60, QChar('a' + i));
  QVERIFY(QDir().mkpath(dir));
  export_config *ec = open_window();
  QVERIFY(ec);
  QVERIFY(choose_directory(ec, dir));
  QVERIFY(
      QTest::qWaitFor([&] { return ec->saved_text->toPlainText().endsWith("networkctl reload"); }));
  QVERIFY(ec->saved_text->toPlainText().contains(dir + "/10-br0.netdev"));
  // Lets the layout take in the new text before the window is measured.
  QApplication::processEvents();
  const QRect screen = ec->window->screen()->availableGeometry();
  QVERIFY2(ec->window->frameGeometry().width() <= screen.width(),
           qPrintable(QString("%1 wide on a screen of %2")
                          .arg(ec->window->frameGeometry().width())
                          .arg(screen.width())));
  // The window could not be made narrower than this hint, so a text that did not wrap would show
  // here even if the present width fits.
  QVERIFY(ec->window->minimumSizeHint().width() <= screen.width());
}

int main(int argc, char **argv) { return sandbox::qt_test_main<export_window_test>(argc, argv); }

#include "export_window_test.moc"
