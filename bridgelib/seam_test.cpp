// Tests of the layer's requests and failure paths against a scripted kernel behind the seam.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridgelib.h"
#include "kernel_clock.h"
#include "kernel_records.h"
#include "system_calls.h"

namespace {

// One request as the kernel saw it.
struct request {
  unsigned long ioctl;
  std::string device;  // per-bridge requests only
  std::vector<unsigned long> words;
  std::string name_buffer;  // the 16 bytes of a name-carrying command
};

struct fake_bridge {
  int ifindex;
  std::string name;
  std::map<int, int> ports;  // port number -> interface index
  __bridge_info raw;
};

// A scripted kernel: a few bridges, interface names, and failures to inject.
struct fake_kernel {
  int version = BRCTL_VERSION;
  std::vector<fake_bridge> bridges;
  std::map<int, std::string> names;  // every interface, bridges and ports
  std::map<std::string, std::string> files;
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

int fake_ioctl(int, unsigned long op, void *argument) {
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
  auto it = kernel->names.find(int(ifindex));
  if (it == kernel->names.end()) return nullptr;
  std::strncpy(name, it->second.c_str(), IFNAMSIZ);
  return name;
}

unsigned int fake_nametoindex(const char *name) {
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

ssize_t fake_read_file(const char *path, char *text, size_t size) {
  auto it = kernel->files.find(path);
  if (it == kernel->files.end()) return fail(ENOENT);
  size_t n = std::min(size - 1, it->second.size());
  std::memcpy(text, it->second.data(), n);
  text[n] = '\0';
  return ssize_t(n);
}

int fake_socket(int, int, int) { return 3; }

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
    br_sys = {fake_socket,     fake_ioctl,    fake_indextoname, fake_nametoindex,
              counting_calloc, counting_free, fake_read_file};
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
    for (void *block : state.released) free(block);
    br_sys = br_real_system_calls;
    br_socket_fd = -1;
    kernel = nullptr;
  }

  void add_bridge(int ifindex, const std::string &name, std::map<int, int> ports = {}) {
    state.bridges.push_back({ifindex, name, ports, default_record(uint8_t(ifindex))});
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

class Wrapper : public Seam, public testing::WithParamInterface<wrapper_case> {
 protected:
  void SetUp() override {
    Seam::SetUp();
    add_bridge(2, "br0", {{3, 9}});
    std::strcpy(br0.ifname, "br0");
    port3 = {nullptr, 3, 9, &br0, {}};
  }
};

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

TEST_F(Seam, NameBufferIsCutAtSixteenBytes) {
  EXPECT_EQ(br_add_bridge("abcdefghijklmnopqrst"), 0);
  EXPECT_EQ(last_request().name_buffer, "abcdefghijklmnop");
}

TEST_F(Seam, GetVersionReturnsTheRawAnswer) {
  state.version = 7;
  EXPECT_EQ(br_get_version(), 7);
  EXPECT_EQ(last_request().words, (std::vector<unsigned long>{BRCTL_GET_VERSION, 0, 0}));
  fail_request(BRCTL_GET_VERSION, 2, ENOPKG);
  EXPECT_EQ(br_get_version(), -1);
}

using time_setter = int (*)(bridge *, const timeval *);

class NegativeTime : public Seam, public testing::WithParamInterface<time_setter> {};

TEST_P(NegativeTime, IsRefusedWithoutARequest) {
  std::strcpy(br0.ifname, "br0");
  for (timeval tv : {timeval{-1, 0}, timeval{0, -1}, timeval{-5, 999999}}) {
    errno = 0;
    EXPECT_EQ(GetParam()(&br0, &tv), EINVAL);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(state.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(Setters, NegativeTime,
                         testing::Values(br_set_bridge_forward_delay, br_set_bridge_hello_time,
                                         br_set_bridge_max_age, br_set_ageing_time,
                                         br_set_gc_interval));

TEST_F(Seam, TimesBeyondTheTickRangeSaturate) {
  add_bridge(2, "br0");
  std::strcpy(br0.ifname, "br0");
  timeval long_time = {5000000000, 0};
  EXPECT_EQ(br_set_ageing_time(&br0, &long_time), 0);
  EXPECT_EQ(last_request().words[1], UINT32_MAX);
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

// The three jiffy fields come out in true time when the kernel's rate can be learnt.
class KernelClock : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    add_bridge(5, "br0");
  }

  // As seen by a bridge that is not the root: in-force times are the root's.
  void make_non_root(fake_bridge &b) {
    unsigned char root[8] = {0x10, 0x00, 0x02, 9, 9, 9, 9, 9};
    std::memcpy(&b.raw.designated_root, root, 8);
    b.raw.forward_delay = 1000;  // 4 s at HZ 250
    b.raw.max_age = 1200;
    b.raw.hello_time = 100;
  }

  void sysfs(const std::string &bridge_id, const std::string &forward_delay) {
    state.files["/sys/class/net/br0/bridge/bridge_id"] = bridge_id + "\n";
    state.files["/sys/class/net/br0/bridge/forward_delay"] = forward_delay + "\n";
  }

  void expect_seconds(const timeval &tv, time_t sec) {
    EXPECT_EQ(tv.tv_sec, sec);
    EXPECT_EQ(tv.tv_usec, 0);
  }
};

TEST_F(KernelClock, OwnRootBridgeGivesTheRateWithoutSysfs) {
  ASSERT_EQ(br_init(), 0);
  const bridge_info &info = bridge_list->info;
  expect_seconds(info.forward_delay, 15);
  expect_seconds(info.bridge_forward_delay, 15);
  expect_seconds(info.bridge_max_age, 20);
  expect_seconds(info.bridge_hello_time, 2);
  expect_seconds(info.max_age, 20);
  expect_seconds(info.ageing_time, 300);
}

TEST_F(KernelClock, SysfsGivesTheRateForABridgeThatIsNotRoot) {
  make_non_root(state.bridges[0]);
  sysfs("8000.020000000005", "400");
  ASSERT_EQ(br_init(), 0);
  const bridge_info &info = bridge_list->info;
  expect_seconds(info.forward_delay, 4);
  expect_seconds(info.max_age, 12);
  expect_seconds(info.bridge_max_age, 20);
  expect_seconds(info.bridge_hello_time, 2);
}

TEST_F(KernelClock, SysfsOfAnotherBridgeWithTheSameNameIsIgnored) {
  make_non_root(state.bridges[0]);
  sysfs("8000.0200000000ff", "400");
  ASSERT_EQ(br_init(), 0);
  // Rate unknown: the record is shown as it came.
  EXPECT_EQ(bridge_list->info.bridge_hello_time.tv_sec, 5);
}

TEST_F(KernelClock, RootBridgeRecordIsPreferredToSysfs) {
  sysfs("8000.020000000005", "400");
  ASSERT_EQ(br_init(), 0);
  expect_seconds(bridge_list->info.forward_delay, 15);
  expect_seconds(bridge_list->info.bridge_hello_time, 2);
}

// Without ports a bridge's id has no address, so every such bridge of that name matches.
TEST_F(KernelClock, SysfsOfABridgeWithoutAddressIsIgnored) {
  make_non_root(state.bridges[0]);
  unsigned char id[8] = {0x80, 0x00, 0, 0, 0, 0, 0, 0};
  std::memcpy(&state.bridges[0].raw.bridge_id, id, 8);
  sysfs("8000.000000000000", "400");
  ASSERT_EQ(br_init(), 0);
  EXPECT_EQ(bridge_list->info.bridge_hello_time.tv_sec, 5);
}

TEST_F(KernelClock, RateOnceFoundServesBridgesThatCannotTellIt) {
  add_bridge(7, "br7");
  make_non_root(state.bridges[1]);
  ASSERT_EQ(br_init(), 0);
  ASSERT_STREQ(bridge_list->ifname, "br7");
  expect_seconds(bridge_list->info.forward_delay, 4);
  expect_seconds(bridge_list->info.bridge_hello_time, 2);
}

}  // namespace
