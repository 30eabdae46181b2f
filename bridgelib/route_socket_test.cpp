// The layer's rtnetlink sockets against the real kernel: datagrams that another socket sends
// to a layer socket's port id, before its connect and after it, are never read as the
// kernel's. The kernel lets a sender with CAP_NET_ADMIN over the namespace, as the test is,
// send to another socket's port id. Each test in a network namespace of its own.
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "fdb_reading.h"
#include "gtest_main.h"
#include "kernel_events.h"
#include "kernel_view.h"
#include "netlink_message.h"
#include "rtnetlink.h"
#include "system_calls.h"

namespace {

using kernel_view::sysfs;
using datagrams = std::vector<std::vector<unsigned char>>;

using sandbox::netlink_message;

// A forger's message: the fixed part, and the sequence number of the answer it imitates.
template <class Header>
void forge(netlink_message *m, uint32_t sequence, const Header &fixed) {
  m->header()->nlmsg_seq = sequence;
  *m->body<Header>() = fixed;
}

int ifindex_of(const char *name) { return int(if_nametoindex(name)); }

// br0 as a bridge with these times (1/100 s) in its data.
std::vector<unsigned char> bridge_link(uint32_t sequence, uint32_t times) {
  ifinfomsg link = {};
  link.ifi_index = ifindex_of("br0");
  netlink_message m(RTM_NEWLINK, sizeof link);
  forge(&m, sequence, link);
  nlmsghdr *h = m.header();
  mnl_attr_put_strz(h, IFLA_IFNAME, "br0");
  nlattr *info = mnl_attr_nest_start(h, IFLA_LINKINFO);
  mnl_attr_put_strz(h, IFLA_INFO_KIND, "bridge");
  nlattr *data = mnl_attr_nest_start(h, IFLA_INFO_DATA);
  for (uint16_t type : {IFLA_BR_FORWARD_DELAY, IFLA_BR_HELLO_TIME, IFLA_BR_MAX_AGE})
    mnl_attr_put_u32(h, type, times);
  const uint64_t id = 0;
  mnl_attr_put(h, IFLA_BR_BRIDGE_ID, sizeof id, &id);
  mnl_attr_nest_end(h, data);
  mnl_attr_nest_end(h, info);
  return m.bytes();
}

const unsigned char forged_address[6] = {0x02, 0, 0, 0, 0, 0x99};

// A static entry of br0's port v0, and the end of the dump, in one datagram.
std::vector<unsigned char> forged_dump() {
  ndmsg entry = {};
  entry.ndm_family = AF_BRIDGE;
  entry.ndm_ifindex = ifindex_of("v0");
  entry.ndm_state = NUD_NOARP;
  netlink_message m(RTM_NEWNEIGH, sizeof entry);
  forge(&m, 1, entry);
  mnl_attr_put(m.header(), NDA_LLADDR, sizeof forged_address, forged_address);
  mnl_attr_put_u32(m.header(), NDA_MASTER, uint32_t(ifindex_of("br0")));
  std::vector<unsigned char> part = m.bytes();
  netlink_message done(NLMSG_DONE, sizeof(int));
  forge(&done, 1, 0);
  const std::vector<unsigned char> end = done.bytes();
  part.insert(part.end(), end.begin(), end.end());
  return part;
}

std::vector<unsigned char> acknowledgement(uint32_t sequence) {
  netlink_message ok(NLMSG_ERROR, sizeof(nlmsgerr));
  forge(&ok, sequence, nlmsgerr{});
  return ok.bytes();
}

// What the forger's sends to one socket of the layer met: 0 where the datagram was queued, else
// the errno value.
struct forgery_result {
  int before_connect;
  int after_connect;
};

datagrams forgeries;
std::vector<forgery_result> results;
// Whether the forger, before a connect, sends until the socket's queue is full.
bool fill_queue = false;

int send_to(int fd, const std::vector<unsigned char> &d, const sockaddr_nl &to, int flags) {
  const auto *address = reinterpret_cast<const sockaddr *>(&to);
  return sendto(fd, d.data(), d.size(), flags, address, sizeof to) < 0 ? errno : 0;
}

// Every forgery sent from a socket of the forger's own to that port id, then, with
// fill_queue, the first again until the queue takes no more: 0, or the first failure.
int send_forgeries(uint32_t port, bool until_full) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  sockaddr_nl to = {};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  int result = 0;
  for (const std::vector<unsigned char> &d : forgeries)
    if (const int failure = send_to(fd, d, to, 0); failure && result == 0) result = failure;
  for (int i = 0; until_full && result == 0 && i < 1000000; ++i)
    if (const int failure = send_to(fd, forgeries.front(), to, MSG_DONTWAIT)) {
      if (failure != EAGAIN) result = failure;
      break;
    }
  close(fd);
  return result;
}

// The connect of a layer socket, with forgeries sent to its port id just before and just
// after: the moment before is the one in which any sender can reach a new socket, between
// its binding (here made explicit, as connect would make it) and its connect.
int forging_connect(int fd, const sockaddr *address, socklen_t size) {
  sockaddr_nl self = {};
  socklen_t self_size = sizeof self;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &self_size) != 0) return -1;
  if (self.nl_pid == 0) {
    const sockaddr_nl any = {AF_NETLINK, 0, 0, 0};
    if (bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&self), &self_size) != 0)
      return -1;
  }
  forgery_result r;
  r.before_connect = send_forgeries(self.nl_pid, fill_queue);
  const int connected = br_real_system_calls.connect(fd, address, size);
  const int failure = errno;
  r.after_connect = send_forgeries(self.nl_pid, false);
  results.push_back(r);
  errno = failure;
  return connected;
}

// The bridge-added records of one drain after a bridge br9 is made, until br9's comes or 2 s
// have passed.
std::string bridges_added() {
  if (br_events_open() != 0) return "no event source";
  sandbox::must("ip link add br9 type bridge");
  std::string names;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (names.find("br9") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd watched = {br_events_fd(), POLLIN, 0};
    poll(&watched, 1, 50);
    br_events_drain(
        [](const br_event *e, void *data) {
          if (e->change == br_change::bridge_added)
            *static_cast<std::string *>(data) += std::string(e->ifname) + " ";
        },
        &names, 1000);
  }
  br_events_close();
  return names;
}

std::string link_times() {
  br_link_times times = {};
  const int result = br_read_link_times(ifindex_of("br0"), &times);
  return std::to_string(result) + " hello time " + std::to_string(times.hello_time);
}

std::string mac_text(const unsigned char *mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

// The dumped table's addresses, sorted.
std::string dumped_table() {
  bridge *b = br_find_bridge("br0");
  fdb_ports ports;
  if (!b || br_read_fdb_ports(b, &ports) != 0) return "no port list";
  std::vector<fdb_entry> table;
  const int result = br_read_fdb_by_dump(b, ports, &table);
  std::vector<std::string> macs;
  for (const fdb_entry &e : table) macs.push_back(mac_text(e.mac_addr));
  std::sort(macs.begin(), macs.end());
  std::string text = std::to_string(result);
  for (const std::string &mac : macs) text += " " + mac;
  return text;
}

// A max age of 1 s, which the kernel refuses.
std::string refused_change() {
  bridge *b = br_find_bridge("br0");
  const timeval one_second = {1, 0};
  if (!b) return "no br0";
  const int result = br_set_bridge_max_age(b, &one_second);
  return std::to_string(result) + " max age " + sysfs("br0/bridge/max_age");
}

// Each exchange, what the forger sends it, and what the kernel's answers give, read from
// sysfs and iproute2; a believed forgery changes the outcome.
struct exchange_case {
  const char *name;
  std::function<datagrams()> forged;
  std::function<std::string()> outcome;
  std::function<std::string()> truth;
};

const exchange_case exchanges[] = {
    {"link_times", [] { return datagrams{bridge_link(1, 9999)}; }, link_times,
     [] { return "0 hello time " + sysfs("br0/bridge/hello_time"); }},
    {"fdb_dump", [] { return datagrams{forged_dump()}; }, dumped_table,
     [] { return "0 02:00:00:00:00:01 " + sysfs("v0/address"); }},
    // The bridge's link read (sequence 1), then the change (sequence 2).
    {"change",
     [] {
       return datagrams{bridge_link(1, 200), acknowledgement(2)};
     },
     refused_change, [] { return std::to_string(ERANGE) + " max age 2000"; }},
    {"events",
     [] {
       ifinfomsg link = {};
       link.ifi_index = 4242;
       netlink_message m(RTM_NEWLINK, sizeof link);
       forge(&m, 0, link);
       mnl_attr_put_strz(m.header(), IFLA_IFNAME, "fk0");
       nlattr *info = mnl_attr_nest_start(m.header(), IFLA_LINKINFO);
       mnl_attr_put_strz(m.header(), IFLA_INFO_KIND, "bridge");
       mnl_attr_nest_end(m.header(), info);
       return datagrams{m.bytes()};
     },
     bridges_added, [] { return std::string("br9 "); }},
};

class ForgedDatagrams : public testing::TestWithParam<exchange_case> {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox::enter_bridge_case(), "");
    sandbox::must("ip link add br0 type bridge hello_time 300");
    sandbox::make_veth({.end = "v0", .peer = "v0p", .master = "br0"});
    sandbox::must("bridge fdb add 02:00:00:00:00:01 dev v0 master static");
    ASSERT_EQ(sandbox::restart_bridge_layer(), 0);
    forgeries = GetParam().forged();
    results.clear();
    fill_queue = false;
    br_sys.connect = forging_connect;
  }

  void TearDown() override {
    br_sys = br_real_system_calls;
    sandbox::release_bridge_layer();
  }
};

void PrintTo(const exchange_case &c, std::ostream *out) { *out << c.name; }

// Queued before the connect, refused after it, and believed never.
TEST_P(ForgedDatagrams, AreRefusedOnceConnectedAndNeverBelieved) {
  EXPECT_EQ(GetParam().outcome(), GetParam().truth());
  ASSERT_FALSE(results.empty()) << "no socket connected";
  for (const forgery_result &r : results) {
    EXPECT_EQ(r.before_connect, 0) << "the forgery did not reach the socket";
    EXPECT_EQ(r.after_connect, ECONNREFUSED);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ForgedDatagrams, testing::ValuesIn(exchanges),
                         [](const auto &test) { return std::string(test.param.name); });

// Exchanges that wait for the kernel's answers, on a socket whose queue the forger filled
// before its connect.
class FullQueue : public ForgedDatagrams {};

TEST_P(FullQueue, LosesNoAnswerOfTheKernel) {
  fill_queue = true;
  EXPECT_EQ(GetParam().outcome(), GetParam().truth());
  ASSERT_FALSE(results.empty()) << "no socket connected";
}

INSTANTIATE_TEST_SUITE_P(Table, FullQueue,
                         testing::Values(exchanges[0], exchanges[1], exchanges[2]),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace

int main(int argc, char **argv) { return sandbox::gtest_main(argc, argv); }
