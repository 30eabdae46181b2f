// Tests of File > Compare with Saved Configuration... on real bridges in a network namespace
// of the test's own: what the window shows is what pontil --check prints.
#include <QFile>
#include <QFileDialog>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "compare_window.h"
#include "main_window.h"
#include "qt_test_main.h"
#include "sandbox.h"
#include "shell_test_support.h"
#include "windows.h"

// Runs the compare window against real bridges and holds its text against the output of the pontil
// binary. Qt Test calls init before and cleanup after each test and each data row, so each starts
// with a new br0 and a new main window. The tests reach the window through the menu or by opening
// it directly, then press its buttons and choosers as a user would. Saved files go into dir_,
// which all the tests share.
class compare_window_test : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void opens_from_the_file_menu();
  void shows_what_the_command_line_prints_data();
  void shows_what_the_command_line_prints();
  void says_where_a_saved_file_cannot_be_read();

 private:
  QTemporaryDir dir_;
};

namespace {

// pontil run in this namespace: its standard output, "(failed)" unless it ends with status.
QString run_pontil(const QStringList &arguments, int status = 0) {
  QProcess pontil;
  pontil.start(PONTIL_BINARY, arguments);
  // The exit code is part of the expectation: --check ends with 1 when it finds differences, so a
  // caller that expects some passes status 1, or it would get "(failed)" in place of the output.
  if (!pontil.waitForFinished(20000) || pontil.exitCode() != status) return "(failed)";
  return QString::fromUtf8(pontil.readAllStandardOutput());
}

// Chooses path in the chooser that button opens, as a user picks it and accepts.
bool choose(compare_config *cc, QPushButton *button, const QString &path) {
  QTest::mouseClick(button, Qt::LeftButton);
  QFileDialog *chooser = nullptr;
  // The single = is meant: each poll stores what findChild returns, and the wait ends once that is
  // not null. qWaitFor keeps events running meanwhile, so the chooser can appear.
  if (!QTest::qWaitFor([&] { return (chooser = cc->window->findChild<QFileDialog *>()); }))
    return false;
  chooser->selectFile(path);
  // Called by name because accept is protected in QFileDialog.
  QMetaObject::invokeMethod(chooser, "accept");
  // Waits until the chooser is no longer among the window's children, not merely hidden, so that a
  // second choose can't find the old one.
  return QTest::qWaitFor([&] { return !cc->window->findChild<QFileDialog *>(); });
}

QString shown(const compare_config *cc) { return cc->differences->toPlainText(); }

}  // namespace

void compare_window_test::init() {
  const std::string failure = enter_case();
  if (!failure.empty()) QFAIL(failure.c_str());
  // The priority is set outright, so that a later test can expect exactly 4096 as the saved value;
  // v1 gives the bridge a port.
  QCOMPARE(sandbox::run("ip link add br0 type bridge stp_state 1 priority 4096 && "
                        "ip link add v1 type veth peer name v1p && ip link set v1 master br0"),
           0);
  QVERIFY(dir_.isValid());
  pontil_construct_main_window();
  pontil_construct_bridge_list();
  QVERIFY(QTest::qWaitForWindowExposed(ma.app));
}

void compare_window_test::cleanup() {
  // The main window is passed over here, as it is deleted below.
  for (QWidget *window : QApplication::topLevelWidgets())
    if (window != ma.app && window->isVisible()) window->close();
  // No event loop runs at this point to carry out deletions put off with deleteLater, so they are
  // carried out by hand while the main window still exists.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  delete ma.app;
  // Clears the pointer to the deleted window along with the rest, so the next init starts from an
  // empty ma.
  ma = {};
  sandbox::release_bridge_layer();
}

void compare_window_test::opens_from_the_file_menu() {
  QMenu *file = nullptr;
  for (QAction *top : ma.app->menuBar()->actions())
    if (top->text() == "&File") file = top->menu();
  QVERIFY(file);
  QStringList entries;
  QAction *entry = nullptr;
  for (QAction *action : file->actions()) {
    entries.append(action->text());
    if (action->text() == "Compare with &Saved Configuration...") entry = action;
  }
  QVERIFY2(entry, qPrintable(entries.join(", ")));
  // Compare must come directly after Export: with Export at index 3, it has to be at 4.
  QCOMPARE(entries.indexOf(entry->text()), entries.indexOf("Export &Configuration...") + 1);
  entry->trigger();
  QWidget *window = nullptr;
  // The menu entry hands back no pointer, so the window is looked for by its title among the
  // visible top-level ones.
  QVERIFY(QTest::qWaitFor([&] {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->windowTitle() == "Compare with Saved Configuration") window = w;
    return window != nullptr;
  }));
  auto *text = window->findChild<QPlainTextEdit *>();
  QVERIFY(text);
  QVERIFY(text->toPlainText().startsWith("Choose the file or the directory"));
}

void compare_window_test::shows_what_the_command_line_prints_data() {
  QTest::addColumn<QString>("format");
  QTest::addColumn<bool>("directory");
  QTest::newRow("networkd, a directory") << "networkd" << true;
  QTest::newRow("nm, a directory") << "nm" << true;
  QTest::newRow("ip, a file") << "ip" << false;
}

void compare_window_test::shows_what_the_command_line_prints() {
  QFETCH(QString, format);
  QFETCH(bool, directory);
  // Named after the format, so the rows don't write over each other's export in the shared dir_.
  const QString path = dir_.path() + "/" + format;
  if (directory) {
    // For a directory the command writes the files itself; for the ip format its standard output
    // is saved below.
    QVERIFY(run_pontil({"--export=" + format, "--export-dir=" + path}) != "(failed)");
  } else {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file closes at the end of this block, which flushes it before the window reads the path.
    file.write(run_pontil({"--export=" + format}).toUtf8());
  }
  compare_config *cc = pontil_compare_window_open(&ma);
  QVERIFY(QTest::qWaitForWindowExposed(cc->window));
  QVERIFY(!cc->refresh_button->isEnabled());
  QVERIFY(choose(cc, directory ? cc->directory_button : cc->file_button, path));
  QCOMPARE(shown(cc), "The running bridges are as saved in " + path + ".");
  // With nothing different the command prints nothing and ends with 0; the sentence above is the
  // window's own.
  QCOMPARE(run_pontil({"--check=" + path}), QString());

  // Changed in the kernel: Refresh reads it again.
  QCOMPARE(sandbox::run("ip link set br0 type bridge priority 8192"), 0);
  QTest::mouseClick(cc->refresh_button, Qt::LeftButton);
  QCOMPARE(shown(cc), "br0: bridge priority 8192 running, 4096 in " + path + "\n");
  QCOMPARE(shown(cc), run_pontil({"--check=" + path}, 1));
}

void compare_window_test::says_where_a_saved_file_cannot_be_read() {
  const QString path = dir_.path() + "/broken.ip";
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write("# bridges.ip\nlink add name br0 up type bridge stp_state 2x\n");
  // Closed by hand, since file lives to the end of the test and its text could otherwise still be
  // buffered when the comparison reads it.
  file.close();
  compare_config *cc = pontil_compare_window_open(&ma);
  QVERIFY(QTest::qWaitForWindowExposed(cc->window));
  QVERIFY(choose(cc, cc->file_button, path));
  QCOMPARE(shown(cc), "Can't read " + path + ": line 2: '2x' is no value of stp_state");
}

int main(int argc, char **argv) { return sandbox::qt_test_main<compare_window_test>(argc, argv); }

#include "compare_window_test.moc"
