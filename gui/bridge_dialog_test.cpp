// Tests of the bridge configuration dialog against real bridges in a namespace of its own.
#include <linux/if_bridge.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "dialog_test_support.h"
#include "kernel_clock.h"
#include "system_calls.h"
#include "toolkit/column_list.h"

using namespace dialog_test;

namespace {

// One spelling has to serve two sources: bridge_state() reads these names as sysfs files,
// ip_bridge_state() as keys of iproute2's JSON. A name that one of them does not know makes the
// two maps impossible to compare.
const char *const bridge_attrs[] = {"forward_delay", "hello_time", "max_age",
                                    "ageing_time",   "priority",   "stp_state"};

// A snapshot that tests take before and after an action and compare whole. Every attribute gets a
// key, even where reading it yields an empty text, so at() on the result does not throw for a name
// in bridge_attrs; ip_bridge_state() leaves such keys out instead.
std::map<std::string, std::string> bridge_state(const std::string &bridge) {
  std::map<std::string, std::string> state;
  for (const char *attr : bridge_attrs) state[attr] = bridge_attr(bridge, attr);
  return state;
}

using entry_field = QLineEdit *bridge_config::*;

// Pointers to members let a data row name a row of the Settings page by its label before any
// dialog exists; the test applies the pointer to its own record with bc->*. Looking up a label
// that is not here with at() throws.
const std::map<QString, entry_field> settings_entries = {
    {"Ageing", &bridge_config::setageing},           {"Bridge Priority", &bridge_config::setprio},
    {"Bridge Forward Delay", &bridge_config::setfd}, {"GC Interval", &bridge_config::setgcint},
    {"Hello Time", &bridge_config::sethello},        {"Max Age", &bridge_config::setmaxage},
};

// Fixes the order of the texts that expected lists are written in. Iterating the map would sort by
// label and put "Bridge Forward Delay" before "Bridge Priority", so every expected list would have
// its second and third text swapped.
const char *const settings_order[] = {"Ageing",      "Bridge Priority", "Bridge Forward Delay",
                                      "GC Interval", "Hello Time",      "Max Age"};

// Gives seven texts: the six entries in settings_order, then the caption of the STP button,
// "Enabled" or "Disabled". Callers cut it by position: mid(0, 4) stops before Hello Time and
// mid(0, 6) drops STP, so a new row must not shift these.
QStringList settings_texts(bridge_config *bc) {
  QStringList texts;
  for (const char *label : settings_order) texts.append((bc->*settings_entries.at(label))->text());
  texts.append(bc->setstp->text());
  return texts;
}

// The record is looked up by the bridge's name once the window is open. Where two dialogs show the
// same bridge this does not tell which one is returned, so such a test has to pick the window
// itself.
bridge_config *open_dialog(const char *bridge) {
  pontil_bridge_preferences(bridge, &ma);
  return bridge_dialog(bridge);
}

// The visible request dialog that asks for an interface name.
QDialog *interface_request() {
  // Qt lists hidden top-level widgets too, among them dialogs that are closed but not yet deleted,
  // hence the visibility check. The request is recognised by its prompt, so a change of that text
  // makes every caller get nullptr.
  for (QWidget *w : QApplication::topLevelWidgets()) {
    auto *d = qobject_cast<QDialog *>(w);
    if (!d || !d->isVisible()) continue;
    for (QLabel *label : d->findChildren<QLabel *>())
      if (label->text() == "Enter a name from the interface you want to add to the bridge")
        return d;
  }
  return nullptr;
}

// Cuts the word after " master " out of ip's one-line output: in "... master br0 state UP ..."
// find() stops at the blank before "master", the 8 skips the pattern with both its blanks, and the
// text up to the next blank is "br0". An interface without a master gives the empty string.
std::string master_of(const std::string &interface) {
  std::string link = sandbox::capture("ip -o link show " + interface);
  size_t at = link.find(" master ");
  if (at == std::string::npos) return "";
  at += 8;
  return link.substr(at, link.find(' ', at) - at);
}

// Selects the interface list's row for device; false if it is not listed.
bool select_device(bridge_config *bc, const QString &device) {
  // The comparison is with the text as the list shows it, so a name with undecodable bytes has to
  // be passed in its decoded form. indexOf() gives -1 for a name that is not listed, and then the
  // selection stays as it was.
  int row = int(column(bc->interface_clist, 0).indexOf(device));
  if (row < 0) return false;
  clist_select_row(bc->interface_clist, row);
  return true;
}

// The values of a bridge as iproute2 shows them over rtnetlink, under sysfs's names: right
// also where /sys is another namespace's. The times are those in force.
std::map<std::string, std::string> ip_bridge_state(const std::string &bridge) {
  // The name is quoted for the shell, and the query names one device, so the first link of the
  // answer is the bridge itself.
  const kernel_view::json data =
      kernel_view::ip_links("dev '" + bridge + "'")[0]["linkinfo"]["info_data"];
  std::map<std::string, std::string> all;
  // Attributes that are missing or not numbers are left out rather than stored empty, so a test
  // that reads one with at() stops with an exception instead of comparing against an empty text.
  for (const char *attr : bridge_attrs)
    if (data[attr].kind == kernel_view::json::number) all[attr] = data[attr].text;
  return all;
}

// A port's root as iproute2 shows it (for a bridge it shows the bridge's own id there).
std::string ip_designated_root(const std::string &port) {
  return kernel_view::ip_links("dev '" + port + "'")[0]["linkinfo"]["info_slave_data"]["root_id"]
      .text;
}

// A root bridge (priority 4096) in a network namespace of its own, held by a child process,
// joined by a veth pair to an STP bridge here: a root whose record this process cannot read,
// as on another host. The namespace goes with the child, which goes with this process.
class remote_root {
 public:
  // Makes the root with options and joins it to leaf; false if a step failed.
  bool join(const std::string &leaf, const std::string &options) const {
    // Without a child process there is no namespace to put the far end in, and a pid of 0 or less
    // must not end up in the command below.
    if (holder_.pid() <= 0) return false;
    // The peer is created directly in the child's namespace, so vroot does not appear among the
    // interfaces here at any time, and a test's view of this namespace holds vleaf alone of the
    // pair.
    if (sandbox::run("ip link add vleaf type veth peer name vroot netns " +
                     std::to_string(holder_.pid())) != 0)
      return false;
    // The root's side is brought up first. The std::string around the second and third command is
    // needed: a braced list in a range-for must have elements of one type, and the first is a
    // std::string by its concatenation.
    for (const std::string &command :
         {"ip link add brroot type bridge priority 4096 stp_state 1 " + options,
          std::string("ip link set vroot master brroot up"), std::string("ip link set brroot up")})
      if (holder_.run(command) != 0) return false;
    // STP has to be on at the leaf as well, since a bridge without it does not take part in the
    // election and would go on with its own times. Here each element is a concatenation, so no
    // conversion is spelled out.
    for (const std::string &command :
         {"ip link set '" + leaf + "' type bridge stp_state 1",
          "ip link set vleaf master '" + leaf + "' up", "ip link set '" + leaf + "' up"})
      if (sandbox::run(command) != 0) return false;
    return true;
  }

  // Whether the leaf's port hears the root within 10 s.
  bool heard() const {
    // The pid is tested first so that a missing child fails at once instead of after 10 s of
    // waiting. The root's priority 4096 is 1000 in hexadecimal, which is how a bridge id begins;
    // until the first message arrives, the port shows another root.
    return holder_.pid() > 0 &&
           QTest::qWaitFor([] { return ip_designated_root("vleaf").starts_with("1000."); }, 10000);
  }

 private:
  sandbox::netns_holder holder_;
};

// A kernel whose clock rate cannot be told: its bridge record's forward delay (in jiffies) is
// one tick, which no rate turns into what rtnetlink tells in 1/100 s.
class rate_hidden {
 public:
  // The real call runs first and its answer is falsified afterwards, so every other request and
  // every other field still comes from the kernel. The lambda captures nothing, and so it can
  // stand where a plain function pointer is expected.
  rate_hidden() {
    br_sys.ioctl = [](int fd, unsigned long request, void *argument) {
      const int result = ::ioctl(fd, request, argument);
      // For a bridge request ifr_data points to an array of longs: the first is the command, the
      // second the address of the caller's result. Other requests keep other data in that union,
      // so the pointer is followed only after the request has matched; moving words[0] to the
      // front of the condition would read through a stray address.
      auto *words = reinterpret_cast<unsigned long *>(static_cast<ifreq *>(argument)->ifr_data);
      if (result == 0 && request == SIOCDEVPRIVATE && words[0] == BRCTL_GET_BRIDGE_INFO)
        reinterpret_cast<__bridge_info *>(words[1])->forward_delay = 1;
      return result;
    };
  }
  // The hook sits in a global table, so it has to be taken out again for the tests that follow.
  // Copying is deleted below because the end of a copy would put the real call back while the
  // original still counts on the hook.
  ~rate_hidden() { br_sys.ioctl = br_real_system_calls.ioctl; }
  rate_hidden(const rate_hidden &) = delete;
  rate_hidden &operator=(const rate_hidden &) = delete;
};

// Turns the kernel's hundredths of a second into the dialog's text: "1500" gives "15.00", and
// "205" gives "2.05", where the two-digit format keeps the zero. An empty text makes std::stoi
// throw, so the attribute must have been readable.
QString timer_text(const std::string &centiseconds) {
  int value = std::stoi(centiseconds);
  return QString::asprintf("%i.%.2i", value / 100, value % 100);
}

// logged holds the expressions of the failed checks in the order they are logged. An empty list
// demands that the call logs nothing, as for a cancelled request, whose null text ends the
// callback before the record is looked at.
struct null_case {
  const char *name;
  std::function<void()> call;
  QStringList logged;
};

// Every handler met with a null record logs its check and does nothing else.
const null_case null_cases[] = {
    {"refresh", [] { pontil_bridge_preferences_refresh(nullptr, nullptr); }, {"bc != NULL"}},
    {"changed", [] { pontil_bridge_parameters_changed(nullptr, nullptr); }, {"bc != NULL"}},
    {"toggle", [] { pontil_toggle_togglebutton(nullptr); }, {"widget != NULL"}},
    {"close", [] { pontil_bridge_preferences_delete(nullptr, nullptr); }, {"bc != NULL"}},
    {"delete event",
     [] { pontil_bridge_preferences_delete_event(nullptr, nullptr, nullptr); },
     {"bc != NULL"}},
    {"apply", [] { pontil_bridge_preferences_apply(nullptr, -1, nullptr); }, {"bc != NULL"}},
    {"settings", [] { pontil_bridge_refresh_settings_tab(nullptr); }, {"bc != NULL"}},
    {"values", [] { pontil_bridge_refresh_value_tab(nullptr); }, {"bc != NULL"}},
    {"interfaces", [] { pontil_bridge_refresh_interface_list(nullptr, nullptr); }, {"bc != NULL"}},
    {"add", [] { pontil_bridge_add_interface(nullptr, nullptr); }, {"bc != NULL"}},
    {"add reply", [] { pontil_bridge_add_interface_callback("v0", nullptr); }, {"data != NULL"}},
    {"cancelled reply", [] { pontil_bridge_add_interface_callback(nullptr, nullptr); }, {}},
    {"remove", [] { pontil_bridge_del_interface(nullptr, nullptr); }, {"bc != NULL"}},
    {"properties", [] { pontil_bridge_query_interface(nullptr, nullptr); }, {"bc != NULL"}},
    {"macs", [] { pontil_bridge_refresh_mac_list(nullptr, nullptr); }, {"bc != NULL"}},
    {"no name", [] { pontil_bridge_preferences(nullptr, &ma); }, {"name != NULL"}},
};

}  // namespace

// Each case starts on a new br0 with the port v0, and Qt runs init() and cleanup() around every
// data row, so a row may change or delete the bridge freely. A slot whose name ends in _data
// supplies the rows of the slot without that ending. The cases share the main window's record ma
// and the system call table, so what they change there has to be put back.
class bridge_dialog_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { start_tests(); }

  void init() { start_case({"v0"}); }

  // A dialog left open would still be found by its bridge's name in the next case, and
  // open_dialog() could return that one instead of the new one.
  void cleanup() { close_all_windows(); }

  void null_records_data() {
    QTest::addColumn<int>("index");
    // The rows carry an index instead of the record, since QFETCH takes types known to Qt's meta
    // system and null_case is not declared to it.
    for (int i = 0; i < int(std::size(null_cases)); ++i) QTest::newRow(null_cases[i].name) << i;
  }

  void null_records() {
    QFETCH(int, index);
    // The capture has to exist before the call, or the logged checks would go past it. With no
    // record there is no dialog to report over, so the main window is the place examined for a
    // stray message.
    check_capture checks;
    null_cases[index].call();
    QCOMPARE(checks.expressions(), null_cases[index].logged);
    QVERIFY(shown_reports(ma.app).isEmpty());
  }

  void close_with_no_window() {
    bridge_config *bc = open_dialog("br0");
    check_capture checks;
    // The reverse of the null record: the record is real and the window is missing. The handler
    // must stop at its check, which shows in the dialog still being there.
    pontil_bridge_preferences_delete(nullptr, bc);
    QCOMPARE(checks.expressions(), QStringList{"widget != NULL"});
    QVERIFY(bridge_dialog("br0"));
  }

  void title_caption_and_tabs() {
    bridge_config *bc = open_dialog("br0");
    QVERIFY(bc);
    QCOMPARE(bc->property_box->windowTitle(), "Bridge [br0] - Configuration");
    QCOMPARE(bc->interfaces_label->text(), "Interfaces connected to bridge 'br0'");
    QTabWidget *tabs = property_box_notebook(bc->property_box);
    QStringList labels;
    for (int i = 0; i < tabs->count(); ++i) labels.append(tabs->tabText(i));
    QCOMPARE(labels,
             QStringList({"Interfaces", "Settings", "Values", "MACs", "Multicast", "VLANs"}));
    QCOMPARE(tabs->currentIndex(), 0);
    // Only the page in front is drawn.
    QVERIFY(bc->interfaces_vbox->isVisible());
    QVERIFY(!bc->settings_vbox->isVisible() && !bc->values_vbox->isVisible());
    QVERIFY(!bc->macs_vbox->isVisible());
    // Page 3 is "MACs" by the order of labels compared above, so inserting a page before it
    // changes what this line selects.
    tabs->setCurrentIndex(3);
    QVERIFY(bc->macs_vbox->isVisible() && !bc->interfaces_vbox->isVisible());
    QCOMPARE(column(bc->interface_clist, 0), QStringList{"v0"});
    QCOMPARE(column(bc->interface_clist, 1), QStringList{"1"});
    // A port id combines priority and number: the kernel's default priority 32 shifted left by ten
    // bits is 8000 in hexadecimal, and port number 1 makes it 8001. v0 is the first port of a new
    // bridge, hence number 1.
    QCOMPARE(column(bc->interface_clist, 2), QStringList{"8001"});
    QVERIFY(!can_apply(bc->property_box));
  }

  void labels_are_never_clipped() {
    bridge_config *bc = open_dialog("br0");
    QCOMPARE(
        clipped_labels(bc->property_box, {bc->settings_vbox, bc->values_vbox, bc->multicast_vbox}),
        QStringList{});
  }

  void two_dialogs_are_independent() {
    pontil_bridge_preferences("br0", &ma);
    pontil_bridge_preferences("br0", &ma);
    QList<QWidget *> boxes = windows_titled("Bridge [br0] - Configuration");
    QCOMPARE(boxes.size(), 2);
    // Closing one of two dialogs on the same bridge must free that dialog's record alone. The
    // deletion is deferred, so its event is delivered by hand in the next line; otherwise the
    // lookup after it could still find the closed window.
    press(boxes[0], property_box_button::close);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    bridge_config *left = bridge_dialog("br0");
    QVERIFY(left);
    // The program is not told of the new port here, so it can appear in the list only if the
    // Refresh button has the kernel read again. That also shows that the remaining dialog's
    // buttons still reach its own record.
    add_port("br0", "v1");
    QTest::mouseClick(left->refresh_button, Qt::LeftButton);
    QCOMPARE(column(left->interface_clist, 0), QStringList({"v0", "v1"}));
  }

  void changed_mark_data() {
    QTest::addColumn<QString>("row");
    for (const char *label : settings_order) QTest::newRow(label) << QString(label);
    QTest::newRow("STP toggle") << "STP";
  }

  // Runs once per row of the Settings page, to show that each one is connected to the changed
  // mark. STP is a button and not an entry, so it has no place in settings_entries and is handled
  // apart.
  void changed_mark() {
    QFETCH(QString, row);
    bridge_config *bc = open_dialog("br0");
    QVERIFY(!can_apply(bc->property_box));
    const QStringList before = settings_texts(bc);
    if (row == "STP") {
      QTest::mouseClick(bc->setstp, Qt::LeftButton);
      QCOMPARE(bc->setstp->text(), "Enabled");
    } else {
      // Which number is typed does not matter: the mark must come from the edit itself, before any
      // check of the value, and no Apply follows.
      type_into(bc->*settings_entries.at(row), "7");
    }
    QVERIFY(can_apply(bc->property_box));
    // Nothing reaches the kernel before Apply; Refresh puts the kernel's values back.
    QCOMPARE(bridge_attr("br0", "stp_state"), "0");
    QTest::mouseClick(refresh_button(bc->property_box), Qt::LeftButton);
    QVERIFY(!can_apply(bc->property_box));
    QCOMPARE(settings_texts(bc), before);
  }

  void untouched_apply_keeps_the_kernel_settings_data() {
    QTest::addColumn<QString>("options");
    QTest::addColumn<QStringList>("shown");
    // clang-format off
    QTest::newRow("defaults")
        << "" << QStringList{"300.00", "32768", "15.00", "0.00", "2.00", "20.00", "Disabled"};
    // None of the values equals the default, so a row filled from the wrong attribute shows up.
    // The times are in hundredths of a second: 12340 is shown as 123.40, 700 as 7.00. The GC
    // interval has no option here and stays at 0.00.
    QTest::newRow("non-default")
        << "forward_delay 700 hello_time 300 max_age 1200 ageing_time 12340 priority 4660 "
           "stp_state 1"
        << QStringList{"123.40", "4660", "7.00", "0.00", "3.00", "12.00", "Enabled"};
    // clang-format on
  }

  void untouched_apply_keeps_the_kernel_settings() {
    QFETCH(QString, options);
    QFETCH(QStringList, shown);
    sandbox::must("ip link add br1 type bridge " + options.toStdString());
    // br1 was made behind the program's back; its records have to be read again before a dialog on
    // it can be opened.
    pontil_stack_window_update_all();
    const auto before = bridge_state("br1");
    bridge_config *bc = open_dialog("br1");
    QCOMPARE(settings_texts(bc), shown);
    // Retyping a row's own text is the user's way to Apply what is shown.
    type_into(bc->setageing, bc->setageing->text());
    press(bc->property_box, property_box_button::apply);
    QCOMPARE(bridge_state("br1"), before);
    QCOMPARE(settings_texts(bc), shown);
    QVERIFY(!can_apply(bc->property_box));
    // The kernel refuses the GC interval sent as shown; that is nothing the user asked for.
    QVERIFY(shown_reports(bc->property_box).isEmpty());
  }

  // What pontil does not send of the edited rows and what the kernel refuses of them is told
  // in one report, a line per text not sent and per error of the kernel.
  void refusals_are_reported_data() {
    // rows and typed are parallel lists, one text per named row, so both must have the same
    // length. An empty report stands for no message at all.
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("typed");
    QTest::addColumn<QString>("report");
    const QString max_age = "is not a time in seconds (6.00 to 40.00)";
    // clang-format off
    QTest::newRow("max age beyond its range") << QStringList{"Max Age"} << QStringList{"100"}
        << "Max Age: '100' " + max_age;
    QTest::newRow("not a number") << QStringList{"Max Age"} << QStringList{"abc"}
        << "Max Age: 'abc' " + max_age;
    QTest::newRow("negative") << QStringList{"Ageing"} << QStringList{"-3"}
        << "Ageing: '-3' is not a time in seconds (0.00 to 4294967.29)";
    QTest::newRow("a unit typed") << QStringList{"Hello Time"} << QStringList{"4s"}
        << "Hello Time: '4s' is not a time in seconds (1.00 to 10.00)";
    QTest::newRow("an exponent") << QStringList{"Ageing"} << QStringList{"1e3"}
        << "Ageing: '1e3' is not a time in seconds (0.00 to 4294967.29)";
    QTest::newRow("a decimal comma") << QStringList{"Hello Time"} << QStringList{"1,5"}
        << "Hello Time: '1,5' is not a time in seconds (1.00 to 10.00)";
    QTest::newRow("hello below a second") << QStringList{"Hello Time"} << QStringList{"0.5"}
        << "Hello Time: '0.5' is not a time in seconds (1.00 to 10.00)";
    QTest::newRow("priority beyond 16 bits") << QStringList{"Bridge Priority"}
        << QStringList{"65536"} << "Bridge Priority: '65536' is not a whole number (0 to 65535)";
    QTest::newRow("refused by the kernel") << QStringList{"GC Interval"} << QStringList{"5"}
        << "Can't set GC Interval: Operation not supported";
    // Shows the order within the report. GC Interval is typed first but comes last, because the
    // texts that were not sent are listed before the kernel's errors: 5 is a valid time for the
    // dialog and fails only once the kernel has answered. The other two rows keep the order of the
    // page.
    QTest::newRow("both in one report")
        << QStringList{"GC Interval", "Hello Time", "Max Age"} << QStringList{"5", "20", "100"}
        << "Hello Time: '20' is not a time in seconds (1.00 to 10.00)\nMax Age: '100' " + max_age +
           "\nCan't set GC Interval: Operation not supported";
    QTest::newRow("accepted") << QStringList{"Max Age"} << QStringList{"12"} << "";
    // clang-format on
  }

  void refusals_are_reported() {
    QFETCH(QStringList, rows);
    QFETCH(QStringList, typed);
    QFETCH(QString, report);
    bridge_config *bc = open_dialog("br0");
    for (qsizetype i = 0; i < rows.size(); ++i)
      type_into(bc->*settings_entries.at(rows[i]), typed[i]);
    // All rows are edited before the single Apply, so that several refusals have the chance to
    // meet in one report.
    press(bc->property_box, property_box_button::apply);
    // An empty text must become an empty list; a list holding one empty string would demand a
    // window with an empty message.
    QCOMPARE(shown_reports(bc->property_box),
             report.isEmpty() ? QStringList{} : QStringList{report});
  }

  // kernel is the attribute as sysfs gives it after Apply, times in hundredths of a second, and
  // shown is what the entry then holds. In the rows with a refused text, kernel is the default of
  // a new bridge and shown is that default again, not what was typed.
  void typed_settings_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("attr");
    QTest::addColumn<QString>("kernel");
    QTest::addColumn<QString>("shown");
    // clang-format off
    QTest::newRow("forward delay") << "Bridge Forward Delay" << "4" << "forward_delay" << "400"
        << "4.00";
    // In binary floating point 2.3 times 100 is slightly less than 230, so plain truncation would
    // send 229. This row holds the conversion to 230.
    QTest::newRow("tenths") << "Bridge Forward Delay" << "2.3" << "forward_delay" << "230"
        << "2.30";
    // 2.505 s is 250.5 hundredths. The half is dropped and not rounded up, so the kernel holds 250
    // and the entry returns as 2.50.
    QTest::newRow("below a tick") << "Bridge Forward Delay" << "2.505" << "forward_delay" << "250"
        << "2.50";
    QTest::newRow("hello") << "Hello Time" << "3" << "hello_time" << "300" << "3.00";
    QTest::newRow("max age") << "Max Age" << "12.5" << "max_age" << "1250" << "12.50";
    QTest::newRow("decimal priority") << "Bridge Priority" << "4096" << "priority" << "4096"
        << "4096";
    QTest::newRow("0x priority") << "Bridge Priority" << "0x1000" << "priority" << "4096" << "4096";
    QTest::newRow("0X priority") << "Bridge Priority" << "0X1000" << "priority" << "4096" << "4096";
    // clang-format on
    // 0 would be sent by reading the 0 of a prefix alone, and make the bridge root.
    // clang-format off
    QTest::newRow("0x alone") << "Bridge Priority" << "0x" << "priority" << "32768" << "32768";
    // A prefix followed by something that is not a hexadecimal digit is refused as a whole, and
    // the priority stays at 32768.
    QTest::newRow("0x without a hex digit") << "Bridge Priority" << "0xz" << "priority" << "32768"
        << "32768";
    // Hexadecimal is taken after a prefix alone. Without one the text is read as decimal, where
    // "ff00" has no leading digit, so nothing is sent.
    QTest::newRow("hex without 0x") << "Bridge Priority" << "ff00" << "priority" << "32768"
        << "32768";
    QTest::newRow("refused max age") << "Max Age" << "100" << "max_age" << "2000" << "20.00";
    QTest::newRow("refused hello") << "Hello Time" << "0.5" << "hello_time" << "200" << "2.00";
    QTest::newRow("time not a number") << "Hello Time" << "abc" << "hello_time" << "200" << "2.00";
    QTest::newRow("empty time") << "Bridge Forward Delay" << "" << "forward_delay" << "1500"
        << "15.00";
    QTest::newRow("negative time") << "Max Age" << "-7" << "max_age" << "2000" << "20.00";
    QTest::newRow("nan") << "Hello Time" << "nan" << "hello_time" << "200" << "2.00";
    QTest::newRow("priority without a digit") << "Bridge Priority" << "zz" << "priority" << "32768"
        << "32768";
    QTest::newRow("empty priority") << "Bridge Priority" << "" << "priority" << "32768" << "32768";
    // Cut to 16 bits, 65536 would become 0, the best priority there is. The check must therefore
    // come before any narrowing of the number.
    QTest::newRow("priority beyond 16 bits") << "Bridge Priority" << "65536" << "priority"
        << "32768" << "32768";
    // clang-format on
  }

  // Every row is sent with the others: the Ageing edit beside it must arrive too.
  void typed_settings() {
    QFETCH(QString, row);
    QFETCH(QString, typed);
    QFETCH(QString, attr);
    QFETCH(QString, kernel);
    QFETCH(QString, shown);
    bridge_config *bc = open_dialog("br0");
    type_into(bc->*settings_entries.at(row), typed);
    // Ageing is typed in every row, also beside a text that is refused, so a bad row must not hold
    // back the good one. 123 s arrives as 12300 hundredths and returns as "123.00".
    type_into(bc->setageing, "123");
    press(bc->property_box, property_box_button::apply);
    QCOMPARE(QString::fromStdString(bridge_attr("br0", attr.toStdString())), kernel);
    QCOMPARE(bridge_attr("br0", "ageing_time"), "12300");
    // The entry is filled from the kernel again after Apply, which also clears the changed mark. A
    // refused text thus does not stay in the entry.
    QCOMPARE((bc->*settings_entries.at(row))->text(), shown);
    QCOMPARE(bc->setageing->text(), "123.00");
    QVERIFY(!can_apply(bc->property_box));
  }

  // The kernel holds the forward delay to its range only while STP is on, and so does Apply.
  void forward_delay_range_follows_stp_data() {
    QTest::addColumn<bool>("stp");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kernel");
    QTest::addColumn<QStringList>("report");
    // A forward delay of 0 is in order with STP off, although the tooltip of the row starts its
    // range at 2.00.
    QTest::newRow("stp off, 0") << false << "0"
                                << "0" << QStringList{};
    QTest::newRow("stp on, 4") << true << "4"
                               << "400" << QStringList{};
    QTest::newRow("stp on, 1")
        << true << "1"
        << "1500"
        << QStringList{"Bridge Forward Delay: '1' is not a time in seconds (2.00 to 30.00)"};
  }

  void forward_delay_range_follows_stp() {
    QFETCH(bool, stp);
    QFETCH(QString, typed);
    QFETCH(QString, kernel);
    QFETCH(QStringList, report);
    bridge_config *bc = open_dialog("br0");
    // br0 starts with STP off, so the toggle and the typed delay go out in the same Apply. The
    // range has to follow the state chosen on the page; judged by the kernel's state at that
    // moment, 1 s would pass.
    if (stp) QTest::mouseClick(bc->setstp, Qt::LeftButton);
    type_into(bc->setfd, typed);
    press(bc->property_box, property_box_button::apply);
    QCOMPARE(QString::fromStdString(bridge_attr("br0", "forward_delay")), kernel);
    QCOMPARE(shown_reports(bc->property_box), report);
  }

  // Every row says what it takes: its unit after a time, its unit and range in its tooltip.
  void settings_rows_say_what_they_take_data() {
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("help");
    // clang-format off
    QTest::newRow("ageing") << "Ageing" << "s" << "A time in seconds, from 0.00 to 4294967.29.";
    QTest::newRow("priority") << "Bridge Priority" << ""
        << "A whole number, from 0 to 65535, in decimal or in hexadecimal after 0x.";
    // The tooltip names the range in force with STP, although this dialog's bridge has STP off and
    // would take 0 as well.
    QTest::newRow("forward delay") << "Bridge Forward Delay" << "s"
        << "A time in seconds, from 2.00 to 30.00.";
    QTest::newRow("gc interval") << "GC Interval" << "s"
        << "A time in seconds, from 0.00 to 4294967.29.";
    QTest::newRow("hello") << "Hello Time" << "s" << "A time in seconds, from 1.00 to 10.00.";
    QTest::newRow("max age") << "Max Age" << "s" << "A time in seconds, from 6.00 to 40.00.";
    // clang-format on
  }

  void settings_rows_say_what_they_take() {
    QFETCH(QString, row);
    QFETCH(QString, unit);
    QFETCH(QString, help);
    bridge_config *bc = open_dialog("br0");
    QLineEdit *entry = bc->*settings_entries.at(row);
    QCOMPARE(row_unit(entry), unit);
    // The tooltip may say more than the range, hence contains() and not equality. The STP button
    // has no range, so some text is enough there.
    QVERIFY2(row_tooltip(entry).contains(help), qPrintable(row_tooltip(entry)));
    QVERIFY(!row_tooltip(bc->setstp).isEmpty());
  }

  // Beyond what the kernel holds a time is not sent: 99999999 went out as 4294967294 ticks.
  void ageing_beyond_the_kernel_is_not_sent_data() {
    QTest::addColumn<QString>("typed");
    // Both texts lie beyond 4294967.29, the largest time the row takes: one far off, and the other
    // by a single hundredth of a second, which tests the edge itself.
    QTest::newRow("99999999") << "99999999";
    QTest::newRow("one tick beyond") << "4294967.3";
  }

  void ageing_beyond_the_kernel_is_not_sent() {
    QFETCH(QString, typed);
    bridge_config *bc = open_dialog("br0");
    type_into(bc->setageing, typed);
    // The valid hello time in the same Apply shows that the refusal concerns the Ageing row alone.
    // The bridge keeps its 300 s of ageing, which sysfs gives as 30000.
    type_into(bc->sethello, "3");
    press(bc->property_box, property_box_button::apply);
    QCOMPARE(bridge_attr("br0", "ageing_time"), "30000");
    QCOMPARE(bridge_attr("br0", "hello_time"), "300");
    QCOMPARE(bc->setageing->text(), "300.00");
  }

  // A bridge that is not its own root, under a root with a forward delay of 2 s: its times in
  // force are the root's, its own ones the defaults. Without the kernel's rate the two
  // times that only the ioctl reports, in its ticks, show as unknown and are left out of
  // Apply; a typed one still goes.
  void bridge_that_is_not_root_data() {
    QTest::addColumn<QString>("situation");
    QTest::addColumn<QString>("hello");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("forward_delay");
    QTest::addColumn<QString>("own_hello_time");
    // The Settings page shows the bridge's own times, here the defaults 15.00, 2.00 and 20.00,
    // while the Values page shows the root's 2.00, 1.00 and 12.00. Since no pair is equal, a page
    // filled from the wrong set fails.
    const QStringList known = {"300.00", "32768", "15.00", "0.00", "2.00", "20.00", "Enabled"};
    const QStringList unknown = {"300.00",  "32768",   "15.00",  "0.00",
                                 "unknown", "unknown", "Enabled"};
    // clang-format off
    QTest::newRow("own sysfs") << "own sysfs" << "" << known << "2.00" << "200";
    QTest::newRow("host's sysfs") << "host's sysfs" << "" << known << "2.00" << "200";
    QTest::newRow("rate unknown") << "rate unknown" << "" << unknown << "2.00" << "200";
    QTest::newRow("rate unknown, hello typed") << "rate unknown" << "3" << unknown << "2.00"
        << "300";
    // clang-format on
  }

  void bridge_that_is_not_root() {
    QFETCH(QString, situation);
    QFETCH(QString, hello);
    QFETCH(QStringList, shown);
    QFETCH(QString, forward_delay);
    QFETCH(QString, own_hello_time);
    // Nothing else here may be its own root: that would tell the rate.
    if (situation == "host's sysfs")
      enter_fresh_namespace(sandbox::sys_view::host);
    else
      sandbox::must("ip link del br0");
    // The optional keeps the hook in place until the end of the test. Its destructor also runs
    // when a failed QVERIFY or QCOMPARE returns early, so the real call is back for the next row.
    std::optional<rate_hidden> hidden;
    if (situation == "rate unknown") hidden.emplace();
    // The rate is remembered once it has been found, so what earlier cases learnt must be dropped.
    // This comes after the hook is set and br0 is gone, or the rate could be found again from
    // either.
    br_forget_kernel_hz();
    sandbox::must("ip link add brleaf type bridge");
    remote_root root;
    QVERIFY(root.join("brleaf", "forward_delay 200 hello_time 100 max_age 1200"));
    // Up to the first message from the root the leaf runs on its own times. Reading in_force
    // earlier would record those, and the comparison after Apply would then fail or prove nothing.
    QVERIFY(root.heard());
    const auto in_force = ip_bridge_state("brleaf");
    QCOMPARE(in_force.at("forward_delay"), "200");
    const auto sysfs_before = bridge_state("brleaf");
    // An empty value confirms that /sys does not belong to this namespace. If the attribute could
    // be read, this row would repeat the first one without testing anything new.
    if (situation == "host's sysfs") QVERIFY2(sysfs_before.at("forward_delay").empty(), "our /sys");
    pontil_stack_window_update_all();
    bridge_config *bc = open_dialog("brleaf");
    QVERIFY(bc);
    QCOMPARE(settings_texts(bc), shown);
    QCOMPARE(bc->forward_delay_entry->text(), forward_delay);
    QCOMPARE(bc->max_age_entry->text(), "12.00");
    QCOMPARE(bc->hello_time_entry->text(), "1.00");

    // Retyping the shown ageing time enables Apply without asking for a change, so the rows that
    // leave hello empty press it as well.
    type_into(bc->setageing, bc->setageing->text());
    if (!hello.isEmpty()) type_into(bc->sethello, hello);
    press(bc->property_box, property_box_button::apply);
    // The times in force stay the root's even where 3 s was typed for hello: that value is stored
    // as the leaf's own and shows only after the leaf has become root, further down.
    QCOMPARE(ip_bridge_state("brleaf"), in_force);
    if (situation == "own sysfs") QCOMPARE(bridge_state("brleaf"), sysfs_before);
    QCOMPARE(bc->forward_delay_entry->text(), forward_delay);
    // Only the first four texts are compared, since a typed hello time may alter what the page
    // shows in the fifth.
    QCOMPARE(settings_texts(bc).mid(0, 4), shown.mid(0, 4));
    // Its own times are in force once it is the root itself.
    sandbox::must("ip link set brleaf type bridge priority 0");
    // Priority 0 beats the far root's 4096, as the lower value wins, so the leaf now runs on its
    // own times. 1500 and 2000 show that Apply did not store the root's 200 and 1200 as the leaf's
    // own; sending back the times in force would do just that.
    const auto own = ip_bridge_state("brleaf");
    QCOMPARE(own.at("forward_delay"), "1500");
    QCOMPARE(QString::fromStdString(own.at("hello_time")), own_hello_time);
    QCOMPARE(own.at("max_age"), "2000");
  }

  // The kernel tells no change of a bridge that is down. Its Settings page says so, is read
  // again when it is shown, and Apply reads it again and sends only the row the user changed:
  // what another tool set meanwhile stays as that tool set it.
  void apply_keeps_what_another_tool_set() {
    bridge_config *bc = open_dialog("br0");
    // A precondition of the whole case: with the bridge up, the notice would be hidden and the
    // kernel's announcements could update the page by themselves.
    QVERIFY(!link_is_up("br0"));
    const QString down =
        "This bridge is down: the kernel does not announce its changes; values as read at ";
    QVERIFY2(bc->settings_notice->text().startsWith(down), qPrintable(bc->settings_notice->text()));
    QVERIFY(QTime::fromString(bc->settings_notice->text().mid(down.size()), "HH:mm:ss").isValid());

    sandbox::must("ip link set br0 type bridge max_age 1200");
    // The Interfaces page is in front, so the entry still holds the old value. Bringing the
    // Settings page forward is what reads it again, and setCurrentWidget() triggers that without a
    // click.
    QCOMPARE(bc->setmaxage->text(), "20.00");
    property_box_notebook(bc->property_box)->setCurrentWidget(bc->settings_vbox);
    QCOMPARE(bc->setmaxage->text(), "12.00");

    // This change comes while the Settings page is already in front, so nothing reads it before
    // Apply. Sending every row as shown would put back priority 32768 and ageing 300 s; the values
    // compared below rule that out.
    sandbox::must("ip link set br0 type bridge priority 12288 ageing_time 12000");
    QCOMPARE(bc->setprio->text(), "32768");
    type_into(bc->sethello, "3");
    press(bc->property_box, property_box_button::apply);
    const auto kernel = ip_bridge_state("br0");
    QCOMPARE(kernel.at("priority"), "12288");
    QCOMPARE(kernel.at("ageing_time"), "12000");
    QCOMPARE(kernel.at("max_age"), "1200");
    QCOMPARE(kernel.at("hello_time"), "300");
    // After Apply the entries show the other tool's values along with the typed one: ageing 12000
    // hundredths as 120.00, priority 12288, max age 12.00 and hello 3.00.
    QCOMPARE(settings_texts(bc).mid(0, 6),
             (QStringList{"120.00", "12288", "15.00", "0.00", "3.00", "12.00"}));
    QVERIFY(shown_reports(bc->property_box).isEmpty());

    // Once it is up the kernel tells its changes, and the page no longer says otherwise.
    sandbox::must("ip link set br0 up");
    // The page learns of the link state when it is read again, so Refresh is pressed before the
    // notice is expected to be gone.
    QTest::mouseClick(refresh_button(bc->property_box), Qt::LeftButton);
    QVERIFY(bc->settings_notice->isHidden());
  }

  void stp_toggle_reaches_the_kernel() {
    bridge_config *bc = open_dialog("br0");
    QTest::mouseClick(bc->setstp, Qt::LeftButton);
    press(bc->property_box, property_box_button::apply);
    QCOMPARE(bridge_attr("br0", "stp_state"), "1");
    QCOMPARE(bc->setstp->text(), "Enabled");
    QVERIFY(bc->setstp->isChecked());
    QTest::mouseClick(bc->setstp, Qt::LeftButton);
    QCOMPARE(bc->setstp->text(), "Disabled");
    // OK has to apply first and then close. The kernel's value is compared before the deferred
    // deletion is delivered, and the dialog is looked for only after it.
    press(bc->property_box, property_box_button::ok);
    QCOMPARE(bridge_attr("br0", "stp_state"), "0");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!bridge_dialog("br0"));
  }

  void close_after_edit_changes_nothing() {
    const auto before = bridge_state("br0");
    bridge_config *bc = open_dialog("br0");
    type_into(bc->setfd, "9");
    QTest::mouseClick(bc->setstp, Qt::LeftButton);
    press(bc->property_box, property_box_button::close);
    QCOMPARE(bridge_state("br0"), before);
  }

  void values_show_the_kernel_data() {
    QTest::addColumn<QString>("options");
    QTest::newRow("defaults") << "";
    QTest::newRow("stp on") << "stp_state 1 hello_time 300";
  }

  void values_show_the_kernel() {
    QFETCH(QString, options);
    sandbox::must("ip link add br1 type bridge " + options.toStdString());
    pontil_stack_window_update_all();
    bridge_config *bc = open_dialog("br1");
    // The dialog writes the address part of the id with colons and sysfs writes it without, so
    // they are removed before comparing.
    QCOMPARE(bc->designated_root_entry->text().remove(':'),
             QString::fromStdString(bridge_attr("br1", "root_id")));
    QCOMPARE(bc->root_port_entry->text().toStdString(), bridge_attr("br1", "root_port"));
    QCOMPARE(bc->path_cost_entry->text().toStdString(), bridge_attr("br1", "root_path_cost"));
    // br1 has no ports and is its own root, so its times in force are its own and can be compared
    // with sysfs directly. For a bridge under another root the two would have to be told apart.
    QCOMPARE(bc->max_age_entry->text(), timer_text(bridge_attr("br1", "max_age")));
    QCOMPARE(bc->hello_time_entry->text(), timer_text(bridge_attr("br1", "hello_time")));
    QCOMPARE(bc->forward_delay_entry->text(), timer_text(bridge_attr("br1", "forward_delay")));
    const char *flag = bridge_attr("br1", "topology_change") == "1" ? "yes" : "no";
    QCOMPARE(bc->topology_change_label->text(), flag);
  }

  void attach_through_the_request() {
    add_port("br0", "v1");
    // add_port() makes v1 and attaches it; taking it out again leaves a free interface that exists
    // in the kernel, as the request needs.
    sandbox::must("ip link set v1 nomaster");
    bridge_config *bc = open_dialog("br0");
    QTest::mouseClick(bc->add_button, Qt::LeftButton);
    QDialog *request = interface_request();
    QVERIFY(request);
    QTest::keyClicks(request->findChild<QLineEdit *>(), "v1");
    request->accept();
    QCOMPARE(master_of("v1"), "br0");
    QCOMPARE(column(bc->interface_clist, 0), QStringList({"v0", "v1"}));
    QVERIFY(shown_reports(bc->property_box).isEmpty());
  }

  // A name that no interface can have is refused in the request, which stays open with it.
  void attach_request_refuses_what_is_no_name() {
    bridge_config *bc = open_dialog("br0");
    QTest::mouseClick(bc->add_button, Qt::LeftButton);
    QDialog *request = interface_request();
    QVERIFY(request);
    auto *combo = request->findChild<QComboBox *>();
    // The kernel takes no colon in an interface name, so this one can be refused without asking
    // it. The OK button is clicked to go the user's way through the check.
    QTest::keyClicks(combo->lineEdit(), "v0:1");
    QTest::mouseClick(request->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok),
                      Qt::LeftButton);
    QVERIFY(request->isVisible());
    QCOMPARE(combo->currentText(), "v0:1");
    // The visible labels are collected first so that a failure prints what the request said
    // instead of a bare "false".
    QStringList shown;
    for (QLabel *label : request->findChildren<QLabel *>())
      if (label->isVisible()) shown.append(label->text());
    QVERIFY2(shown.contains("An interface name cannot contain ':'."), qPrintable(shown.join("|")));
    QVERIFY(shown_reports(bc->property_box).isEmpty());
  }

  void attach_failures_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("report");
    // clang-format off
    QTest::newRow("in another bridge")
        << "v9" << "Device 'v9' is already a number of a bridge; can't enslave it to bridge 'br0'.";
    QTest::newRow("already in this bridge")
        << "v0" << "Device 'v0' is already a number of a bridge; can't enslave it to bridge 'br0'.";
    QTest::newRow("missing") << "nosuch"
        << "Can't add interface, interface 'nosuch' does not exist!";
    QTest::newRow("empty") << "" << "Please enter the name of an interface to add.";
    QTest::newRow("loopback") << "lo"
        << "'lo' cannot be a bridge port: it is the loopback interface.";
    QTest::newRow("the bridge itself") << "br0"
        << "'br0' cannot be a bridge port: it is a bridge itself.";
    QTest::newRow("another bridge") << "br9"
        << "'br9' cannot be a bridge port: it is a bridge itself.";
    // 16 characters, one more than the kernel's 15. The name has to be reported in full and not
    // cut, since the shortened one could belong to another interface.
    QTest::newRow("longer than the kernel's names") << "abcdefghijklmnop"
        << "Can't add interface, interface 'abcdefghijklmnop' does not exist!";
    // clang-format on
  }

  void attach_failures() {
    QFETCH(QString, name);
    QFETCH(QString, report);
    // br9 and its port v9 exist in every row, not just where they are named, so the comparison of
    // v9's master also shows that a failed attach left other bridges alone.
    sandbox::must("ip link add br9 type bridge");
    add_port("br9", "v9");
    pontil_stack_window_update_all();
    bridge_config *bc = open_dialog("br0");
    // The callback is called directly because the request dialog would not let each of these names
    // through: its entry stops at 15 bytes, for example.
    pontil_bridge_add_interface_callback(name.toUtf8().constData(), bc);
    QCOMPARE(shown_reports(bc->property_box), QStringList{report});
    QCOMPARE(master_of("v9"), "br9");
    QCOMPARE(column(bc->interface_clist, 0), QStringList{"v0"});
  }

  // The request offers what can be attached: no loopback, no bridge, no bridge's port; a
  // typed name is taken as typed, up to the kernel's 15 bytes.
  void request_offers_the_attachable_interfaces() {
    sandbox::must("ip link add br9 type bridge");
    add_port("br9", "v9");
    sandbox::make_veth({.end = "f1", .peer = "f2"});
    // The name is given as its UTF-8 bytes and expected decoded. It is up while f1 and f2 are not,
    // so the list must not depend on the link state.
    sandbox::make_veth({.end = "free\xc3\xa9", .peer = "f3", .up = true});
    pontil_stack_window_update_all();
    bridge_config *bc = open_dialog("br0");
    QTest::mouseClick(bc->add_button, Qt::LeftButton);
    QDialog *request = interface_request();
    QVERIFY(request);
    auto *choices = request->findChild<QComboBox *>();
    QVERIFY(choices);
    QStringList offered;
    for (int i = 0; i < choices->count(); ++i) offered.append(choices->itemText(i));
    // The choices are in order of name. v0p and v9p are the free ends of the ports' pairs; lo,
    // br0, br9, v0 and v9 are missing because none of them can be attached.
    QCOMPARE(offered,
             QStringList({"f1", "f2", "f3", QString::fromUtf8("free\u00e9"), "v0p", "v9p"}));
    QCOMPARE(choices->currentText(), "");
    QLineEdit *entry = choices->lineEdit();
    QTest::keyClicks(entry, "abcdefghijklmnopq");
    // Seventeen letters are typed and the last two are not taken. The limit counts bytes, which
    // the two-byte characters below show: seven of them fit as 14 bytes.
    QCOMPARE(entry->text(), "abcdefghijklmno");
    entry->clear();
    // Two bytes each: the eighth would make 16.
    for (int i = 0; i < 8; ++i)
      QTest::sendKeyEvent(QTest::Click, entry, Qt::Key_unknown, QString(u'\u00e9'), Qt::NoModifier);
    QCOMPARE(entry->text().toUtf8().size(), 14);
    // Index 0 is "f1" by the order compared above, so accepting must attach that interface, now
    // chosen from the list instead of typed.
    choices->setCurrentIndex(0);
    request->accept();
    QCOMPARE(master_of("f1"), "br0");
  }

  void cancelled_request_does_nothing() {
    bridge_config *bc = open_dialog("br0");
    QTest::mouseClick(bc->add_button, Qt::LeftButton);
    QDialog *request = interface_request();
    QVERIFY(request);
    request->reject();
    QVERIFY(shown_reports(bc->property_box).isEmpty());
    QCOMPARE(column(bc->interface_clist, 0), QStringList{"v0"});
  }

  void reply_after_close_reaches_no_one() {
    add_port("br0", "v1");
    sandbox::must("ip link set v1 nomaster");
    bridge_config *bc = open_dialog("br0");
    QTest::mouseClick(bc->add_button, Qt::LeftButton);
    // QPointer turns null when the dialog it watches is destroyed. The request has to go with its
    // bridge dialog, since its reply carries a record that is freed with the window.
    QPointer<QDialog> request = interface_request();
    QVERIFY(request);
    press(bc->property_box, property_box_button::close);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!request);
    QCOMPARE(master_of("v1"), "");
  }

  void detach() {
    add_port("br0", "v1");
    pontil_stack_window_update_all();
    bridge_config *bc = open_dialog("br0");
    QVERIFY(select_device(bc, "v0"));
    QTest::mouseClick(bc->remove_button, Qt::LeftButton);
    // Nothing happens in the kernel until the question is answered; the return value also confirms
    // that there was one.
    QVERIFY(answer_question(bc->property_box));
    QVERIFY(shown_reports(bc->property_box).isEmpty());
    QCOMPARE(master_of("v0"), "");
    QCOMPARE(column(bc->interface_clist, 0), QStringList{"v1"});
  }

  void detach_failures_data() {
    // setup is a shell command run after Remove was clicked and before the question is answered.
    // select tells whether a row is chosen first, and without one there is no question either.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("select");
    QTest::addColumn<QString>("report");
    // clang-format off
    QTest::newRow("no selection") << "" << false << "Please select an interface.";
    QTest::newRow("interface gone") << "ip link del v0" << true
        << "Can't delete interface, interface 'v0' does not exist!";
    QTest::newRow("moved to another bridge")
        << "ip link add br9 type bridge && ip link set v0 master br9" << true
        << "Device 'v0' is not a slave of 'br0', can't delete interface.";
    QTest::newRow("bridge gone") << "ip link del br0" << true << "Can't find bridge 'br0'.";
    // clang-format on
  }

  // The list is left as it was: a failed detach rebuilds nothing.
  void detach_failures() {
    QFETCH(QString, setup);
    QFETCH(bool, select);
    QFETCH(QString, report);
    bridge_config *bc = open_dialog("br0");
    if (select) QVERIFY(select_device(bc, "v0"));
    check_capture checks;
    QTest::mouseClick(bc->remove_button, Qt::LeftButton);
    // What changed while the question was open is found once it is answered.
    if (!setup.isEmpty()) {
      sandbox::must(setup.toStdString());
      pontil_stack_window_update_all();
    }
    // answer_question() returns whether a question was open, so the comparison with select also
    // demands that none appears without a selection.
    QCOMPARE(answer_question(bc->property_box), select);
    QCOMPARE(shown_reports(bc->property_box), QStringList{report});
    if (!select) QCOMPARE(checks.expressions(), QStringList{"selection != NULL"});
    // Holds for the rows where v0 or the bridge is gone as well, although the program's records
    // were read again meanwhile: the dialog's list changes on its own refresh, not here.
    QCOMPARE(column(bc->interface_clist, 0), QStringList{"v0"});
  }

  // Remove asks first, Cancel the default; Cancel, and closing the dialog, change nothing.
  void detach_asks_first() {
    bridge_config *bc = open_dialog("br0");
    QVERIFY(select_device(bc, "v0"));
    QTest::mouseClick(bc->remove_button, Qt::LeftButton);
    QMessageBox *question = open_question(bc->property_box);
    QVERIFY(question);
    QCOMPARE(question->text(), "Remove interface 'v0' from bridge 'br0'?");
    QCOMPARE(question->defaultButton(), question->button(QMessageBox::Cancel));
    QVERIFY(answer_question(bc->property_box, false));
    QCOMPARE(master_of("v0"), "br0");
    QTest::mouseClick(bc->remove_button, Qt::LeftButton);
    // Closing the dialog must take the open question with it; the pointer shows that it is gone,
    // and v0's master that this did not count as a yes.
    QPointer<QMessageBox> left = open_question(bc->property_box);
    press(bc->property_box, property_box_button::close);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!left);
    QCOMPARE(master_of("v0"), "br0");
  }

  void properties_opens_the_port_dialog() {
    bridge_config *bc = open_dialog("br0");
    QTest::mouseClick(bc->properties_button, Qt::LeftButton);
    QCOMPARE(shown_reports(bc->property_box), QStringList{"Please select an interface."});
    QVERIFY(select_device(bc, "v0"));
    QTest::mouseClick(bc->properties_button, Qt::LeftButton);
    QVERIFY(port_dialog("br0", "v0"));
    // The port dialog outlives the bridge dialog.
    press(bc->property_box, property_box_button::close);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(port_dialog("br0", "v0"));
  }

  // A port that left its bridge since the list was filled is told over the bridge dialog.
  void properties_of_a_port_gone_meanwhile() {
    bridge_config *bc = open_dialog("br0");
    QVERIFY(select_device(bc, "v0"));
    sandbox::must("ip link set v0 nomaster");
    // The records now lack v0 while the dialog's list still has its row, so the selection refers
    // to a port that can no longer be found by its name.
    pontil_stack_window_update_all();
    QTest::mouseClick(bc->properties_button, Qt::LeftButton);
    QCOMPARE(shown_reports(bc->property_box), QStringList{"Can't find port 'v0'."});
    QVERIFY(shown_reports(ma.app).isEmpty());
    QVERIFY(!port_dialog("br0", "v0"));
  }

  // Names are bytes: shown decoded, the commands act on the kernel's.
  void interfaces_named_in_bytes() {
    // A lone e9 byte is not valid UTF-8 and is shown as the replacement character U+FFFD. Several
    // names can look alike in that form, so the shown text cannot serve as the name in a command:
    // the list has to keep the bytes for Properties and Remove.
    const std::string bridge = "lat\xe9", port = "p\xe9";
    sandbox::must("ip link add '" + bridge + "' type bridge");
    add_port(bridge, port);
    pontil_stack_window_update_all();
    bridge_config *bc = open_dialog(bridge.c_str());
    QVERIFY(bc);
    QCOMPARE(bc->property_box->windowTitle(),
             QString::fromUtf8("Bridge [lat\ufffd] - Configuration"));
    QCOMPARE(bc->interfaces_label->text(),
             QString::fromUtf8("Interfaces connected to bridge 'lat\ufffd'"));
    const QString device = QString::fromUtf8("p\ufffd");
    QCOMPARE(column(bc->interface_clist, 0), QStringList{device});
    QVERIFY(select_device(bc, device));
    QTest::mouseClick(bc->properties_button, Qt::LeftButton);
    QVERIFY(port_dialog(bridge.c_str(), port.c_str()));
    QVERIFY(select_device(bc, device));
    QTest::mouseClick(bc->remove_button, Qt::LeftButton);
    QVERIFY(answer_question(bc->property_box));
    QVERIFY(shown_reports(bc->property_box).isEmpty());
    QCOMPARE(master_of(port), "");
    QCOMPARE(row_count(bc->interface_clist), 0);
  }

  void escape_closes_without_applying() {
    const auto before = bridge_state("br0");
    bridge_config *bc = open_dialog("br0");
    type_into(bc->setfd, "9");
    // The key goes to the entry that was just edited, so it must pass from there to the window and
    // not be swallowed by the field.
    QTest::keyClick(bc->setfd, Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!bridge_dialog("br0"));
    QCOMPARE(bridge_state("br0"), before);
  }

  void bridge_deleted_while_open() {
    bridge_config *bc = open_dialog("br0");
    // A static entry gives the MAC list a row that does not depend on traffic. The check after the
    // refresh makes sure there is something to lose when the list is expected empty later.
    sandbox::must("bridge fdb add 02:00:00:00:00:01 dev v0 master static");
    QTest::mouseClick(bc->mac_refresh_button, Qt::LeftButton);
    QVERIFY(row_count(bc->mac_clist) > 0);
    type_into(bc->setfd, "9");
    // Taken after the edit, so it includes the typed 9. With the bridge gone, Refresh has nothing
    // to fill the entries from and must leave them as they are, whereas both lists are emptied.
    const QStringList settings = settings_texts(bc);
    const QString root = bc->designated_root_entry->text();
    QVERIFY(column(ma.bridge_clist, 0).contains("br0"));
    sandbox::must("ip link del br0");
    check_capture checks;
    QTest::mouseClick(refresh_button(bc->property_box), Qt::LeftButton);
    QCOMPARE(settings_texts(bc), settings);
    QCOMPARE(bc->designated_root_entry->text(), root);
    QCOMPARE(row_count(bc->interface_clist), 0);
    QCOMPARE(row_count(bc->mac_clist), 0);
    QVERIFY(!column(ma.bridge_clist, 0).contains("br0"));
    QVERIFY(!can_apply(bc->property_box));
    // One from each page.
    QCOMPARE(checks.expressions(), QStringList(5, "br != NULL"));
    // The window says why, and takes no Apply after an edit either; a bridge of the name back,
    // the next Refresh makes it whole again.
    QCOMPARE(QByteArray::fromStdString(property_box_get_notice(bc->property_box)),
             QByteArray("Bridge 'br0' no longer exists"));
    // An edit normally enables Apply; while the notice stands it must not, since there is no
    // bridge to send anything to.
    type_into(bc->setfd, "8");
    QVERIFY(!can_apply(bc->property_box));
    // The new bridge shares nothing but the name with the old one. That is enough, because the
    // dialog's record keeps the name and looks the bridge up anew.
    sandbox::must("ip link add br0 type bridge");
    QTest::mouseClick(refresh_button(bc->property_box), Qt::LeftButton);
    QCOMPARE(QByteArray::fromStdString(property_box_get_notice(bc->property_box)), QByteArray());
    type_into(bc->setfd, "8");
    QVERIFY(can_apply(bc->property_box));
  }
};

int main(int argc, char **argv) { return sandbox::qt_test_main<bridge_dialog_test>(argc, argv); }
#include "bridge_dialog_test.moc"
