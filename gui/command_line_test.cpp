// Tests of pontil's command line, run as the user runs it, in a network namespace of its own.
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <QProcess>
#include <QtTest>

#include "privilege.h"
#include "qt_test_main.h"
#include "sandbox.h"

class command_line_test : public QObject {
  Q_OBJECT

 private slots:
  void answers_data();
  void answers();
  void refuses_a_start_that_gains_privileges_data();
  void refuses_a_start_that_gains_privileges();
};

void command_line_test::answers_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<bool>("display");  // whether a (virtual) display is there
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("output");  // what stdout or stderr begins with
  QTest::newRow("version, no display") << QStringList{"--version"} << false << 0 << "pontil 0.0\n";
  QTest::newRow("-v") << QStringList{"-v"} << false << 0 << "pontil 0.0\n";
  QTest::newRow("help, no display") << QStringList{"--help"} << false << 0 << "Usage: ";
  QTest::newRow("toolkit option before version")
      << QStringList{"-style", "Fusion", "--version"} << false << 0 << "pontil 0.0\n";
  QTest::newRow("unknown option") << QStringList{"--bogus"} << true << 1
                                  << "pontil: Unknown option 'bogus'.";
  QTest::newRow("toolkit platform option, then unknown option")
      << QStringList{"-platform", "offscreen", "--bogus"} << false << 1
      << "pontil: Unknown option 'bogus'.";
  QTest::newRow("no display") << QStringList{} << false << 1
                              << "pontil: no display to open its windows on (DISPLAY is not set)\n";
  QTest::newRow("no display, toolkit option")
      << QStringList{"-style", "Fusion"} << false << 1
      << "pontil: no display to open its windows on (DISPLAY is not set)\n";
}

void command_line_test::answers() {
  QFETCH(QStringList, arguments);
  QFETCH(bool, display);
  QFETCH(int, status);
  QFETCH(QString, output);
  QProcess pontil;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.remove("DISPLAY");
  environment.remove("WAYLAND_DISPLAY");
  environment.remove("QT_QPA_PLATFORM");
  if (display) environment.insert("QT_QPA_PLATFORM", "offscreen");
  pontil.setProcessEnvironment(environment);
  pontil.start(PONTIL_BINARY, arguments);
  QVERIFY(pontil.waitForFinished(20000));
  QCOMPARE(pontil.exitStatus(), QProcess::NormalExit);
  QCOMPARE(pontil.exitCode(), status);
  const QString out = QString::fromUtf8(pontil.readAllStandardOutput());
  const QString err = QString::fromUtf8(pontil.readAllStandardError());
  QVERIFY2(out.startsWith(output) || err.contains(output), qPrintable(out + err));
  // Said in one line, before the toolkit could add its own.
  if (output.startsWith("pontil: no display")) QCOMPARE(err, output);
  if (output == "Usage: ") QVERIFY(out.contains("--version"));
}

void command_line_test::refuses_a_start_that_gains_privileges_data() {
  QTest::addColumn<QString>("mode");
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("output");
  QTest::newRow("plain copy") << "0755" << 0 << "pontil 0.0\n";
  QTest::newRow("setgid copy") << "2755" << 1
                               << "pontil: refusing to run with privileges gained at its start";
}

// A copy of pontil owned by the test group, run by a user outside it: setgid is a privilege
// gained at exec, like a file capability, without giving a toolkit program a capability.
void command_line_test::refuses_a_start_that_gains_privileges() {
  QFETCH(QString, mode);
  QFETCH(int, status);
  QFETCH(QString, output);
  if (geteuid() != 0) QSKIP("needs root to make a setgid copy and to change user");
  char dir[] = "/tmp/pontil-setgid-XXXXXX";
  QVERIFY(mkdtemp(dir));
  const std::string copy = std::string(dir) + "/pontil";
  const int made = sandbox::run("chmod 0755 " + std::string(dir) + " && cp " PONTIL_BINARY " " +
                                copy + " && chown root:" + std::to_string(sandbox::test_gid) + " " +
                                copy + " && chmod " + mode.toStdString() + " " + copy);
  QProcess pontil;
  pontil.setChildProcessModifier([] {
    const gid_t outsider = sandbox::outsider_gid;
    if (setgroups(1, &outsider) != 0 || setresgid(outsider, outsider, outsider) != 0 ||
        setresuid(sandbox::test_uid, sandbox::test_uid, sandbox::test_uid) != 0)
      _exit(126);
  });
  if (made == 0) {
    pontil.start(QString::fromStdString(copy), {"--version"});
    pontil.waitForFinished(20000);
  }
  sandbox::remove_copy(copy);
  QCOMPARE(made, 0);
  QCOMPARE(pontil.exitStatus(), QProcess::NormalExit);
  QCOMPARE(pontil.exitCode(), status);
  const QString said =
      QString::fromUtf8(pontil.readAllStandardOutput() + pontil.readAllStandardError());
  QVERIFY2(said.startsWith(output), qPrintable(said));
}

int main(int argc, char **argv) {
  // pontil reads the bridges as it starts: let it read only this namespace's.
  const std::string reason = sandbox::enter_fresh_netns(sandbox::sys_view::host);
  return sandbox::qt_test_main<command_line_test, QCoreApplication>(argc, argv, reason);
}

#include "command_line_test.moc"
