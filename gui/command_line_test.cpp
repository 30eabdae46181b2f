// Tests of pontil's command line, run as the user runs it, in a network namespace of its own.
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "privilege.h"
#include "qt_test_main.h"
#include "sandbox.h"

// Qt Test calls each slot whose name ends in _data first and then runs the slot of the same name
// once for each row it made. export_dir_keeps_what_is_there has no rows and runs once.
class command_line_test : public QObject {
  Q_OBJECT

 private slots:
  void answers_data();
  void answers();
  void refuses_a_start_that_gains_privileges_data();
  void refuses_a_start_that_gains_privileges();
  void exports_without_a_display_data();
  void exports_without_a_display();
  void export_refuses_data();
  void export_refuses();
  void export_dir_keeps_what_is_there();
};

namespace {

struct run_result {
  // Stays -1 when pontil did not finish in time or crashed, which matches none of the statuses
  // that the tests expect.
  int status = -1;
  QString out, err;
};

// pontil as a user runs it without a display.
run_result run_pontil(const QStringList &arguments) {
  QProcess pontil;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // With any of these left in the environment, pontil might find a platform to open its windows
  // on, and the tests would no longer show that an export needs none.
  for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    environment.remove(variable);
  pontil.setProcessEnvironment(environment);
  pontil.start(PONTIL_BINARY, arguments);
  run_result result;
  if (!pontil.waitForFinished(20000) || pontil.exitStatus() != QProcess::NormalExit) return result;
  result.status = pontil.exitCode();
  result.out = QString::fromUtf8(pontil.readAllStandardOutput());
  result.err = QString::fromUtf8(pontil.readAllStandardError());
  return result;
}

// A bridge with a port, for the export cases; removed again at the end of the case.
struct export_setup {
  // The commands are joined with &&, so ok is true only if the bridge, the veth pair and the
  // port's membership were all made. v1 is the port; its peer v1p stays outside the bridge.
  export_setup() {
    ok = sandbox::run(
             "ip link add br0 type bridge stp_state 1 && "
             "ip link add v1 type veth peer name v1p && ip link set v1 master br0") == 0;
  }
  // Runs also when a failed check returns early from a test. The semicolon lets br0 be deleted
  // even if v1 could not be, and deleting v1 takes its peer along.
  ~export_setup() { sandbox::run("ip link del v1; ip link del br0"); }
  bool ok;
};

}  // namespace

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
  // Here the platform comes from the command line, not from the environment, so the display column
  // is false.
  QTest::newRow("toolkit platform option, then unknown option")
      << QStringList{"-platform", "offscreen", "--bogus"} << false << 1
      << "pontil: Unknown option 'bogus'.";
  QTest::newRow("unknown option, no display")
      << QStringList{"--bogus"} << false << 1 << "pontil: Unknown option 'bogus'.";
  QTest::newRow("toolkit option with its value, then unknown option, no display")
      << QStringList{"-style", "Fusion", "--bogus"} << false << 1
      << "pontil: Unknown option 'bogus'.";
  // Both arguments belong to the toolkit, so pontil must not call them unknown and has to get as
  // far as the missing display.
  QTest::newRow("toolkit option with = and two dashes, no display")
      << QStringList{"--stylesheet=none.qss", "-reverse"} << false << 1
      << "pontil: no display to open its windows on (DISPLAY is not set)\n";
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
  // The offscreen platform stands in for a display, so these rows need no display server.
  if (display) environment.insert("QT_QPA_PLATFORM", "offscreen");
  pontil.setProcessEnvironment(environment);
  pontil.start(PONTIL_BINARY, arguments);
  QVERIFY(pontil.waitForFinished(20000));
  QCOMPARE(pontil.exitStatus(), QProcess::NormalExit);
  QCOMPARE(pontil.exitCode(), status);
  const QString out = QString::fromUtf8(pontil.readAllStandardOutput());
  const QString err = QString::fromUtf8(pontil.readAllStandardError());
  // Standard output must begin with the expected text, but standard error need only contain it, so
  // other lines before pontil's own message there do not fail the row.
  QVERIFY2(out.startsWith(output) || err.contains(output), qPrintable(out + err));
  // Said in one line, before the toolkit could add its own.
  if (output.startsWith("pontil: no display")) QCOMPARE(err, output);
  // The beginning alone would pass with an empty help text, so one known option is looked for as
  // well.
  if (output == "Usage: ") QVERIFY(out.contains("--version"));
}

void command_line_test::refuses_a_start_that_gains_privileges_data() {
  QTest::addColumn<QString>("mode");
  QTest::addColumn<int>("status");
  QTest::addColumn<QString>("output");
  // The control case: the same copy, owner and user without the setgid bit. It shows that a
  // refusal in the other row comes from the bit and not from the copying or the change of user.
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
  // Checked before anything is created, so a skipped run leaves nothing in /tmp.
  if (geteuid() != 0) QSKIP("needs root to make a setgid copy and to change user");
  char dir[] = "/tmp/pontil-setgid-XXXXXX";
  QVERIFY(mkdtemp(dir));
  const std::string copy = std::string(dir) + "/pontil";
  // mkdtemp makes the directory for its owner only, so it is opened up for the other user to reach
  // the copy. The mode is set after chown, because a change of owner or group can clear the setgid
  // bit.
  const int made = sandbox::run("chmod 0755 " + std::string(dir) + " && cp " PONTIL_BINARY " " +
                                copy + " && chown root:" + std::to_string(sandbox::test_gid) + " " +
                                copy + " && chmod " + mode.toStdString() + " " + copy);
  QProcess pontil;
  pontil.setChildProcessModifier([] {
    // This runs in the child between fork and exec. The groups go first and the user last, since
    // without root's rights the groups could no longer be changed. If a step fails, the child ends
    // with status 126, which neither row expects.
    const gid_t outsider = sandbox::outsider_gid;
    if (setgroups(1, &outsider) != 0 || setresgid(outsider, outsider, outsider) != 0 ||
        setresuid(sandbox::test_uid, sandbox::test_uid, sandbox::test_uid) != 0)
      _exit(126);
  });
  // If the copy could not be made, nothing is started; the check of made below then fails the
  // test.
  if (made == 0) {
    pontil.start(QString::fromStdString(copy), {"--version"});
    pontil.waitForFinished(20000);
  }
  // Removed before the checks, because a failing QCOMPARE or QVERIFY2 returns from the function at
  // once and would leave the setgid copy behind.
  sandbox::remove_copy(copy);
  QCOMPARE(made, 0);
  QCOMPARE(pontil.exitStatus(), QProcess::NormalExit);
  QCOMPARE(pontil.exitCode(), status);
  // Both streams are joined because the rows differ in where their text appears: the version goes
  // to standard output, the refusal to standard error.
  const QString said =
      QString::fromUtf8(pontil.readAllStandardOutput() + pontil.readAllStandardError());
  QVERIFY2(said.startsWith(output), qPrintable(said));
}

void command_line_test::exports_without_a_display_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("begins");
  QTest::newRow("ip") << QStringList{"--export=ip"}
                      << "# bridges.ip\nlink add name br0 down type bridge stp_state 1 ";
  QTest::newRow("networkd, named") << QStringList{"--export=networkd", "br0"}
                                   << "# 10-br0.netdev\n[NetDev]\nName=br0\nKind=bridge\n";
  // br0 is named twice on purpose: the count in exports_without_a_display then shows that it is
  // written once.
  QTest::newRow("nm, named twice") << QStringList{"--export=nm", "br0", "br0"}
                                   << "# bridge-br0.nmconnection\n[connection]\nid=bridge-br0\n";
}

void command_line_test::exports_without_a_display() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, begins);
  export_setup bridges;
  QVERIFY(bridges.ok);
  const run_result run = run_pontil(arguments);
  QCOMPARE(run.status, 0);
  QCOMPARE(run.err, QString());
  QVERIFY2(run.out.startsWith(begins), qPrintable(run.out));
  // Takes the first line of the expected text, such as "# bridge-br0.nmconnection", and requires
  // it exactly once in the output, so no file is exported twice.
  QCOMPARE(run.out.count(begins.section(QChar('\n'), 0, 0) + "\n"), 1);
}

void command_line_test::export_refuses_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("message");
  QTest::newRow("unknown format") << QStringList{"--export=xml"}
                                  << "pontil: unknown export format 'xml' (networkd, nm or ip)\n";
  // The known bridge comes first, so an export that printed each bridge before checking the next
  // name would leave text on standard output and fail.
  QTest::newRow("unknown bridge, after a known one")
      << QStringList{"--export=ip", "br0", "nope"} << "pontil: no bridge named 'nope'\n";
  // v1 exists as an interface, so it is refused for not being a bridge rather than for being
  // unknown.
  QTest::newRow("a port is no bridge")
      << QStringList{"--export=networkd", "v1"} << "pontil: no bridge named 'v1'\n";
  QTest::newRow("directory without format")
      << QStringList{"--export-dir=/tmp/pontil-never"}
      << "pontil: --export-dir needs --export=FORMAT (networkd, nm or ip)\n";
  QTest::newRow("format as a word of its own")
      << QStringList{"--export", "nm"} << "pontil: write --export=FORMAT in one word\n";
  QTest::newRow("unknown option") << QStringList{"--export=ip", "--bogus"}
                                  << "pontil: unknown option '--bogus' with --export\n";
  QTest::newRow("force without directory")
      << QStringList{"--export=nm", "--force"} << "pontil: --force goes with --export-dir only\n";
}

// Refused with exit status 2 and nothing on standard output, not even the bridges it knew.
void command_line_test::export_refuses() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, message);
  export_setup bridges;
  QVERIFY(bridges.ok);
  const run_result run = run_pontil(arguments);
  QCOMPARE(run.status, 2);
  QCOMPARE(run.out, QString());
  QCOMPARE(run.err, message);
  // Matters for the row that names this directory: a refused command line must not have created
  // it.
  QVERIFY(!QFile::exists("/tmp/pontil-never"));
}

// Three runs with the same directory: the first creates it, the second must refuse to overwrite a
// changed file, and the third overwrites it with --force.
void command_line_test::export_dir_keeps_what_is_there() {
  export_setup bridges;
  QVERIFY(bridges.ok);
  QTemporaryDir parent;
  QVERIFY(parent.isValid());
  // The directory does not exist yet, so the first run has to create it.
  const QString dir = parent.path() + "/conf";
  const QStringList arguments = {"--export=networkd", "--export-dir=" + dir};
  run_result run = run_pontil(arguments);
  QCOMPARE(run.status, 0);
  QCOMPARE(run.out, "install -m 0644 " + dir + "/10-br0.netdev " + dir + "/10-br0.network " + dir +
                        "/20-v1.network /etc/systemd/network/\nnetworkctl reload\n");
  // The mask covers Qt's four groups of permission bits: owner, current user, group and others.
  // Only the first two may be set, which is mode 0700, so group and others have no access.
  QCOMPARE(QFileInfo(dir).permissions() & 0x7777, QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ExeOwner | QFile::ReadUser |
                                                      QFile::WriteUser | QFile::ExeUser);
  // The content is replaced by a marker, so that a file left alone can be told from one written
  // again.
  QFile netdev(dir + "/10-br0.netdev");
  QVERIFY(netdev.open(QIODevice::ReadWrite | QIODevice::Truncate));
  netdev.write("mine\n");
  netdev.close();

  run = run_pontil(arguments);
  // An existing file gives status 1, unlike the mistakes on the command line in export_refuses,
  // which give 2.
  QCOMPARE(run.status, 1);
  QCOMPARE(run.out, QString());
  QCOMPARE(run.err, "pontil: " + dir + "/10-br0.netdev exists already; --force overwrites it\n");
  QVERIFY(netdev.open(QIODevice::ReadOnly));
  QCOMPARE(netdev.readAll(), QByteArray("mine\n"));
  netdev.close();

  run = run_pontil(arguments + QStringList{"--force"});
  QCOMPARE(run.status, 0);
  QVERIFY(netdev.open(QIODevice::ReadOnly));
  // The exported text is back at the start of the file, so the marker has been overwritten.
  QVERIFY(netdev.readAll().startsWith("[NetDev]\nName=br0\n"));
}

// The namespace is entered before any test runs, because the pontil and ip processes started later
// inherit it. The reason string is handed on to qt_test_main.
int main(int argc, char **argv) {
  // pontil reads the bridges as it starts: let it read only this namespace's.
  const std::string reason = sandbox::enter_fresh_netns(sandbox::sys_view::host);
  return sandbox::qt_test_main<command_line_test, QCoreApplication>(argc, argv, reason);
}

#include "command_line_test.moc"
