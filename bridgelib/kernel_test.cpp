// The layer against the real kernel, each test in a network namespace of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_bridge.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "fdb_reading.h"
#include "gtest_main.h"
#include "kernel_clock.h"
#include "kernel_events.h"
#include "kernel_view.h"
#include "model_lines.h"
#include "privilege.h"
#include "rtnetlink.h"
#include "system_calls.h"

namespace {

using kernel_view::json;
using kernel_view::sysfs;
using kernel_view::sysfs_number;

void sh(const std::string &command) { sandbox::must(command); }

void make_bridge(const std::string &name) { sh("ip link add " + name + " type bridge"); }

// A veth pair whose first end becomes a port of the bridge.
void make_port(const std::string &bridge, const std::string &veth) {
  sandbox::make_veth({.end = veth, .peer = veth + "p", .master = bridge});
}

// iproute2 writes the address as ether_ntoa does, without leading zeros.
std::string ip_id_text(const bridge_id &id) {
  char text[32];
  std::snprintf(text, sizeof text, "%02x%02x.%x:%x:%x:%x:%x:%x", id.prio[0], id.prio[1], id.addr[0],
                id.addr[1], id.addr[2], id.addr[3], id.addr[4], id.addr[5]);
  return text;
}

std::string sysfs_id_text(const bridge_id &id) {
  char text[32];
  std::snprintf(text, sizeof text, "%02x%02x.%02x%02x%02x%02x%02x%02x", id.prio[0], id.prio[1],
                id.addr[0], id.addr[1], id.addr[2], id.addr[3], id.addr[4], id.addr[5]);
  return text;
}

long hundredths(const timeval &tv) { return long(__tv_to_jiffies(&tv)); }

std::string port_name(const port *p) {
  char name[IF_NAMESIZE] = {};
  return if_indextoname(unsigned(p->ifindex), name) ? name : "";
}

std::vector<std::string> list_names() {
  std::vector<std::string> names;
  for (bridge *b = bridge_list; b; b = b->next) names.push_back(b->ifname);
  return names;
}

static_assert(std::size(kernel_view::port_flag_words) == br_port_flag_count);

class KernelBridges : public testing::Test {
 protected:
  void SetUp() override { enter(sandbox::sys_view::own); }

  void TearDown() override { sandbox::release_bridge_layer(); }

  // A fresh namespace; the test's earlier one goes when nothing holds it any more.
  void enter(sandbox::sys_view view) {
    ASSERT_EQ(sandbox::enter_bridge_case(view), "");
    br_forget_kernel_hz();
  }

  // The control socket belongs to the namespace it was opened in, so each read opens one.
  int read_model() { return sandbox::restart_bridge_layer(); }

  bridge *read_bridge(const std::string &name) {
    EXPECT_EQ(read_model(), 0);
    bridge *b = br_find_bridge(name.c_str());
    EXPECT_NE(b, nullptr) << name;
    return b;
  }
};

bool has_flag(const json &link, const std::string &flag) {
  for (const json &f : link["flags"].items)
    if (f.text == flag) return true;
  return false;
}

// iproute2 (6.1) does not print the no-link-local-learning option; sysfs does.
void expect_settings_match_kernel(const br_link_settings &settings, const json &link,
                                  const std::string &name) {
  const json &data = link["linkinfo"]["info_data"];
  ASSERT_TRUE(settings.read);
  EXPECT_EQ(settings.up, has_flag(link, "UP"));
  EXPECT_EQ(settings.options[BR_OPT_MCAST_SNOOPING], data["mcast_snooping"].integer());
  EXPECT_EQ(settings.options[BR_OPT_MCAST_QUERIER], data["mcast_querier"].integer());
  EXPECT_EQ(settings.options[BR_OPT_GROUP_FWD_MASK], data["group_fwd_mask"].integer());
  EXPECT_EQ(settings.options[BR_OPT_NO_LL_LEARN],
            sysfs_number(name + "/bridge/no_linklocal_learn"));
  for (int option = 0; option < br_bridge_option_count; ++option)
    EXPECT_TRUE(settings.reported[option]) << option;
  EXPECT_EQ(settings.vlan_filtering, data["vlan_filtering"].integer() != 0);
}

void expect_bridge_matches_kernel(const bridge *b) {
  SCOPED_TRACE(b->ifname);
  const std::string name = b->ifname;
  const json link = kernel_view::ip_links("dev " + name)[0];
  const json &data = link["linkinfo"]["info_data"];
  const bridge_info &info = b->info;
  EXPECT_EQ(b->ifindex, link["ifindex"].integer());
  EXPECT_EQ(ip_id_text(info.bridge_id), data["bridge_id"].text);
  // This iproute2 prints the bridge's own id as root_id; sysfs shows the root.
  EXPECT_EQ(sysfs_id_text(info.designated_root), sysfs(name + "/bridge/root_id"));
  EXPECT_EQ(sysfs_id_text(info.bridge_id), sysfs(name + "/bridge/bridge_id"));
  EXPECT_EQ(info.stp_enabled, data["stp_state"].integer() != 0);
  EXPECT_EQ(info.root_port, data["root_port"].integer());
  EXPECT_EQ(info.root_path_cost, data["root_path_cost"].integer());
  EXPECT_EQ(info.topology_change, data["topology_change"].integer());
  EXPECT_EQ(info.topology_change_detected, data["topology_change_detected"].integer());
  EXPECT_EQ(hundredths(info.forward_delay), sysfs_number(name + "/bridge/forward_delay"));
  EXPECT_EQ(hundredths(info.hello_time), sysfs_number(name + "/bridge/hello_time"));
  EXPECT_EQ(hundredths(info.max_age), sysfs_number(name + "/bridge/max_age"));
  EXPECT_EQ(hundredths(info.ageing_time), sysfs_number(name + "/bridge/ageing_time"));
  EXPECT_EQ(hundredths(info.gc_interval), 0);
  expect_settings_match_kernel(b->settings, link, name);
}

// Timers count down; sysfs is read after the model, by as much less as the time between
// the start of the model's read and the end of sysfs's, give or take the kernel's rounding to
// hundredths. A timer that could have run out and started again in between tells nothing.
void expect_timer_near(const timeval &model, std::chrono::steady_clock::time_point model_read,
                       const std::string &device, const std::string &attribute) {
  const long later = sysfs_number(device + "/" + attribute);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - model_read);
  const long allowed = long(elapsed.count() / 10) + 1;
  EXPECT_GT(hundredths(model), 0) << attribute << " is running";
  if (allowed >= hundredths(model)) return;
  EXPECT_GE(hundredths(model), later) << attribute;
  EXPECT_LE(hundredths(model) - later, allowed) << attribute;
}

// Only while a bridge is its own root do its in-force times show its configured ones.
void expect_configured_times_in_force(const bridge *b) {
  SCOPED_TRACE(b->ifname);
  EXPECT_EQ(hundredths(b->info.bridge_forward_delay), hundredths(b->info.forward_delay));
  EXPECT_EQ(hundredths(b->info.bridge_hello_time), hundredths(b->info.hello_time));
  EXPECT_EQ(hundredths(b->info.bridge_max_age), hundredths(b->info.max_age));
}

// The kernel's defaults for a new bridge's own times: forward delay 15 s, max age 20 s, hello 2 s.
void expect_default_own_times(const bridge *b) {
  SCOPED_TRACE(b->ifname);
  EXPECT_EQ(hundredths(b->info.bridge_forward_delay), 1500);
  EXPECT_EQ(hundredths(b->info.bridge_max_age), 2000);
  EXPECT_EQ(hundredths(b->info.bridge_hello_time), 200);
}

void expect_port_matches_kernel(const port *p) {
  const std::string name = port_name(p);
  SCOPED_TRACE(name);
  const json link = kernel_view::ip_links("dev " + name)[0];
  const json &data = link["linkinfo"]["info_slave_data"];
  const port_info &info = p->info;
  EXPECT_EQ(link["master"].text, p->parent->ifname);
  EXPECT_EQ(p->index, sysfs_number(name + "/brport/port_no"));
  EXPECT_EQ(p->index, data["no"].integer());
  EXPECT_EQ(info.port_id, sysfs_number(name + "/brport/port_id"));
  EXPECT_EQ(info.port_id, data["id"].integer());
  // Today's kernel keeps the priority in the top 6 bits and the number in the low 10.
  EXPECT_EQ(info.port_id >> 10, data["priority"].integer());
  EXPECT_EQ(info.port_id & 0x3ff, p->index);
  EXPECT_EQ(info.state, sysfs_number(name + "/brport/state"));
  EXPECT_STREQ(br_get_state_name(info.state), data["state"].text.c_str());
  EXPECT_EQ(info.path_cost, data["cost"].integer());
  EXPECT_EQ(info.designated_port, data["designated_port"].integer());
  EXPECT_EQ(info.designated_cost, data["designated_cost"].integer());
  EXPECT_EQ(ip_id_text(info.designated_root), data["root_id"].text);
  EXPECT_EQ(ip_id_text(info.designated_bridge), data["bridge_id"].text);
  EXPECT_EQ(info.top_change_ack, data["topology_change_ack"].integer());
  EXPECT_EQ(info.config_pending, data["config_pending"].integer());
  const json flags = kernel_view::bridge_links("dev " + name)[0];
  ASSERT_TRUE(p->settings.read);
  EXPECT_EQ(p->settings.up, has_flag(link, "UP"));
  for (int flag = 0; flag < br_port_flag_count; ++flag) {
    const char *word = kernel_view::port_flag_words[flag];
    ASSERT_EQ(flags[word].kind, json::boolean) << word;
    EXPECT_EQ(p->settings.flags[flag], flags[word].flag) << word;
    EXPECT_TRUE(p->settings.reported[flag]) << word;
  }
}

void expect_model_matches_kernel() {
  for (bridge *b = bridge_list; b; b = b->next) {
    expect_bridge_matches_kernel(b);
    for (port *p = b->first_port; p; p = p->next) expect_port_matches_kernel(p);
  }
}

TEST_F(KernelBridges, NoBridgesGiveAnEmptyList) {
  EXPECT_EQ(read_model(), 0);
  EXPECT_EQ(bridge_list, nullptr);
  EXPECT_EQ(br_get_version(), 1);
}

TEST_F(KernelBridges, ListHoldsEveryBridgeNewestFirst) {
  for (const char *name : {"brb", "bra", "brc"}) make_bridge(name);
  sh("ip link set bra type bridge priority 4096 stp_state 1");
  ASSERT_EQ(read_model(), 0);
  std::vector<std::string> kernel_order;
  for (const json &link : kernel_view::ip_links("type bridge").items)
    kernel_order.insert(kernel_order.begin(), link["ifname"].text);
  EXPECT_EQ(list_names(), kernel_order);
  EXPECT_EQ(list_names(), (std::vector<std::string>{"brc", "bra", "brb"}));
  EXPECT_TRUE(br_find_bridge("bra")->info.stp_enabled);
  EXPECT_EQ(br_find_bridge("bra")->info.bridge_id.prio[0], 0x10);
  expect_model_matches_kernel();
}

// More bridges than the first bridge list request has room for.
TEST_F(KernelBridges, ListHoldsEveryBridgeOfMany) {
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) lines.push_back("link add br" + std::to_string(i) + " type bridge");
  ASSERT_EQ(sandbox::run_batch("ip", lines), 0);
  ASSERT_EQ(read_model(), 0);
  std::vector<std::string> kernel_order;
  for (const json &link : kernel_view::ip_links("type bridge").items)
    kernel_order.insert(kernel_order.begin(), link["ifname"].text);
  ASSERT_EQ(kernel_order.size(), 40u);
  EXPECT_EQ(list_names(), kernel_order);
  for (bridge *b = bridge_list; b; b = b->next)
    EXPECT_EQ(b->ifindex, int(if_nametoindex(b->ifname))) << b->ifname;
}

// Beyond port 255 the port list, the port numbers and the forwarding entries' port numbers
// need more than a byte.
TEST_F(KernelBridges, EveryPortOfABigBridgeHasItsWholeNumber) {
  std::vector<std::string> lines = {"link add br0 type bridge"};
  for (int i = 0; i < 300; ++i) {
    // GCC 12 at -O3 reports an overlap here that cannot happen (its bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    std::string veth = "v" + std::to_string(i);
#pragma GCC diagnostic pop
    for (const std::string &line : sandbox::veth_lines({veth, veth + "p", "br0"}))
      lines.push_back(line);
  }
  ASSERT_EQ(sandbox::run_batch("ip", lines), 0);
  std::map<std::string, int> kernel_numbers;
  std::string port_258;
  for (const json &link : kernel_view::ip_links("master br0").items) {
    int number = int(link["linkinfo"]["info_slave_data"]["no"].integer());
    kernel_numbers[link["ifname"].text] = number;
    if (number == 258) port_258 = link["ifname"].text;
  }
  ASSERT_EQ(kernel_numbers.size(), 300u);
  ASSERT_FALSE(port_258.empty());
  sh("bridge fdb add 02:00:00:00:01:02 dev " + port_258 + " master static");

  bridge *b = read_bridge("br0");
  ASSERT_NE(b, nullptr);
  std::map<std::string, int> model_numbers;
  int previous = 0;
  for (port *p = b->first_port; p; p = p->next) {
    model_numbers[port_name(p)] = p->index;
    EXPECT_EQ(b->ports[p->index], p);
    EXPECT_GT(p->index, previous) << "ascending port numbers";
    EXPECT_EQ(p->info.port_id & 0x3ff, p->index);
    previous = p->index;
  }
  EXPECT_EQ(model_numbers, kernel_numbers);

  std::vector<fdb_entry> entries(4096);
  int offset = 0, n;
  while ((n = br_read_fdb(b, entries.data() + offset, offset, 1024)) > 0) {
    offset += n;
    ASSERT_LE(offset + 1024, int(entries.size()));
  }
  const unsigned char mac[6] = {0x02, 0, 0, 0, 0x01, 0x02};
  int found = 0;
  for (int i = 0; i < offset; ++i)
    if (std::memcmp(entries[size_t(i)].mac_addr, mac, 6) == 0) found = entries[size_t(i)].port_no;
  EXPECT_EQ(found, 258);
}

TEST_F(KernelBridges, NewBridgeReadsTheKernelDefaultsInTrueTime) {
  make_bridge("br0");
  bridge *b = read_bridge("br0");
  ASSERT_NE(b, nullptr);
  expect_bridge_matches_kernel(b);
  expect_configured_times_in_force(b);
  expect_default_own_times(b);
  EXPECT_EQ(hundredths(b->info.ageing_time), 30000);
}

TEST_F(KernelBridges, TimersMatchTheKernel) {
  make_bridge("br0");
  make_port("br0", "v0");
  bridge *b = read_bridge("br0");
  ASSERT_NE(b, nullptr);
  for (const char *timer : {"hello_timer", "tcn_timer", "topology_change_timer", "gc_timer"})
    EXPECT_EQ(sysfs_number(std::string("br0/bridge/") + timer), 0) << "a down bridge";
  EXPECT_EQ(hundredths(b->info.hello_timer_value), 0);
  EXPECT_EQ(hundredths(b->info.gc_timer_value), 0);

  // Up with STP, the garbage collection and the port's forward delay timers run.
  sh("ip link set br0 type bridge stp_state 1");
  sh("ip link set br0 up && ip link set v0 up && ip link set v0p up");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto read_at = std::chrono::steady_clock::now();
  b = read_bridge("br0");
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b->ports[1], nullptr);
  expect_timer_near(b->info.gc_timer_value, read_at, "br0", "bridge/gc_timer");
  expect_timer_near(b->ports[1]->info.forward_delay_timer_value, read_at, "v0",
                    "brport/forward_delay_timer");
  EXPECT_STREQ(br_get_state_name(b->ports[1]->info.state), "listening");
}

TEST_F(KernelBridges, PortsMatchTheKernel) {
  make_bridge("br0");
  for (const char *veth : {"va", "vb", "vc"}) make_port("br0", veth);
  sh("ip link set vb type bridge_slave cost 250 priority 40");
  sh("ip link set br0 up && ip link set va up && ip link set vap up");
  make_port("br0", "vd");
  sh("ip link set vd nomaster");
  bridge *b = read_bridge("br0");
  ASSERT_NE(b, nullptr);
  std::vector<int> numbers;
  for (port *p = b->first_port; p; p = p->next) {
    numbers.push_back(p->index);
    EXPECT_EQ(b->ports[p->index], p);
    EXPECT_EQ(p->parent, b);
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(b->ports[4], nullptr);
  int indexes[256] = {};
  EXPECT_EQ(br_device_ioctl(b, BRCTL_GET_PORT_LIST, reinterpret_cast<unsigned long>(indexes), 0, 0),
            256)
      << "the kernel answers the array's length";
  EXPECT_EQ(indexes[2], int(if_nametoindex("vb")));
  expect_model_matches_kernel();
  EXPECT_EQ(b->ports[1]->info.port_id, 0x8001);
  EXPECT_EQ(b->ports[2]->info.port_id, 0xa002);
  EXPECT_EQ(b->ports[2]->info.path_cost, 250);
  EXPECT_EQ(br_find_port(b, "vb"), b->ports[2]);
  EXPECT_EQ(br_find_port(b, "vd"), nullptr);
  EXPECT_EQ(br_find_port(b, "vbp"), nullptr);
  EXPECT_EQ(br_find_port(b, "nosuch"), nullptr);
  EXPECT_EQ(br_find_bridge("BR0"), nullptr);
}

TEST_F(KernelBridges, InterfaceNamesComeFromTheControlSocketAndWithoutIt) {
  make_bridge("br0");
  make_port("br0", "va");
  ASSERT_EQ(read_model(), 0);
  const int index = int(if_nametoindex("va"));
  const int missing = index + 1000;
  char name[IFNAMSIZ] = "stale";
  EXPECT_STREQ(br_interface_name(index, name), "va");
  EXPECT_EQ(br_interface_name(missing, name), nullptr);
  sandbox::release_bridge_layer();
  EXPECT_STREQ(br_interface_name(index, name), "va") << "without a socket it asks the C library";
  EXPECT_EQ(br_interface_name(missing, name), nullptr);
}

// A name the kernel would cut to the 15 bytes of another interface's name is never asked.
TEST_F(KernelBridges, InterfaceIndexesComeFromTheControlSocketAndWithoutIt) {
  sandbox::make_veth({"abcdefghijklmno", "pa"});
  ASSERT_EQ(read_model(), 0);
  const int index = int(if_nametoindex("abcdefghijklmno"));
  ASSERT_NE(index, 0);
  for (bool with_socket : {true, false}) {
    SCOPED_TRACE(with_socket ? "on the control socket" : "through the C library");
    if (!with_socket) sandbox::release_bridge_layer();
    EXPECT_EQ(br_interface_index("abcdefghijklmno"), index);
    errno = 0;
    EXPECT_EQ(br_interface_index("nosuch"), 0);
    EXPECT_NE(errno, 0);
    errno = 0;
    EXPECT_EQ(br_interface_index("abcdefghijklmnoX"), 0);
    EXPECT_EQ(errno, EINVAL);
  }
}

// Every setter, with what the kernel must hold afterwards and what the model then reads.
struct setter_case {
  const char *name;
  std::function<int(bridge *, port *)> set;
  std::string device;  // "" for the bridge, else the port
  std::string attribute;
  long kernel_value;
  std::function<long(const bridge *, const port *)> model_value;
};

timeval seconds(time_t s) { return {s, 0}; }

const setter_case setter_cases[] = {
    {"forward_delay",
     [](bridge *b, port *) {
       timeval tv = seconds(4);
       return br_set_bridge_forward_delay(b, &tv);
     },
     "", "bridge/forward_delay", 400,
     [](const bridge *b, const port *) { return hundredths(b->info.bridge_forward_delay); }},
    {"hello_time",
     [](bridge *b, port *) {
       timeval tv = seconds(1);
       return br_set_bridge_hello_time(b, &tv);
     },
     "", "bridge/hello_time", 100,
     [](const bridge *b, const port *) { return hundredths(b->info.bridge_hello_time); }},
    {"max_age",
     [](bridge *b, port *) {
       timeval tv = seconds(12);
       return br_set_bridge_max_age(b, &tv);
     },
     "", "bridge/max_age", 1200,
     [](const bridge *b, const port *) { return hundredths(b->info.bridge_max_age); }},
    {"ageing_time",
     [](bridge *b, port *) {
       timeval tv = {150, 500000};
       return br_set_ageing_time(b, &tv);
     },
     "", "bridge/ageing_time", 15050,
     [](const bridge *b, const port *) { return hundredths(b->info.ageing_time); }},
    {"stp_state", [](bridge *b, port *) { return br_set_stp_state(b, 1); }, "", "bridge/stp_state",
     1, [](const bridge *b, const port *) { return long(b->info.stp_enabled); }},
    {"bridge_priority", [](bridge *b, port *) { return br_set_bridge_priority(b, 0x1234); }, "",
     "bridge/priority", 0x1234,
     [](const bridge *b, const port *) {
       return long(b->info.bridge_id.prio[0] << 8 | b->info.bridge_id.prio[1]);
     }},
    {"port_priority", [](bridge *, port *p) { return br_set_port_priority(p, 40); }, "v0",
     "brport/priority", 40,
     [](const bridge *, const port *p) { return long(p->info.port_id >> 10); }},
    {"path_cost", [](bridge *, port *p) { return br_set_path_cost(p, 250); }, "v0",
     "brport/path_cost", 250,
     [](const bridge *, const port *p) { return long(p->info.path_cost); }},
};

class Setter : public KernelBridges, public testing::WithParamInterface<setter_case> {};

TEST_P(Setter, ReachesTheKernel) {
  const setter_case &c = GetParam();
  make_bridge("br0");
  make_port("br0", "v0");
  bridge *b = read_bridge("br0");
  ASSERT_NE(b, nullptr);
  std::string device = c.device.empty() ? "br0" : c.device;
  ASSERT_NE(sysfs_number(device + "/" + c.attribute), c.kernel_value) << "not a change";
  EXPECT_EQ(c.set(b, b->ports[1]), 0);
  EXPECT_EQ(sysfs_number(device + "/" + c.attribute), c.kernel_value);
  ASSERT_EQ(br_refresh(), 0);
  b = br_find_bridge("br0");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(c.model_value(b, b->ports[1]), c.kernel_value);
  expect_model_matches_kernel();
}

INSTANTIATE_TEST_SUITE_P(Table, Setter, testing::ValuesIn(setter_cases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(KernelBridges, NonDefaultTimesReadBackInTrueTime) {
  make_bridge("br0");
  bridge *b = read_bridge("br0");
  ASSERT_NE(b, nullptr);
  timeval delay = {7, 500000}, hello = {3, 0}, age = {25, 0};
  ASSERT_EQ(br_set_bridge_forward_delay(b, &delay), 0);
  ASSERT_EQ(br_set_bridge_hello_time(b, &hello), 0);
  ASSERT_EQ(br_set_bridge_max_age(b, &age), 0);
  ASSERT_EQ(br_refresh(), 0);
  b = br_find_bridge("br0");
  ASSERT_NE(b, nullptr);
  expect_bridge_matches_kernel(b);
  expect_configured_times_in_force(b);
  EXPECT_EQ(hundredths(b->info.bridge_forward_delay), 750);
  EXPECT_EQ(hundredths(b->info.bridge_hello_time), 300);
  EXPECT_EQ(hundredths(b->info.bridge_max_age), 2500);
}

TEST_F(KernelBridges, RefusalsCarryTheKernelsErrno) {
  make_bridge("br0");
  make_port("br0", "v0");
  sandbox::make_veth({"v1", "v1p"});
  bridge *b = read_bridge("br0");
  ASSERT_NE(b, nullptr);
  timeval tv = seconds(10);
  EXPECT_EQ(br_set_gc_interval(b, &tv), EOPNOTSUPP);
  EXPECT_EQ(br_set_port_priority(b->ports[1], 64), ERANGE);
  EXPECT_EQ(br_set_port_priority(b->ports[1], 128), ERANGE);
  EXPECT_EQ(br_set_port_priority(b->ports[1], 63), 0);
  EXPECT_EQ(br_add_interface(b, int(if_nametoindex("v0"))), EBUSY);
  EXPECT_EQ(br_del_interface(b, int(if_nametoindex("v1"))), EINVAL);
  EXPECT_EQ(br_add_bridge("br0"), EEXIST);
  EXPECT_EQ(br_add_bridge("v1"), EEXIST);
  EXPECT_EQ(br_del_bridge("nosuch"), ENXIO);
  sh("ip link set br0 up");
  EXPECT_EQ(br_del_bridge("br0"), EBUSY);
}

// What the kernel would cut or replace is refused before it is asked.
TEST_F(KernelBridges, CutNamesAndTimesBeyondTheKernelAreRefused) {
  make_bridge("0123456789abcde");
  EXPECT_EQ(br_add_bridge("0123456789abcdfXYZ"), EINVAL);
  EXPECT_EQ(if_nametoindex("0123456789abcdf"), 0u) << "no bridge of the cut name";
  EXPECT_EQ(br_del_bridge("0123456789abcdeXYZ"), EINVAL);
  EXPECT_NE(if_nametoindex("0123456789abcde"), 0u) << "the bridge of the cut name stays";
  bridge *b = read_bridge("0123456789abcde");
  ASSERT_NE(b, nullptr);
  timeval beyond = {99999999, 0};
  EXPECT_EQ(br_set_ageing_time(b, &beyond), EINVAL);
  EXPECT_EQ(sysfs_number("0123456789abcde/bridge/ageing_time"), 30000);
}

// One change from the kernel's defaults, made with iproute2 before the model is read.
struct settings_case {
  std::string name;
  std::string command;
};

std::vector<settings_case> settings_cases() {
  std::vector<settings_case> cases = {
      {"defaults", ""},
      {"bridge_up", "ip link set br0 up"},
      {"port_up", "ip link set v0p up && ip link set v0 up"},
      {"no_snooping", "ip link set br0 type bridge mcast_snooping 0"},
      {"querier", "ip link set br0 type bridge mcast_querier 1"},
      {"forward_mask", "ip link set br0 type bridge group_fwd_mask 0x4008"},
      {"no_link_local_learning", "ip link set br0 type bridge no_linklocal_learn 1"},
  };
  // Each flag alone, so that no two can be read in each other's place; the first four are on
  // by default.
  for (int flag = 0; flag < br_port_flag_count; ++flag) {
    const std::string word = kernel_view::port_flag_words[flag];
    cases.push_back(
        {"flag_" + word, "bridge link set dev v0 " + word + (flag < 4 ? " off" : " on")});
  }
  return cases;
}

void PrintTo(const settings_case &c, std::ostream *out) { *out << c.name; }

class Settings : public KernelBridges, public testing::WithParamInterface<settings_case> {};

TEST_P(Settings, AreReadAsTheKernelHoldsThem) {
  make_bridge("br0");
  make_port("br0", "v0");
  make_port("br0", "v1");
  if (!GetParam().command.empty()) sh(GetParam().command);
  ASSERT_EQ(read_model(), 0);
  expect_model_matches_kernel();
}

INSTANTIATE_TEST_SUITE_P(Table, Settings, testing::ValuesIn(settings_cases()),
                         [](const auto &test) { return test.param.name; });

// Counts the link requests the layer sends to rtnetlink, dumps apart.
struct link_request_count {
  static inline int dumps = 0, others = 0;

  link_request_count() {
    dumps = others = 0;
    br_sys.send = [](int fd, const void *buffer, size_t size, int flags) {
      nlmsghdr header;
      std::memcpy(&header, buffer, sizeof header);
      if (header.nlmsg_type == RTM_GETLINK) ++(header.nlmsg_flags & NLM_F_DUMP ? dumps : others);
      return ::send(fd, buffer, size, flags);
    };
  }
  ~link_request_count() { br_sys.send = br_real_system_calls.send; }
};

// However many bridges and ports, two dumps read every settings record.
TEST_F(KernelBridges, TwoDumpsReadTheSettingsOfEveryBridgeAndPort) {
  for (const char *name : {"br0", "br1"}) {
    make_bridge(name);
    for (const char *tail : {"a", "b", "c"}) make_port(name, name + std::string(tail));
  }
  sh("bridge link set dev br1b hairpin on && ip link set br0 type bridge mcast_querier 1");
  ASSERT_EQ(read_model(), 0);
  const link_request_count count;
  ASSERT_EQ(br_refresh(), 0);
  EXPECT_EQ(link_request_count::dumps, 2);
  EXPECT_EQ(link_request_count::others, 0);
  expect_model_matches_kernel();
  EXPECT_TRUE(br_find_port(br_find_bridge("br1"), "br1b")->settings.flags[BR_PORT_HAIRPIN]);
}

// Whether the kernel has VLAN filtering is read from what it reports; asking for it is the
// oracle here only.
TEST_F(KernelBridges, VlanFilteringIsSupportedWhereTheKernelTakesIt) {
  make_bridge("br0");
  const bool takes_it = sandbox::run("ip link add brv type bridge vlan_filtering 1") == 0;
  bridge *b = read_bridge("br0");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->settings.vlan_filtering_supported, takes_it);
  EXPECT_FALSE(b->settings.vlan_filtering);
  if (!takes_it) return;
  bridge *filtering = br_find_bridge("brv");
  ASSERT_NE(filtering, nullptr);
  EXPECT_TRUE(filtering->settings.vlan_filtering_supported);
  EXPECT_TRUE(filtering->settings.vlan_filtering);
}

// The dialogs read the settings as their user, who has no privilege.
TEST_F(KernelBridges, AnOrdinaryUserReadsTheSettings) {
  make_bridge("br0");
  make_port("br0", "v0");
  sh("bridge link set dev v0 hairpin on learning off && ip link set br0 up");
  const std::string read = sandbox::in_test_child([] {
    std::string why = sandbox::become_user(false);
    if (!why.empty()) return why;
    if (sandbox::restart_bridge_layer() != 0) return std::string("no bridge layer");
    bridge *b = br_find_bridge("br0");
    port *p = b ? br_find_port(b, "v0") : nullptr;
    if (!p) return std::string("no port");
    const br_port_settings &s = p->settings;
    return std::string(b->settings.read && b->settings.up ? "bridge up" : "bridge unread or down") +
           (s.read && s.flags[BR_PORT_HAIRPIN] && !s.flags[BR_PORT_LEARNING] ? ", flags read"
                                                                             : ", flags wrong");
  });
  EXPECT_EQ(read, "bridge up, flags read");
}

TEST_F(KernelBridges, BridgesAndInterfacesComeAndGo) {
  ASSERT_EQ(read_model(), 0);
  EXPECT_EQ(br_add_bridge("brnew"), 0);
  EXPECT_EQ(kernel_view::ip_links("dev brnew")[0]["linkinfo"]["info_kind"].text, "bridge");
  EXPECT_EQ(kernel_view::ip_links("dev brnew")[0]["operstate"].text, "DOWN");
  sandbox::make_veth({"v0", "v0p"});
  ASSERT_EQ(br_refresh(), 0);
  bridge *b = br_find_bridge("brnew");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(br_add_interface(b, int(if_nametoindex("v0"))), 0);
  EXPECT_TRUE(kernel_view::sysfs_exists("brnew/brif/v0"));
  ASSERT_EQ(br_refresh(), 0);
  b = br_find_bridge("brnew");
  ASSERT_NE(b, nullptr);
  ASSERT_NE(br_find_port(b, "v0"), nullptr);
  EXPECT_EQ(br_del_interface(b, int(if_nametoindex("v0"))), 0);
  EXPECT_FALSE(kernel_view::sysfs_exists("brnew/brif/v0"));
  EXPECT_EQ(br_del_bridge("brnew"), 0);
  EXPECT_TRUE(kernel_view::ip_links("type bridge").items.empty());
}

// A change made with iproute2, and how long the kernel takes to tell all of it.
struct kernel_notice_case {
  const char *name;
  const char *change;
  int settle_ms;
};

const kernel_notice_case kernel_notice_cases[] = {
    {"bridge_added", "ip link add br9 type bridge", 0},
    {"bridge_changed", "ip link set br1 type bridge ageing_time 1000 stp_state 1", 0},
    {"bridge_brought_up", "ip link set br0 up", 0},
    {"port_brought_up", "ip link set v0 up", 0},
    {"bridge_removed", "ip link del br1", 0},
    {"port_attached", "ip link add v5 type veth peer name v5p && ip link set v5 master br0", 0},
    {"port_changed", "ip link set v1 type bridge_slave cost 7 priority 9 hairpin on", 0},
    {"port_detached", "ip link set v1 nomaster", 0},
    {"port_moved", "ip link set v1 master br1", 0},
    // Listening, learning, forwarding: two forward delays of 2 s.
    {"stp_walk",
     "ip link set br0 type bridge stp_state 1 forward_delay 200 && ip link set v0 up && "
     "ip link set v0p up && ip link set br0 up",
     4600},
};

class KernelNotices : public KernelBridges,
                      public testing::WithParamInterface<kernel_notice_case> {
 protected:
  // The notices queued, each applied to the model, and the bridges they named followed, as
  // the program does after a burst.
  int follow() {
    std::vector<br_event> events;
    EXPECT_EQ(br_events_drain(
                  [](const br_event *e, void *data) {
                    static_cast<std::vector<br_event> *>(data)->push_back(*e);
                  },
                  &events, 1000),
              0);
    std::set<int> touched;
    for (const br_event &e : events) {
      EXPECT_TRUE(br_apply_event(&e)) << int(e.change) << " of " << e.ifindex;
      if (e.change != br_change::bridge_removed && e.change != br_change::port_detached)
        touched.insert(e.bridge_ifindex);
    }
    for (bridge *b = bridge_list; b; b = b->next)
      if (touched.count(b->ifindex)) {
        EXPECT_EQ(br_follow_bridge(b), 0);
      }
    return int(events.size());
  }
};

// Each change's notices applied in place give the model that a full read then gives.
TEST_P(KernelNotices, AppliedInPlaceGiveTheModelAFullReadGives) {
  make_bridge("br0");
  make_bridge("br1");
  make_port("br0", "v0");
  make_port("br0", "v1");
  make_port("br1", "v2");
  // The kernel tells a link's changes only while it is up (netdev_state_change).
  sh("for l in br1 v0p v1 v1p v2 v2p; do ip link set $l up; done");
  ASSERT_EQ(read_model(), 0);
  ASSERT_EQ(br_events_open(), 0);
  sh(GetParam().change);
  int told = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto settled = start + std::chrono::milliseconds(GetParam().settle_ms + 300);
  // A walk may take longer on a loaded machine: on until the port forwards, and 300 ms more.
  const auto walked = [&] {
    return GetParam().settle_ms == 0 || sysfs("v0/brport/state") == "3" ||
           std::chrono::steady_clock::now() > start + std::chrono::seconds(15);
  };
  auto end = settled;
  for (; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    told += follow();
    if (!walked()) end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  }
  EXPECT_GT(told, 0);
  const std::vector<std::string> in_place = model_text::model_lines();
  ASSERT_EQ(br_refresh(), 0);
  EXPECT_EQ(in_place, model_text::model_lines());
  br_events_close();
}

INSTANTIATE_TEST_SUITE_P(Table, KernelNotices, testing::ValuesIn(kernel_notice_cases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(KernelBridges, ForwardingTableIsReadWholeThroughTheChunkLoop) {
  make_bridge("br0");
  make_port("br0", "v0");
  make_port("br0", "v1");
  std::vector<std::string> batch;
  for (int i = 0; i < 1500; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "fdb add 02:00:00:00:%02x:%02x dev v1 master static", i >> 8,
                  i & 0xff);
    batch.push_back(line);
  }
  ASSERT_EQ(sandbox::run_batch("bridge", batch), 0);
  bridge *b = read_bridge("br0");
  ASSERT_NE(b, nullptr);

  std::vector<fdb_entry> entries(4096);
  std::vector<int> answers;
  int offset = 0, n;
  while ((n = br_read_fdb(b, entries.data() + offset, offset, 1024)) > 0) {
    answers.push_back(n);
    offset += n;
    ASSERT_LE(offset + 1024, int(entries.size()));
  }
  EXPECT_EQ(n, 0);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.front(), 256) << "the kernel answers 256 at most, whatever is asked";
  for (int answer : answers) EXPECT_LE(answer, 256);

  std::map<std::string, std::pair<int, unsigned>> read;  // mac -> port number, local
  for (int i = 0; i < offset; ++i) {
    const fdb_entry &e = entries[size_t(i)];
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", e.mac_addr[0], e.mac_addr[1],
                  e.mac_addr[2], e.mac_addr[3], e.mac_addr[4], e.mac_addr[5]);
    read[mac] = {e.port_no, e.is_local};
  }
  EXPECT_EQ(read.size(), size_t(offset)) << "no entry twice";
  std::map<std::string, std::pair<int, unsigned>> kernel;
  for (const json &entry : kernel_view::bridge_fdb("br0").items) {
    if (entry["master"].text != "br0") continue;
    int number = int(br_find_port(b, entry["ifname"].text.c_str())->index);
    kernel[entry["mac"].text] = {number, entry["state"].text == "permanent"};
  }
  EXPECT_EQ(kernel.size(), 1502u);
  EXPECT_EQ(read, kernel);
}

std::string mac_text(const fdb_entry &e) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", e.mac_addr[0], e.mac_addr[1],
                e.mac_addr[2], e.mac_addr[3], e.mac_addr[4], e.mac_addr[5]);
  return mac;
}

// Each port's entries in the order read: the dump gives them port by port, the ioctl mixed.
std::map<int, std::vector<std::string>> by_port(const std::vector<fdb_entry> &table) {
  std::map<int, std::vector<std::string>> ports;
  for (const fdb_entry &e : table)
    ports[e.port_no].push_back(mac_text(e) + (e.is_local ? " local" : ""));
  return ports;
}

// Both of the kernel's interfaces give the same table: static entries over several of the
// dump's parts, learnt ones with running timers, the ports' own addresses, and none of the
// bridge's own address, of another bridge or of an interface's own address list.
TEST_F(KernelBridges, DumpAndIoctlReadTheSameTable) {
  for (const char *bridge : {"br0", "br1"}) make_bridge(bridge);
  for (const char *port : {"v0", "v2"}) make_port("br0", port);
  make_port("br1", "w0");
  // Only a forwarding port takes learnt entries.
  sandbox::make_veth({.end = "v1", .peer = "v1p", .master = "br0", .up = true});
  sh("ip link set br0 up");
  ASSERT_TRUE(
      sandbox::wait_until([] { return sysfs_number("v1/brport/state") == BR_STATE_FORWARDING; }));
  std::vector<std::string> batch;
  for (int i = 0; i < 1500; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "fdb add 02:00:00:00:%02x:%02x dev v%d master static", i >> 8,
                  i & 0xff, i % 3);
    batch.push_back(line);
  }
  for (int i = 0; i < 5; ++i)
    batch.push_back("fdb add 02:00:00:01:00:0" + std::to_string(i) + " dev v1 master dynamic");
  batch.push_back("fdb add 02:00:00:02:00:01 dev w0 master static");
  batch.push_back("fdb add 02:00:00:03:00:01 dev br0 self permanent");
  batch.push_back("fdb add 02:00:00:04:00:01 dev v2 self permanent");
  ASSERT_EQ(sandbox::run_batch("bridge", batch), 0);
  // Long enough for the learnt entries' timers to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bridge *b = read_bridge("br0");
  ASSERT_NE(b, nullptr);

  std::vector<fdb_entry> by_ioctl, dumped;
  ASSERT_EQ(br_read_fdb_by_ioctl(b, &by_ioctl), 0);
  fdb_ports ports;
  ASSERT_EQ(br_read_fdb_ports(b, &ports), 0);
  EXPECT_EQ(ports.size(), 3u);
  ASSERT_EQ(br_read_fdb_by_dump(b, ports, &dumped), 0);

  // Static, learnt and the ports' own; the bridge may also have learnt v1p's address.
  EXPECT_GE(by_ioctl.size(), 1500u + 5 + 3);
  EXPECT_EQ(by_port(dumped), by_port(by_ioctl));
  std::map<std::string, long> ioctl_timers;
  for (const fdb_entry &e : by_ioctl) ioctl_timers[mac_text(e)] = hundredths(e.ageing_timer_value);
  for (const fdb_entry &e : dumped) {
    const std::string mac = mac_text(e);
    // v1p's own address, where the bridge learnt it, is refreshed by whatever v1p sends (its
    // IPv6 neighbour and group messages), so its timer may start again between the reads.
    if (mac.rfind("02:00:00:", 0) != 0 && !e.is_local) continue;
    SCOPED_TRACE(mac);
    const long timer = hundredths(e.ageing_timer_value);
    // Read a moment later than the ioctl's, in the same 1/100 s.
    EXPECT_GE(timer, ioctl_timers[mac]);
    EXPECT_LE(timer, ioctl_timers[mac] + 100);
    if (mac.rfind("02:00:00:01:", 0) == 0) {
      EXPECT_GT(timer, 0) << "learnt";
    } else if (mac.rfind("02:00:00:00:", 0) == 0 || e.is_local) {
      EXPECT_EQ(timer, 0) << "static";
    }
  }
}

// The dialog reads the table as its user, who has no privilege.
TEST_F(KernelBridges, AnOrdinaryUserDumpsTheTable) {
  make_bridge("br0");
  make_port("br0", "v0");
  sh("bridge fdb add 02:00:00:00:00:01 dev v0 master static");
  const std::string read = sandbox::in_test_child([] {
    std::string why = sandbox::become_user(false);
    if (!why.empty()) return why;
    if (sandbox::restart_bridge_layer() != 0) return std::string("no bridge layer");
    bridge *b = br_find_bridge("br0");
    fdb_ports ports;
    std::vector<fdb_entry> table;
    if (!b || br_read_fdb_ports(b, &ports) != 0) return std::string("no port list");
    const int failure = br_read_fdb_by_dump(b, ports, &table);
    return failure ? std::string(strerror(failure)) : std::to_string(table.size()) + " entries";
  });
  EXPECT_EQ(read, "2 entries") << "the static one and the port's own address";
}

// One address asked of the table, as the dialog's user asks it, without privilege: a static
// entry told from a learnt one (which the ioctl's table cannot), the port's own address and
// the bridge's, an address of another bridge's table and one of none.
TEST_F(KernelBridges, AnOrdinaryUserReadsOneEntry) {
  for (const char *bridge : {"br0", "br1"}) make_bridge(bridge);
  make_port("br1", "w0");
  sandbox::make_veth({.end = "v0", .peer = "v0p", .master = "br0", .up = true});
  // An address of its own, not its port's.
  sh("ip link set br0 address 02:00:00:00:00:b0 && ip link set br0 up");
  ASSERT_TRUE(
      sandbox::wait_until([] { return sysfs_number("v0/brport/state") == BR_STATE_FORWARDING; }));
  sh("bridge fdb add 02:00:00:00:00:01 dev v0 master static && "
     "bridge fdb add 02:00:00:00:00:02 dev v0 master dynamic && "
     "bridge fdb add 02:00:00:00:00:03 dev w0 master static");
  const std::string own = sysfs("v0/address"), bridge_own = sysfs("br0/address");
  const std::string read = sandbox::in_test_child([&] {
    std::string why = sandbox::become_user(false);
    if (!why.empty()) return why;
    if (sandbox::restart_bridge_layer() != 0) return std::string("no bridge layer");
    bridge *b = br_find_bridge("br0");
    if (!b) return std::string("no br0");
    std::string said;
    for (const std::string &text :
         {std::string("02:00:00:00:00:01"), std::string("02:00:00:00:00:02"), own, bridge_own,
          std::string("02:00:00:00:00:03"), std::string("02:00:00:00:00:04")}) {
      unsigned char addr[6];
      std::sscanf(text.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &addr[0], &addr[1], &addr[2],
                  &addr[3], &addr[4], &addr[5]);
      fdb_entry_facts facts = {};
      const int failure = br_read_fdb_entry(b, addr, &facts);
      char name[IF_NAMESIZE] = "?";
      if_indextoname(unsigned(facts.ifindex), name);
      said += failure ? strerror(failure)
                      : std::string(name) + (facts.is_local ? " local" : "") +
                            (facts.is_static ? " static" : "");
      said += "\n";
    }
    return said;
  });
  EXPECT_EQ(read, std::string("v0 static\nv0\nv0 local\nbr0 local\n") + strerror(ENOENT) + "\n" +
                      strerror(ENOENT) + "\n");
}

// Two STP bridges joined by a veth pair, the root with the lower priority and the given
// options. The other is made first, so the layer reads it before the root can tell the rate.
void make_spanning_tree(const std::string &root_options) {
  make_bridge("brleaf");
  make_bridge("brroot");
  sandbox::make_veth(
      {.end = "vroot", .peer = "vleaf", .master = "brroot", .peer_master = "brleaf"});
  sh("ip link set brroot type bridge priority 4096 stp_state 1 " + root_options);
  sh("ip link set brleaf type bridge stp_state 1");
  sh("for d in brroot brleaf vroot vleaf; do ip link set $d up; done");
}

// Waits until the leaf's port hears the root; asks iproute2, as /sys may be another's.
bool leaf_hears_root() {
  const std::string root_id =
      kernel_view::ip_links("dev brroot")[0]["linkinfo"]["info_data"]["bridge_id"].text;
  for (int i = 0; i < 100; ++i) {
    const json port = kernel_view::ip_links("dev vleaf")[0]["linkinfo"]["info_slave_data"];
    if (port["root_id"].text == root_id) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The times in force as rtnetlink gives them to iproute2, in 1/100 s.
void expect_times_in_force_match_ip(const bridge *b) {
  SCOPED_TRACE(b->ifname);
  const json data =
      kernel_view::ip_links(std::string("dev ") + b->ifname)[0]["linkinfo"]["info_data"];
  EXPECT_EQ(hundredths(b->info.forward_delay), data["forward_delay"].integer());
  EXPECT_EQ(hundredths(b->info.hello_time), data["hello_time"].integer());
  EXPECT_EQ(hundredths(b->info.max_age), data["max_age"].integer());
}

TEST_F(KernelBridges, LinkTimesAreTheBridgesInForce) {
  make_bridge("br0");
  sh("ip link set br0 type bridge forward_delay 700 hello_time 300 max_age 1200");
  br_link_times times;
  ASSERT_EQ(br_read_link_times(int(if_nametoindex("br0")), &times), 0);
  const json data = kernel_view::ip_links("dev br0")[0]["linkinfo"]["info_data"];
  EXPECT_STREQ(times.ifname, "br0");
  EXPECT_EQ(times.forward_delay, 700u);
  EXPECT_EQ(times.hello_time, 300u);
  EXPECT_EQ(times.max_age, 1200u);
  bridge_id id;
  std::memcpy(&id, &times.bridge_id, sizeof id);
  EXPECT_EQ(ip_id_text(id), data["bridge_id"].text);
  sandbox::make_veth({"v0", "v0p"});
  EXPECT_EQ(br_read_link_times(int(if_nametoindex("v0")), &times), EPROTO) << "not a bridge";
  EXPECT_EQ(br_read_link_times(int(if_nametoindex("v0")) + 1000, &times), ENODEV);
}

// A bridge that is not the root, under a root with a forward delay of 2 s: its in-force
// times are the root's, its own ones the defaults.
TEST_F(KernelBridges, BridgeThatIsNotRootReadsTrueTimes) {
  make_spanning_tree("forward_delay 200 hello_time 100 max_age 1200");
  ASSERT_TRUE(leaf_hears_root()) << "no spanning tree formed";
  ASSERT_EQ(read_model(), 0);
  ASSERT_EQ(list_names(), (std::vector<std::string>{"brroot", "brleaf"}));
  bridge *leaf = br_find_bridge("brleaf");
  EXPECT_FALSE(leaf->info.kernel_hz_unknown);
  expect_bridge_matches_kernel(leaf);
  EXPECT_EQ(hundredths(leaf->info.forward_delay), 200);
  EXPECT_EQ(hundredths(leaf->info.max_age), 1200);
  EXPECT_EQ(hundredths(leaf->info.hello_time), 100);
  expect_default_own_times(leaf);
  expect_bridge_matches_kernel(br_find_bridge("brroot"));
}

// As after nsenter --net: /sys is still another namespace's, where no bridge of these names
// exists, and the root's defaults give the leaf no pair the old sources could read.
TEST_F(KernelBridges, WithoutOwnSysfsABridgeThatIsNotRootReadsTrueTimes) {
  enter(sandbox::sys_view::previous);
  ASSERT_FALSE(kernel_view::sysfs_exists("brleaf/bridge")) << "/sys must not be our own";
  make_spanning_tree("");
  ASSERT_TRUE(leaf_hears_root()) << "no spanning tree formed";
  ASSERT_EQ(read_model(), 0);
  bridge *leaf = br_find_bridge("brleaf");
  ASSERT_NE(leaf, nullptr);
  EXPECT_FALSE(leaf->info.kernel_hz_unknown);
  expect_times_in_force_match_ip(leaf);
  EXPECT_EQ(hundredths(leaf->info.forward_delay), 1500);
  expect_default_own_times(leaf);
}

// Without a sysfs of its own, /sys shows an earlier namespace, where a bridge of the same
// name, and without ports the same id, holds other times; the layer must not take them.
TEST_F(KernelBridges, WithoutOwnSysfsAnotherNamespacesBridgeIsNotTaken) {
  make_bridge("br0");
  sh("ip link set br0 type bridge forward_delay 400");
  std::string other_id = sysfs("br0/bridge/bridge_id");
  // A sysfs mount does not keep its namespace's devices; this descriptor keeps them.
  const int earlier = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(earlier, 0);
  enter(sandbox::sys_view::previous);
  make_bridge("br0");
  bridge *b = read_bridge("br0");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(sysfs_id_text(b->info.bridge_id), other_id) << "the trap: same name and id";
  ASSERT_EQ(sysfs("br0/bridge/forward_delay"), "400") << "the other namespace's bridge";
  EXPECT_EQ(hundredths(b->info.forward_delay), 1500);
  expect_default_own_times(b);
  EXPECT_EQ(hundredths(b->info.max_age), 2000);
  close(earlier);
}

}  // namespace

int main(int argc, char **argv) { return sandbox::gtest_main(argc, argv); }
