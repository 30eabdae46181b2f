// Tests of pontil's windows in a process without privilege: a member of the helper's group
// changes every bridge and port setting through them, an outsider meets the kernel's refusal.
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "dialog_test_support.h"
#include "helper_client.h"
#include "privilege.h"
#include "toolkit/column_list.h"

using namespace dialog_test;

namespace {

// Path of the helper copy that main makes. It has to be set before the tests run, since as_user
// hands it to each child through PONTIL_HELPER.
std::string capable_helper;

// Adds one "what: value" line to the report. The tests compare whole reports, so both the wording
// and the order of these calls are part of what they expect; an empty value leaves "add: " with
// nothing after the colon, which is how a change without an error message reads.
void say(QString *r, const QString &what, const QString &value) {
  *r += what + ": " + value + "\n";
}

QString kernel(const std::string &path) { return QString::fromStdString(kernel_view::sysfs(path)); }

// The reports shown over window (the main window's by default) since the last call, as one
// line, once the changes asked are done.
QString reports(QWidget *window = nullptr) {
  // Waits for the asked changes first, since a refusal can only be shown once its change has been
  // tried.
  finish_changes();
  return shown_reports(window ? window : ma.app).join(" | ");
}

// Runs steps in a child that has become the test user, with PONTIL_HELPER naming the
// capable copy and a system log of its own that a reader empties; returns its report.
QString as_user(bool member, const std::function<void(QString *, sandbox::log_reader &)> &steps) {
  // The windows are driven inside the child, and only the report string comes back, so the checks
  // on that string are made in the parent, where a failed comparison can fail the test.
  return QString::fromStdString(sandbox::in_child([&] {
    int listener = -1;
    // The private log is set up before become_user, while the child still has the privilege it
    // started with.
    std::string failure = sandbox::private_dev_log(&listener);
    if (failure.empty()) failure = sandbox::become_user(member);
    // A failure of the setup becomes the report itself and the steps are skipped, so the
    // comparison in the test fails with the reason in view.
    QString r = QString::fromStdString(failure);
    setenv("PONTIL_HELPER", capable_helper.c_str(), 1);
    sandbox::log_reader log(listener);
    if (r.isEmpty()) steps(&r, log);
    br_helper_stop();
    return r.toStdString();
  }));
}

// For steps that have no use for the log. The parameters of the callable passed in decide which of
// the two overloads is taken.
QString as_user(bool member, const std::function<void(QString *)> &steps) {
  return as_user(member, [&](QString *r, sandbox::log_reader &) { steps(r); });
}

// Calls the reply handler directly with the name, without going through a name dialog, then checks
// that the main window's list has gained the bridge.
void add_bridge_through_the_window(QString *r, const char *name) {
  pontil_add_bridge_reply(name, nullptr);
  say(r, "add", reports());
  say(r, "listed", select_listed_bridge(name) ? "yes" : "no");
}

// The row has to be selected first: pontil_del_bridge is given no name here. The question it asks
// must be answered before the report is read.
void delete_bridge_through_the_window(QString *r, const char *name) {
  say(r, "selected", select_listed_bridge(name) ? "yes" : "no");
  pontil_del_bridge(nullptr, nullptr);
  answer_question(ma.app);
  say(r, "delete", reports());
}

// Takes one bridge through its whole life: made, given port v1, configured, its port configured,
// the port detached, the bridge deleted. Each step builds on the one before, so an early failure
// changes the rest of the report too.
void change_everything(QString *r) {
  // All zeros here shows that the process holds no effective capability, so the changes that
  // follow can't come from privilege of its own.
  say(r, "CapEff", QString::fromStdString(sandbox::status_field(getpid(), "CapEff")));
  add_bridge_through_the_window(r, "gb0");
  pontil_bridge_preferences("gb0", &ma);
  bridge_config *bc = bridge_dialog("gb0");
  if (!bc) return say(r, "dialog", "missing");
  pontil_bridge_add_interface_callback("v1", bc);
  say(r, "attach", reports(bc->property_box));
  say(r, "interfaces", column(bc->interface_clist, 0).join(" "));
  // The times are typed in seconds and read back from the kernel in hundredths: 123 becomes 12300,
  // and the 4, 3 and 12 below become 400, 300 and 1200.
  type_into(bc->setageing, "123");
  type_into(bc->setprio, "4096");
  type_into(bc->setfd, "4");
  type_into(bc->sethello, "3");
  type_into(bc->setmaxage, "12");
  QTest::mouseClick(bc->setstp, Qt::LeftButton);
  toggle(bc->setup);
  toggle(bc->setsnooping);
  toggle(bc->setquerier);
  toggle(bc->setnolllearn);
  type_into(bc->setgroupfwdmask, "0x4000");
  press(bc->property_box, property_box_button::apply);
  say(r, "apply", reports(bc->property_box));
  QStringList settings;
  for (const char *attr :
       {"ageing_time", "priority", "forward_delay", "hello_time", "max_age", "stp_state",
        "multicast_snooping", "multicast_querier", "no_linklocal_learn", "group_fwd_mask"})
    settings << kernel(std::string("gb0/bridge/") + attr);
  // The values stand in the order of the attribute list above, which the expected "kernel:" line
  // has to follow.
  say(r, "kernel", settings.join(" "));
  say(r, "up", link_is_up("gb0") ? "yes" : "no");
  pontil_port_preferences("v1", "gb0", &ma);
  port_config *pc = port_dialog("gb0", "v1");
  if (!pc) return say(r, "port dialog", "missing");
  type_into(pc->setportprio, "40");
  type_into(pc->setpathcost, "250");
  toggle(pc->setup);
  // The flags are read before the clicks and then inverted in the copy, so the check holds
  // whatever the kernel's defaults are: each flag must end as the opposite of what it was.
  QList<bool> turned = kernel_flags("v1");
  for (QCheckBox *button : flag_buttons(pc)) toggle(button);
  for (bool &flag : turned) flag = !flag;
  press(pc->property_box, property_box_button::apply);
  say(r, "port apply", reports(pc->property_box));
  say(r, "port kernel", kernel("v1/brport/priority") + " " + kernel("v1/brport/path_cost"));
  say(r, "flags turned", kernel_flags("v1") == turned ? "yes" : "no");
  say(r, "port up", link_is_up("v1") ? "yes" : "no");
  property_box_destroy(pc->property_box);
  // Removal works on the selected row, and v1 is the bridge's one port, so it is row 0.
  clist_select_row(bc->interface_clist, 0);
  QTest::mouseClick(bc->remove_button, Qt::LeftButton);
  answer_question(bc->property_box);
  say(r, "detach", reports(bc->property_box));
  say(r, "detached", kernel("v1/brport/port_no").isEmpty() ? "yes" : "no");
  property_box_destroy(bc->property_box);
  // Widgets given to deleteLater normally go when control is back in the event loop; this carries
  // out the pending deletions now, before the bridge they show is deleted.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  delete_bridge_through_the_window(r, "gb0");
  say(r, "gone", if_nametoindex("gb0") == 0 ? "yes" : "no");
}

// The kernel's words on a refusal, and the helper's on a change it could not log, follow the
// system's text in the report.
void words_shown(QString *r, sandbox::log_reader &log) {
  pontil_bridge_preferences("keep0", &ma);
  bridge_config *bc = bridge_dialog("keep0");
  if (!bc) return say(r, "dialog", "missing");
  // inner0 is itself a bridge, which the kernel refuses as a port with ELOOP and a sentence of its
  // own.
  pontil_bridge_add_interface_callback("inner0", bc);
  say(r, "bridge into a bridge", reports(bc->property_box));
  property_box_destroy(bc->property_box);
  // The reader must stop emptying the log first, or the flood below could not keep it full.
  log.stop();
  const int flood = sandbox::flood_dev_log();
  if (flood < 0) return say(r, "log", "missing");
  pontil_add_bridge_reply("gb2", nullptr);
  say(r, "add with a full log", reports());
  // The answer has to be "no": a change that the helper can't log must not be made, not merely
  // reported.
  say(r, "made", if_nametoindex("gb2") ? "yes" : "no");
  // The flood's descriptor stays open until the outcome of the add has been read.
  close(flood);
}

// Tries a change of each kind as an outsider. The deletion of keep0 must fail for the rest to
// work, since the dialog opened next is that of keep0.
void refused(QString *r) {
  pontil_add_bridge_reply("gb1", nullptr);
  say(r, "add", reports());
  delete_bridge_through_the_window(r, "keep0");
  pontil_bridge_preferences("keep0", &ma);
  bridge_config *bc = bridge_dialog("keep0");
  if (!bc) return say(r, "dialog", "missing");
  pontil_bridge_add_interface_callback("v1", bc);
  say(r, "attach", reports(bc->property_box));
  type_into(bc->sethello, "3");
  toggle(bc->setquerier);
  toggle(bc->setup);
  press(bc->property_box, property_box_button::apply);
  say(r, "hello_time", kernel("keep0/bridge/hello_time"));
  say(r, "querier", kernel("keep0/bridge/multicast_querier"));
  // The three refused settings are expected in one message, "Can't set Hello Time, Querier, Up",
  // not in three.
  say(r, "apply", reports(bc->property_box));
  property_box_destroy(bc->property_box);
}

// station is the address that change_entries adds; kept is the static entry that
// give_keep0_entries has already put on v1, and must match the address written there.
const QString station = "02:00:00:00:00:01", kept = "02:00:00:00:00:02";

// Whether the log holds the line of a static entry's change on v1 of keep0: "add static entry
// 02:00:00:00:00:01 on port v1 (index 5) of keep0 (index 4): asked".
bool logged_entry(sandbox::log_reader &log, const char *change, const QString &address) {
  // The interface indexes are looked up rather than written out, as they depend on the namespace,
  // so v1 and keep0 must still exist when this is called.
  std::string line = "uid 64211: ";
  line += change;
  line += " static entry " + address.toStdString() + " on port v1 (index ";
  line += std::to_string(if_nametoindex("v1")) + ") of keep0 (index ";
  line += std::to_string(if_nametoindex("keep0")) + "): asked";
  return log.holds(line);
}

// Add Static Entry, Delete Entry and Flush Learnt Entries on keep0, whose port v1 holds the
// static entry kept and a learnt one.
void change_entries(QString *r, sandbox::log_reader &log) {
  pontil_bridge_preferences("keep0", &ma);
  bridge_config *bc = bridge_dialog("keep0");
  if (!bc) return say(r, "dialog", "missing");
  add_static_entry(bc, station, "v1");
  say(r, "add", reports(bc->property_box));
  // row_of_mac gives a negative number when the address is not listed.
  say(r, "listed", row_of_mac(bc, station) >= 0 ? "yes" : "no");
  select_mac_row(bc, kept);
  QTest::mouseClick(bc->mac_delete_button, Qt::LeftButton);
  answer_question(bc->property_box);
  say(r, "delete", reports(bc->property_box));
  QTest::mouseClick(bc->mac_flush_button, Qt::LeftButton);
  answer_question(bc->property_box);
  say(r, "flush", reports(bc->property_box));
  log.stop();
  // Both lines must be found for a "yes". For an outsider the same steps must end in "no", as the
  // refused changes leave no such lines.
  say(r, "logged",
      logged_entry(log, "add", station) && logged_entry(log, "delete", kept) ? "yes" : "no");
  property_box_destroy(bc->property_box);
}

// The bridge's own entries as iproute2 shows them, sorted.
QString kernel_entries() {
  // The grep keeps to the tests' own addresses, leaving out those the kernel adds for the
  // interfaces, and the sort makes two listings comparable as text.
  return QString::fromStdString(
      sandbox::capture("bridge fdb show br keep0 | grep '^02:00:00:00:00' | sort"));
}

// The port of a bridge that is up, its flags, and the bridge's deletion, which takes it down.
void refused_on_an_up_bridge(QString *r) {
  // The test attached v1 to keep0 after init had read the model, so without this re-read the
  // port's dialog would have no port to show.
  pontil_refresh_bridge_list(nullptr, nullptr);
  pontil_port_preferences("v1", "keep0", &ma);
  port_config *pc = port_dialog("keep0", "v1");
  if (!pc) return say(r, "port dialog", "missing");
  toggle(pc->sethairpin);
  toggle(pc->setup);
  press(pc->property_box, property_box_button::apply);
  say(r, "hairpin", kernel("v1/brport/hairpin_mode"));
  say(r, "port apply", reports(pc->property_box));
  property_box_destroy(pc->property_box);
  // An up bridge has to be taken down before it can be deleted, so the refusal expected here is
  // that of taking it down, and the deletion is not reached.
  delete_bridge_through_the_window(r, "keep0");
  say(r, "kept", if_nametoindex("keep0") ? "yes" : "no");
}

}  // namespace

class unprivileged_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { start_tests(); }

  // Qt Test runs this before each test, so each starts in a fresh namespace with the pair v1 and
  // v1p and an empty bridge keep0. The interfaces are made before the model is read and the list
  // is built, so that the windows know them.
  void init() {
    enter_fresh_namespace();
    sandbox::make_veth({"v1", "v1p"});
    sandbox::must("ip link add keep0 type bridge");
    pontil_stack_window_update_all();
    pontil_construct_bridge_list();
  }

  void cleanup() { close_all_windows(); }

  // keep0 up with its port v1 forwarding, which holds a static entry and a learnt one.
  void give_keep0_entries() {
    sandbox::must(
        "ip link set v1 master keep0 && ip link set keep0 up && ip link set v1 up && "
        "ip link set v1p up");
    // A port reaches state 3, forwarding, only some time after its link comes up, hence a wait and
    // not a single read.
    QVERIFY(sandbox::wait_until([] { return port_attr("v1", "state") == "3"; }));
    // The entry added as dynamic stands in for a learnt one, which the flush must take away while
    // static entries stay.
    sandbox::must(
        "bridge fdb add 02:00:00:00:00:02 dev v1 master static && "
        "bridge fdb add 02:00:00:00:00:09 dev v1 master dynamic");
    pontil_stack_window_update_all();
  }

  void a_member_changes_everything() {
    // In the "kernel:" line the four times are in hundredths of a second, and the 1 0 1 1 after
    // them are STP, snooping, querier and no_linklocal_learn, each turned from its default by one
    // click.
    QCOMPARE(as_user(true, change_everything),
             "CapEff: 0000000000000000\n"
             "add: \nlisted: yes\n"
             "attach: \ninterfaces: v1\n"
             "apply: \nkernel: 12300 4096 400 300 1200 1 0 1 1 0x4000\nup: yes\n"
             "port apply: \nport kernel: 40 250\nflags turned: yes\nport up: yes\n"
             "detach: \ndetached: yes\n"
             "selected: yes\ndelete: \ngone: yes\n");
  }

  void the_words_of_a_refusal_are_shown() {
    sandbox::must("ip link add inner0 type bridge");
    // The system's text comes first and the detail follows in brackets: the kernel's for the port,
    // the helper's for the log.
    QCOMPARE(as_user(true, words_shown), "bridge into a bridge: Can't add interface: " +
                                             QString::fromUtf8(std::strerror(ELOOP)) +
                                             " (Can not enslave a bridge to a bridge)\n"
                                             "add with a full log: Can't add bridge: " +
                                             QString::fromUtf8(std::strerror(EPERM)) +
                                             " (the system log is not available)\nmade: no\n");
  }

  void a_member_changes_static_entries() {
    give_keep0_entries();
    QCOMPARE(as_user(true, change_entries), "add: \nlisted: yes\ndelete: \nflush: \nlogged: yes\n");
    // Of the three addresses, 02 was deleted and 09 flushed, so the added 01 alone is left.
    QCOMPARE(kernel_entries(), "02:00:00:00:00:01 dev v1 master keep0 static\n");
  }

  void an_outsider_gets_the_kernels_refusal_of_entries() {
    give_keep0_entries();
    // Taken before the attempts, so that the last comparison shows that neither static nor learnt
    // entries were touched, whatever the messages said.
    const QString before = kernel_entries();
    const QString eperm = QString::fromUtf8(std::strerror(EPERM)) + "\n" + outsider_hint;
    QCOMPARE(as_user(false, change_entries),
             "add: Can't add static entry 02:00:00:00:00:01 on v1: " + eperm +
                 "\nlisted: no\ndelete: Can't delete static entry 02:00:00:00:00:02 on v1: " +
                 eperm + "\nflush: Can't flush the learnt entries of bridge 'keep0': " + eperm +
                 "\nlogged: no\n");
    QCOMPARE(kernel_entries(), before);
  }

  // An outsider is told which group may change bridges, and where the manual says how to join.
  void an_outsider_gets_the_kernels_refusal() {
    const QString eperm = QString::fromUtf8(std::strerror(EPERM)) + "\n" + outsider_hint;
    // hello_time 200 and querier 0 are the values keep0 was created with: the 3 seconds typed
    // would have read 300.
    QCOMPARE(as_user(false, refused),
             "add: Can't add bridge: " + eperm + "\n" +
                 "selected: yes\ndelete: Can't delete bridge: " + eperm + "\n" +
                 "attach: Can't add interface: " + eperm + "\n" + "hello_time: 200\nquerier: 0\n" +
                 "apply: Can't set Hello Time, Querier, Up: " + eperm + "\n");
  }

  void an_outsider_can_take_nothing_down() {
    // With keep0 up, a deletion has to begin by taking it down, which is the step this test wants
    // refused.
    sandbox::must("ip link set v1 master keep0 && ip link set keep0 up");
    const QString eperm = QString::fromUtf8(std::strerror(EPERM)) + "\n" + outsider_hint;
    QCOMPARE(as_user(false, refused_on_an_up_bridge),
             "hairpin: 0\nport apply: Can't set Hairpin, Up: " + eperm + "\n" +
                 "selected: yes\ndelete: Can't take bridge 'keep0' down: " + eperm + "\n" +
                 "kept: yes\n");
  }
};

int main(int argc, char **argv) {
  // A local of main, so the copy outlives all the tests whose children run it.
  const sandbox::helper_copy helper(HELPER_BINARY);
  capable_helper = helper.path;
  return sandbox::qt_test_main<unprivileged_test>(argc, argv, helper.why);
}

#include "unprivileged_test.moc"
