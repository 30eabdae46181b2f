// Tests of what the bridge dialog sets beyond the spanning tree: its link state, its Multicast
// page and its line on VLAN filtering, against real bridges in a namespace of its own, and
// through the seam against a kernel that reports VLAN filtering.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <QCheckBox>
#include <cerrno>
#include <cstring>
#include <vector>

#include "dialog_test_support.h"

using namespace dialog_test;

namespace {

bridge_config *open_dialog(const char *bridge) {
  pontil_bridge_preferences(bridge, &ma);
  return bridge_dialog(bridge);
}

kernel_view::json bridge_data(const std::string &bridge) {
  return kernel_view::ip_links("dev " + bridge)[0]["linkinfo"]["info_data"];
}

// The page's options as the kernel holds them, each as its row shows it: iproute2 (6.1) does not
// print no-link-local learning, sysfs does.
QStringList kernel_options(const std::string &bridge) {
  const kernel_view::json data = bridge_data(bridge);
  return {QString::fromStdString(data["mcast_snooping"].text),
          QString::fromStdString(data["mcast_querier"].text),
          QString::fromStdString(bridge_attr(bridge, "no_linklocal_learn")),
          QString::fromStdString(data["group_fwd_mask"].text)};
}

QStringList shown_options(bridge_config *bc) {
  const auto state = [](QCheckBox *button) { return QString(button->isChecked() ? "1" : "0"); };
  return {state(bc->setsnooping), state(bc->setquerier), state(bc->setnolllearn),
          bc->setgroupfwdmask->text()};
}

// The attributes that set the page's options.
const unsigned option_attributes[] = {IFLA_BR_MCAST_SNOOPING, IFLA_BR_MCAST_QUERIER,
                                      IFLA_BR_MULTI_BOOLOPT, IFLA_BR_GROUP_FWD_MASK};

// One change on the page, the attribute that must carry it, and the options afterwards.
struct option_case {
  const char *name;
  std::function<void(bridge_config *)> change;
  unsigned attribute;
  QStringList kernel;
};

const option_case option_cases[] = {
    {"snooping off",
     [](bridge_config *bc) { toggle(bc->setsnooping); },
     IFLA_BR_MCAST_SNOOPING,
     {"0", "0", "0", "0"}},
    {"querier on",
     [](bridge_config *bc) { toggle(bc->setquerier); },
     IFLA_BR_MCAST_QUERIER,
     {"1", "1", "0", "0"}},
    {"no link-local learning",
     [](bridge_config *bc) { toggle(bc->setnolllearn); },
     IFLA_BR_MULTI_BOOLOPT,
     {"1", "0", "1", "0"}},
    {"mask after 0x",
     [](bridge_config *bc) { type_into(bc->setgroupfwdmask, "0x4000"); },
     IFLA_BR_GROUP_FWD_MASK,
     {"1", "0", "0", "0x4000"}},
    {"mask without 0x",
     [](bridge_config *bc) { type_into(bc->setgroupfwdmask, "8"); },
     IFLA_BR_GROUP_FWD_MASK,
     {"1", "0", "0", "0x8"}},
};

// Whether this kernel takes VLAN filtering: the oracle asks, the program never does.
bool kernel_takes_vlan_filtering() {
  const bool takes = sandbox::run("ip link add brvlan type bridge vlan_filtering 1") == 0;
  if (takes) sandbox::must("ip link del brvlan");
  return takes;
}

// A kernel that has VLAN filtering, on or off on br0, seen through the seam: the dump of the
// bridges' links and the read of br0's own are answered with br0 alone, as such a kernel tells
// it, with none of the multicast options; every other request is the real kernel's.
struct vlan_kernel {
  static inline bool filtering = false;
  static inline int dump_socket = -1;
  static inline uint32_t sequence = 0;

  explicit vlan_kernel(bool on) {
    filtering = on;
    dump_socket = -1;
    br_sys.send = send;
    br_sys.recvfrom = recvfrom;
  }
  ~vlan_kernel() { br_sys = br_real_system_calls; }
  vlan_kernel(const vlan_kernel &) = delete;
  vlan_kernel &operator=(const vlan_kernel &) = delete;

  static ssize_t send(int fd, const void *buffer, size_t size, int flags) {
    nlmsghdr header;
    std::memcpy(&header, buffer, sizeof header);
    ifinfomsg link;
    std::memcpy(&link, static_cast<const char *>(buffer) + NLMSG_HDRLEN, sizeof link);
    const bool asks_br0 = (header.nlmsg_flags & NLM_F_DUMP) ||
                          link.ifi_index == int(if_nametoindex("br0"));
    if (header.nlmsg_type != RTM_GETLINK || !asks_br0 || link.ifi_family != AF_UNSPEC)
      return br_real_system_calls.send(fd, buffer, size, flags);
    dump_socket = fd;
    sequence = header.nlmsg_seq;
    return ssize_t(size);
  }

  // The kernel's answer, from the kernel's address, whole or cut to the room as a datagram is.
  static ssize_t recvfrom(int fd, void *buffer, size_t size, int flags, sockaddr *from,
                          socklen_t *from_size) {
    if (fd != dump_socket)
      return br_real_system_calls.recvfrom(fd, buffer, size, flags, from, from_size);
    dump_socket = -1;
    const std::vector<char> answer = bridge_and_done();
    std::memcpy(buffer, answer.data(), std::min(size, answer.size()));
    if (from && from_size) {
      sockaddr_nl kernel = {};
      kernel.nl_family = AF_NETLINK;
      std::memcpy(from, &kernel, std::min<size_t>(*from_size, sizeof kernel));
      *from_size = sizeof kernel;
    }
    return ssize_t((flags & MSG_TRUNC) ? answer.size() : std::min(size, answer.size()));
  }

  // A root bridge of the kernel's defaults, as br_fill_info writes its spanning tree.
  static void put_spanning_tree(nlmsghdr *h) {
    const unsigned char id[8] = {0x80, 0, 0x02, 0, 0, 0, 0, 0x01};
    mnl_attr_put(h, IFLA_BR_ROOT_ID, sizeof id, id);
    mnl_attr_put(h, IFLA_BR_BRIDGE_ID, sizeof id, id);
    mnl_attr_put_u32(h, IFLA_BR_ROOT_PATH_COST, 0);
    mnl_attr_put_u32(h, IFLA_BR_MAX_AGE, 2000);
    mnl_attr_put_u32(h, IFLA_BR_HELLO_TIME, 200);
    mnl_attr_put_u32(h, IFLA_BR_FORWARD_DELAY, 1500);
    mnl_attr_put_u8(h, IFLA_BR_TOPOLOGY_CHANGE, 0);
    mnl_attr_put_u8(h, IFLA_BR_TOPOLOGY_CHANGE_DETECTED, 0);
    mnl_attr_put_u16(h, IFLA_BR_ROOT_PORT, 0);
    mnl_attr_put_u32(h, IFLA_BR_STP_STATE, 0);
    mnl_attr_put_u32(h, IFLA_BR_AGEING_TIME, 30000);
    for (uint16_t timer : {IFLA_BR_HELLO_TIMER, IFLA_BR_TCN_TIMER, IFLA_BR_TOPOLOGY_CHANGE_TIMER,
                           IFLA_BR_GC_TIMER})
      mnl_attr_put_u64(h, timer, 0);
  }

  static std::vector<char> bridge_and_done() {
    std::vector<char> out(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr *h = mnl_nlmsg_put_header(out.data());
    h->nlmsg_type = RTM_NEWLINK;
    h->nlmsg_flags = NLM_F_MULTI;
    h->nlmsg_seq = sequence;
    auto *link = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
    link->ifi_index = int(if_nametoindex("br0"));
    mnl_attr_put_strz(h, IFLA_IFNAME, "br0");
    nlattr *info = mnl_attr_nest_start(h, IFLA_LINKINFO);
    mnl_attr_put_strz(h, IFLA_INFO_KIND, "bridge");
    nlattr *data = mnl_attr_nest_start(h, IFLA_INFO_DATA);
    mnl_attr_put_u8(h, IFLA_BR_VLAN_FILTERING, filtering);
    mnl_attr_put_u16(h, IFLA_BR_VLAN_PROTOCOL, htons(ETH_P_8021Q));
    mnl_attr_put_u16(h, IFLA_BR_VLAN_DEFAULT_PVID, 1);
    put_spanning_tree(h);
    mnl_attr_nest_end(h, data);
    mnl_attr_nest_end(h, info);
    const size_t first = h->nlmsg_len;
    nlmsghdr *done = mnl_nlmsg_put_header(out.data() + first);
    done->nlmsg_type = NLMSG_DONE;
    done->nlmsg_flags = NLM_F_MULTI;
    done->nlmsg_seq = sequence;
    *static_cast<int *>(mnl_nlmsg_put_extra_header(done, sizeof(int))) = 0;
    out.resize(first + done->nlmsg_len);
    return out;
  }
};

}  // namespace

class bridge_link_settings_test : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { start_tests(); }

  void init() { start_case({"v0"}); }

  void cleanup() {
    br_sys = br_real_system_calls;
    close_all_windows();
  }

  // The new page comes after the four that were there, which keep their places.
  void multicast_page_shows_the_kernels_options_data() {
    QTest::addColumn<QString>("options");
    QTest::newRow("defaults") << "";
    QTest::newRow("each changed")
        << "mcast_snooping 0 mcast_querier 1 group_fwd_mask 0x4008 no_linklocal_learn 1";
  }

  void multicast_page_shows_the_kernels_options() {
    QFETCH(QString, options);
    if (!options.isEmpty()) sandbox::must("ip link set br0 type bridge " + options.toStdString());
    pontil_stack_window_update_all();
    bridge_config *bc = open_dialog("br0");
    QTabWidget *tabs = property_box_notebook(bc->property_box);
    QCOMPARE(tabs->indexOf(bc->multicast_vbox), 4);
    QCOMPARE(tabs->tabText(4), "Multicast");
    QStringList labels;
    for (QCheckBox *button : bc->multicast_vbox->findChildren<QCheckBox *>())
      labels.append(button->text());
    QCOMPARE(labels, QStringList({"Snooping", "Querier", "No link-local learning"}));
    QCOMPARE(shown_options(bc), kernel_options("br0"));
    for (QWidget *row :
         {static_cast<QWidget *>(bc->setsnooping), static_cast<QWidget *>(bc->setquerier),
          static_cast<QWidget *>(bc->setnolllearn), static_cast<QWidget *>(bc->setgroupfwdmask)}) {
      QVERIFY(row->isEnabled());
      QVERIFY(!row_tooltip(row).isEmpty());
    }
    QVERIFY(row_tooltip(bc->setgroupfwdmask).startsWith("A hexadecimal number, from 0 to 0xffff."));
    QVERIFY(!can_apply(bc->property_box));
  }

  void each_option_through_the_dialog_data() {
    QTest::addColumn<int>("index");
    for (int i = 0; i < int(std::size(option_cases)); ++i) QTest::newRow(option_cases[i].name) << i;
  }

  // Only the option changed is sent; the kernel holds it, the others as they were, and the page
  // shows what the kernel holds.
  void each_option_through_the_dialog() {
    QFETCH(int, index);
    const option_case &c = option_cases[index];
    bridge_config *bc = open_dialog("br0");
    QCOMPARE(kernel_options("br0"), QStringList({"1", "0", "0", "0"}));
    c.change(bc);
    QVERIFY(can_apply(bc->property_box));
    request_count requests;
    press(bc->property_box, property_box_button::apply);
    QCOMPARE(kernel_options("br0"), c.kernel);
    for (unsigned attribute : option_attributes)
      QCOMPARE(requests.bridge_settings(attribute), attribute == c.attribute ? 1 : 0);
    QCOMPARE(shown_options(bc), c.kernel);
    QVERIFY(shown_reports(bc->property_box).isEmpty());
  }

  // A text that is no mask, and a mask with a bit that the kernel reserves, is told and not
  // sent.
  void refused_masks_are_told_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("sent");
    QTest::addColumn<QString>("report");
    const QString unread = "Group forward mask: '%1' is not a hexadecimal number (0 to 0xffff)";
    // clang-format off
    const QString reserved = "Group forward mask: '%1' sets bits 0 to 2, which are reserved: the "
                             "bridge never forwards STP, pause frames or LACP";
    QTest::newRow("STP's bit") << "0x1" << 0 << reserved.arg("0x1");
    QTest::newRow("LACP's bit with another") << "0x4004" << 0 << reserved.arg("0x4004");
    QTest::newRow("pause frames' bit") << "2" << 0 << reserved.arg("2");
    QTest::newRow("beyond 16 bits") << "10000" << 0 << unread.arg("10000");
    QTest::newRow("no hex digit") << "0xz" << 0 << unread.arg("0xz");
    QTest::newRow("empty") << "" << 0 << unread.arg("");
    // clang-format on
  }

  void refused_masks_are_told() {
    QFETCH(QString, typed);
    QFETCH(int, sent);
    QFETCH(QString, report);
    bridge_config *bc = open_dialog("br0");
    type_into(bc->setgroupfwdmask, typed);
    request_count requests;
    press(bc->property_box, property_box_button::apply);
    QCOMPARE(requests.bridge_settings(IFLA_BR_GROUP_FWD_MASK), sent);
    QCOMPARE(shown_reports(bc->property_box), QStringList{report});
    QCOMPARE(bridge_data("br0")["group_fwd_mask"].text, "0");
    QCOMPARE(bc->setgroupfwdmask->text(), "0");
  }

  // The bridge goes up and down with its button, one request each way.
  void up_and_down_through_the_dialog() {
    bridge_config *bc = open_dialog("br0");
    QVERIFY(!link_is_up("br0"));
    QCOMPARE(bc->setup->text(), "Up");
    QVERIFY(!bc->setup->isChecked());
    QCOMPARE(switch_link_twice(bc->property_box, bc->setup, "br0"),
             "requests 1, kernel up, shown up\nrequests 1, kernel down, shown down\n");
    QVERIFY(shown_reports(bc->property_box).isEmpty());
  }

  // An Apply of a spanning-tree row sends none of the other settings, neither left alone nor
  // clicked twice, and the kernel keeps them.
  void untouched_apply_sends_none_of_them() {
    sandbox::must(
        "ip link set br0 type bridge mcast_querier 1 group_fwd_mask 0x8 && ip link set br0 up");
    pontil_stack_window_update_all();
    const QStringList options = kernel_options("br0");
    bridge_config *bc = open_dialog("br0");
    for (QCheckBox *button : {bc->setsnooping, bc->setquerier, bc->setnolllearn, bc->setup}) {
      toggle(button);
      toggle(button);
    }
    type_into(bc->setgroupfwdmask, "0x0008");
    type_into(bc->setageing, bc->setageing->text());
    request_count requests;
    press(bc->property_box, property_box_button::apply);
    for (unsigned attribute : option_attributes) QCOMPARE(requests.bridge_settings(attribute), 0);
    QCOMPARE(requests.link_states(), 0);
    QCOMPARE(requests.bridge_settings(IFLA_BR_AGEING_TIME), 1);
    QCOMPARE(kernel_options("br0"), options);
    QVERIFY(link_is_up("br0"));
    QCOMPARE(shown_options(bc), options);
    QVERIFY(shown_reports(bc->property_box).isEmpty());
  }

  // Told from what the kernel reports, whichever it is.
  void vlan_line_on_this_kernel() {
    const bool takes = kernel_takes_vlan_filtering();
    bridge_config *bc = open_dialog("br0");
    QVERIFY(bc->values_vbox->isAncestorOf(bc->vlan_filtering_label));
    QCOMPARE(bc->vlan_filtering_label->parentWidget()
                 ->findChildren<QLabel *>(Qt::FindDirectChildrenOnly)
                 .first()
                 ->text(),
             "VLAN filtering");
    QCOMPARE(bc->vlan_filtering_label->text(), takes ? "disabled" : "not supported by this kernel");
  }

  void vlan_line_of_a_kernel_that_has_it_data() {
    QTest::addColumn<bool>("filtering");
    QTest::addColumn<QString>("shown");
    QTest::newRow("on") << true << "enabled";
    QTest::newRow("off") << false << "disabled";
  }

  // The multicast options that such a kernel did not report are greyed and never sent.
  void vlan_line_of_a_kernel_that_has_it() {
    QFETCH(bool, filtering);
    QFETCH(QString, shown);
    const vlan_kernel kernel(filtering);
    pontil_stack_window_update_all();
    bridge_config *bc = open_dialog("br0");
    QCOMPARE(bc->vlan_filtering_label->text(), shown);
    QVERIFY(!bc->setsnooping->isEnabled() && !bc->setgroupfwdmask->isEnabled());
    toggle(bc->setsnooping);
    type_into(bc->setageing, bc->setageing->text());
    request_count requests;
    press(bc->property_box, property_box_button::apply);
    QCOMPARE(requests.bridge_settings(IFLA_BR_MCAST_SNOOPING), 0);
    QCOMPARE(bc->vlan_filtering_label->text(), shown);
  }
};

int main(int argc, char **argv) {
  return sandbox::qt_test_main<bridge_link_settings_test>(argc, argv);
}

#include "bridge_link_settings_test.moc"
