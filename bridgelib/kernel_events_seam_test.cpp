// The event source behind the system-call seam: its socket, and the records that the kernel's
// messages become, from messages laid out as the kernel sends them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bridgelib.h"
#include "kernel_events.h"
#include "netlink_message.h"
#include "rtnetlink.h"
#include "scripted_kernel/scripted_kernel.h"
#include "system_calls.h"

namespace {

// This number is handed out by fake_socket and checked by the other fakes. No real descriptor is
// behind it, because each socket call of the event source goes through br_sys.
constexpr int event_socket = 7;
// SetUp puts these two into the model, but the tables below write 5 and 21 out in their messages
// and expected texts, so a change here has to be made there too.
constexpr int model_bridge_index = 5, model_port_index = 21;

// Steers the fakes and records what they were asked. An error of 0 lets the call succeed; another
// value is the errno it fails with, and a failed socket, bind or connect records nothing.
struct fake_socket_state {
  int socket_error = 0, bind_error = 0, connect_error = 0;
  bool refuse_forced_buffer = false;
  int socket_type = 0;
  std::vector<int> buffer_options;  // SO_RCVBUFFORCE, SO_RCVBUF, in the order asked
  sockaddr_nl bound = {}, connected = {};
  std::deque<scripted::datagram> queue;  // what the socket holds
  int receives = 0, closes = 0;
};

// The entries of br_sys take plain functions, which carry no state of their own, so the fakes
// reach the running test's state through this pointer. It is valid only between SetUp and
// TearDown.
fake_socket_state *fake;

using scripted::fail;

int fake_socket(int domain, int type, int protocol) {
  if (fake->socket_error) return fail(fake->socket_error);
  EXPECT_EQ(domain, AF_NETLINK);
  EXPECT_EQ(protocol, NETLINK_ROUTE);
  fake->socket_type = type;
  return event_socket;
}

int fake_setsockopt(int fd, int level, int option, const void *, socklen_t) {
  EXPECT_EQ(fd, event_socket);
  EXPECT_EQ(level, SOL_SOCKET);
  // The option is noted before the answer is chosen, so a refused SO_RCVBUFFORCE still appears in
  // the list and a test can see both attempts in order.
  fake->buffer_options.push_back(option);
  return option == SO_RCVBUFFORCE && fake->refuse_forced_buffer ? fail(EPERM) : 0;
}

int fake_bind(int, const sockaddr *address, socklen_t size) {
  if (fake->bind_error) return fail(fake->bind_error);
  EXPECT_EQ(size, sizeof(sockaddr_nl));
  // The address is copied because the caller's structure is a local variable of listen_on, gone by
  // the time a test looks at it.
  std::memcpy(&fake->bound, address, sizeof fake->bound);
  return 0;
}

int fake_connect(int, const sockaddr *address, socklen_t size) {
  if (fake->connect_error) return fail(fake->connect_error);
  EXPECT_EQ(size, sizeof(sockaddr_nl));
  std::memcpy(&fake->connected, address, sizeof fake->connected);
  return 0;
}

// Hands out one queued datagram per call. An empty queue answers EAGAIN, which br_events_drain
// takes as the normal end and turns into 0, so a test needs no end marker.
ssize_t fake_recvfrom(int fd, void *buffer, size_t size, int flags, sockaddr *from,
                      socklen_t *from_size) {
  EXPECT_EQ(fd, event_socket);
  EXPECT_TRUE(flags & MSG_DONTWAIT);
  // Counted before the queue is looked at, so the call that finds it empty counts as well:
  // draining two datagrams to the end makes three receives.
  ++fake->receives;
  if (fake->queue.empty()) return fail(EAGAIN);
  // Moved out before pop_front, which destroys the element that front refers to.
  const scripted::datagram next = std::move(fake->queue.front());
  fake->queue.pop_front();
  return scripted::deliver(next, buffer, size, flags, from, from_size);
}

int fake_close(int fd) {
  EXPECT_EQ(fd, event_socket);
  ++fake->closes;
  return 0;
}

using message = sandbox::netlink_message;

// The defaults mean "leave the attribute out": master 0, a null kind and state -1 write nothing.
// Only the name is written even when empty. Designated initializers must name the members in the
// order declared here.
struct link_fields {
  uint16_t type = RTM_NEWLINK;
  uint8_t family = AF_UNSPEC;
  int ifindex = 0;
  std::string name = {};
  int master = 0;
  const char *kind = nullptr;        // IFLA_INFO_KIND
  const char *slave_kind = nullptr;  // IFLA_INFO_SLAVE_KIND, with the port's state in its data
  int state = -1;                    // IFLA_BRPORT_STATE, in the slave data or IFLA_PROTINFO
};

// Builds a link message from the fields given. The state goes into the slave data when there is a
// slave kind, and into IFLA_PROTINFO when the family is AF_BRIDGE; with neither of these it is
// written nowhere, whatever its value.
std::vector<unsigned char> link_message(const link_fields &f) {
  message m(f.type, sizeof(ifinfomsg));
  m.body<ifinfomsg>()->ifi_family = f.family;
  m.body<ifinfomsg>()->ifi_index = f.ifindex;
  nlmsghdr *h = m.header();
  mnl_attr_put_strz(h, IFLA_IFNAME, f.name.c_str());
  mnl_attr_put_u32(h, IFLA_MTU, 1500);
  if (f.master) mnl_attr_put_u32(h, IFLA_MASTER, uint32_t(f.master));
  if (f.kind || f.slave_kind) {
    nlattr *info = mnl_attr_nest_start(h, IFLA_LINKINFO);
    if (f.kind) {
      mnl_attr_put_strz(h, IFLA_INFO_KIND, f.kind);
      nlattr *data = mnl_attr_nest_start(h, IFLA_INFO_DATA);
      // No expected record mentions this value. It gives the bridge's data some content that the
      // reader has to get past, as the MTU does at the top level.
      mnl_attr_put_u32(h, IFLA_BR_FORWARD_DELAY, 1500);
      mnl_attr_nest_end(h, data);
    }
    if (f.slave_kind) {
      mnl_attr_put_strz(h, IFLA_INFO_SLAVE_KIND, f.slave_kind);
      nlattr *data = mnl_attr_nest_start(h, IFLA_INFO_SLAVE_DATA);
      mnl_attr_put_u16(h, IFLA_BRPORT_PRIORITY, 32);
      if (f.state >= 0) mnl_attr_put_u8(h, IFLA_BRPORT_STATE, uint8_t(f.state));
      mnl_attr_nest_end(h, data);
    }
    mnl_attr_nest_end(h, info);
  }
  // The test is for >= 0 because 0 is a real port state that has to reach the record; only -1
  // stands for no state.
  if (f.family == AF_BRIDGE && f.state >= 0) {
    nlattr *protinfo = mnl_attr_nest_start(h, IFLA_PROTINFO);
    mnl_attr_put_u16(h, IFLA_BRPORT_COST, 100);
    mnl_attr_put_u8(h, IFLA_BRPORT_STATE, uint8_t(f.state));
    mnl_attr_nest_end(h, protinfo);
  }
  return m.bytes();
}

// As they stand, the defaults describe a learnt entry on port 21 of bridge 5, last refreshed 2.5 s
// ago, so a case names only what differs from that.
struct neigh_fields {
  uint16_t type = RTM_NEWNEIGH;
  uint8_t family = AF_BRIDGE;
  int ifindex = model_port_index;
  uint16_t state = NUD_REACHABLE;
  int master = model_bridge_index;
  bool with_address = true;
  uint16_t vlan = 0;
  uint32_t updated = 250;  // 1/100 s
};

const unsigned char some_address[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

std::vector<unsigned char> neigh_message(const neigh_fields &f) {
  message m(f.type, sizeof(ndmsg));
  m.body<ndmsg>()->ndm_family = f.family;
  m.body<ndmsg>()->ndm_ifindex = f.ifindex;
  m.body<ndmsg>()->ndm_state = f.state;
  nlmsghdr *h = m.header();
  if (f.with_address) mnl_attr_put(h, NDA_LLADDR, sizeof some_address, some_address);
  if (f.master) mnl_attr_put_u32(h, NDA_MASTER, uint32_t(f.master));
  // The third member is the time since the last update. The first is set to 7 so that reading the
  // wrong member shows: the age would come out as 0.7 instead of 2.50.
  nda_cacheinfo info = {7, 0, f.updated, 0};
  mnl_attr_put(h, NDA_CACHEINFO, sizeof info, &info);
  if (f.vlan) mnl_attr_put_u16(h, NDA_VLAN, f.vlan);
  return m.bytes();
}

// What the records say, in a form that compares whole.
std::string describe(const br_event &e) {
  // Indexed by the value of br_change, so the names must stand in the order of the enumerators;
  // one added in the middle there must be added at the same place here.
  static const char *const names[] = {
      "bridge_added",  "bridge_changed",  "bridge_removed",    "port_attached", "port_changed",
      "port_detached", "fdb_entry_added", "fdb_entry_removed", "lost",
  };
  std::string text = names[int(e.change)];
  text += " bridge " + std::to_string(e.bridge_ifindex) + " if " + std::to_string(e.ifindex);
  if (e.ifname[0]) text += std::string(" ") + e.ifname;
  if (e.port_state >= 0) text += " state " + std::to_string(e.port_state);
  // The address, age and VLAN are printed for forwarding entries only, since the other records
  // leave them 0 and would only lengthen each expected text.
  if (e.change == br_change::fdb_entry_added || e.change == br_change::fdb_entry_removed) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", e.mac_addr[0], e.mac_addr[1],
                  e.mac_addr[2], e.mac_addr[3], e.mac_addr[4], e.mac_addr[5]);
    // The microseconds are cut to hundredths and printed without padding: 2 s and 500000 us give
    // "2.50", while a zero time gives "0.0". The expected texts rely on this form.
    text += std::string(" ") + mac + (e.is_local ? " local" : "") + " age " +
            std::to_string(e.ageing_timer_value.tv_sec) + "." +
            std::to_string(e.ageing_timer_value.tv_usec / 10000);
    if (e.vlan) text += " vlan " + std::to_string(e.vlan);
  }
  return text;
}

// The data pointer must be the vector that was passed to br_events_drain. The event is turned into
// text at once because it lives only for the length of this call.
void collect(const br_event *event, void *data) {
  static_cast<std::vector<std::string> *>(data)->push_back(describe(*event));
}

// Puts the fakes behind br_sys and a small model behind bridge_list. It opens nothing itself, so
// that a test can first arrange a refusal and then call br_events_open.
class EventSource : public testing::Test {
 protected:
  void SetUp() override {
    fake = &state;
    br_sys.socket = fake_socket;
    br_sys.setsockopt = fake_setsockopt;
    br_sys.bind = fake_bind;
    br_sys.connect = fake_connect;
    br_sys.recvfrom = fake_recvfrom;
    br_sys.close = fake_close;
    // The model knows the bridge 5 with its port 21.
    model_port.ifindex = model_port_index;
    model_port.index = 1;
    model_port.parent = &model_bridge;
    model_bridge.ifindex = model_bridge_index;
    std::strcpy(model_bridge.ifname, "br0");
    model_bridge.first_port = &model_port;
    // The model's records are members of the fixture, so bridge_list points into it and has to be
    // cleared again before the fixture goes away.
    bridge_list = &model_bridge;
  }

  void TearDown() override {
    // This comes first, while the fakes and their state are still in place. The open socket is
    // remembered outside the fixture, so one left open would be closed by the next test; closed
    // after br_sys is restored, the number 7 would go to the real close.
    br_events_close();
    bridge_list = nullptr;
    br_sys = br_real_system_calls;
    fake = nullptr;
  }

  // The records of everything queued, read as one drain.
  std::vector<std::string> drain(int max_messages = 100) {
    // Insists on a return of 0, so a test that expects the socket to fail calls br_events_drain
    // directly.
    std::vector<std::string> seen;
    EXPECT_EQ(br_events_drain(collect, &seen, max_messages), 0);
    return seen;
  }

  // Sets only the bytes of the datagram. A test that wants a receive error or another sender
  // pushes the entry with those members itself.
  void queue(std::vector<unsigned char> datagram) { state.queue.push_back({std::move(datagram)}); }

  fake_socket_state state;
  bridge model_bridge = {};
  port model_port = {};
};

TEST_F(EventSource, ListensToLinksAndNeighboursWithoutBlockingAndOnlyToTheKernel) {
  ASSERT_EQ(br_events_open(), 0);
  EXPECT_EQ(br_events_fd(), event_socket);
  EXPECT_EQ(state.socket_type, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK);
  EXPECT_EQ(state.bound.nl_family, AF_NETLINK);
  EXPECT_EQ(state.bound.nl_groups, unsigned(RTMGRP_LINK | RTMGRP_NEIGH));
  EXPECT_EQ(state.connected.nl_family, AF_NETLINK);
  EXPECT_EQ(state.connected.nl_pid, 0u) << "the kernel's own address";
  // One option only: once the forced size is granted, set_receive_buffer returns and SO_RCVBUF is
  // never asked for.
  EXPECT_EQ(state.buffer_options, std::vector<int>{SO_RCVBUFFORCE});
}

TEST_F(EventSource, WithoutTheRightToForceItAsksForTheBufferWithinTheLimit) {
  state.refuse_forced_buffer = true;
  ASSERT_EQ(br_events_open(), 0);
  EXPECT_EQ(state.buffer_options, (std::vector<int>{SO_RCVBUFFORCE, SO_RCVBUF}));
}

// One way for br_events_open to fail. The closes differ by the step that fails: when socket is
// refused there is no descriptor to close, while a refused bind or connect must close the one
// already obtained.
struct open_failure {
  const char *name;
  std::function<void(fake_socket_state &)> refuse;
  int error;
  int closes;
};

const open_failure open_failures[] = {
    {"socket", [](fake_socket_state &s) { s.socket_error = EAFNOSUPPORT; }, EAFNOSUPPORT, 0},
    {"bind", [](fake_socket_state &s) { s.bind_error = EPERM; }, EPERM, 1},
    {"connect", [](fake_socket_state &s) { s.connect_error = ECONNREFUSED; }, ECONNREFUSED, 1},
};

class EventSourceRefused : public EventSource, public testing::WithParamInterface<open_failure> {};

TEST_P(EventSourceRefused, LeavesNoSocket) {
  GetParam().refuse(state);
  // Cleared so that a value left by an earlier call cannot pass for the one that br_events_open
  // has to leave behind.
  errno = 0;
  EXPECT_EQ(br_events_open(), GetParam().error);
  EXPECT_EQ(errno, GetParam().error);
  EXPECT_EQ(br_events_fd(), -1);
  EXPECT_EQ(state.closes, GetParam().closes);
}

// The name of each entry becomes part of the test's name, so names must be unique within the table
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, EventSourceRefused,
                         testing::ValuesIn(std::begin(open_failures), std::end(open_failures)),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(EventSource, OpeningAgainClosesTheSocketBefore) {
  ASSERT_EQ(br_events_open(), 0);
  ASSERT_EQ(br_events_open(), 0);
  // One close, not two: the first open finds nothing to close, the second closes the first's
  // socket, and the last socket is closed only in TearDown, after this check.
  EXPECT_EQ(state.closes, 1);
}

// A message and the texts its records must give, in order. An empty list means that the message
// passes by without any record, not even a lost one.
struct message_case {
  const char *name;
  std::function<std::vector<unsigned char>()> message;
  std::vector<std::string> records;
};

// Must stay above the table, whose entries are built from it: objects at this level are
// initialized in the order they are written.
const std::string port_21 = "bridge 5 if 21 v0";

const message_case message_cases[] = {
    {"bridge_new_to_the_model",
     [] { return link_message({.ifindex = 9, .name = "br1", .kind = "bridge"}); },
     {"bridge_added bridge 9 if 9 br1"}},
    {"bridge_in_the_model",
     [] { return link_message({.ifindex = 5, .name = "br0", .kind = "bridge"}); },
     {"bridge_changed bridge 5 if 5 br0"}},
    {"bridge_renamed",
     [] { return link_message({.ifindex = 5, .name = "brnew", .kind = "bridge"}); },
     {"bridge_changed bridge 5 if 5 brnew"}},
    {"bridge_deleted",
     [] {
       return link_message({.type = RTM_DELLINK, .ifindex = 5, .name = "br0", .kind = "bridge"});
     },
     {"bridge_removed bridge 5 if 5 br0"}},
    {"bridge_tells_of_itself",
     [] { return link_message({.family = AF_BRIDGE, .ifindex = 5, .name = "br0", .master = 5}); },
     {"bridge_changed bridge 5 if 5 br0"}},
    {"bridge_tells_its_own_vlans_went",
     [] {
       // The message type alone would make this bridge_removed. As the family is AF_BRIDGE and
       // master equals ifindex, read_link turns it into bridge_changed, so a bridge that only lost
       // its VLANs stays in the model.
       return link_message(
           {.type = RTM_DELLINK, .family = AF_BRIDGE, .ifindex = 5, .name = "br0", .master = 5});
     },
     {"bridge_changed bridge 5 if 5 br0"}},
    {"port_new_to_the_model",
     [] {
       // Port 22 is not among the ports of bridge 5, so the same kind of message that means a
       // change for port 21 means an attachment here.
       return link_message(
           {.family = AF_BRIDGE, .ifindex = 22, .name = "v1", .master = 5, .state = 0});
     },
     {"port_attached bridge 5 if 22 v1 state 0"}},
    {"port_state_from_the_bridge",
     [] {
       return link_message(
           {.family = AF_BRIDGE, .ifindex = 21, .name = "v0", .master = 5, .state = 2});
     },
     {"port_changed " + port_21 + " state 2"}},
    {"port_state_from_its_slave_data",
     [] {
       // In the general family a port is known by its slave kind "bridge" together with a master;
       // the bond's port further down has a master too, but yields nothing.
       return link_message(
           {.ifindex = 21, .name = "v0", .master = 5, .slave_kind = "bridge", .state = 3});
     },
     {"port_changed " + port_21 + " state 3"}},
    {"port_without_state",
     [] {
       return link_message({.ifindex = 21, .name = "v0", .master = 5, .slave_kind = "bridge"});
     },
     {"port_changed " + port_21}},
    {"port_detached",
     [] {
       return link_message(
           {.type = RTM_DELLINK, .family = AF_BRIDGE, .ifindex = 21, .name = "v0", .master = 5});
     },
     {"port_detached " + port_21}},
    {"interface_of_no_bridge", [] { return link_message({.ifindex = 30, .name = "eth9"}); }, {}},
    {"port_of_a_bond",
     [] { return link_message({.ifindex = 31, .name = "e1", .master = 32, .slave_kind = "bond"}); },
     {}},
    {"link_message_shorter_than_its_header",
     [] {
       std::vector<unsigned char> m = link_message({.ifindex = 9, .kind = "bridge"});
       auto *h = reinterpret_cast<nlmsghdr *>(m.data());
       // The length becomes 16 + 4 = 20 bytes: enough for a message header, so the message is
       // handed to the reader, but short of the 16 bytes of ifinfomsg that must follow it, so the
       // reader refuses it.
       h->nlmsg_len = NLMSG_LENGTH(4);
       // Cut to the stated length so that nothing follows the message. Bytes left behind would be
       // taken for a further message and could add records of their own.
       m.resize(NLMSG_ALIGN(h->nlmsg_len));
       return m;
     },
     {"lost bridge 0 if 0"}},
    {"learnt_entry",
     [] { return neigh_message({}); },
     {"fdb_entry_added bridge 5 if 21 02:00:5e:10:20:30 age 2.50"}},
    {"static_entry",
     [] { return neigh_message({.state = NUD_NOARP}); },
     {"fdb_entry_added bridge 5 if 21 02:00:5e:10:20:30 age 0.0"}},
    {"local_entry",
     [] { return neigh_message({.state = NUD_PERMANENT}); },
     {"fdb_entry_added bridge 5 if 21 02:00:5e:10:20:30 local age 0.0"}},
    {"entry_in_a_vlan",
     [] { return neigh_message({.vlan = 10}); },
     {"fdb_entry_added bridge 5 if 21 02:00:5e:10:20:30 age 2.50 vlan 10"}},
    {"entry_gone",
     [] { return neigh_message({.type = RTM_DELNEIGH}); },
     {"fdb_entry_removed bridge 5 if 21 02:00:5e:10:20:30 age 2.50"}},
    {"ipv4_neighbour", [] { return neigh_message({.family = AF_INET, .master = 0}); }, {}},
    {"entry_of_a_device_without_bridge", [] { return neigh_message({.master = 0}); }, {}},
    {"bridge_entry_without_address",
     [] { return neigh_message({.with_address = false}); },
     {"lost bridge 0 if 0"}},
    {"two_messages_in_one_datagram",
     [] {
       std::vector<unsigned char> both = link_message(
           {.family = AF_BRIDGE, .ifindex = 21, .name = "v0", .master = 5, .state = 1});
       std::vector<unsigned char> second = neigh_message({.type = RTM_DELNEIGH});
       both.insert(both.end(), second.begin(), second.end());
       return both;
     },
     {"port_changed " + port_21 + " state 1",
      "fdb_entry_removed bridge 5 if 21 02:00:5e:10:20:30 age 2.50"}},
    {"bytes_left_after_the_last_message",
     [] {
       std::vector<unsigned char> m = neigh_message({});
       // Eight bytes are fewer than the 16 of a message header, so the loop in read_datagram ends
       // with 8 left over. The entry before them is still reported, and the lost record comes
       // after it.
       m.insert(m.end(), {1, 2, 3, 4, 5, 6, 7, 8});
       return m;
     },
     {"fdb_entry_added bridge 5 if 21 02:00:5e:10:20:30 age 2.50", "lost bridge 0 if 0"}},
};

class Messages : public EventSource, public testing::WithParamInterface<message_case> {};

TEST_P(Messages, BecomeRecords) {
  ASSERT_EQ(br_events_open(), 0);
  queue(GetParam().message());
  EXPECT_EQ(drain(), GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(Table, Messages,
                         testing::ValuesIn(std::begin(message_cases), std::end(message_cases)),
                         [](const auto &test) { return std::string(test.param.name); });

// After an overrun, a datagram cut short or a message that cannot be read, everything may have
// changed: one record says so, and the notices after it are read as before.
TEST_F(EventSource, AnOverrunOrACutDatagramIsLostAndTheStreamGoesOn) {
  ASSERT_EQ(br_events_open(), 0);
  // No bytes and an error: the receive fails with ENOBUFS, which br_events_drain reports as lost
  // without closing the socket.
  state.queue.push_back({{}, ENOBUFS});
  queue(link_message({.ifindex = 9, .name = "br1", .kind = "bridge"}));
  std::vector<unsigned char> huge = link_message({.ifindex = 9, .name = "br1", .kind = "bridge"});
  // Longer than the 32768 bytes of the drain's buffer. The datagram still begins with a whole
  // message, so if its first part were read, bridge 9 would be reported a second time.
  huge.resize(40000);
  queue(huge);
  queue(neigh_message({.type = RTM_DELNEIGH}));
  EXPECT_EQ(drain(),
            (std::vector<std::string>{
                "lost bridge 0 if 0", "bridge_added bridge 9 if 9 br1", "lost bridge 0 if 0",
                "fdb_entry_removed bridge 5 if 21 02:00:5e:10:20:30 age 2.50"}));
  EXPECT_EQ(br_events_fd(), event_socket);
}

// A datagram that another process sent before the socket was connected is passed over.
TEST_F(EventSource, TakesOnlyTheKernelsDatagrams) {
  ASSERT_EQ(br_events_open(), 0);
  // The message is a valid one on purpose: were its sender not looked at, a bridge_added record
  // for bridge 9 would come first.
  state.queue.push_back({link_message({.ifindex = 9, .name = "br1", .kind = "bridge"}), 0, scripted::forger_port});
  queue(neigh_message({.type = RTM_DELNEIGH}));
  EXPECT_EQ(drain(), std::vector<std::string>{
                         "fdb_entry_removed bridge 5 if 21 02:00:5e:10:20:30 age 2.50"});
}

TEST_F(EventSource, ADrainReadsAtMostItsShareAndTheRestWaits) {
  ASSERT_EQ(br_events_open(), 0);
  for (int i = 0; i < 5; ++i) queue(neigh_message({}));
  EXPECT_EQ(drain(3).size(), 3u);
  // Exactly three: the drain stops on reaching its limit and makes no further call to see whether
  // more is waiting. The next drain finds the other two.
  EXPECT_EQ(state.receives, 3);
  EXPECT_EQ(drain().size(), 2u);
}

TEST_F(EventSource, ASocketThatFailsIsClosedAndSaysWhy) {
  ASSERT_EQ(br_events_open(), 0);
  queue(neigh_message({}));
  // EBADF stands for the errors that br_events_drain does not handle by going on or by ending
  // normally; with these it closes the socket and returns the error.
  state.queue.push_back({{}, EBADF});
  std::vector<std::string> seen;
  errno = 0;
  EXPECT_EQ(br_events_drain(collect, &seen, 100), EBADF);
  EXPECT_EQ(errno, EBADF);
  // The notice read before the failure has already been passed on and is not taken back.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(br_events_fd(), -1);
  EXPECT_EQ(state.closes, 1);
  EXPECT_EQ(br_events_drain(collect, &seen, 100), 0) << "no socket, nothing to read";
}

// The settings a link message carries, read as the model's records take them: every option
// and flag the kernel reported, with its value.
std::string settings_text(const br_link_message &link) {
  // Both lists are indexed by the library's option and flag numbers. The assertions below them
  // compare only the counts, so a changed order has to be followed here by hand.
  static const char *const options[] = {"snooping", "querier", "mask", "no_ll_learn"};
  static const char *const flags[] = {
      "learning",   "unicast_flood", "mcast_flood",    "bcast_flood", "hairpin",        "isolated",
      "bpdu_guard", "root_block",    "neigh_suppress", "fast_leave",  "mcast_to_ucast",
  };
  static_assert(std::size(options) == br_bridge_option_count);
  static_assert(std::size(flags) == br_port_flag_count);
  std::string text;
  const br_link_settings &b = link.bridge_settings;
  if (b.read) {
    text += b.up ? "bridge up" : "bridge down";
    // An option is printed only if it was reported, which keeps "reported as 0" apart from "not
    // reported": mask=0 and no mask at all are different results.
    for (int o = 0; o < br_bridge_option_count; ++o)
      if (b.reported[o]) text += std::string(" ") + options[o] + "=" + std::to_string(b.options[o]);
    text += b.vlan_filtering_supported ? " vlan" : " no-vlan";
    text += b.vlan_filtering ? " filtering" : "";
  }
  const br_port_settings &p = link.port_settings;
  if (p.read) {
    text += p.up ? "port up" : "port down";
    for (int f = 0; f < br_port_flag_count; ++f)
      if (p.reported[f]) text += std::string(" ") + flags[f] + "=" + std::to_string(p.flags[f]);
  }
  // With neither part read the text would be empty; "none" makes that an explicit expectation in
  // the table.
  return text.empty() ? "none" : text;
}

// A link message with the header's family and flags, and attributes that put writes.
std::vector<unsigned char> settings_message(uint8_t family, unsigned flags,
                                            const std::function<void(nlmsghdr *)> &put) {
  message m(RTM_NEWLINK, sizeof(ifinfomsg));
  m.body<ifinfomsg>()->ifi_family = family;
  m.body<ifinfomsg>()->ifi_index = model_port_index;
  m.body<ifinfomsg>()->ifi_flags = flags;
  mnl_attr_put_strz(m.header(), IFLA_IFNAME, "x0");
  put(m.header());
  return m.bytes();
}

// IFLA_LINKINFO with the kind (or the slave kind) and its data, which put writes.
void put_link_info(nlmsghdr *h, uint16_t kind_type, const char *kind, uint16_t data_type,
                   const std::function<void(nlmsghdr *)> &put) {
  nlattr *info = mnl_attr_nest_start(h, IFLA_LINKINFO);
  mnl_attr_put_strz(h, kind_type, kind);
  nlattr *data = mnl_attr_nest_start(h, data_type);
  // Runs between the start and the end of the data attribute, because attributes are appended at
  // the end of the message; called later, they would land outside the data.
  put(h);
  mnl_attr_nest_end(h, data);
  mnl_attr_nest_end(h, info);
}

void put_bridge_data(nlmsghdr *h, const std::function<void(nlmsghdr *)> &put) {
  put_link_info(h, IFLA_INFO_KIND, "bridge", IFLA_INFO_DATA, put);
}

// A bit of value counts only where the same bit of mask is set. With value 1 and mask 0x6, bit 0
// is set but not covered, so no_ll_learn must count as not reported.
void put_boolopts(nlmsghdr *h, uint32_t value, uint32_t mask) {
  const br_boolopt_multi options = {value, mask};
  mnl_attr_put(h, IFLA_BR_MULTI_BOOLOPT, sizeof options, &options);
}

// What a kernel without VLAN filtering reports: IFLA_BR_VLAN_FILTERING 0, nothing else of it.
void put_options(nlmsghdr *h) {
  mnl_attr_put_u8(h, IFLA_BR_VLAN_FILTERING, 0);
  // 0x4008 is 16392, the number that the expected text shows for the mask.
  mnl_attr_put_u16(h, IFLA_BR_GROUP_FWD_MASK, 0x4008);
  put_boolopts(h, 1u << BR_BOOLOPT_NO_LL_LEARN, 0x7);
  mnl_attr_put_u8(h, IFLA_BR_MCAST_SNOOPING, 0);
  mnl_attr_put_u8(h, IFLA_BR_MCAST_QUERIER, 1);
}

// Shared by the slave data and IFLA_PROTINFO cases, which must read alike. The state is not a flag
// and does not show in the text, and the flags appear in the order of the library's numbers, not
// in the order written here.
void put_some_flags(nlmsghdr *h) {
  mnl_attr_put_u8(h, IFLA_BRPORT_STATE, 3);
  mnl_attr_put_u8(h, IFLA_BRPORT_MODE, 1);
  mnl_attr_put_u8(h, IFLA_BRPORT_GUARD, 1);
  mnl_attr_put_u8(h, IFLA_BRPORT_LEARNING, 0);
  mnl_attr_put_u8(h, IFLA_BRPORT_MCAST_TO_UCAST, 1);
}

struct settings_case {
  const char *name;
  std::vector<unsigned char> message;
  const char *settings;
};

// Without this, a failing test would print the parameter's raw bytes; the test framework finds the
// function because it is in the same namespace as the type.
void PrintTo(const settings_case &c, std::ostream *out) { *out << c.name; }

std::vector<settings_case> settings_cases() {
  return {
      {"bridge",
       settings_message(AF_UNSPEC, IFF_UP, [](nlmsghdr *h) { put_bridge_data(h, put_options); }),
       "bridge up snooping=0 querier=1 mask=16392 no_ll_learn=1 no-vlan"},
      {"bridge_of_a_kernel_with_vlan_filtering",
       settings_message(AF_UNSPEC, 0,
                        [](nlmsghdr *h) {
                          put_bridge_data(h, [](nlmsghdr *d) {
                            mnl_attr_put_u8(d, IFLA_BR_VLAN_FILTERING, 1);
                            // The protocol travels in network byte order, unlike the numbers
                            // around it.
                            mnl_attr_put_u16(d, IFLA_BR_VLAN_PROTOCOL, htons(ETH_P_8021Q));
                            mnl_attr_put_u16(d, IFLA_BR_VLAN_DEFAULT_PVID, 1);
                          });
                        }),
       "bridge down vlan filtering"},
      {"bridge_of_a_kernel_without_snooping_or_boolopts",
       settings_message(AF_UNSPEC, 0,
                        [](nlmsghdr *h) {
                          put_bridge_data(h, [](nlmsghdr *d) {
                            mnl_attr_put_u8(d, IFLA_BR_VLAN_FILTERING, 0);
                            mnl_attr_put_u16(d, IFLA_BR_GROUP_FWD_MASK, 0);
                          });
                        }),
       "bridge down mask=0 no-vlan"},
      {"boolopts_without_the_option",
       settings_message(
           AF_UNSPEC, 0,
           [](nlmsghdr *h) { put_bridge_data(h, [](nlmsghdr *d) { put_boolopts(d, 1, 0x6); }); }),
       "bridge down no-vlan"},
      {"options_of_the_wrong_size",
       settings_message(AF_UNSPEC, 0,
                        [](nlmsghdr *h) {
                          put_bridge_data(h, [](nlmsghdr *d) {
                            // All three attributes have the wrong length: 4 bytes for a 2-byte
                            // mask, 2 for a 1-byte switch, 4 for the 8-byte option pair. Each must
                            // be passed over as if absent, and the message as a whole still be
                            // readable.
                            mnl_attr_put_u32(d, IFLA_BR_GROUP_FWD_MASK, 8);
                            mnl_attr_put_u16(d, IFLA_BR_MCAST_SNOOPING, 1);
                            mnl_attr_put_u32(d, IFLA_BR_MULTI_BOOLOPT, 1);
                          });
                        }),
       "bridge down no-vlan"},
      {"another_kinds_data",
       settings_message(AF_UNSPEC, IFF_UP,
                        [](nlmsghdr *h) {
                          // Attribute numbers inside the data have a meaning only for the kind
                          // that is named. These are the bridge's own attributes under another
                          // kind, so a reader that skipped the kind would report settings here.
                          put_link_info(h, IFLA_INFO_KIND, "vxlan", IFLA_INFO_DATA, put_options);
                        }),
       "none"},
      {"port_slave_data",
       settings_message(AF_UNSPEC, IFF_UP,
                        [](nlmsghdr *h) {
                          mnl_attr_put_u32(h, IFLA_MASTER, model_bridge_index);
                          put_link_info(h, IFLA_INFO_SLAVE_KIND, "bridge", IFLA_INFO_SLAVE_DATA,
                                        put_some_flags);
                        }),
       "port up learning=0 hairpin=1 bpdu_guard=1 mcast_to_ucast=1"},
      {"port_in_the_bridge_family",
       settings_message(AF_BRIDGE, 0,
                        [](nlmsghdr *h) {
                          mnl_attr_put_u32(h, IFLA_MASTER, model_bridge_index);
                          nlattr *protinfo = mnl_attr_nest_start(h, IFLA_PROTINFO);
                          put_some_flags(h);
                          mnl_attr_nest_end(h, protinfo);
                        }),
       "port down learning=0 hairpin=1 bpdu_guard=1 mcast_to_ucast=1"},
      {"bond_slave_data",
       settings_message(AF_UNSPEC, IFF_UP,
                        [](nlmsghdr *h) {
                          put_link_info(h, IFLA_INFO_SLAVE_KIND, "bond", IFLA_INFO_SLAVE_DATA,
                                        put_some_flags);
                        }),
       "none"},
      // IFLA_INET6_ADDR_GEN_MODE has the number of IFLA_BRPORT_LEARNING.
      {"ipv6_protinfo",
       settings_message(AF_INET6, IFF_UP,
                        [](nlmsghdr *h) {
                          nlattr *protinfo = mnl_attr_nest_start(h, IFLA_PROTINFO);
                          // Taken for a port's attribute, this would read as learning=1; the
                          // family in the header is what tells the two apart.
                          mnl_attr_put_u8(h, IFLA_INET6_ADDR_GEN_MODE, 1);
                          mnl_attr_nest_end(h, protinfo);
                        }),
       "none"},
  };
}

// Tests the message reader alone, with neither a socket nor a model, so it does not build on
// EventSource.
class LinkSettings : public testing::TestWithParam<settings_case> {};

TEST_P(LinkSettings, AreReadFromTheirOwnAttributesOnly) {
  const std::vector<unsigned char> &bytes = GetParam().message;
  br_link_message link;
  ASSERT_TRUE(br_read_link_message(reinterpret_cast<const nlmsghdr *>(bytes.data()), &link));
  EXPECT_EQ(settings_text(link), GetParam().settings);
}

INSTANTIATE_TEST_SUITE_P(Table, LinkSettings, testing::ValuesIn(settings_cases()),
                         [](const auto &test) { return std::string(test.param.name); });

}  // namespace
