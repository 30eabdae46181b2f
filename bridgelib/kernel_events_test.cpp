// The event source against the real kernel: each change made from outside, in a namespace of
// the test's own, arrives as its record.
#include <gtest/gtest.h>
#include <linux/if_bridge.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "kernel_events.h"
#include "gtest_main.h"
#include "privilege.h"
#include "system_calls.h"

namespace {

void sh(const std::string &command) { sandbox::must(command); }

std::vector<br_event> *collected;

void collect(const br_event *event, void *) { collected->push_back(*event); }

// Waits for the socket and drains it until a record matches, for at most the time given.
bool wait_for(const std::function<bool(const br_event &)> &wanted, std::vector<br_event> *seen,
              std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  collected = seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  size_t checked = 0;
  while (std::chrono::steady_clock::now() < end) {
    pollfd watched = {br_events_fd(), POLLIN, 0};
    poll(&watched, 1, 50);
    if (br_events_drain(collect, nullptr, 1000) != 0) return false;
    for (; checked < seen->size(); ++checked)
      if (wanted((*seen)[checked])) return true;
  }
  return false;
}

int ifindex_of(const std::string &name) { return br_interface_index(name.c_str()); }

// A record of that change of the interface name on the bridge, whose index is asked now: the
// bridge may be gone when the record comes.
std::function<bool(const br_event &)> record(br_change change, const std::string &name,
                                             const std::string &bridge, int state = -1) {
  const int bridge_ifindex = ifindex_of(bridge);
  return [=](const br_event &e) {
    return e.change == change && e.ifname == name && e.bridge_ifindex == bridge_ifindex &&
           (state < 0 || e.port_state == state);
  };
}

const unsigned char static_mac[6] = {0x02, 0, 0, 0, 0, 0x42};

std::function<bool(const br_event &)> fdb_record(br_change change, const std::string &port) {
  const int port_ifindex = ifindex_of(port), bridge_ifindex = ifindex_of("tb0");
  return [=](const br_event &e) {
    return e.change == change && e.ifindex == port_ifindex && e.bridge_ifindex == bridge_ifindex &&
           std::memcmp(e.mac_addr, static_mac, 6) == 0 && !e.is_local &&
           e.ageing_timer_value.tv_sec == 0;
  };
}

struct change_case {
  const char *name;
  std::string set_up;  // shell commands before the model is read and the source opened
  std::function<void()> change;
  // The record that must come; name and bridge of interfaces that may be gone by then are
  // asked before the change.
  std::function<std::function<bool(const br_event &)>()> expected;
};

// The kernel tells of a bridge's own settings only while it is up (netdev_state_change).
const std::string bridge_up = "ip link add tb0 type bridge && ip link set tb0 up";
const std::string port_up =
    "ip link add tb0 type bridge && ip link add v0 type veth peer name v0p && "
    "ip link set v0 master tb0 && ip link set v0p up && ip link set v0 up && ip link set tb0 up";

std::function<void()> run(const std::string &command) {
  return [command] { sh(command); };
}

const change_case change_cases[] = {
    {"bridge_added", "", run("ip link add tb0 type bridge"),
     [] {
       return [](const br_event &e) {
         return e.change == br_change::bridge_added && std::string(e.ifname) == "tb0";
       };
     }},
    {"bridge_changed_by_rtnetlink", bridge_up, run("ip link set tb0 type bridge hello_time 300"),
     [] { return record(br_change::bridge_changed, "tb0", "tb0"); }},
    {"bridge_changed_by_the_ioctl", bridge_up,
     [] {
       const timeval three = {3, 0};
       ASSERT_EQ(br_set_bridge_hello_time(br_find_bridge("tb0"), &three), 0);
     },
     [] { return record(br_change::bridge_changed, "tb0", "tb0"); }},
    {"bridge_changed_through_sysfs", bridge_up,
     [] { std::ofstream("/sys/class/net/tb0/bridge/hello_time") << "400\n"; },
     [] { return record(br_change::bridge_changed, "tb0", "tb0"); }},
    {"bridge_removed", "ip link add tb0 type bridge", run("ip link del tb0"),
     [] { return record(br_change::bridge_removed, "tb0", "tb0"); }},
    {"port_attached", "ip link add tb0 type bridge && ip link add v0 type veth peer name v0p",
     run("ip link set v0 master tb0"),
     [] { return record(br_change::port_attached, "v0", "tb0"); }},
    {"port_detached", port_up, run("ip link set v0 nomaster"),
     [] { return record(br_change::port_detached, "v0", "tb0"); }},
    {"port_state_set", port_up, run("ip link set dev v0 type bridge_slave state 2"),
     [] { return record(br_change::port_changed, "v0", "tb0", BR_STATE_LEARNING); }},
    {"port_taken_down", port_up, run("ip link set v0 down"),
     [] { return record(br_change::port_changed, "v0", "tb0", BR_STATE_DISABLED); }},
    {"port_renamed", port_up, run("ip link set v0 down && ip link set v0 name v0x"),
     [] { return record(br_change::port_changed, "v0x", "tb0"); }},
    {"fdb_entry_added", port_up, run("bridge fdb add 02:00:00:00:00:42 dev v0 master static"),
     [] { return fdb_record(br_change::fdb_entry_added, "v0"); }},
    {"fdb_entry_removed", port_up + " && bridge fdb add 02:00:00:00:00:42 dev v0 master static",
     run("bridge fdb del 02:00:00:00:00:42 dev v0 master"),
     [] { return fdb_record(br_change::fdb_entry_removed, "v0"); }},
};

class KernelEvents : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sandbox::enter_bridge_case(), ""); }

  void TearDown() override {
    br_events_close();
    br_sys = br_real_system_calls;
    sandbox::release_bridge_layer();
  }

  // The model as the kernel holds it now, and the source opened after it.
  void listen() {
    ASSERT_EQ(br_refresh(), 0);
    ASSERT_EQ(br_events_open(), 0);
  }
};

class KernelChange : public KernelEvents, public testing::WithParamInterface<change_case> {};

TEST_P(KernelChange, ArrivesAsItsRecord) {
  if (!GetParam().set_up.empty()) sh(GetParam().set_up);
  listen();
  auto expected = GetParam().expected();
  GetParam().change();
  std::vector<br_event> seen;
  EXPECT_TRUE(wait_for(expected, &seen)) << seen.size() << " records, none the one expected";
}

INSTANTIATE_TEST_SUITE_P(Table, KernelChange,
                         testing::ValuesIn(std::begin(change_cases), std::end(change_cases)),
                         [](const auto &test) { return std::string(test.param.name); });

// With STP on, the kernel's own timers walk a port from disabled through listening and learning
// to forwarding, and each step comes as the port's record with its state.
TEST_F(KernelEvents, EverySpanningTreeStateComesInItsOrder) {
  sh("ip link add tb0 type bridge stp_state 1 forward_delay 200 && "
     "ip link add v0 type veth peer name v0p && ip link set v0 master tb0 && ip link set v0p up");
  listen();
  sh("ip link set tb0 up && ip link set v0 up");
  std::vector<br_event> seen;
  ASSERT_TRUE(wait_for(record(br_change::port_changed, "v0", "tb0", BR_STATE_FORWARDING), &seen,
                       std::chrono::seconds(10)));
  std::vector<int> states = {BR_STATE_DISABLED};
  for (const br_event &e : seen)
    if (e.change == br_change::port_changed && e.port_state >= 0 &&
        (states.empty() || states.back() != e.port_state))
      states.push_back(e.port_state);
  EXPECT_EQ(states, (std::vector<int>{BR_STATE_DISABLED, BR_STATE_LISTENING, BR_STATE_LEARNING,
                                      BR_STATE_FORWARDING}));
}

// The smallest buffer the kernel allows, in place of the large one.
int tiny_buffer(int fd, int level, int option, const void *, socklen_t) {
  const int one = 1;
  return br_real_system_calls.setsockopt(fd, level, option == SO_RCVBUFFORCE ? SO_RCVBUF : option,
                                         &one, sizeof one);
}

// Notices that find the queue full are dropped; the drain says so, and what comes after is read.
TEST_F(KernelEvents, AnOverrunIsToldAndTheStreamGoesOn) {
  sh(port_up);
  br_sys.setsockopt = tiny_buffer;
  listen();
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:01:%02x:%02x", i / 256, i % 256);
    lines.push_back(std::string("fdb add ") + mac + " dev v0 master static");
  }
  ASSERT_EQ(sandbox::run_batch("bridge", lines), 0);
  std::vector<br_event> seen;
  EXPECT_TRUE(wait_for([](const br_event &e) { return e.change == br_change::lost; }, &seen));
  EXPECT_LT(seen.size(), 200u) << "no notice was dropped";
  sh("bridge fdb add 02:00:00:00:00:42 dev v0 master static");
  EXPECT_TRUE(wait_for(fdb_record(br_change::fdb_entry_added, "v0"), &seen));
}

// Nothing of this needs a privilege: an ordinary user's source hears a bridge come.
TEST_F(KernelEvents, AnOrdinaryUserHearsTheKernel) {
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    const bool opened = sandbox::become_user(false).empty() && br_events_open() == 0;
    if (write(ready[1], &byte, 1) != 1 || !opened || read(go[0], &byte, 1) != 1) _exit(2);
    std::vector<br_event> seen;
    _exit(wait_for(
              [](const br_event &e) {
                return e.change == br_change::bridge_added && std::string(e.ifname) == "tb0";
              },
              &seen)
              ? 0
              : 1);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  sh("ip link add tb0 type bridge");
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace

int main(int argc, char **argv) { return sandbox::gtest_main(argc, argv); }
