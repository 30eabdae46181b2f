// Tests of the layer's requests and failure paths against a scripted kernel behind the seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridgelib.h"
#include "helper_client.h"
#include "kernel_clock.h"
#include "kernel_records.h"
#include "protocol.h"
#include "rtnetlink.h"
#include "sandbox.h"
#include "system_calls.h"

namespace {

// One request as the kernel saw it.
struct request {
  unsigned long ioctl;
  std::string device;  // per-bridge requests only
  std::vector<unsigned long> words;
  std::string name_buffer;  // the 16 bytes of a name-carrying command
};

// One interface name or index lookup as the kernel saw it, on descriptor fd.
struct lookup {
  int fd;
  unsigned long ioctl;
  std::string name;  // asked by SIOCGIFINDEX
  int ifindex;       // asked by SIOCGIFNAME
};

// What rtnetlink answers for a bridge: its attributes, or an error.
struct fake_link {
  std::string name;
  std::string kind = "bridge";
  uint64_t bridge_id;
  uint32_t forward_delay;  // 1/100 s, like the other two
  uint32_t hello_time;
  uint32_t max_age;
  bool with_forward_delay = true;
  int error = 0;             // answered as NLMSG_ERROR when set
  int answered_ifindex = 0;  // 0: the one asked for
  size_t padding = 0;        // bytes of an attribute nobody reads
};

struct fake_bridge {
  int ifindex;
  std::string name;
  std::map<int, int> ports;  // port number -> interface index
  __bridge_info raw;
  fake_link link;
};

// One rtnetlink request as the kernel saw it.
struct link_request {
  uint16_t type;
  uint16_t flags;
  uint8_t family;
  int ifindex;
};

// A scripted kernel: a few bridges, interface names, and failures to inject.
struct fake_kernel {
  int version = BRCTL_VERSION;
  std::vector<fake_bridge> bridges;
  std::map<int, std::string> names;  // every interface, bridges and ports
  std::vector<lookup> lookups;       // on a socket, apart from the bridge requests
  int library_lookups = 0;           // through the C library
  std::vector<link_request> link_requests;
  std::vector<unsigned char> link_answer;  // queued on the netlink socket
  int netlink_socket_error = 0;
  int open_netlink_sockets = 0;
  std::vector<__fdb_entry> fdb;
  std::vector<request> requests;
  unsigned long fail_command = ~0ul;  // the command whose nth request fails
  int fail_nth = 0;
  int fail_errno = 0;
  int failing_allocation = 0;  // 1 for the first, 0 for none
  int allocations = 0;
  std::set<void *> live;
  std::vector<void *> released;
  int frees = 0;
  int bad_frees = 0;
  int seen[32] = {};
};

fake_kernel *kernel;

fake_bridge *bridge_named(const std::string &name) {
  for (fake_bridge &b : kernel->bridges)
    if (b.name == name) return &b;
  return nullptr;
}

int fail(int error) {
  errno = error;
  return -1;
}

int answer_system_wide(unsigned long *args) {
  switch (args[0]) {
    case BRCTL_GET_VERSION:
      return kernel->version;
    case BRCTL_GET_BRIDGES: {
      // Like the kernel: room for 2048 or more is refused, and it fills what room there is.
      if (args[2] >= 2048) return fail(ENOMEM);
      int *out = reinterpret_cast<int *>(args[1]);
      int n = 0;
      for (const fake_bridge &b : kernel->bridges)
        if (n < int(args[2])) out[n++] = b.ifindex;
      return n;
    }
    default:
      return 0;
  }
}

int answer_device(const std::string &device, unsigned long *args) {
  fake_bridge *b = bridge_named(device);
  if (!b) return fail(ENODEV);
  switch (args[0]) {
    case BRCTL_GET_BRIDGE_INFO:
      std::memcpy(reinterpret_cast<void *>(args[1]), &b->raw, sizeof b->raw);
      return 0;
    case BRCTL_GET_PORT_LIST: {
      // Like the kernel: word 2 is the room (0 for 256, at most BR_MAX_PORTS), every entry
      // of it written, and the room is the answer.
      int room = args[2] == 0 ? 256 : int(std::min(args[2], 1024ul));
      int *out = reinterpret_cast<int *>(args[1]);
      std::fill(out, out + room, 0);
      for (auto [number, ifindex] : b->ports)
        if (number < room) out[number] = ifindex;
      return room;
    }
    case BRCTL_GET_PORT_INFO: {
      __port_info info = {};
      info.port_id = uint16_t(0x8000 | args[2]);
      info.path_cost = 100;
      std::memcpy(reinterpret_cast<void *>(args[1]), &info, sizeof info);
      return 0;
    }
    case BRCTL_GET_FDB_ENTRIES: {
      // Like the kernel: at most 256 per request whatever is asked.
      size_t first = args[3], n = 0;
      auto *out = reinterpret_cast<__fdb_entry *>(args[1]);
      for (size_t i = first; i < kernel->fdb.size() && n < args[2] && n < 256; ++i)
        out[n++] = kernel->fdb[i];
      return int(n);
    }
    default:
      return 0;
  }
}

bool injected_failure(unsigned long command) {
  if (command >= 32) return false;
  int nth = ++kernel->seen[command];
  return command == kernel->fail_command && nth == kernel->fail_nth;
}

// Like the kernel: the name field is read as IFNAMSIZ bytes, the last made zero.
int answer_lookup(int fd, unsigned long op, ifreq *ifr) {
  ifr->ifr_name[IFNAMSIZ - 1] = '\0';
  const bool by_index = op == SIOCGIFNAME;
  kernel->lookups.push_back(
      {fd, op, by_index ? "" : ifr->ifr_name, by_index ? ifr->ifr_ifindex : 0});
  for (auto &[ifindex, name] : kernel->names) {
    if (by_index ? ifindex != ifr->ifr_ifindex : name != ifr->ifr_name) continue;
    std::strncpy(ifr->ifr_name, name.c_str(), IFNAMSIZ);
    ifr->ifr_ifindex = ifindex;
    return 0;
  }
  return fail(ENODEV);
}

int fake_ioctl(int fd, unsigned long op, void *argument) {
  if (op == SIOCGIFNAME || op == SIOCGIFINDEX)
    return answer_lookup(fd, op, static_cast<ifreq *>(argument));
  request r{op, "", {}, ""};
  unsigned long *args;
  if (op == SIOCDEVPRIVATE) {
    auto *ifr = static_cast<ifreq *>(argument);
    r.device = std::string(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
    args = reinterpret_cast<unsigned long *>(ifr->ifr_data);
    r.words.assign(args, args + 4);
  } else {
    args = static_cast<unsigned long *>(argument);
    r.words.assign(args, args + 3);
    if (args[0] == BRCTL_ADD_BRIDGE || args[0] == BRCTL_DEL_BRIDGE)
      r.name_buffer.assign(reinterpret_cast<const char *>(args[1]), IFNAMSIZ);
  }
  kernel->requests.push_back(r);
  if (injected_failure(args[0])) return fail(kernel->fail_errno);
  return op == SIOCDEVPRIVATE ? answer_device(r.device, args) : answer_system_wide(args);
}

char *fake_indextoname(unsigned int ifindex, char *name) {
  ++kernel->library_lookups;
  auto it = kernel->names.find(int(ifindex));
  if (it == kernel->names.end()) return nullptr;
  std::strncpy(name, it->second.c_str(), IFNAMSIZ);
  return name;
}

unsigned int fake_nametoindex(const char *name) {
  ++kernel->library_lookups;
  for (auto &[ifindex, n] : kernel->names)
    if (n == name) return unsigned(ifindex);
  return 0;
}

void *counting_calloc(size_t count, size_t size) {
  if (++kernel->allocations == kernel->failing_allocation) return nullptr;
  void *block = calloc(count, size);
  kernel->live.insert(block);
  return block;
}

// Released blocks are kept until the test ends, so a second release of one, or a walk
// through it, is counted instead of crashing.
void counting_free(void *block) {
  if (kernel->live.erase(block) == 0) {
    ++kernel->bad_frees;
    return;
  }
  ++kernel->frees;
  kernel->released.push_back(block);
}

constexpr int netlink_fd = 4;

// Appends one attribute; returns where it starts, so that a nest can be closed later.
size_t put_attribute(std::vector<unsigned char> &out, unsigned type, const void *data,
                     size_t size) {
  const size_t start = out.size();
  rtattr header = {uint16_t(RTA_LENGTH(size)), uint16_t(type)};
  out.resize(start + RTA_SPACE(size));
  std::memcpy(out.data() + start, &header, sizeof header);
  if (size) std::memcpy(out.data() + start + RTA_LENGTH(0), data, size);
  return start;
}

void put_u32(std::vector<unsigned char> &out, unsigned type, uint32_t value) {
  put_attribute(out, type, &value, sizeof value);
}

void put_string(std::vector<unsigned char> &out, unsigned type, const std::string &text) {
  put_attribute(out, type, text.c_str(), text.size() + 1);
}

// The kernel marks nests, which a reader must see through.
size_t begin_nest(std::vector<unsigned char> &out, unsigned type) {
  return put_attribute(out, type | NLA_F_NESTED, nullptr, 0);
}

void end_nest(std::vector<unsigned char> &out, size_t start) {
  uint16_t length = uint16_t(out.size() - start);
  std::memcpy(out.data() + start, &length, sizeof length);
}

std::vector<unsigned char> message(uint16_t type, const void *body, size_t size) {
  std::vector<unsigned char> out(NLMSG_SPACE(size));
  nlmsghdr header = {uint32_t(NLMSG_LENGTH(size)), type, 0, 1, 0};
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLMSG_HDRLEN, body, size);
  return out;
}

std::vector<unsigned char> error_answer(int error) {
  nlmsgerr body = {-error, {}};
  return message(NLMSG_ERROR, &body, sizeof body);
}

// RTM_NEWLINK as the kernel sends it, with statistics before and after what is read.
std::vector<unsigned char> link_answer(int ifindex, const fake_link &l) {
  ifinfomsg link = {};
  link.ifi_index = l.answered_ifindex ? l.answered_ifindex : ifindex;
  std::vector<unsigned char> out = message(RTM_NEWLINK, &link, sizeof link);
  put_string(out, IFLA_IFNAME, l.name);
  const std::vector<unsigned char> padding(l.padding);
  if (l.padding) put_attribute(out, IFLA_IFALIAS, padding.data(), padding.size());
  put_u32(out, IFLA_MTU, 1500);
  size_t info = begin_nest(out, IFLA_LINKINFO);
  put_string(out, IFLA_INFO_KIND, l.kind);
  size_t data = begin_nest(out, IFLA_INFO_DATA);
  if (l.with_forward_delay) put_u32(out, IFLA_BR_FORWARD_DELAY, l.forward_delay);
  put_u32(out, IFLA_BR_HELLO_TIME, l.hello_time);
  put_u32(out, IFLA_BR_MAX_AGE, l.max_age);
  put_u32(out, IFLA_BR_AGEING_TIME, 30000);
  put_attribute(out, IFLA_BR_BRIDGE_ID, &l.bridge_id, sizeof l.bridge_id);
  end_nest(out, data);
  end_nest(out, info);
  put_u32(out, IFLA_TXQLEN, 1000);
  uint32_t length = uint32_t(out.size());
  std::memcpy(out.data(), &length, sizeof length);
  return out;
}

int fake_socket(int domain, int, int) {
  if (domain != AF_NETLINK) return 3;
  if (kernel->netlink_socket_error) return fail(kernel->netlink_socket_error);
  ++kernel->open_netlink_sockets;
  return netlink_fd;
}

ssize_t fake_send(int fd, const void *buffer, size_t size, int) {
  if (fd != netlink_fd) return fail(EBADF);
  nlmsghdr header;
  ifinfomsg link;
  std::memcpy(&header, buffer, sizeof header);
  std::memcpy(&link, static_cast<const char *>(buffer) + NLMSG_HDRLEN, sizeof link);
  kernel->link_requests.push_back(
      {header.nlmsg_type, header.nlmsg_flags, link.ifi_family, link.ifi_index});
  kernel->link_answer = error_answer(ENODEV);
  for (const fake_bridge &b : kernel->bridges)
    if (b.ifindex == link.ifi_index)
      kernel->link_answer =
          b.link.error ? error_answer(b.link.error) : link_answer(b.ifindex, b.link);
  return ssize_t(size);
}

// Like a datagram socket: the whole answer or, cut, its true length with MSG_TRUNC.
ssize_t fake_recv(int fd, void *buffer, size_t size, int flags) {
  if (fd != netlink_fd) return fail(EBADF);
  if (kernel->link_answer.empty()) return fail(EAGAIN);
  std::vector<unsigned char> answer = std::move(kernel->link_answer);
  kernel->link_answer.clear();
  std::memcpy(buffer, answer.data(), std::min(size, answer.size()));
  return ssize_t((flags & MSG_TRUNC) ? answer.size() : std::min(size, answer.size()));
}

int fake_close(int fd) {
  if (fd == netlink_fd) --kernel->open_netlink_sockets;
  return 0;
}

// The scripted kernel's process holds CAP_NET_ADMIN unless a test takes it away.
bool capable = true;

int fake_capget(cap_user_header_t, cap_user_data_t data) {
  data[0] = {capable ? 1u << CAP_NET_ADMIN : 0, capable ? 1u << CAP_NET_ADMIN : 0, 0};
  data[1] = {0, 0, 0};
  return 0;
}

// A root bridge with the kernel's defaults at HZ 250: three times come in jiffies.
__bridge_info default_record(uint8_t mac_tail) {
  __bridge_info raw = {};
  unsigned char id[8] = {0x80, 0x00, 0x02, 0, 0, 0, 0, mac_tail};
  std::memcpy(&raw.bridge_id, id, 8);
  raw.designated_root = raw.bridge_id;
  raw.max_age = 2000;
  raw.hello_time = 200;
  raw.forward_delay = 3750;
  raw.bridge_max_age = 5000;
  raw.bridge_hello_time = 500;
  raw.bridge_forward_delay = 1500;
  raw.ageing_time = 30000;
  return raw;
}

class Seam : public testing::Test {
 protected:
  void SetUp() override {
    kernel = &state;
    br_sys = {fake_socket,
              fake_ioctl,
              fake_indextoname,
              fake_nametoindex,
              counting_calloc,
              counting_free,
              fake_send,
              fake_recv,
              fake_close,
              br_real_system_calls.bind,
              br_real_system_calls.connect,
              br_real_system_calls.setsockopt,
              fake_capget,
              br_real_system_calls.access,
              br_real_system_calls.spawn};
    capable = true;
    br_forget_kernel_hz();
    bridge_list = nullptr;
    br_socket_fd = 3;
  }

  void TearDown() override {
    while (bridge_list) {
      bridge *next = bridge_list->next;
      br_nuke_bridge(bridge_list);
      bridge_list = next;
    }
    EXPECT_EQ(state.bad_frees, 0);
    EXPECT_TRUE(state.live.empty()) << state.live.size() << " records never released";
    EXPECT_EQ(state.open_netlink_sockets, 0) << "a netlink socket left open";
    for (void *block : state.released) free(block);
    br_sys = br_real_system_calls;
    br_socket_fd = -1;
    kernel = nullptr;
  }

  // rtnetlink tells the same times, the forward delay in 1/100 s at HZ 250.
  void add_bridge(int ifindex, const std::string &name, std::map<int, int> ports = {}) {
    const __bridge_info raw = default_record(uint8_t(ifindex));
    fake_link link = {name,           "bridge",   raw.bridge_id, raw.forward_delay * 2 / 5,
                      raw.hello_time, raw.max_age};
    state.bridges.push_back({ifindex, name, ports, raw, link});
    state.names[ifindex] = name;
    for (auto [number, port_ifindex] : ports)
      state.names[port_ifindex] = "eth" + std::to_string(port_ifindex);
  }

  void fail_request(unsigned long command, int nth, int error) {
    state.fail_command = command;
    state.fail_nth = nth;
    state.fail_errno = error;
  }

  std::vector<int> list_ifindexes() {
    std::vector<int> out;
    for (bridge *b = bridge_list; b; b = b->next) out.push_back(b->ifindex);
    return out;
  }

  const request &last_request() { return state.requests.back(); }

  // The bridge br0 with port 3 (interface 9), in the kernel and as records.
  void with_br0_and_port3() {
    add_bridge(2, "br0", {{3, 9}});
    std::strcpy(br0.ifname, "br0");
    port3 = {nullptr, 3, 9, &br0, {}};
  }

  fake_kernel state;
  bridge br0 = {};
  port port3 = {};
};

// Every wrapper with the request it must send.
struct wrapper_case {
  const char *name;
  std::function<int(bridge *, port *)> call;
  unsigned long ioctl;
  std::vector<unsigned long> words;
};

const timeval four_seconds = {4, 0};

const wrapper_case wrapper_cases[] = {
    {"add_interface",
     [](bridge *b, port *) { return br_add_interface(b, 7); },
     SIOCDEVPRIVATE,
     {BRCTL_ADD_IF, 7, 0, 0}},
    {"del_interface",
     [](bridge *b, port *) { return br_del_interface(b, 7); },
     SIOCDEVPRIVATE,
     {BRCTL_DEL_IF, 7, 0, 0}},
    {"forward_delay",
     [](bridge *b, port *) { return br_set_bridge_forward_delay(b, &four_seconds); },
     SIOCDEVPRIVATE,
     {BRCTL_SET_BRIDGE_FORWARD_DELAY, 400, 0, 0}},
    {"hello_time",
     [](bridge *b, port *) { return br_set_bridge_hello_time(b, &four_seconds); },
     SIOCDEVPRIVATE,
     {BRCTL_SET_BRIDGE_HELLO_TIME, 400, 0, 0}},
    {"max_age",
     [](bridge *b, port *) { return br_set_bridge_max_age(b, &four_seconds); },
     SIOCDEVPRIVATE,
     {BRCTL_SET_BRIDGE_MAX_AGE, 400, 0, 0}},
    {"ageing_time",
     [](bridge *b, port *) { return br_set_ageing_time(b, &four_seconds); },
     SIOCDEVPRIVATE,
     {BRCTL_SET_AGEING_TIME, 400, 0, 0}},
    {"gc_interval",
     [](bridge *b, port *) { return br_set_gc_interval(b, &four_seconds); },
     SIOCDEVPRIVATE,
     {BRCTL_SET_GC_INTERVAL, 400, 0, 0}},
    {"stp_state",
     [](bridge *b, port *) { return br_set_stp_state(b, 1); },
     SIOCDEVPRIVATE,
     {BRCTL_SET_BRIDGE_STP_STATE, 1, 0, 0}},
    // Any state but 0 is on, and goes out as 1: the helper takes no other.
    {"stp_state_2",
     [](bridge *b, port *) { return br_set_stp_state(b, 2); },
     SIOCDEVPRIVATE,
     {BRCTL_SET_BRIDGE_STP_STATE, 1, 0, 0}},
    {"stp_state_negative",
     [](bridge *b, port *) { return br_set_stp_state(b, -1); },
     SIOCDEVPRIVATE,
     {BRCTL_SET_BRIDGE_STP_STATE, 1, 0, 0}},
    {"bridge_priority",
     [](bridge *b, port *) { return br_set_bridge_priority(b, 0x1000); },
     SIOCDEVPRIVATE,
     {BRCTL_SET_BRIDGE_PRIORITY, 0x1000, 0, 0}},
    // Port setters go to the parent bridge and carry the port number, not the ifindex.
    {"port_priority",
     [](bridge *, port *p) { return br_set_port_priority(p, 40); },
     SIOCDEVPRIVATE,
     {BRCTL_SET_PORT_PRIORITY, 3, 40, 0}},
    {"path_cost",
     [](bridge *, port *p) { return br_set_path_cost(p, 250); },
     SIOCDEVPRIVATE,
     {BRCTL_SET_PATH_COST, 3, 250, 0}},
    {"add_bridge",
     [](bridge *, port *) { return br_add_bridge("abc"); },
     SIOCGIFBR,
     {BRCTL_ADD_BRIDGE}},
    {"del_bridge",
     [](bridge *, port *) { return br_del_bridge("abc"); },
     SIOCGIFBR,
     {BRCTL_DEL_BRIDGE}},
};

class BridgeAndPort : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    with_br0_and_port3();
  }
};

class Wrapper : public BridgeAndPort, public testing::WithParamInterface<wrapper_case> {};

TEST_P(Wrapper, SendsItsCommandWords) {
  EXPECT_EQ(GetParam().call(&br0, &port3), 0);
  ASSERT_EQ(state.requests.size(), 1u);
  const request &r = last_request();
  EXPECT_EQ(r.ioctl, GetParam().ioctl);
  if (r.ioctl == SIOCDEVPRIVATE) {
    EXPECT_EQ(r.device, "br0");
    EXPECT_EQ(r.words, GetParam().words);
  } else {
    EXPECT_EQ(r.words[0], GetParam().words[0]);
    EXPECT_EQ(r.words[2], 0u);
    EXPECT_EQ(r.name_buffer, std::string("abc\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  }
}

TEST_P(Wrapper, ReturnsTheErrnoOfAFailedRequest) {
  fail_request(GetParam().words[0], 1, EPERM);
  errno = 0;
  EXPECT_EQ(GetParam().call(&br0, &port3), EPERM);
  EXPECT_EQ(errno, EPERM);
}

TEST_P(Wrapper, WithoutASocketFailsWithEbadf) {
  br_sys = br_real_system_calls;
  br_socket_fd = -1;
  EXPECT_EQ(GetParam().call(&br0, &port3), EBADF);
}

INSTANTIATE_TEST_SUITE_P(Table, Wrapper, testing::ValuesIn(wrapper_cases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(Seam, PositiveKernelAnswerIsSuccess) {
  add_bridge(2, "br0", {{1, 9}});
  std::strcpy(br0.ifname, "br0");
  // The port list answers 256; a raw request passes that on, a wrapper maps it to 0.
  int indexes[256] = {};
  EXPECT_EQ(
      br_device_ioctl(&br0, BRCTL_GET_PORT_LIST, reinterpret_cast<unsigned long>(indexes), 0, 0),
      256);
  EXPECT_EQ(indexes[1], 9);
}

struct name_command {
  const char *name;
  int (*send)(const char *);
};

class NameCommand : public Seam, public testing::WithParamInterface<name_command> {};

TEST_P(NameCommand, SendsFifteenBytesWithTheirZero) {
  EXPECT_EQ(GetParam().send("abcdefghijklmno"), 0);
  EXPECT_EQ(last_request().name_buffer, std::string("abcdefghijklmno\0", 16));
}

// The kernel would act on the first 15 bytes: on another bridge than the one named.
TEST_P(NameCommand, RefusesSixteenBytesOrMoreWithoutARequest) {
  for (const char *name : {"abcdefghijklmnop", "0123456789abcdeXYZ"}) {
    errno = 0;
    EXPECT_EQ(GetParam().send(name), EINVAL) << name;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(state.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, NameCommand,
                         testing::Values(name_command{"add", br_add_bridge},
                                         name_command{"delete", br_del_bridge}),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(Seam, GetVersionReturnsTheRawAnswer) {
  state.version = 7;
  EXPECT_EQ(br_get_version(), 7);
  EXPECT_EQ(last_request().words, (std::vector<unsigned long>{BRCTL_GET_VERSION, 0, 0}));
  fail_request(BRCTL_GET_VERSION, 2, ENOPKG);
  EXPECT_EQ(br_get_version(), -1);
}

struct time_setter {
  const char *name;
  int (*send)(bridge *, const timeval *);
};

const time_setter time_setters[] = {
    {"forward_delay", br_set_bridge_forward_delay},
    {"hello_time", br_set_bridge_hello_time},
    {"max_age", br_set_bridge_max_age},
    {"ageing_time", br_set_ageing_time},
    {"gc_interval", br_set_gc_interval},
};

class TimeSetter : public Seam, public testing::WithParamInterface<time_setter> {};

// A negative time would reach the kernel as a huge tick count, a longer one than it holds
// would come back as another: neither is replaced by a time that fits.
TEST_P(TimeSetter, RefusesWhatTheKernelCannotHoldWithoutARequest) {
  std::strcpy(br0.ifname, "br0");
  for (timeval tv : {timeval{-1, 0}, timeval{0, -1}, timeval{-5, 999999}, timeval{99999999, 0},
                     timeval{4294967, 300000}, timeval{5000000000, 0}}) {
    errno = 0;
    EXPECT_EQ(GetParam().send(&br0, &tv), EINVAL) << tv.tv_sec;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(state.requests.empty());
}

TEST_P(TimeSetter, SendsTheLongestTimeThatFits) {
  add_bridge(2, "br0");
  std::strcpy(br0.ifname, "br0");
  timeval longest = {4294967, 299999};
  EXPECT_EQ(GetParam().send(&br0, &longest), 0);
  EXPECT_EQ(last_request().words[1], 429496729u);
}

INSTANTIATE_TEST_SUITE_P(Table, TimeSetter, testing::ValuesIn(time_setters),
                         [](const auto &test) { return std::string(test.param.name); });

// Numbers the kernel would read as others: an int word goes out as an unsigned long, and a
// bridge priority or port number keeps only 16 bits there.
struct number_case {
  const char *name;
  std::function<int(bridge *, port *)> call;
};

// Sets the priority of p under another number, one that no port list gives.
int priority_of_port_numbered(const port *p, int number) {
  port renumbered = *p;
  renumbered.index = number;
  return br_set_port_priority(&renumbered, 40);
}

const number_case refused_numbers[] = {
    {"negative_port_priority", [](bridge *, port *p) { return br_set_port_priority(p, -1); }},
    {"most_negative_path_cost", [](bridge *, port *p) { return br_set_path_cost(p, INT_MIN); }},
    {"negative_path_cost", [](bridge *, port *p) { return br_set_path_cost(p, -1); }},
    {"negative_bridge_priority", [](bridge *b, port *) { return br_set_bridge_priority(b, -1); }},
    {"bridge_priority_beyond_16_bits",
     [](bridge *b, port *) { return br_set_bridge_priority(b, 0x10000); }},
    {"port_number_1024", [](bridge *, port *p) { return priority_of_port_numbered(p, 1024); }},
    {"port_number_beyond_16_bits",
     [](bridge *, port *p) { return priority_of_port_numbered(p, 0x10000 + p->index); }},
    {"negative_port_number", [](bridge *, port *p) { return priority_of_port_numbered(p, -1); }},
};

class RefusedNumber : public BridgeAndPort, public testing::WithParamInterface<number_case> {};

TEST_P(RefusedNumber, IsRefusedWithoutARequest) {
  errno = 0;
  EXPECT_EQ(GetParam().call(&br0, &port3), EINVAL);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(state.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedNumber,
                         testing::ValuesIn(std::begin(refused_numbers), std::end(refused_numbers)),
                         [](const auto &test) { return std::string(test.param.name); });

// The kernel alone judges the numbers it can read as they are.
TEST_F(BridgeAndPort, EdgeNumbersAreSentAsTheyAre) {
  EXPECT_EQ(br_set_bridge_priority(&br0, 0xffff), 0);
  EXPECT_EQ(last_request().words[1], 0xffffu);
  EXPECT_EQ(br_set_port_priority(&port3, 0), 0);
  EXPECT_EQ(last_request().words[2], 0u);
  EXPECT_EQ(br_set_path_cost(&port3, INT_MAX), 0);
  EXPECT_EQ(last_request().words[2], unsigned(INT_MAX));
}

TEST_F(Seam, InitWithoutBridgesGivesAnEmptyList) {
  EXPECT_EQ(br_init(), 0);
  EXPECT_EQ(br_socket_fd, 3);
  EXPECT_EQ(bridge_list, nullptr);
}

TEST_F(Seam, InitWhenTheSocketCannotBeOpened) {
  br_sys.socket = [](int, int, int) { return fail(EMFILE); };
  EXPECT_EQ(br_init(), EMFILE);
  EXPECT_EQ(br_socket_fd, -1);
  EXPECT_TRUE(state.requests.empty());
}

TEST_F(Seam, InitStopsAtAWrongOrFailedVersion) {
  add_bridge(5, "br0");
  state.version = 2;
  EXPECT_EQ(br_init(), 12345);
  fail_request(BRCTL_GET_VERSION, 2, ENOPKG);
  EXPECT_EQ(br_init(), 12345);
  EXPECT_EQ(bridge_list, nullptr);
  EXPECT_EQ(state.requests.size(), 2u) << "nothing but the version is asked";
}

TEST_F(Seam, ListRunsInReverseKernelOrder) {
  add_bridge(5, "br5");
  add_bridge(7, "br7");
  EXPECT_EQ(br_init(), 0);
  EXPECT_EQ(list_ifindexes(), (std::vector<int>{7, 5}));
  EXPECT_STREQ(bridge_list->ifname, "br7");
}

// How many bridges the kernel has, the room each bridge list request offered, and how
// many bridges the model then holds.
struct growth_case {
  const char *name;
  int bridges;
  std::vector<unsigned long> rooms;
  int read;
};

class BridgeListGrowth : public Seam, public testing::WithParamInterface<growth_case> {
 protected:
  std::vector<unsigned long> rooms_asked() {
    std::vector<unsigned long> rooms;
    for (const request &r : state.requests)
      if (r.ioctl == SIOCGIFBR && r.words[0] == BRCTL_GET_BRIDGES) rooms.push_back(r.words[2]);
    return rooms;
  }
};

TEST_P(BridgeListGrowth, AsksAgainWithMoreRoomUntilTheAnswerIsNotFull) {
  const growth_case &c = GetParam();
  for (int i = 0; i < c.bridges; ++i) add_bridge(100 + i, "br" + std::to_string(i));
  EXPECT_EQ(br_init(), 0);
  EXPECT_EQ(rooms_asked(), c.rooms);
  std::vector<int> got = list_ifindexes();
  ASSERT_EQ(int(got.size()), c.read);
  for (int i = 0; i < c.read; ++i) ASSERT_EQ(got[size_t(i)], 100 + c.read - 1 - i) << i;
}

const std::vector<unsigned long> every_room = {32, 64, 128, 256, 512, 1024, 2047};

INSTANTIATE_TEST_SUITE_P(
    Table, BridgeListGrowth,
    testing::Values(growth_case{"none", 0, {32}, 0}, growth_case{"room_to_spare", 31, {32}, 31},
                    growth_case{"exactly_full", 32, {32, 64}, 32},
                    growth_case{"forty", 40, {32, 64}, 40},
                    growth_case{"just_over_a_thousand", 1025, every_room, 1025},
                    // At the most room the kernel takes, a full answer is all there is to read.
                    growth_case{"as_many_as_one_request_tells", 2047, every_room, 2047},
                    growth_case{"more_than_one_request_tells", 2100, every_room, 2047}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(Seam, PortsRunInAscendingNumberAndFillTheTable) {
  add_bridge(5, "br0", {{3, 13}, {1, 11}, {2, 12}, {258, 268}, {1023, 1033}});
  EXPECT_EQ(br_init(), 0);
  ASSERT_NE(bridge_list, nullptr);
  for (const request &r : state.requests)
    if (r.ioctl == SIOCDEVPRIVATE && r.words[0] == BRCTL_GET_PORT_LIST) {
      EXPECT_EQ(r.words[2], 1024u) << "room for every port number the kernel gives";
    }
  std::vector<int> numbers;
  for (port *p = bridge_list->first_port; p; p = p->next) {
    numbers.push_back(p->index);
    EXPECT_EQ(p->parent, bridge_list);
    EXPECT_EQ(p->ifindex, 10 + p->index);
    EXPECT_EQ(p->info.port_id, 0x8000 | p->index);
    EXPECT_EQ(bridge_list->ports[p->index], p);
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 258, 1023}));
  std::set<int> drawn(numbers.begin(), numbers.end());
  for (int n = 0; n < 1024; ++n)
    if (!drawn.count(n)) {
      EXPECT_EQ(bridge_list->ports[n], nullptr) << n;
    }
}

// Every way a build can fail, each leaving an empty list with every record released once.
struct failure_case {
  const char *name;
  unsigned long command;  // ~0 for none
  int nth;
  int error;
  int failing_allocation;
  int nameless_ifindex;  // 0 for none
  int result;
};

class BuildFailure : public Seam, public testing::WithParamInterface<failure_case> {};

TEST_P(BuildFailure, EmptiesTheListAndReleasesEachRecordOnce) {
  const failure_case &c = GetParam();
  add_bridge(5, "br5", {{1, 11}, {2, 12}});
  add_bridge(7, "br7", {{1, 21}, {2, 22}, {4, 24}});
  fail_request(c.command, c.nth, c.error);
  state.failing_allocation = c.failing_allocation;
  state.names.erase(c.nameless_ifindex);
  EXPECT_EQ(br_init(), c.result);
  EXPECT_EQ(bridge_list, nullptr);
  EXPECT_EQ(state.bad_frees, 0);
  EXPECT_TRUE(state.live.empty());
}

// Allocations run the bridge index list, bridge 5, its ports 2 and 1, bridge 7, its ports
// 4, 2, 1.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildFailure,
    testing::Values(failure_case{"bridge_list_request", BRCTL_GET_BRIDGES, 1, EOPNOTSUPP, 0, 0,
                                 EOPNOTSUPP},
                    failure_case{"bridge_index_list", ~0ul, 0, 0, 1, 0, ENOMEM},
                    failure_case{"first_bridge_status", BRCTL_GET_BRIDGE_INFO, 1, EIO, 0, 0, 1},
                    failure_case{"second_bridge_status", BRCTL_GET_BRIDGE_INFO, 2, EIO, 0, 0, 1},
                    failure_case{"second_bridge_name", ~0ul, 0, 0, 0, 7, 1},
                    failure_case{"second_port_list", BRCTL_GET_PORT_LIST, 2, EPERM, 0, 0, EPERM},
                    failure_case{"third_port_status", BRCTL_GET_PORT_INFO, 3, ENODEV, 0, 0, ENODEV},
                    failure_case{"last_port_status", BRCTL_GET_PORT_INFO, 5, EIO, 0, 0, EIO},
                    failure_case{"first_bridge_record", ~0ul, 0, 0, 2, 0, ENOMEM},
                    failure_case{"second_bridge_record", ~0ul, 0, 0, 5, 0, ENOMEM},
                    failure_case{"a_port_record", ~0ul, 0, 0, 7, 0, ENOMEM}),
    [](const auto &test) { return std::string(test.param.name); });

// A list that must grow fails like any other build: nothing read, nothing kept.
TEST_F(Seam, GrowingTheBridgeListFailsLikeAnyBuild) {
  struct failure {
    const char *name;
    int failing_allocation;
    int failing_request;  // the nth bridge list request fails with EIO; 0 for none
    int result;
  };
  const failure failures[] = {
      {"first list", 1, 0, ENOMEM},
      {"grown list", 2, 0, ENOMEM},
      {"request with more room", 0, 2, EIO},
  };
  for (int i = 0; i < 40; ++i) add_bridge(100 + i, "br" + std::to_string(i));
  for (const failure &f : failures) {
    SCOPED_TRACE(f.name);
    state.allocations = 0;
    std::fill(std::begin(state.seen), std::end(state.seen), 0);
    state.failing_allocation = f.failing_allocation;
    fail_request(BRCTL_GET_BRIDGES, f.failing_request, EIO);
    errno = 0;
    EXPECT_EQ(br_make_bridge_list(), f.result);
    EXPECT_EQ(errno, f.result);
    EXPECT_EQ(bridge_list, nullptr);
    EXPECT_TRUE(state.live.empty()) << "the index list is released";
    EXPECT_EQ(state.bad_frees, 0);
  }
}

TEST_F(Seam, RefreshReleasesTheOldListAndReadsANewOne) {
  add_bridge(5, "br5", {{1, 11}});
  ASSERT_EQ(br_init(), 0);
  add_bridge(7, "br7");
  state.frees = 0;
  EXPECT_EQ(br_refresh(), 0);
  EXPECT_EQ(list_ifindexes(), (std::vector<int>{7, 5}));
  EXPECT_EQ(state.frees, 3) << "the old bridge and port, and the new index list";
  EXPECT_EQ(state.live.size(), 3u);
}

TEST_F(Seam, FailedStatusReadLeavesInfoButTakesTheNewName) {
  add_bridge(5, "br5", {{1, 11}});
  ASSERT_EQ(br_init(), 0);
  bridge *b = bridge_list;
  bridge_info before = b->info;
  state.names[5] = state.bridges[0].name = "renamed";
  fail_request(BRCTL_GET_BRIDGE_INFO, 2, EIO);
  EXPECT_EQ(br_read_info(b), 1);
  EXPECT_STREQ(b->ifname, "renamed");
  EXPECT_EQ(std::memcmp(&b->info, &before, sizeof before), 0);
  port_info port_before = b->first_port->info;
  fail_request(BRCTL_GET_PORT_INFO, 2, ENODEV);
  EXPECT_EQ(br_read_port_info(b->first_port), ENODEV);
  EXPECT_EQ(std::memcmp(&b->first_port->info, &port_before, sizeof port_before), 0);
}

TEST_F(Seam, FindBridgeIsExactAndCaseSensitive) {
  add_bridge(5, "br0");
  add_bridge(7, "br1");
  ASSERT_EQ(br_init(), 0);
  EXPECT_EQ(br_find_bridge("br0")->ifindex, 5);
  EXPECT_EQ(br_find_bridge("br1")->ifindex, 7);
  EXPECT_EQ(br_find_bridge("BR0"), nullptr);
  EXPECT_EQ(br_find_bridge("br"), nullptr);
}

TEST_F(Seam, FindPortComparesWholeInterfaceIndexes) {
  add_bridge(5, "br0", {{1, 200}, {2, 300}, {3, 44}});
  state.names[300 + 256] = "unattached";
  ASSERT_EQ(br_init(), 0);
  EXPECT_EQ(br_find_port(bridge_list, "eth200")->index, 1);
  EXPECT_EQ(br_find_port(bridge_list, "eth300")->index, 2);
  EXPECT_EQ(br_find_port(bridge_list, "unattached"), nullptr);
  EXPECT_EQ(br_find_port(bridge_list, "nosuch"), nullptr);
}

// What br_interface_index answers for a name, with the control socket open or not yet.
struct index_case {
  const char *name;
  const char *interface;
  bool with_socket;
  int index;
  int error;   // errno of a 0 answer
  bool asked;  // whether the kernel (or the C library) was asked at all
};

const index_case index_cases[] = {
    {"known", "eth9", true, 9, 0, true},
    {"fifteen_bytes", "abcdefghijklmno", true, 15, 0, true},
    {"none_of_that_name", "nosuch", true, 0, ENODEV, true},
    {"empty", "", true, 0, ENODEV, true},
    // The kernel would answer for abcdefghijklmno, which the name is not.
    {"sixteen_bytes", "abcdefghijklmnoX", true, 0, EINVAL, false},
    {"longer", "abcdefghijklmnoXYZ", true, 0, EINVAL, false},
    {"known_before_the_socket", "eth9", false, 9, 0, true},
    {"none_before_the_socket", "nosuch", false, 0, 0, true},
    {"sixteen_bytes_before_the_socket", "abcdefghijklmnoX", false, 0, EINVAL, false},
};

class InterfaceIndex : public Seam, public testing::WithParamInterface<index_case> {};

TEST_P(InterfaceIndex, AnswersOnTheControlSocket) {
  const index_case &c = GetParam();
  state.names = {{9, "eth9"}, {15, "abcdefghijklmno"}};
  if (!c.with_socket) br_socket_fd = -1;
  errno = EDOM;
  EXPECT_EQ(br_interface_index(c.interface), c.index);
  if (c.error) {
    EXPECT_EQ(errno, c.error);
  }
  const bool kernel_asked = !state.lookups.empty();
  const bool library_asked = state.library_lookups > 0;
  EXPECT_EQ(kernel_asked || library_asked, c.asked);
  EXPECT_EQ(library_asked, c.asked && !c.with_socket) << "the C library only without a socket";
  if (kernel_asked) {
    ASSERT_EQ(state.lookups.size(), 1u);
    EXPECT_EQ(state.lookups[0].fd, 3);
    EXPECT_EQ(state.lookups[0].ioctl, static_cast<unsigned long>(SIOCGIFINDEX));
    EXPECT_EQ(state.lookups[0].name, c.interface);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InterfaceIndex,
                         testing::ValuesIn(std::begin(index_cases), std::end(index_cases)),
                         [](const auto &test) { return std::string(test.param.name); });

// The model turns names and indexes into each other through the same pair, on the socket
// its requests go to.
TEST_F(Seam, TheModelAsksNamesAndIndexesOnTheControlSocket) {
  add_bridge(5, "br0", {{1, 200}});
  ASSERT_EQ(br_init(), 0);
  EXPECT_STREQ(bridge_list->ifname, "br0");
  ASSERT_EQ(state.lookups.size(), 1u);
  EXPECT_EQ(state.lookups[0].ioctl, static_cast<unsigned long>(SIOCGIFNAME));
  EXPECT_EQ(state.lookups[0].ifindex, 5);
  EXPECT_EQ(br_find_port(bridge_list, "eth200"), bridge_list->first_port);
  ASSERT_EQ(state.lookups.size(), 2u);
  EXPECT_EQ(state.lookups[1].ioctl, static_cast<unsigned long>(SIOCGIFINDEX));
  EXPECT_EQ(state.lookups[1].name, "eth200");
  for (const lookup &l : state.lookups) EXPECT_EQ(l.fd, 3);
  EXPECT_EQ(state.library_lookups, 0);
  char name[IFNAMSIZ];
  EXPECT_STREQ(br_interface_name(200, name), "eth200");
  errno = EDOM;
  EXPECT_EQ(br_interface_name(201, name), nullptr);
  EXPECT_EQ(errno, ENODEV);
}

class Fdb : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    add_bridge(5, "br0");
    std::strcpy(br0.ifname, "br0");
  }

  void fill(int count) {
    for (int i = 0; i < count; ++i) {
      __fdb_entry e = {};
      e.mac_addr[4] = uint8_t(i >> 8);
      e.mac_addr[5] = uint8_t(i);
      e.port_no = uint8_t(i % 3 + 1);
      state.fdb.push_back(e);
    }
  }
};

TEST_F(Fdb, EmptyTableLeavesTheArrayUntouched) {
  fdb_entry entries[4];
  std::memset(entries, 0x5a, sizeof entries);
  EXPECT_EQ(br_read_fdb(&br0, entries, 0, 4), 0);
  EXPECT_EQ(last_request().words,
            (std::vector<unsigned long>{BRCTL_GET_FDB_ENTRIES, last_request().words[1], 4, 0}));
  for (const fdb_entry &e : entries) EXPECT_EQ(e.port_no, 0x5a5a5a5a);
}

TEST_F(Fdb, FailureIsANegativeErrnoAndLeavesTheArray) {
  fill(10);
  fail_request(BRCTL_GET_FDB_ENTRIES, 1, EPERM);
  fdb_entry entries[4];
  std::memset(entries, 0x5a, sizeof entries);
  EXPECT_EQ(br_read_fdb(&br0, entries, 0, 4), -EPERM);
  for (const fdb_entry &e : entries) EXPECT_EQ(e.port_no, 0x5a5a5a5a);
}

TEST_F(Fdb, NegativeCountIsRefusedWithoutARequest) {
  fdb_entry entry;
  EXPECT_EQ(br_read_fdb(&br0, &entry, 0, -1), -EINVAL);
  EXPECT_TRUE(state.requests.empty());
}

TEST_F(Fdb, LargeCountsAreAskedInChunksTheStackHolds) {
  fill(2000);
  std::vector<fdb_entry> entries(5000);
  EXPECT_EQ(br_read_fdb(&br0, entries.data(), 0, 5000), 256);
  EXPECT_EQ(last_request().words[2], 1024u);
}

TEST_F(Fdb, ChunkLoopReadsTheWholeTableInOrder) {
  fill(1500);
  std::vector<fdb_entry> entries(1500);
  std::vector<int> answers;
  int offset = 0, n;
  while ((n = br_read_fdb(&br0, entries.data() + offset, offset, 1024)) > 0) {
    answers.push_back(n);
    offset += n;
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(offset, 1500);
  EXPECT_EQ(answers, (std::vector<int>{256, 256, 256, 256, 256, 220}));
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(entries[size_t(i)].mac_addr[5], uint8_t(i)) << i;
}

// rtnetlink's answer for one link, read as the kernel lays it out.
class LinkTimes : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    add_bridge(5, "br0");
  }
};

TEST_F(LinkTimes, AsksForTheOneLinkAndReadsItsBridgeAttributes) {
  br_link_times times;
  std::memset(&times, 0x5a, sizeof times);
  ASSERT_EQ(br_read_link_times(5, &times), 0);
  ASSERT_EQ(state.link_requests.size(), 1u);
  const link_request &r = state.link_requests[0];
  EXPECT_EQ(r.type, RTM_GETLINK);
  EXPECT_EQ(r.flags, NLM_F_REQUEST) << "one link, not a dump";
  EXPECT_EQ(r.family, AF_UNSPEC);
  EXPECT_EQ(r.ifindex, 5);
  EXPECT_STREQ(times.ifname, "br0");
  EXPECT_EQ(times.bridge_id, state.bridges[0].raw.bridge_id);
  EXPECT_EQ(times.forward_delay, 1500u);
  EXPECT_EQ(times.hello_time, 200u);
  EXPECT_EQ(times.max_age, 2000u);
}

struct link_failure {
  const char *name;
  std::function<void(fake_kernel &, fake_link &)> break_it;
  int result;
};

const link_failure link_failures[] = {
    {"no_socket", [](fake_kernel &k, fake_link &) { k.netlink_socket_error = EAFNOSUPPORT; },
     EAFNOSUPPORT},
    {"error_answer", [](fake_kernel &, fake_link &l) { l.error = ENODEV; }, ENODEV},
    {"not_a_bridge", [](fake_kernel &, fake_link &l) { l.kind = "veth"; }, EPROTO},
    {"a_bridge_port", [](fake_kernel &, fake_link &l) { l.kind = "bridge_slave"; }, EPROTO},
    {"no_forward_delay", [](fake_kernel &, fake_link &l) { l.with_forward_delay = false; }, EPROTO},
    {"name_beyond_ifnamsiz", [](fake_kernel &, fake_link &l) { l.name = "0123456789abcdef"; },
     EPROTO},
    {"another_link", [](fake_kernel &, fake_link &l) { l.answered_ifindex = 6; }, EPROTO},
    {"longer_than_read", [](fake_kernel &, fake_link &l) { l.padding = 40000; }, EMSGSIZE},
};

class LinkFailure : public LinkTimes, public testing::WithParamInterface<link_failure> {};

TEST_P(LinkFailure, IsReported) {
  GetParam().break_it(state, state.bridges[0].link);
  br_link_times times;
  EXPECT_EQ(br_read_link_times(5, &times), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Table, LinkFailure,
                         testing::ValuesIn(std::begin(link_failures), std::end(link_failures)),
                         [](const auto &test) { return std::string(test.param.name); });

// The three jiffy fields come out in true time when the kernel's rate can be learnt.
class KernelClock : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    add_bridge(5, "br0");
  }

  // As seen by a bridge that is not the root: in-force times are the root's.
  void make_non_root(fake_bridge &b, uint32_t delay_jiffies, uint32_t delay_hundredths) {
    unsigned char root[8] = {0x10, 0x00, 0x02, 9, 9, 9, 9, 9};
    std::memcpy(&b.raw.designated_root, root, 8);
    b.raw.forward_delay = delay_jiffies;
    b.link.forward_delay = delay_hundredths;
    b.raw.max_age = b.link.max_age = 1200;
    b.raw.hello_time = b.link.hello_time = 100;
  }

  static long hundredths(const timeval &tv) { return long(__tv_to_jiffies(&tv)); }

  static void expect_seconds(const timeval &tv, time_t sec) {
    EXPECT_EQ(tv.tv_sec, sec);
    EXPECT_EQ(tv.tv_usec, 0);
  }

  // Nothing of the raw ticks shows as a time; the others are as the kernel gave them.
  static void expect_rate_unknown(const bridge_info &info) {
    EXPECT_TRUE(info.kernel_hz_unknown);
    EXPECT_FALSE(br_time_known(&info, &info.forward_delay));
    EXPECT_FALSE(br_time_known(&info, &info.bridge_max_age));
    EXPECT_FALSE(br_time_known(&info, &info.bridge_hello_time));
    EXPECT_TRUE(br_time_known(&info, &info.bridge_forward_delay));
    EXPECT_TRUE(br_time_known(&info, &info.max_age));
    expect_seconds(info.forward_delay, 0);
    expect_seconds(info.bridge_max_age, 0);
    expect_seconds(info.bridge_hello_time, 0);
    expect_seconds(info.max_age, 12);
    expect_seconds(info.hello_time, 1);
    expect_seconds(info.bridge_forward_delay, 15);
    expect_seconds(info.ageing_time, 300);
  }
};

TEST_F(KernelClock, OwnRootBridgeGivesTheRateWithoutNetlink) {
  state.netlink_socket_error = EACCES;
  ASSERT_EQ(br_init(), 0);
  const bridge_info &info = bridge_list->info;
  EXPECT_FALSE(info.kernel_hz_unknown);
  expect_seconds(info.forward_delay, 15);
  expect_seconds(info.bridge_forward_delay, 15);
  expect_seconds(info.bridge_max_age, 20);
  expect_seconds(info.bridge_hello_time, 2);
  expect_seconds(info.max_age, 20);
  expect_seconds(info.ageing_time, 300);
}

// A bridge whose root sets the forward delay in force; its own times are the defaults, 5000
// and 500 jiffies at HZ 250, whatever rate the case's pair tells.
struct non_root_case {
  const char *name;
  uint32_t delay_jiffies;
  uint32_t delay_hundredths;
  long max_age_hundredths;
  long hello_time_hundredths;
};

class NonRootBridge : public KernelClock, public testing::WithParamInterface<non_root_case> {};

TEST_P(NonRootBridge, TakesTheRateFromNetlink) {
  const non_root_case &c = GetParam();
  make_non_root(state.bridges[0], c.delay_jiffies, c.delay_hundredths);
  ASSERT_EQ(br_init(), 0);
  const bridge_info &info = bridge_list->info;
  EXPECT_FALSE(info.kernel_hz_unknown);
  EXPECT_EQ(hundredths(info.forward_delay), long(c.delay_hundredths));
  EXPECT_EQ(hundredths(info.bridge_max_age), c.max_age_hundredths);
  EXPECT_EQ(hundredths(info.bridge_hello_time), c.hello_time_hundredths);
  expect_seconds(info.max_age, 12);
  expect_seconds(info.hello_time, 1);
  ASSERT_EQ(state.link_requests.size(), 1u);
  EXPECT_EQ(state.link_requests[0].ifindex, 5);
}

INSTANTIATE_TEST_SUITE_P(Table, NonRootBridge,
                         testing::Values(
                             // HZ 249 explains this pair as well as 250 does.
                             non_root_case{"root_delay_two_seconds_hz250", 500, 200, 2000, 200},
                             non_root_case{"root_delay_four_seconds_hz250", 1000, 400, 2000, 200},
                             non_root_case{"root_delay_two_seconds_hz100", 200, 200, 5000, 500},
                             non_root_case{"root_delay_two_seconds_hz300", 600, 199, 1666, 166},
                             non_root_case{"root_delay_two_seconds_hz1000", 2000, 200, 500, 50}),
                         [](const auto &test) { return std::string(test.param.name); });

struct unlearnt_case {
  const char *name;
  std::function<void(fake_kernel &, fake_bridge &)> change;
};

const unlearnt_case unlearnt_cases[] = {
    {"no_netlink", [](fake_kernel &k, fake_bridge &) { k.netlink_socket_error = EACCES; }},
    {"netlink_error", [](fake_kernel &, fake_bridge &b) { b.link.error = ENODEV; }},
    // Another namespace's link of that index, or the same bridge changed between requests.
    {"another_name", [](fake_kernel &, fake_bridge &b) { b.link.name = "br1"; }},
    {"another_bridge_id", [](fake_kernel &, fake_bridge &b) { b.link.bridge_id ^= 1; }},
    {"another_hello_time", [](fake_kernel &, fake_bridge &b) { b.link.hello_time = 200; }},
    {"another_max_age", [](fake_kernel &, fake_bridge &b) { b.link.max_age = 2000; }},
    // A pair of zeros, or of a few jiffies, explains several rates.
    {"zero_forward_delay",
     [](fake_kernel &, fake_bridge &b) { b.raw.forward_delay = b.link.forward_delay = 0; }},
    {"one_jiffy",
     [](fake_kernel &, fake_bridge &b) {
       b.raw.forward_delay = 1;
       b.link.forward_delay = 0;
     }},
    {"no_kernel_rate",
     [](fake_kernel &, fake_bridge &b) {
       b.raw.forward_delay = 36;
       b.link.forward_delay = 150;
     }},
};

class UnlearntRate : public KernelClock, public testing::WithParamInterface<unlearnt_case> {};

TEST_P(UnlearntRate, LeavesTheJiffyTimesUnknown) {
  make_non_root(state.bridges[0], 1000, 400);
  GetParam().change(state, state.bridges[0]);
  ASSERT_EQ(br_init(), 0);
  expect_rate_unknown(bridge_list->info);
}

INSTANTIATE_TEST_SUITE_P(Table, UnlearntRate,
                         testing::ValuesIn(std::begin(unlearnt_cases), std::end(unlearnt_cases)),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(KernelClock, OwnRootRecordAndNetlinkMustAgree) {
  state.bridges[0].link.forward_delay = 1000;
  ASSERT_EQ(br_init(), 0);
  EXPECT_TRUE(bridge_list->info.kernel_hz_unknown);
}

TEST_F(KernelClock, UnknownRateIsLearntAtALaterRead) {
  make_non_root(state.bridges[0], 1000, 400);
  state.netlink_socket_error = EACCES;
  ASSERT_EQ(br_init(), 0);
  EXPECT_TRUE(bridge_list->info.kernel_hz_unknown);
  state.netlink_socket_error = 0;
  ASSERT_EQ(br_refresh(), 0);
  EXPECT_FALSE(bridge_list->info.kernel_hz_unknown);
  expect_seconds(bridge_list->info.forward_delay, 4);
  expect_seconds(bridge_list->info.bridge_max_age, 20);
}

TEST_F(KernelClock, RateOnceFoundServesBridgesThatCannotTellIt) {
  add_bridge(7, "br7");
  make_non_root(state.bridges[1], 1000, 400);
  state.bridges[1].link.error = ENODEV;
  ASSERT_EQ(br_init(), 0);
  ASSERT_STREQ(bridge_list->ifname, "br7");
  EXPECT_FALSE(bridge_list->info.kernel_hz_unknown);
  expect_seconds(bridge_list->info.forward_delay, 4);
  expect_seconds(bridge_list->info.bridge_hello_time, 2);
  EXPECT_EQ(state.link_requests.size(), 1u) << "asked until the rate is known";
}

// A scripted helper: a child on the far end of the channel that greets (or not), copies
// every request frame to a pipe for the test, and answers each with the next scripted errno,
// or dies without answering (dies), or answers another kind (garbage). It exits when the
// script runs out.
constexpr int dies = -1;
constexpr int garbage = -2;

struct helper_script {
  bool greets = true;
  bool gone_before_first_request = false;
  std::vector<int> answers;
};

helper_script script;
int spawns = 0;
std::vector<pid_t> spawned;
int frames_pipe[2] = {-1, -1};

[[noreturn]] void play_helper(int channel) {
  namespace bh = bridge_helper;
  unsigned char frame[bh::reply_size];
  if (!script.greets) _exit(1);
  bh::encode(bh::reply{bh::protocol_version, bh::greeting, 0}, frame);
  if (write(channel, frame, sizeof frame) != sizeof frame) _exit(2);
  for (int answer : script.answers) {
    unsigned char got[bh::request_size];
    if (!sandbox::read_exactly(channel, got, sizeof got)) _exit(3);
    if (write(frames_pipe[1], got, sizeof got) != sizeof got) _exit(4);
    if (answer == dies) _exit(5);
    const uint8_t kind = answer == garbage ? uint8_t(got[1] + 1) : got[1];
    bh::encode(bh::reply{bh::protocol_version, kind, uint16_t(answer == garbage ? 0 : answer)},
               frame);
    if (write(channel, frame, sizeof frame) != sizeof frame) _exit(6);
  }
  _exit(0);
}

pid_t scripted_spawn(const char *, int channel) {
  ++spawns;
  pid_t pid = fork();
  if (pid == 0) play_helper(channel);
  if (pid > 0) spawned.push_back(pid);
  // Reaped here, so the client meets a closed channel and only waitpid's ECHILD.
  if (pid > 0 && script.gone_before_first_request) waitpid(pid, nullptr, 0);
  return pid;
}

int helper_present(const char *, int) { return 0; }
int helper_absent(const char *, int) { return fail(ENOENT); }

class HelperRoute : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    with_br0_and_port3();
    capable = false;
    br_sys.access = helper_present;
    br_sys.spawn = scripted_spawn;
    script = {};
    spawns = 0;
    spawned.clear();
    ASSERT_EQ(pipe2(frames_pipe, O_CLOEXEC | O_NONBLOCK), 0);
    setenv("PONTIL_HELPER", "/scripted/helper", 1);
  }

  void TearDown() override {
    br_helper_stop();
    for (pid_t pid : spawned) EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "not reaped";
    close(frames_pipe[0]);
    close(frames_pipe[1]);
    unsetenv("PONTIL_HELPER");
    Seam::TearDown();
  }

  // The request frames the scripted helpers have read so far.
  std::vector<bridge_helper::request> frames() {
    std::vector<bridge_helper::request> got;
    unsigned char frame[bridge_helper::request_size];
    while (read(frames_pipe[0], frame, sizeof frame) == ssize_t(sizeof frame))
      got.push_back(bridge_helper::decode_request(frame));
    return got;
  }
};

class HelperWrapper : public HelperRoute, public testing::WithParamInterface<wrapper_case> {};

// Each command reaches the helper as the kernel request it stands for, and nothing reaches
// the kernel; the helper's errno value is the command's result.
TEST_P(HelperWrapper, SendsItsRequestToTheHelper) {
  script.answers = {EBUSY};
  errno = 0;
  EXPECT_EQ(GetParam().call(&br0, &port3), EBUSY);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(state.requests.empty());
  const auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  const bridge_helper::request &r = sent[0];
  const std::vector<unsigned long> &words = GetParam().words;
  EXPECT_EQ(r.version, bridge_helper::protocol_version);
  EXPECT_EQ(r.kind, words[0]);
  const std::string name = GetParam().ioctl == SIOCDEVPRIVATE ? "br0" : "abc";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.name), r.name_length), name);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.name) + r.name_length,
                        bridge_helper::name_capacity - r.name_length),
            std::string(bridge_helper::name_capacity - r.name_length, '\0'));
  EXPECT_EQ(r.arg1, words.size() > 1 ? words[1] : 0u);
  EXPECT_EQ(r.arg2, words.size() > 2 ? words[2] : 0u);
}

TEST_P(HelperWrapper, SucceedsWhenTheHelperDoes) {
  script.answers = {0};
  EXPECT_EQ(GetParam().call(&br0, &port3), 0);
  EXPECT_EQ(frames().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, HelperWrapper, testing::ValuesIn(wrapper_cases),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(HelperRoute, WithTheCapabilityTheRequestGoesToTheKernel) {
  capable = true;
  EXPECT_EQ(br_add_bridge("abc"), 0);
  EXPECT_EQ(spawns, 0);
  EXPECT_EQ(state.requests.size(), 1u);
}

TEST_F(HelperRoute, WithoutAHelperTheRequestGoesToTheKernel) {
  br_sys.access = helper_absent;
  fail_request(BRCTL_ADD_BRIDGE, 1, EPERM);
  EXPECT_EQ(br_add_bridge("abc"), EPERM);
  EXPECT_EQ(spawns, 0);
  EXPECT_EQ(state.requests.size(), 1u);
}

TEST_F(HelperRoute, AnEmptyHelperVariableMeansNoHelper) {
  setenv("PONTIL_HELPER", "", 1);
  EXPECT_EQ(br_add_bridge("abc"), 0);
  EXPECT_EQ(spawns, 0);
  EXPECT_EQ(state.requests.size(), 1u);
}

TEST_F(HelperRoute, WithoutTheVariableTheHelperIsBesideTheProgram) {
  unsetenv("PONTIL_HELPER");
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string dir(exe);
  dir.erase(dir.rfind('/') + 1);
  EXPECT_EQ(br_helper_path(), dir + PONTIL_HELPER_FROM_BINDIR);
  EXPECT_STREQ(PONTIL_HELPER_FROM_BINDIR, "../libexec/pontil-bridge-helper");
}

// A helper that exits before its greeting (one started without the capability) is no helper.
TEST_F(HelperRoute, AHelperThatDoesNotGreetIsPassedBy) {
  script.greets = false;
  fail_request(BRCTL_ADD_BRIDGE, 1, EPERM);
  EXPECT_EQ(br_add_bridge("abc"), EPERM);
  EXPECT_EQ(spawns, 1);
  EXPECT_EQ(state.requests.size(), 1u);
  EXPECT_EQ(br_helper_pid(), -1);
}

TEST_F(HelperRoute, OneHelperServesEveryRequest) {
  script.answers = {0, 0, EEXIST};
  EXPECT_EQ(br_add_bridge("abc"), 0);
  EXPECT_EQ(br_set_stp_state(&br0, 1), 0);
  EXPECT_EQ(br_add_bridge("abc"), EEXIST);
  EXPECT_EQ(spawns, 1);
  EXPECT_EQ(frames().size(), 3u);
}

// The request fails with the channel's error, never goes to the kernel instead, and the
// next request starts a new helper.
TEST_F(HelperRoute, AHelperThatDiesFailsThatRequestOnly) {
  script.answers = {dies};
  errno = 0;
  EXPECT_EQ(br_set_path_cost(&port3, 7), EPIPE);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(br_helper_pid(), -1);
  script.answers = {0};
  EXPECT_EQ(br_set_path_cost(&port3, 7), 0);
  EXPECT_EQ(spawns, 2);
  EXPECT_EQ(frames().size(), 2u);
  EXPECT_TRUE(state.requests.empty());
}

// Writing to a closed channel is EPIPE, not a SIGPIPE that would end the program.
TEST_F(HelperRoute, AHelperGoneBeforeTheRequestIsAnErrorNotASignal) {
  script.gone_before_first_request = true;
  EXPECT_EQ(br_add_bridge("abc"), EPIPE);
  EXPECT_TRUE(state.requests.empty());
}

TEST_F(HelperRoute, AReplyToAnotherRequestEndsTheHelper) {
  script.answers = {garbage};
  EXPECT_EQ(br_set_stp_state(&br0, 0), EPROTO);
  EXPECT_EQ(br_helper_pid(), -1);
}

TEST_F(HelperRoute, ANameWithoutRoomForItsEndIsRefusedBeforeTheHelper) {
  script.answers = {0};
  std::strcpy(br0.ifname, "0123456789abcde");
  br0.ifname[15] = 'X';
  EXPECT_EQ(br_set_stp_state(&br0, 1), EINVAL);
  EXPECT_TRUE(frames().empty());
}

// Every way a call of the layer can fail, with the errno value it must answer: refused by
// the kernel, by the helper, by a broken channel to it, or by the layer before any request.
struct failing_call {
  std::string name;
  std::function<void(fake_kernel &)> arrange;
  std::function<int(bridge *, port *)> call;
  int result;
};

void PrintTo(const failing_call &c, std::ostream *out) { *out << c.name; }

std::function<void(fake_kernel &)> kernel_refuses(unsigned long command, int error) {
  return [=](fake_kernel &k) {
    capable = true;
    k.fail_command = command;
    k.fail_nth = 1;
    k.fail_errno = error;
  };
}

std::function<void(fake_kernel &)> helper_answers(int answer) {
  return [=](fake_kernel &) { script.answers = {answer}; };
}

void without_a_socket(fake_kernel &) {
  capable = true;
  br_socket_fd = -1;
  br_sys.ioctl = br_real_system_calls.ioctl;
}

void in_the_kernel(fake_kernel &) { capable = true; }

const timeval negative_time = {-1, 0};

std::vector<failing_call> failing_calls() {
  std::vector<failing_call> calls;
  for (const wrapper_case &w : wrapper_cases) {
    const std::string name = w.name;
    calls.push_back(
        {name + "_refused_by_the_kernel", kernel_refuses(w.words[0], EPERM), w.call, EPERM});
    calls.push_back({name + "_without_a_socket", without_a_socket, w.call, EBADF});
    calls.push_back({name + "_refused_by_the_helper", helper_answers(EBUSY), w.call, EBUSY});
    calls.push_back({name + "_helper_died", helper_answers(dies), w.call, EPIPE});
  }
  for (const number_case &n : refused_numbers)
    calls.push_back({n.name, in_the_kernel, n.call, EINVAL});
  for (const time_setter &t : time_setters)
    calls.push_back({std::string("negative_") + t.name, in_the_kernel,
                     [send = t.send](bridge *b, port *) { return send(b, &negative_time); },
                     EINVAL});
  const std::vector<failing_call> others = {
      // Refused before either route: no helper is started, no request made.
      {"add_bridge_sixteen_bytes", [](fake_kernel &) {},
       [](bridge *, port *) { return br_add_bridge("abcdefghijklmnop"); }, EINVAL},
      {"del_bridge_sixteen_bytes", in_the_kernel,
       [](bridge *, port *) { return br_del_bridge("abcdefghijklmnop"); }, EINVAL},
      {"helper_answers_another_request", helper_answers(garbage),
       [](bridge *b, port *) { return br_set_stp_state(b, 0); }, EPROTO},
      {"helper_gone_before_the_request",
       [](fake_kernel &) { script.gone_before_first_request = true; },
       [](bridge *, port *) { return br_add_bridge("abc"); }, EPIPE},
      {"bridge_name_without_its_end_for_the_helper", [](fake_kernel &) {},
       [](bridge *b, port *) {
         std::memcpy(b->ifname, "0123456789abcdeX", IFNAMSIZ);
         return br_set_stp_state(b, 1);
       },
       EINVAL},
      {"bridge_name_without_its_end_in_the_kernel", in_the_kernel,
       [](bridge *b, port *) {
         std::memcpy(b->ifname, "0123456789abcdeX", IFNAMSIZ);
         return br_set_stp_state(b, 1);
       },
       EINVAL},
      {"init_without_a_socket",
       [](fake_kernel &) { br_sys.socket = [](int, int, int) { return fail(EMFILE); }; },
       [](bridge *, port *) { return br_init(); }, EMFILE},
      {"refresh_bridge_list_refused", kernel_refuses(BRCTL_GET_BRIDGES, EOPNOTSUPP),
       [](bridge *, port *) { return br_refresh(); }, EOPNOTSUPP},
      // Allocations run the bridge index list, the bridge br0, its port.
      {"refresh_index_list_out_of_memory", [](fake_kernel &k) { k.failing_allocation = 1; },
       [](bridge *, port *) { return br_refresh(); }, ENOMEM},
      {"refresh_bridge_record_out_of_memory", [](fake_kernel &k) { k.failing_allocation = 2; },
       [](bridge *, port *) { return br_refresh(); }, ENOMEM},
      {"refresh_port_record_out_of_memory", [](fake_kernel &k) { k.failing_allocation = 3; },
       [](bridge *, port *) { return br_refresh(); }, ENOMEM},
      {"refresh_port_status_refused", kernel_refuses(BRCTL_GET_PORT_INFO, ENODEV),
       [](bridge *, port *) { return br_refresh(); }, ENODEV},
      {"port_list_refused", kernel_refuses(BRCTL_GET_PORT_LIST, EPERM),
       [](bridge *b, port *) { return br_make_port_list(b); }, EPERM},
      {"port_list_port_status_refused", kernel_refuses(BRCTL_GET_PORT_INFO, EIO),
       [](bridge *b, port *) { return br_make_port_list(b); }, EIO},
      {"port_status_refused", kernel_refuses(BRCTL_GET_PORT_INFO, EIO),
       [](bridge *, port *p) { return br_read_port_info(p); }, EIO},
      // br_read_fdb answers the negated value.
      {"fdb_refused", kernel_refuses(BRCTL_GET_FDB_ENTRIES, ENODEV),
       [](bridge *b, port *) {
         fdb_entry entries[4];
         return -br_read_fdb(b, entries, 0, 4);
       },
       ENODEV},
      {"fdb_negative_count", in_the_kernel,
       [](bridge *b, port *) {
         fdb_entry entries[4];
         return -br_read_fdb(b, entries, 0, -1);
       },
       EINVAL},
      {"link_times_of_no_bridge", [](fake_kernel &k) { k.bridges[0].link.kind = "veth"; },
       [](bridge *, port *) {
         br_link_times times;
         return br_read_link_times(2, &times);
       },
       EPROTO},
      {"link_times_longer_than_read", [](fake_kernel &k) { k.bridges[0].link.padding = 40000; },
       [](bridge *, port *) {
         br_link_times times;
         return br_read_link_times(2, &times);
       },
       EMSGSIZE},
  };
  calls.insert(calls.end(), others.begin(), others.end());
  return calls;
}

// The kernel route is taken where a case says so; otherwise a scripted helper answers.
class FailingCall : public HelperRoute, public testing::WithParamInterface<failing_call> {};

TEST_P(FailingCall, LeavesItsResultInErrno) {
  GetParam().arrange(state);
  errno = EDOM;  // no case's answer, so a path that leaves errno alone shows
  EXPECT_EQ(GetParam().call(&br0, &port3), GetParam().result);
  EXPECT_EQ(errno, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Table, FailingCall, testing::ValuesIn(failing_calls()),
                         [](const auto &test) { return test.param.name; });

}  // namespace
