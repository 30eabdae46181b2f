// Tests of the layer's requests and failure paths against a scripted kernel behind the seam.
#include <gtest/gtest.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridgelib.h"
#include "fdb_reading.h"
#include "helper_client.h"
#include "kernel_clock.h"
#include "kernel_events.h"
#include "kernel_records.h"
#include "model_lines.h"
#include "protocol.h"
#include "rtnetlink.h"
#include "scripted_kernel/scripted_kernel.h"
#include "system_calls.h"

namespace {

using namespace scripted;

// Base of the fixtures here. The scripted kernel stands behind the system call table for the whole
// test, while the layer's own state (the bridge list, the control socket's number, the learnt
// jiffy rate) is global and would pass from one test to the next. SetUp therefore puts that state
// back, and TearDown turns leaks and misdirected requests into failures of whichever test caused
// them.
class Seam : public testing::Test {
 protected:
  void SetUp() override {
    // The layer keeps a jiffy rate once it has learnt one, and uses it for bridges that cannot
    // tell it themselves. A rate left by an earlier test would make the KernelClock cases that
    // expect an unknown rate depend on the order of the tests.
    br_forget_kernel_hz();
    bridge_list = nullptr;
    // The layer counts as opened from here on, so a test may call a command without br_init. Tests
    // of the state before the socket is open set this to -1 themselves.
    br_socket_fd = control_fd;
  }

  void TearDown() override {
    // The records are released before the counts below are read, since those of the last read are
    // still live here. The successor is taken first because br_nuke_bridge releases the record
    // that holds the pointer to it.
    while (bridge_list) {
      bridge *next = bridge_list->next;
      br_nuke_bridge(bridge_list);
      bridge_list = next;
    }
    // Checked after every test built on this fixture: nothing released wrongly, no record left, no
    // netlink socket left open, and no request sent on a socket that was not first connected to
    // the kernel. A test of an error path thus also covers the clean-up on that path without
    // saying so.
    EXPECT_EQ(state.model.bad_frees, 0);
    EXPECT_TRUE(state.model.live.empty()) << state.model.live.size() << " records never released";
    EXPECT_EQ(state.netlink.open_sockets, 0) << "a netlink socket left open";
    EXPECT_EQ(state.netlink.unconnected_sends, 0)
        << "a request on a socket not connected to the kernel";
    // Leaves the number as it is before br_init, so that code running after the test does not take
    // the scripted descriptor for an open one.
    br_socket_fd = -1;
  }

  // The map goes from port number to interface index: {{3, 9}} makes interface 9 the bridge's port
  // 3. The call is qualified because this member hides the free function of the same name.
  void add_bridge(int ifindex, const std::string &name, std::map<int, int> ports = {}) {
    scripted::add_bridge(state.model, ifindex, name, std::move(ports));
  }

  // Makes the nth request of that command fail with this errno value. Requests of other commands
  // are still answered, so a test can break one step in the middle of a longer read.
  void fail_request(unsigned long command, int nth, int error) {
    scripted::fail_request(state.control, command, nth, error);
  }

  // The interface indexes in the list's own order, from its head, which is what the tests of the
  // order compare.
  std::vector<int> list_ifindexes() {
    std::vector<int> out;
    for (bridge *b = bridge_list; b; b = b->next) out.push_back(b->ifindex);
    return out;
  }

  // There must have been a request: back() of an empty vector is undefined. The reference holds
  // until the next request is recorded, so it is read before another command is called.
  const request &last_request() { return state.control.requests.back(); }

  // The bridge br0 (interface 2) with port 3 (interface 9), in the kernel and as records, and
  // the interface eth7, on no bridge.
  void with_br0_and_port3() {
    // Port number 3 and interface 9 differ on purpose, as do bridge interface 2 and both of them:
    // a command that sends the port number where an index belongs shows at once in the message
    // text. The two records are members of the fixture and not in bridge_list, so TearDown does
    // not try to release them.
    add_bridge(2, "br0", {{3, 9}});
    state.model.names[7] = "eth7";
    br0.ifindex = 2;
    std::strcpy(br0.ifname, "br0");
    port3 = {nullptr, 3, 9, &br0, {}, {}};
  }

  // Nothing reached the kernel: no bridge ioctl, no link read, no change.
  bool nothing_asked() const {
    // Name lookups, neighbour requests and link dumps are recorded elsewhere and are not covered
    // here. A test that also rules those out, such as the one of names that are too long, checks
    // their lists itself.
    return state.control.requests.empty() && state.netlink.link_requests.empty() &&
           state.netlink.changes.empty();
  }

  // The order of these two members matters. The kernel is built before the object that installs it
  // and destroyed after it, so the installed calls do not refer to a state that is gone. Both
  // outlive TearDown, whose releases and counts still go through the scripted kernel.
  kernel state;
  installed_kernel installed{state};
  bridge br0 = {};
  port port3 = {};
};

namespace bh = bridge_helper;

// A request with the fields that a command does not use left at zero. The tests compare whole
// encoded requests, so a stray value in an unused field fails them just as a wrong one in a used
// field does.
bh::request frame(uint8_t kind, uint32_t bridge, uint32_t member = 0, uint32_t value = 0) {
  return {bh::protocol_version, kind, 0, {}, bridge, member, value, {}};
}

// For a bridge that does not exist yet and so has no index: the index stays 0 and the name
// identifies it. The name's length is carried beside it, and the caller must pass a name that fits
// the request's field, as nothing is checked here.
bh::request named_frame(uint8_t kind, const std::string &name) {
  bh::request r = frame(kind, 0);
  r.name_length = uint8_t(name.size());
  std::memcpy(r.name, name.data(), name.size());
  return r;
}

// Its last byte is 1, the same address that the neighbour cases name by a tail of 1:
// 02:00:00:00:00:01. A case with another tail is therefore an answer about another address.
const unsigned char station[6] = {0x02, 0, 0, 0, 0, 0x01};

// Bridge 2 and interface 9 as in with_br0_and_port3. Both go along, so that the request says which
// bridge's table is meant as well as which port.
bh::request entry_frame(uint8_t kind) {
  bh::request r = frame(kind, 2, 9);
  std::memcpy(r.address, station, sizeof station);
  return r;
}

// Every command with the message it must send to rtnetlink (on br0, interface 2, with port
// 3, interface 9, and eth7, interface 7, on no bridge), and the request it must send to the
// helper instead.
struct wrapper_case {
  // One table serves both routes: Wrapper compares message with what reached rtnetlink,
  // HelperWrapper compares frame with what reached the helper, and failing_calls runs call against
  // four kinds of failure. The name becomes part of the test's name, so it must be unique and made
  // of letters, digits and underscores.
  std::string name;
  std::function<int(bridge *, port *)> call;
  std::string message;
  bh::request frame;
};

// Without this, GoogleTest would print a parameter of this type as its raw bytes in listings and
// failures.
void PrintTo(const wrapper_case &c, std::ostream *out) { *out << c.name; }

// A whole number of seconds, so that it converts exactly: 4 s is 400 in the hundredths that both
// rtnetlink and the helper's request carry.
const timeval four_seconds = {4, 0};

// The text under which the scripted kernel records a change of br0's settings, interface 2. The
// setting is nested twice, in the link's info and there in the bridge's data.
std::string bridge_change(const std::string &data) {
  return "newlink ack index 2 linkinfo{kind=bridge data{" + data + "}}";
}

// A port's setting goes out as another message type, in the bridge family, and names the port's
// interface 9. The bridge does not appear in it, unlike in the helper's request for the same
// change, which carries both indexes.
std::string port_change(const std::string &info) {
  return "setlink ack family bridge index 9 protinfo{" + info + "}";
}

// Ties one flag to the name the scripted kernel gives its attribute and to the helper's request
// for it. The attribute names are not all those of the flags: hairpin travels as mode, BPDU guard
// as guard and root block as protect.
struct port_flag_case {
  br_port_flag flag;
  const char *attribute;
  uint8_t kind;
};

const port_flag_case port_flags[] = {
    {BR_PORT_LEARNING, "learning", bh::set_learning},
    {BR_PORT_UNICAST_FLOOD, "unicast_flood", bh::set_unicast_flood},
    {BR_PORT_MCAST_FLOOD, "mcast_flood", bh::set_mcast_flood},
    {BR_PORT_BCAST_FLOOD, "bcast_flood", bh::set_bcast_flood},
    {BR_PORT_HAIRPIN, "mode", bh::set_hairpin},
    {BR_PORT_ISOLATED, "isolated", bh::set_isolated},
    {BR_PORT_BPDU_GUARD, "guard", bh::set_bpdu_guard},
    {BR_PORT_ROOT_BLOCK, "protect", bh::set_root_block},
    {BR_PORT_NEIGH_SUPPRESS, "neigh_suppress", bh::set_neigh_suppress},
    {BR_PORT_FAST_LEAVE, "fast_leave", bh::set_fast_leave},
    {BR_PORT_MCAST_TO_UCAST, "mcast_to_ucast", bh::set_mcast_to_ucast},
};

// The bridge and port are passed to each call as parameters, not captured, because the table is
// built before any fixture exists. Values that the layer reduces to on or off are given as
// something else where that matters (5, 3, 7, -1), so that a value passed through unchanged would
// differ from the expected 1.
std::vector<wrapper_case> wrapper_cases() {
  std::vector<wrapper_case> cases = {
      {"add_interface", [](bridge *b, port *) { return br_add_interface(b, 7); },
       "newlink ack index 7 master=2", frame(bh::add_interface, 2, 7)},
      {"del_interface", [](bridge *b, port *) { return br_del_interface(b, 9); },
       "newlink ack index 9 master=0", frame(bh::del_interface, 2, 9)},
      {"forward_delay",
       [](bridge *b, port *) { return br_set_bridge_forward_delay(b, &four_seconds); },
       bridge_change("forward_delay=400"), frame(bh::set_forward_delay, 2, 0, 400)},
      {"hello_time", [](bridge *b, port *) { return br_set_bridge_hello_time(b, &four_seconds); },
       bridge_change("hello_time=400"), frame(bh::set_hello_time, 2, 0, 400)},
      {"max_age", [](bridge *b, port *) { return br_set_bridge_max_age(b, &four_seconds); },
       bridge_change("max_age=400"), frame(bh::set_max_age, 2, 0, 400)},
      {"ageing_time", [](bridge *b, port *) { return br_set_ageing_time(b, &four_seconds); },
       bridge_change("ageing_time=400"), frame(bh::set_ageing_time, 2, 0, 400)},
      {"stp_state", [](bridge *b, port *) { return br_set_stp_state(b, 1); },
       bridge_change("stp_state=1"), frame(bh::set_stp_state, 2, 0, 1)},
      // Any state but 0 is on, and goes out as 1.
      {"stp_state_2", [](bridge *b, port *) { return br_set_stp_state(b, 2); },
       bridge_change("stp_state=1"), frame(bh::set_stp_state, 2, 0, 1)},
      {"stp_state_negative", [](bridge *b, port *) { return br_set_stp_state(b, -1); },
       bridge_change("stp_state=1"), frame(bh::set_stp_state, 2, 0, 1)},
      {"stp_state_off", [](bridge *b, port *) { return br_set_stp_state(b, 0); },
       bridge_change("stp_state=0"), frame(bh::set_stp_state, 2, 0, 0)},
      {"bridge_priority", [](bridge *b, port *) { return br_set_bridge_priority(b, 0x1000); },
       bridge_change("priority=4096"), frame(bh::set_bridge_priority, 2, 0, 0x1000)},
      // Port settings go to the port's own index, for the kernel to hand to its bridge.
      {"port_priority", [](bridge *, port *p) { return br_set_port_priority(p, 40); },
       port_change("priority=40"), frame(bh::set_port_priority, 2, 9, 40)},
      {"path_cost", [](bridge *, port *p) { return br_set_path_cost(p, 250); },
       port_change("cost=250"), frame(bh::set_path_cost, 2, 9, 250)},
      {"add_bridge", [](bridge *, port *) { return br_add_bridge("abc"); },
       "newlink ack create excl index 0 ifname=abc linkinfo{kind=bridge}",
       named_frame(bh::add_bridge, "abc")},
      {"del_bridge", [](bridge *, port *) { return br_del_bridge("br0"); }, "dellink ack index 2",
       frame(bh::del_bridge, 2)},
      {"bridge_up", [](bridge *b, port *) { return br_set_link_up(b, 5); },
       "newlink ack index 2 up linkinfo{kind=bridge data{}}", frame(bh::set_bridge_up, 2, 0, 1)},
      {"bridge_down", [](bridge *b, port *) { return br_set_link_up(b, 0); },
       "newlink ack index 2 down linkinfo{kind=bridge data{}}", frame(bh::set_bridge_up, 2, 0, 0)},
      {"port_up", [](bridge *, port *p) { return br_set_port_link_up(p, 1); },
       "newlink ack index 9 up", frame(bh::set_port_up, 2, 9, 1)},
      {"port_down", [](bridge *, port *p) { return br_set_port_link_up(p, 0); },
       "newlink ack index 9 down", frame(bh::set_port_up, 2, 9, 0)},
      {"mcast_snooping_off",
       [](bridge *b, port *) { return br_set_bridge_option(b, BR_OPT_MCAST_SNOOPING, 0); },
       bridge_change("mcast_snooping=0"), frame(bh::set_mcast_snooping, 2, 0, 0)},
      {"mcast_querier_on",
       [](bridge *b, port *) { return br_set_bridge_option(b, BR_OPT_MCAST_QUERIER, 3); },
       bridge_change("mcast_querier=1"), frame(bh::set_mcast_querier, 2, 0, 1)},
      {"group_fwd_mask",
       [](bridge *b, port *) { return br_set_bridge_option(b, BR_OPT_GROUP_FWD_MASK, 0x4008); },
       bridge_change("group_fwd_mask=16392"), frame(bh::set_group_fwd_mask, 2, 0, 0x4008)},
      // struct br_boolopt_multi: the options' values, then which of them change.
      {"no_ll_learn_on",
       [](bridge *b, port *) { return br_set_bridge_option(b, BR_OPT_NO_LL_LEARN, 1); },
       bridge_change("multi_boolopt=1/1"), frame(bh::set_no_ll_learn, 2, 0, 1)},
      {"no_ll_learn_off",
       [](bridge *b, port *) { return br_set_bridge_option(b, BR_OPT_NO_LL_LEARN, 0); },
       bridge_change("multi_boolopt=0/1"), frame(bh::set_no_ll_learn, 2, 0, 0)},
      {"add_fdb_entry", [](bridge *, port *p) { return br_add_fdb_entry(p, station); },
       "newneigh ack create excl family bridge index 9 static master lladdr=02:00:00:00:00:01",
       entry_frame(bh::add_fdb_entry)},
      {"del_fdb_entry", [](bridge *, port *p) { return br_del_fdb_entry(p, station); },
       "delneigh ack family bridge index 9 static master lladdr=02:00:00:00:00:01",
       entry_frame(bh::del_fdb_entry)},
      {"flush_fdb", [](bridge *b, port *) { return br_flush_fdb(b); }, bridge_change("fdb_flush"),
       frame(bh::flush_fdb, 2)},
  };
  // Two cases for each flag, named after the attribute, such as learning_on and learning_off. The
  // on case passes 7 and expects 1. The flag is copied into the lambda, so the case does not
  // depend on the loop's variable.
  for (const port_flag_case &f : port_flags) {
    cases.push_back({std::string(f.attribute) + "_on",
                     [flag = f.flag](bridge *, port *p) { return br_set_port_flag(p, flag, 7); },
                     port_change(std::string(f.attribute) + "=1"), frame(f.kind, 2, 9, 1)});
    cases.push_back({std::string(f.attribute) + "_off",
                     [flag = f.flag](bridge *, port *p) { return br_set_port_flag(p, flag, 0); },
                     port_change(std::string(f.attribute) + "=0"), frame(f.kind, 2, 9, 0)});
  }
  return cases;
}

// Adds the usual bridge and port to the clean state. The base's SetUp comes first, so that what
// this one builds is not reset afterwards.
class BridgeAndPort : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    with_br0_and_port3();
  }
};

class Wrapper : public BridgeAndPort, public testing::WithParamInterface<wrapper_case> {};

// The one change message, after the reads of the links it names; no bridge ioctl.
TEST_P(Wrapper, SendsItsMessage) {
  // Comparing the whole list with one element checks the number of messages together with the
  // text: a command sent twice, or split in two, fails as well. Reads of the links beforehand are
  // recorded apart from the changes and do not count here.
  EXPECT_EQ(GetParam().call(&br0, &port3), 0);
  EXPECT_EQ(state.netlink.changes, std::vector<std::string>{GetParam().message});
  EXPECT_TRUE(state.control.requests.empty());
}

TEST_P(Wrapper, ReturnsTheErrnoOfAFailedRequest) {
  // The scripted refusal concerns the answer to the change alone. The reads before it succeed, so
  // the value that comes back is that of the last step. errno is cleared first so that a leftover
  // EPERM cannot pass for the command's own.
  state.netlink.answer.error = EPERM;
  errno = 0;
  EXPECT_EQ(GetParam().call(&br0, &port3), EPERM);
  EXPECT_EQ(errno, EPERM);
}

TEST_P(Wrapper, WithoutANetlinkSocketFailsWithItsError) {
  // No netlink socket can be opened, not even for the reads that come before a change. The failure
  // must come back as itself, and the layer must not fall back to the old bridge ioctls.
  state.netlink.socket_error = EMFILE;
  EXPECT_EQ(GetParam().call(&br0, &port3), EMFILE);
  EXPECT_TRUE(state.netlink.changes.empty());
}

// The generator takes the case's own name in place of a running number, so that a failure tells
// which command it was and one case can be chosen by a filter.
INSTANTIATE_TEST_SUITE_P(Table, Wrapper, testing::ValuesIn(wrapper_cases()),
                         [](const auto &test) { return test.param.name; });

TEST_F(Seam, PositiveKernelAnswerIsSuccess) {
  // Only the record's name is filled in, and its index stays 0: the raw request is addressed to
  // the device by name.
  add_bridge(2, "br0", {{1, 9}});
  std::strcpy(br0.ifname, "br0");
  // The port list answers 256; a raw request passes that on.
  int indexes[256] = {};
  // The answer is the size of the array that was offered, a positive number, which must not be
  // taken for an error. Interface 9 shows up in slot 1 because the list is indexed by port number.
  EXPECT_EQ(
      br_device_ioctl(&br0, BRCTL_GET_PORT_LIST, reinterpret_cast<unsigned long>(indexes), 0, 0),
      256);
  EXPECT_EQ(indexes[1], 9);
}

TEST_F(BridgeAndPort, ANewBridgeTakesFifteenBytes) {
  // Fifteen bytes and the closing null fill IFNAMSIZ, 16, exactly. This is the longest name that
  // can be given, one byte short of those refused in the next test.
  EXPECT_EQ(br_add_bridge("abcdefghijklmno"), 0);
  EXPECT_EQ(state.netlink.changes,
            std::vector<std::string>{"newlink ack create excl index 0 ifname=abcdefghijklmno "
                                     "linkinfo{kind=bridge}"});
}

// The kernel would act on the first 15 bytes: on another bridge than the one named.
TEST_F(BridgeAndPort, NamesOfSixteenBytesOrMoreAreRefusedWithoutARequest) {
  // One name just over the limit, 16 bytes, and one well over it, 18. Both commands that take a
  // name are run on each, with errno cleared before every call so that each has to set it anew.
  for (const char *name : {"abcdefghijklmnop", "0123456789abcdeXYZ"})
    for (int (*command)(const char *) : {br_add_bridge, br_del_bridge}) {
      errno = 0;
      EXPECT_EQ(command(name), EINVAL) << name;
      EXPECT_EQ(errno, EINVAL);
    }
  EXPECT_TRUE(nothing_asked());
  // A lookup would already act on a shortened name and could find another interface, so the
  // refusal has to come before it as well as before the change.
  EXPECT_TRUE(state.control.lookups.empty());
}

// The bridge to delete is asked by its name on the control socket, then deleted by index.
TEST_F(BridgeAndPort, DeleteLooksTheNameUpFirst) {
  // A name that no interface has gives ENXIO here, whereas the lookup by itself answers ENODEV
  // (see the InterfaceIndex cases). Its lookup is the first of the two counted below, which is why
  // br0's stands at position 1.
  EXPECT_EQ(br_del_bridge("nosuch"), ENXIO);
  EXPECT_TRUE(state.netlink.changes.empty());
  EXPECT_EQ(br_del_bridge("br0"), 0);
  ASSERT_EQ(state.control.lookups.size(), 2u);
  EXPECT_EQ(state.control.lookups[1].name, "br0");
  EXPECT_EQ(state.netlink.changes, std::vector<std::string>{"dellink ack index 2"});
}

TEST_F(Seam, GetVersionReturnsTheRawAnswer) {
  // The version is passed on as it came, and a failure is -1, not the errno value that the
  // changing commands return. A caller has to tell the two conventions apart.
  state.control.version = 7;
  EXPECT_EQ(br_get_version(), 7);
  EXPECT_EQ(last_request().words, (std::vector<unsigned long>{BRCTL_GET_VERSION, 0, 0}));
  fail_request(BRCTL_GET_VERSION, 2, ENOPKG);
  EXPECT_EQ(br_get_version(), -1);
}

// The setters share one signature, so one table can drive them all through the same bad times.
// failing_calls uses it again for negative times.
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

class TimeSetter : public BridgeAndPort, public testing::WithParamInterface<time_setter> {};

// A negative time would reach the kernel as a huge tick count, a longer one than it holds
// would come back as another: neither is replaced by a time that fits.
TEST_P(TimeSetter, RefusesWhatTheKernelCannotHoldWithoutARequest) {
  // The edge lies at 4294967.30 s, which is 429496730 hundredths: ten times that is 4294967300,
  // just beyond 32 bits. The pair {0, -1} would round to zero and {-5, 999999} has a positive
  // part, so each part has to be looked at. The last value does not fit 32 bits even in seconds.
  for (timeval tv : {timeval{-1, 0}, timeval{0, -1}, timeval{-5, 999999}, timeval{99999999, 0},
                     timeval{4294967, 300000}, timeval{5000000000, 0}}) {
    errno = 0;
    EXPECT_EQ(GetParam().send(&br0, &tv), EINVAL) << tv.tv_sec;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(nothing_asked());
}

INSTANTIATE_TEST_SUITE_P(Table, TimeSetter, testing::ValuesIn(time_setters),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(BridgeAndPort, TheLongestTimeThatFitsIsSent) {
  // One microsecond below the refused 4294967.300000. The conversion drops what is less than a
  // hundredth, so 4294967 s and 299999 us give 429496700 + 29 = 429496729, the largest count
  // accepted.
  const timeval longest = {4294967, 299999};
  EXPECT_EQ(br_set_ageing_time(&br0, &longest), 0);
  EXPECT_EQ(state.netlink.changes,
            std::vector<std::string>{bridge_change("ageing_time=429496729")});
}

// The kernel keeps no such interval, and rtnetlink has nothing to carry one.
TEST_F(BridgeAndPort, AGarbageCollectionIntervalIsRefusedAsTheKernelRefusesIt) {
  // The time itself is valid, so the answer is about the setting: EOPNOTSUPP. The same setter
  // answers EINVAL to a negative time (see TimeSetter), so the value is judged before the setting
  // is.
  EXPECT_EQ(br_set_gc_interval(&br0, &four_seconds), EOPNOTSUPP);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_TRUE(nothing_asked());
}

// Numbers the kernel would read as others: an int goes out as an unsigned word, and a
// priority or forwarding mask keeps only 16 bits there. An index below 1 names no link.
struct number_case {
  const char *name;
  std::function<int(bridge *, port *)> call;
};

// The numbers beyond 16 bits are chosen so that cutting them would give a valid value: 0x10000 +
// 40 would arrive as 40, 0x10000 as 0 and 0x10008 as 8. The command would then succeed with a
// setting that nobody asked for. failing_calls takes in the same table.
const number_case refused_numbers[] = {
    {"negative_port_priority", [](bridge *, port *p) { return br_set_port_priority(p, -1); }},
    {"port_priority_beyond_16_bits",
     [](bridge *, port *p) { return br_set_port_priority(p, 0x10000 + 40); }},
    {"most_negative_path_cost", [](bridge *, port *p) { return br_set_path_cost(p, INT_MIN); }},
    {"negative_path_cost", [](bridge *, port *p) { return br_set_path_cost(p, -1); }},
    {"negative_bridge_priority", [](bridge *b, port *) { return br_set_bridge_priority(b, -1); }},
    {"bridge_priority_beyond_16_bits",
     [](bridge *b, port *) { return br_set_bridge_priority(b, 0x10000); }},
    {"group_fwd_mask_beyond_16_bits",
     [](bridge *b, port *) { return br_set_bridge_option(b, BR_OPT_GROUP_FWD_MASK, 0x10008); }},
    {"interface_index_0", [](bridge *b, port *) { return br_add_interface(b, 0); }},
    {"negative_interface_index", [](bridge *b, port *) { return br_del_interface(b, -9); }},
    {"unknown_port_flag",
     [](bridge *, port *p) { return br_set_port_flag(p, br_port_flag(99), 1); }},
    {"unknown_bridge_option",
     [](bridge *b, port *) { return br_set_bridge_option(b, br_bridge_option(-1), 1); }},
    {"bridge_record_without_an_index",
     [](bridge *b, port *) {
       // This changes the fixture's own br0, which is harmless, as each case runs on a fixture of
       // its own. Index 0 names no link, so the record must be refused before a request is built
       // from it.
       b->ifindex = 0;
       return br_set_stp_state(b, 1);
     }},
};

class RefusedNumber : public BridgeAndPort, public testing::WithParamInterface<number_case> {};

TEST_P(RefusedNumber, IsRefusedWithoutARequest) {
  // The same four checks serve every bad number: the result, the same value in errno, and no
  // request of any kind, which also rules out a partial exchange such as the read of the link
  // before a change.
  errno = 0;
  EXPECT_EQ(GetParam().call(&br0, &port3), EINVAL);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(nothing_asked());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedNumber,
                         testing::ValuesIn(std::begin(refused_numbers), std::end(refused_numbers)),
                         [](const auto &test) { return std::string(test.param.name); });

// The kernel alone judges the numbers it can read as they are.
TEST_F(BridgeAndPort, EdgeNumbersAreSentAsTheyAre) {
  // The other side of the limits in refused_numbers: 0xffff is the largest value of 16 bits and
  // INT_MAX the largest path cost an int can give. A range check drawn too narrowly would fail
  // here, even where the kernel itself might refuse the value.
  EXPECT_EQ(br_set_bridge_priority(&br0, 0xffff), 0);
  EXPECT_EQ(br_set_port_priority(&port3, 0xffff), 0);
  EXPECT_EQ(br_set_path_cost(&port3, INT_MAX), 0);
  EXPECT_EQ(br_set_bridge_option(&br0, BR_OPT_GROUP_FWD_MASK, 0xffff), 0);
  EXPECT_EQ(state.netlink.changes,
            (std::vector<std::string>{bridge_change("priority=65535"),
                                      port_change("priority=65535"), port_change("cost=2147483647"),
                                      bridge_change("group_fwd_mask=65535")}));
}

// What the kernel holds of a request's targets is read first; a request the bridge ioctls
// refused is refused with their answer, unsent.
struct refusal_case {
  // arrange changes the kernel before the call, call makes the request, and error is what both the
  // result and errno must be. Most cases need no arranging, because eth7 on no bridge and the
  // unused index 99 already give the wrong targets.
  const char *name;
  std::function<void(kernel &)> arrange;
  std::function<int(bridge *, port *)> call;
  int error;
};

// A record of the link of that index on br0's behalf: a bridge or a port it names.
int on_bridge(int ifindex, int (*command)(bridge *)) {
  // The record holds an index and nothing else, so the layer cannot judge it from its name or its
  // data and has to ask the kernel what the link is. It lives for this one call only.
  bridge other = {};
  other.ifindex = ifindex;
  return command(&other);
}

int on_port(bridge *b, int ifindex, int (*command)(port *)) {
  // Here the bridge and the interface index are the caller's choice, so a port can be claimed for
  // a bridge it does not belong to. The port number 1 merely fills the field.
  port other = {nullptr, 1, ifindex, b, {}, {}};
  return command(&other);
}

// These three bring a command to the plain function pointer that on_bridge and on_port take, with
// its value fixed. Each is a harmless, valid change, so a refusal can only be about the target.
int hello_time(bridge *b) { return br_set_bridge_hello_time(b, &four_seconds); }
int learning_off(port *p) { return br_set_port_flag(p, BR_PORT_LEARNING, 0); }
int attach_port3(bridge *b) { return br_add_interface(b, 9); }

// The arrangement of the cases that need none; a null std::function would throw when called.
void nothing(kernel &) {}

// When two things are wrong, the order of the checks shows: attach_to_a_veth offers interface 9,
// which is a port already and would give EBUSY, but the answer is EOPNOTSUPP because the bridge is
// judged first. In the same way, a bridge request to a missing link is ENODEV and one to an
// existing link of another kind is EOPNOTSUPP.
const refusal_case refusals[] = {
    {"bridge_request_to_a_veth", nothing, [](bridge *, port *) { return on_bridge(7, hello_time); },
     EOPNOTSUPP},
    {"bridge_request_to_no_link", nothing,
     [](bridge *, port *) { return on_bridge(99, hello_time); }, ENODEV},
    {"delete_a_veth", nothing, [](bridge *, port *) { return br_del_bridge("eth7"); }, EPERM},
    {"delete_no_link", nothing, [](bridge *, port *) { return br_del_bridge("nosuch"); }, ENXIO},
    {"delete_a_bridge_that_is_up", [](kernel &k) { k.model.up.insert(2); },
     [](bridge *, port *) { return br_del_bridge("br0"); }, EBUSY},
    {"port_request_to_no_port", nothing,
     [](bridge *b, port *) { return on_port(b, 7, learning_off); }, EINVAL},
    {"port_request_to_a_port_of_another_bridge",
     [](kernel &k) {
       // The second bridge is a copy of br0 given index 5 and a single port, interface 11. The
       // request then claims 11 as br0's port: the interface exists and is a port, but of the
       // wrong bridge, so the answer is EINVAL and not ENODEV.
       k.model.bridges.push_back(k.model.bridges[0]);
       k.model.bridges.back().ifindex = 5;
       k.model.bridges.back().ports = {{1, 11}};
       k.model.names[11] = "eth11";
     },
     [](bridge *b, port *) { return on_port(b, 11, learning_off); }, EINVAL},
    {"port_request_to_no_link", nothing,
     [](bridge *b, port *) { return on_port(b, 99, learning_off); }, ENODEV},
    {"port_request_through_no_bridge", nothing,
     [](bridge *, port *) {
       // Interface 9 is a true port of br0 here, but the record names eth7 as its bridge. The
       // claimed parent is what fails, with EOPNOTSUPP as for a bridge request to it.
       bridge veth = {};
       veth.ifindex = 7;
       return on_port(&veth, 9, learning_off);
     },
     EOPNOTSUPP},
    {"attach_a_port", nothing, [](bridge *b, port *) { return br_add_interface(b, 9); }, EBUSY},
    {"attach_no_link", nothing, [](bridge *b, port *) { return br_add_interface(b, 99); }, ENODEV},
    {"attach_to_a_veth", nothing, [](bridge *, port *) { return on_bridge(7, attach_port3); },
     EOPNOTSUPP},
    {"detach_what_is_no_port", nothing, [](bridge *b, port *) { return br_del_interface(b, 7); },
     EINVAL},
    {"fdb_entry_on_no_port", nothing,
     [](bridge *b, port *) {
       port veth = {nullptr, 1, 7, b, {}, {}};
       return br_add_fdb_entry(&veth, station);
     },
     EINVAL},
    {"the_read_refused", [](kernel &k) { k.model.bridges[0].link.error = EACCES; },
     [](bridge *b, port *) { return hello_time(b); }, EACCES},
};

class Refusal : public BridgeAndPort, public testing::WithParamInterface<refusal_case> {};

TEST_P(Refusal, IsTheBridgeIoctlsAnswerUnsent) {
  // The kernel is changed first, then errno is cleared, so that nothing done while arranging can
  // leave the expected value behind.
  GetParam().arrange(state);
  errno = 0;
  EXPECT_EQ(GetParam().call(&br0, &port3), GetParam().error);
  EXPECT_EQ(errno, GetParam().error);
  EXPECT_TRUE(state.netlink.changes.empty());
  // The words come with the kernel's answer to a change. Nothing was sent, so there are none, and
  // text of an earlier command must not show beside this error.
  EXPECT_STREQ(br_failure_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, Refusal,
                         testing::ValuesIn(std::begin(refusals), std::end(refusals)),
                         [](const auto &test) { return std::string(test.param.name); });

// The kernel's answer to a change: its errno value and the words of its extended
// acknowledgement, which the caller gets escaped and bounded.
struct answer_case {
  // answer is what the scripted kernel sends back, error is the result the command must give, and
  // words the text the caller must then find, after escaping and cutting.
  const char *name;
  change_answer answer;
  int error;
  std::string words;
};

// GCC 12 at -O3 takes the strings of these cases for uninitialized where the list is built
// (its bug 107138).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
const std::vector<answer_case> &answer_cases() {
  // Control bytes, bytes beyond ASCII and the backslash itself become a backslash, x and two
  // hexadecimal digits, so ESC shows as \x1b and a backslash as \x5c. In escape_cut_whole the 121
  // letters are followed by one byte whose escape takes four characters: 125 would be too many, so
  // the escape is left out whole and not cut in its middle. Three stray messages are read past,
  // while twenty end the wait with EPROTO.
  static const std::vector<answer_case> cases = {
      {"success", {}, 0, ""},
      {"refusal", {ERANGE, "", false, 0, false, 0}, ERANGE, ""},
      {"refusal_with_words",
       {ELOOP, "Can not enslave a bridge to a bridge", false, 0, false, 0},
       ELOOP,
       "Can not enslave a bridge to a bridge"},
      {"words_after_the_whole_request", {ELOOP, "said", true, 0, false, 0}, ELOOP, "said"},
      {"words_with_control_bytes",
       {EINVAL, "a\x1b[2Jb\\c\xe9", false, 0, false, 0},
       EINVAL,
       "a\\x1b[2Jb\\x5cc\\xe9"},
      {"words_longer_than_a_reply",
       {EINVAL, std::string(200, 'w'), false, 0, false, 0},
       EINVAL,
       std::string(bh::text_capacity, 'w')},
      {"escape_cut_whole",
       {EINVAL, std::string(121, 'w') + "\x01", false, 0, false, 0},
       EINVAL,
       std::string(121, 'w')},
      {"words_of_a_success", {0, "a warning", false, 0, false, 0}, 0, ""},
      {"strays_before_the_answer", {EBUSY, "", false, 3, false, 0}, EBUSY, ""},
      {"only_strays", {EBUSY, "", false, 20, false, 0}, EPROTO, ""},
      {"no_answer", {0, "", false, 0, true, 0}, EPROTO, ""},
      {"a_positive_error", {-5, "", false, 0, false, 0}, EPROTO, ""},
      {"longer_than_read", {0, "", false, 0, false, 40000}, EMSGSIZE, ""},
  };
  return cases;
}
#pragma GCC diagnostic pop

class Answer : public BridgeAndPort, public testing::WithParamInterface<answer_case> {};

TEST_P(Answer, ReachesTheCaller) {
  state.netlink.answer = GetParam().answer;
  // EDOM is no case's result, so a path that forgets to set errno shows. After a success errno
  // says nothing, which is why it is compared for failures only.
  errno = EDOM;
  EXPECT_EQ(hello_time(&br0), GetParam().error);
  if (GetParam().error) {
    EXPECT_EQ(errno, GetParam().error);
  }
  // A warning sent along with a success is dropped, as the case words_of_a_success asks: the text
  // belongs to failures alone. The one recorded change shows that a bad answer does not make the
  // layer send the request again.
  EXPECT_EQ(br_failure_text(), GetParam().words);
  EXPECT_EQ(state.netlink.changes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Answer, testing::ValuesIn(answer_cases()),
                         [](const auto &test) { return std::string(test.param.name); });

// The words belong to the last change command: a success or a refusal before any request
// leaves none.
TEST_F(BridgeAndPort, WordsLastUntilTheNextChangeCommand) {
  // A read between two changes, br_refresh here, must leave the words standing, so a program can
  // update its view before it shows them. The success that follows clears them, and so does a
  // refusal that never reached the kernel: the negative time at the end must not appear with the
  // text "second".
  state.netlink.answer = {ELOOP, "first", false, 0, false, 0};
  EXPECT_EQ(hello_time(&br0), ELOOP);
  EXPECT_EQ(br_refresh(), 0);
  EXPECT_STREQ(br_failure_text(), "first");
  state.netlink.answer = {};
  EXPECT_EQ(hello_time(&br0), 0);
  EXPECT_STREQ(br_failure_text(), "");
  state.netlink.answer = {ELOOP, "second", false, 0, false, 0};
  EXPECT_EQ(hello_time(&br0), ELOOP);
  const timeval negative = {-1, 0};
  EXPECT_EQ(br_set_bridge_max_age(&br0, &negative), EINVAL);
  EXPECT_STREQ(br_failure_text(), "");
}

TEST_F(BridgeAndPort, TheChangeSocketAsksForCappedExtendedAcknowledgements) {
  // The options are set before the change goes out. When one is refused, the command fails with
  // that error instead of sending a request whose answer it might not be able to read as expected.
  state.netlink.option_error = ENOPROTOOPT;
  EXPECT_EQ(hello_time(&br0), ENOPROTOOPT);
  EXPECT_TRUE(state.netlink.changes.empty());
}

TEST_F(Seam, InitWithoutBridgesGivesAnEmptyList) {
  // An empty kernel is a success with a null list, not an error. The descriptor is the one that
  // the scripted socket call hands out.
  EXPECT_EQ(br_init(), 0);
  EXPECT_EQ(br_socket_fd, 3);
  EXPECT_EQ(bridge_list, nullptr);
}

TEST_F(Seam, InitWhenTheSocketCannotBeOpened) {
  // The call table entry is replaced for this test alone, with a lambda that sets errno and
  // returns -1. The number must become -1 although SetUp had put a valid one there, or later
  // commands would use a socket that was not opened.
  br_sys.socket = [](int, int, int) { return fail(EMFILE); };
  EXPECT_EQ(br_init(), EMFILE);
  EXPECT_EQ(br_socket_fd, -1);
  EXPECT_TRUE(state.control.requests.empty());
}

TEST_F(Seam, InitStopsAtAWrongOrFailedVersion) {
  // The bridge is there so that a list would show if the read went on. A wrong version and a
  // failed request for it give the same result, 12345, which is not an errno value. Two calls make
  // two requests, one each, so neither call got beyond the version.
  add_bridge(5, "br0");
  state.control.version = 2;
  EXPECT_EQ(br_init(), 12345);
  fail_request(BRCTL_GET_VERSION, 2, ENOPKG);
  EXPECT_EQ(br_init(), 12345);
  EXPECT_EQ(bridge_list, nullptr);
  EXPECT_EQ(state.control.requests.size(), 2u) << "nothing but the version is asked";
}

TEST_F(Seam, ListRunsInReverseKernelOrder) {
  // Each bridge read is put before those already in the list, so the last one the kernel tells
  // comes first. Callers that show the list depend on this order.
  add_bridge(5, "br5");
  add_bridge(7, "br7");
  EXPECT_EQ(br_init(), 0);
  EXPECT_EQ(list_ifindexes(), (std::vector<int>{7, 5}));
  EXPECT_STREQ(bridge_list->ifname, "br7");
}

// Two strict dumps read every bridge and port however many there are; only the times that a
// bridge is configured with, which rtnetlink does not tell, are asked by the ioctl, one
// request per bridge.
TEST_F(Seam, TheModelIsReadByTwoDumpsAndOneIoctlPerBridge) {
  // Bridges take interfaces 100 to 2199 and ports 5000 to 7099, so no index is used twice.
  // Everything is one bridge with one port, which makes a request per port as visible as one per
  // bridge in the counts below.
  for (int i = 0; i < 2100; ++i) add_bridge(100 + i, "br" + std::to_string(i), {{1, 5000 + i}});
  ASSERT_EQ(br_init(), 0);
  EXPECT_EQ(state.netlink.link_dumps.size(), 2u);
  EXPECT_TRUE(state.netlink.link_requests.empty());
  std::vector<int> got = list_ifindexes();
  ASSERT_EQ(got.size(), 2100u);
  // The list runs backwards, so position 0 holds bridge 2099, which is interface 2199, and the
  // last position holds interface 100. The assertion stops at the first mismatch instead of
  // reporting thousands.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], 100 + 2099 - int(i)) << i;
  size_t info_requests = 0;
  for (const request &r : state.control.requests) {
    // Requests on a device go out as SIOCDEVPRIVATE. The others, such as the one for the version,
    // are passed over, so what is counted is the requests made to single bridges.
    if (r.ioctl != SIOCDEVPRIVATE) continue;
    EXPECT_EQ(r.words[0], static_cast<unsigned long>(BRCTL_GET_BRIDGE_INFO));
    ++info_requests;
  }
  EXPECT_EQ(info_requests, 2100u);
  EXPECT_FALSE(br_bridge_list_interrupted());
}

// Each value from where the kernel has it: rtnetlink for all it tells (in 1/100 s), the
// ioctl's record for the configured times alone (two of them in jiffies, here at HZ 250).
TEST_F(Seam, EachValueComesFromItsOwnSourceOnce) {
  // Port number 2 and interface 12 are distinct, and each value set below differs from its
  // neighbours, so that two fields exchanged in the reading would show. The bridge's identifier
  // and root are compared as 8 raw bytes because the model keeps them as a structure and the
  // scripted kernel as an integer.
  add_bridge(5, "br0", {{2, 12}});
  kernel_bridge &b = state.model.bridges[0];
  b.raw.root_path_cost = 19;
  b.raw.root_port = 2;
  b.raw.topology_change = 1;
  b.raw.hello_timer_value = 150;
  b.raw.gc_timer_value = 2500;
  b.raw.ageing_time = 6000;
  b.raw.stp_enabled = 1;
  b.port_states[2] = BR_STATE_FORWARDING;
  ASSERT_EQ(br_init(), 0);
  const bridge_info &info = bridge_list->info;
  EXPECT_EQ(std::memcmp(&info.bridge_id, &b.raw.bridge_id, 8), 0);
  EXPECT_EQ(std::memcmp(&info.designated_root, &b.raw.designated_root, 8), 0);
  EXPECT_EQ(info.root_path_cost, 19);
  EXPECT_EQ(info.root_port, 2);
  // One topology flag is set and the other is not, so a reader that filled both from the same
  // attribute would fail one of the two checks.
  EXPECT_TRUE(info.topology_change);
  EXPECT_FALSE(info.topology_change_detected);
  EXPECT_TRUE(info.stp_enabled);
  // Brings a timeval back to the hundredths in which the values were scripted, so that 15 s reads
  // as 1500. The bridge's own maximum age reads 2000 only if its jiffies were converted at the
  // right rate: 5000 jiffies at HZ 250 are 20 s.
  const auto hundredths = [](const timeval &tv) { return long(__tv_to_jiffies(&tv)); };
  EXPECT_EQ(hundredths(info.forward_delay), 1500);
  EXPECT_EQ(hundredths(info.max_age), 2000);
  EXPECT_EQ(hundredths(info.hello_time), 200);
  EXPECT_EQ(hundredths(info.bridge_forward_delay), 1500);
  EXPECT_EQ(hundredths(info.bridge_max_age), 2000);
  EXPECT_EQ(hundredths(info.bridge_hello_time), 200);
  EXPECT_EQ(hundredths(info.ageing_time), 6000);
  EXPECT_EQ(hundredths(info.hello_timer_value), 150);
  EXPECT_EQ(hundredths(info.gc_timer_value), 2500);
  const port *p = bridge_list->first_port;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->index, 2);
  EXPECT_EQ(p->info.state, BR_STATE_FORWARDING);
  EXPECT_EQ(p->info.path_cost, 100);
  // The identifier joins the port's priority and number: 0x8000 with port 2 gives 0x8002.
  EXPECT_EQ(p->info.port_id, 0x8002);
  EXPECT_EQ(p->info.designated_port, 0x8002);
  EXPECT_EQ(std::memcmp(&p->info.designated_bridge, &b.raw.bridge_id, 8), 0);
}

TEST_F(Seam, PortsRunInAscendingNumberAndFillTheTable) {
  // The ports are given out of order. 258 and 1023 do not fit one byte: cut to eight bits, 258
  // would be 2 and fall on a port that is there too. 1023 takes the last slot of the table.
  add_bridge(5, "br0", {{3, 13}, {1, 11}, {2, 12}, {258, 268}, {1023, 1033}});
  EXPECT_EQ(br_init(), 0);
  ASSERT_NE(bridge_list, nullptr);
  std::vector<int> numbers;
  for (port *p = bridge_list->first_port; p; p = p->next) {
    // Each port has to be reachable in both ways, through the list and by its number in the table,
    // and both must lead to the same record. Interfaces are the number plus 10, so a mix-up of the
    // two shows.
    numbers.push_back(p->index);
    EXPECT_EQ(p->parent, bridge_list);
    EXPECT_EQ(p->ifindex, 10 + p->index);
    EXPECT_EQ(p->info.port_id, 0x8000 | p->index);
    EXPECT_EQ(bridge_list->ports[p->index], p);
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 258, 1023}));
  std::set<int> drawn(numbers.begin(), numbers.end());
  // A slot without a port must be null, because callers look a port up there without going through
  // the list. A pointer left from an earlier read would lead to a released record.
  for (int n = 0; n < 1024; ++n)
    if (!drawn.count(n)) {
      EXPECT_EQ(bridge_list->ports[n], nullptr) << n;
    }
}

// The records of the model by interface index, so that their identity shows.
std::map<int, const void *> records() {
  // Bridges and ports share one map, which works because an interface index is unique among all
  // links. The pointers are for comparison only: after a refresh some of them may lead to records
  // that have been released.
  std::map<int, const void *> out;
  for (const bridge *b = bridge_list; b; b = b->next) {
    out[b->ifindex] = b;
    for (const port *p = b->first_port; p; p = p->next) out[p->ifindex] = p;
  }
  return out;
}

// A read that fails leaves the model as it was: no view loses what it shows.
struct failure_case {
  // break_it runs after the model was read once, and result is what the second read must both
  // return and leave in errno.
  const char *name;
  std::function<void(kernel &)> break_it;
  int result;
};

class ReadFailure : public Seam, public testing::WithParamInterface<failure_case> {};

TEST_P(ReadFailure, LeavesTheModelAsItWas) {
  add_bridge(5, "br5", {{1, 11}, {2, 12}});
  add_bridge(7, "br7", {{1, 21}});
  ASSERT_EQ(br_init(), 0);
  const std::map<int, const void *> before = records();
  // The new bridge makes the kernel differ from the model, so a refresh that succeeded, or took
  // over only part of what it read, would change the records. Without it, leaving the model alone
  // and reading it again would look the same.
  add_bridge(9, "br9", {{1, 31}});
  GetParam().break_it(state);
  errno = 0;
  EXPECT_EQ(br_refresh(), GetParam().result);
  EXPECT_EQ(errno, GetParam().result);
  EXPECT_EQ(records(), before);
  EXPECT_EQ(state.model.bad_frees, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadFailure,
    testing::Values(
        failure_case{"no_socket", [](kernel &k) { k.netlink.socket_error = EMFILE; }, EMFILE},
        failure_case{"dump_refused",
                     [](kernel &k) { k.netlink.link_dump_error = EOPNOTSUPP; }, EOPNOTSUPP},
        failure_case{"send_fails", [](kernel &k) { k.netlink.send_error = ENOBUFS; }, ENOBUFS}),
    [](const auto &test) { return std::string(test.param.name); });

// A record that cannot be had is missing alone; the others are read, each released once.
TEST_F(Seam, ARecordThatCannotBeAllocatedIsMissingAlone) {
  // The allocations run bridge 5, bridge 7 and then the ports, so the second to fail is bridge 7,
  // and its port is missing with it. What is left is three records: bridge 5 with its two ports.
  // The error is still reported, so the caller knows that the list is incomplete. The next
  // refresh, with memory again, brings it to five.
  add_bridge(5, "br5", {{1, 11}, {2, 12}});
  add_bridge(7, "br7", {{1, 21}});
  state.model.failing_allocation = 2;  // bridge 5, then bridge 7
  errno = 0;
  EXPECT_EQ(br_init(), ENOMEM);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(list_ifindexes(), (std::vector<int>{5}));
  EXPECT_EQ(records().size(), 3u);
  state.model.failing_allocation = 0;
  EXPECT_EQ(br_refresh(), 0);
  EXPECT_EQ(records().size(), 5u);
}

// A bridge deleted and a port detached between two reads go, each alone; every other record
// keeps its place and its address, and what is new comes in.
TEST_F(Seam, RefreshKeepsEveryRecordWhoseInterfaceStays) {
  add_bridge(5, "br5", {{1, 11}, {2, 12}});
  add_bridge(7, "br7", {{1, 21}});
  ASSERT_EQ(br_init(), 0);
  // The addresses are taken before the change, because views hold pointers to the records: a
  // record that is released and built anew for the same interface would leave them dangling even
  // if its content were equal.
  std::map<int, const void *> kept = records();
  state.model.bridges.erase(state.model.bridges.begin() + 1);
  state.model.bridges[0].ports.erase(2);
  state.model.bridges[0].ports[3] = 13;
  state.model.names[13] = "eth13";
  add_bridge(9, "br9");
  // Counting starts after the first read, so that the three releases below are those of this
  // refresh alone.
  state.model.frees = 0;
  EXPECT_EQ(br_refresh(), 0);
  EXPECT_EQ(list_ifindexes(), (std::vector<int>{9, 5}));
  const std::map<int, const void *> after = records();
  EXPECT_EQ(after.at(5), kept.at(5));
  EXPECT_EQ(after.at(11), kept.at(11));
  // The three interfaces that went must all be absent, which one sum of counts shows. Bridge 5
  // kept its place behind the new bridge 9, which went in at the front.
  EXPECT_EQ(after.count(7) + after.count(21) + after.count(12), 0u);
  EXPECT_EQ(after.count(13) + after.count(9), 2u);
  EXPECT_EQ(state.model.frees, 3) << "bridge 7, its port and port 12";
  // The table by port number has to follow the list: slot 2 is cleared, since its record was
  // released, and slot 3 leads to the new port.
  EXPECT_EQ(bridge_list->next->ports[2], nullptr);
  EXPECT_EQ(bridge_list->next->ports[3]->ifindex, 13);
}

// A dump whose links changed while it was read is read again; one that stays interrupted is
// kept whole, and the model says so.
TEST_F(Seam, AnInterruptedDumpIsReadAgainAndToldWhenItStaysSo) {
  add_bridge(5, "br5", {{1, 11}});
  // One interrupted dump costs one more reading: the bridges' dump runs twice and the ports' once,
  // three in all. The flag stays false, because it tells about the last reading and not about the
  // ones that were thrown away.
  state.netlink.interrupted_link_dumps = 1;
  ASSERT_EQ(br_init(), 0);
  EXPECT_EQ(state.netlink.link_dumps.size(), 3u) << "the bridges' dump twice, the ports' once";
  EXPECT_FALSE(br_bridge_list_interrupted());
  EXPECT_EQ(records().size(), 2u) << "nothing twice";
  state.netlink.link_dumps.clear();
  // Enough for both dumps to be interrupted at each of their three attempts, so six are asked and
  // then the layer gives up. That is still a success with a complete list. Only the flag warns
  // that a link may be missing or stale.
  state.netlink.interrupted_link_dumps = 2 * br_dump_attempts;
  ASSERT_EQ(br_refresh(), 0);
  EXPECT_EQ(state.netlink.link_dumps.size(), size_t(2 * br_dump_attempts));
  EXPECT_TRUE(br_bridge_list_interrupted());
  EXPECT_EQ(records().size(), 2u);
  // Messages left in the queue would be taken for the answer to the next request, so even a
  // reading that is going to be repeated is read to its end.
  EXPECT_TRUE(state.netlink.queued.empty());
  // The script has no more interruptions, and a clean read must take the warning back.
  ASSERT_EQ(br_refresh(), 0);
  EXPECT_FALSE(br_bridge_list_interrupted());
}

// Each record's settings as a line: its interface index, whether it was read, up or down, and
// what the fake kernel tells of it (a bridge's querier, a port's learning and hairpin mode).
std::vector<std::string> settings_lines() {
  // An unread record prints its values as well, which then have to be zero. In this way the lines
  // also show that no setting of an earlier read was left behind in it.
  std::vector<std::string> lines;
  const auto state = [](bool read, bool up) {
    return std::string(read ? up ? " up" : " down" : " unread");
  };
  for (const bridge *b = bridge_list; b; b = b->next) {
    const br_link_settings &s = b->settings;
    lines.push_back(std::to_string(b->ifindex) + state(s.read, s.up) + " querier " +
                    std::to_string(s.options[BR_OPT_MCAST_QUERIER]));
    for (const port *p = b->first_port; p; p = p->next) {
      const br_port_settings &f = p->settings;
      lines.push_back(std::to_string(p->ifindex) + state(f.read, f.up) + " learning " +
                      std::to_string(f.flags[BR_PORT_LEARNING]) + " hairpin " +
                      std::to_string(f.flags[BR_PORT_HAIRPIN]));
    }
  }
  return lines;
}

// Bridges 2 (ports 9 and 10) and 5 (port 11), and eth7 on no bridge.
class Settings : public Seam {
 protected:
  // Two bridges with ports, so that a setting given to the wrong record shows, and a link on no
  // bridge, which the dumps must not bring into the model.
  void SetUp() override {
    Seam::SetUp();
    add_bridge(2, "br0", {{1, 9}, {2, 10}});
    add_bridge(5, "br5", {{1, 11}});
    state.model.names[7] = "eth7";
  }
};

// The bridges' own links, then the ports as the bridge family lists them.
TEST_F(Settings, TwoStrictLinkDumpsReadThemForEveryRecord) {
  // Each of these values is set on one record and not on its neighbours: interface 2 is up and 5
  // is not, 10 is up with hairpin and 9 is not, and bridge 5 alone has a querier.
  state.model.up = {2, 10};
  state.model.hairpin = {10};
  state.model.bridges[1].link.querier = 1;
  ASSERT_EQ(br_init(), 0);
  ASSERT_EQ(state.netlink.link_dumps.size(), 2u);
  for (const link_request &dump : state.netlink.link_dumps) {
    // The flags are compared whole. The first dump is narrowed by the link's kind and the second
    // by its family, and each needs strict checking on its socket for the kernel to heed that,
    // hence the two counted below.
    EXPECT_EQ(dump.flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(dump.ifindex, 0);
  }
  EXPECT_EQ(state.netlink.link_dumps[0].family, AF_UNSPEC);
  EXPECT_EQ(state.netlink.link_dumps[0].kind, "bridge");
  EXPECT_EQ(state.netlink.link_dumps[1].family, AF_BRIDGE);
  EXPECT_EQ(state.netlink.link_dumps[1].kind, "");
  EXPECT_EQ(state.fdb.strict_checks, 2);
  // The lines follow the list, bridge 5 before bridge 2, each with its ports in ascending number.
  EXPECT_EQ(settings_lines(),
            (std::vector<std::string>{"5 down querier 1", "11 down learning 1 hairpin 0",
                                      "2 up querier 0", "9 down learning 1 hairpin 0",
                                      "10 up learning 1 hairpin 1"}));
}

// The model and the dump disagree when the port moved between the two reads.
TEST_F(Settings, APortListedOnAnotherBridgeTakesNothing) {
  ASSERT_EQ(br_init(), 0);
  // The dump now says that interface 9 belongs to bridge 5, while the model still holds it under
  // bridge 2. Its settings are given to neither: the record stays unread until a full read has
  // moved it, and the other ports take theirs as usual.
  state.model.listed_master[9] = 5;
  ASSERT_EQ(br_read_link_settings(), 0);
  EXPECT_EQ(settings_lines(),
            (std::vector<std::string>{"5 down querier 0", "11 down learning 1 hairpin 0",
                                      "2 down querier 0", "9 unread learning 0 hairpin 0",
                                      "10 down learning 1 hairpin 0"}));
}

// A failed full read leaves them as they were; a failed read of them alone, unread.
TEST_F(Settings, AFailedDumpLeavesThemUnreadAndTheModelWhole) {
  state.model.up = {2};
  ASSERT_EQ(br_init(), 0);
  // The two calls differ on purpose. br_refresh builds its result first and drops it on failure,
  // so the old settings stand. br_read_link_settings marks the records unread before it asks, so
  // after a failure nothing old can be taken for current. The list of bridges survives both.
  const std::vector<std::string> read = settings_lines();
  state.netlink.link_dump_error = EOPNOTSUPP;
  EXPECT_EQ(br_refresh(), EOPNOTSUPP);
  EXPECT_EQ(settings_lines(), read);
  EXPECT_EQ(br_read_link_settings(), EOPNOTSUPP);
  EXPECT_EQ(list_ifindexes(), (std::vector<int>{5, 2}));
  EXPECT_EQ(settings_lines(),
            (std::vector<std::string>{"5 unread querier 0", "11 unread learning 0 hairpin 0",
                                      "2 unread querier 0", "9 unread learning 0 hairpin 0",
                                      "10 unread learning 0 hairpin 0"}));
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(Settings, ANewReadStartsEveryRecordAfresh) {
  state.model.up = {2};
  ASSERT_EQ(br_init(), 0);
  // The first read filled the settings in, so it is the failed second one that has to clear them.
  // The third read shows that the failure leaves nothing behind that would hinder it.
  state.netlink.link_dump_error = EIO;
  EXPECT_EQ(br_read_link_settings(), EIO);
  EXPECT_FALSE(br_find_bridge("br0")->settings.read);
  state.netlink.link_dump_error = 0;
  EXPECT_EQ(br_read_link_settings(), 0);
  EXPECT_TRUE(br_find_bridge("br0")->settings.up);
}

TEST_F(Seam, FailedStatusReadLeavesInfoButTakesTheNewName) {
  // Two failures with different answers: br_read_info returns 1 for any failed read,
  // br_read_port_info the errno value. The bridge's name comes from a lookup of its own, which
  // still works, so the record takes the new name while its info stays as it was, byte for byte.
  add_bridge(5, "br5", {{1, 11}});
  ASSERT_EQ(br_init(), 0);
  bridge *b = bridge_list;
  bridge_info before = b->info;
  state.model.names[5] = state.model.bridges[0].name = "renamed";
  state.model.bridges[0].link.error = EIO;
  EXPECT_EQ(br_read_info(b), 1);
  EXPECT_STREQ(b->ifname, "renamed");
  EXPECT_EQ(std::memcmp(&b->info, &before, sizeof before), 0);
  port_info port_before = b->first_port->info;
  // The interface of the port is gone from the kernel's names, and the answer is ENODEV. The
  // port's values are left as they were, not cleared.
  state.model.names.erase(11);
  EXPECT_EQ(br_read_port_info(b->first_port), ENODEV);
  EXPECT_EQ(std::memcmp(&b->first_port->info, &port_before, sizeof port_before), 0);
}

// A notice as the kernel sends it: a datagram from port id 0, sequence 0.
std::vector<unsigned char> as_type(std::vector<unsigned char> message, uint16_t type) {
  // Changes the type in the header and leaves the rest, so a removal notice carries the same
  // attributes as the message of the link. The message is taken by value, so the caller's copy is
  // not touched.
  std::memcpy(message.data() + offsetof(nlmsghdr, nlmsg_type), &type, sizeof type);
  return message;
}

// The notice shows the bridge as the scripted kernel has it at the time of the call. A case that
// removes the bridge has to build the notice first, since an unknown bridge gives an empty
// message.
std::vector<unsigned char> bridge_notice(kernel &k, int ifindex, uint16_t type = RTM_NEWLINK) {
  for (const kernel_bridge &b : k.model.bridges)
    if (b.ifindex == ifindex) return as_type(link_answer(ifindex, b.link, 0), type);
  return {};
}

// The bridge is named by its interface index and the port by its number on it, not by the port's
// interface. As with bridge_notice, it is built from the state at the time of the call.
std::vector<unsigned char> port_notice(kernel &k, int bridge, int number,
                                       uint16_t type = RTM_NEWLINK) {
  for (const kernel_bridge &b : k.model.bridges)
    if (b.ifindex == bridge) return port_link_message(b, number, type, 0);
  return {};
}

// A change in the scripted kernel, with the notices the kernel sends for it, in order.
struct notice_case {
  // change does two things that belong together: it alters the kernel's state and returns the
  // notices that tell of it. Were the two to disagree, the full read at the end of the test would
  // differ from the model built from the notices.
  const char *name;
  std::function<std::vector<std::vector<unsigned char>>(kernel &)> change;
};

const notice_case notice_cases[] = {
    {"bridge_added",
     [](kernel &k) {
       scripted::add_bridge(k.model, 9, "br9");
       return std::vector<std::vector<unsigned char>>{bridge_notice(k, 9)};
     }},
    {"bridge_changed",
     [](kernel &k) {
       kernel_bridge &b = k.model.bridges[0];
       b.raw.stp_enabled = 1;
       b.raw.topology_change_detected = 1;
       b.raw.ageing_time = 1000;
       k.model.up.insert(5);
       return std::vector<std::vector<unsigned char>>{bridge_notice(k, 5)};
     }},
    {"bridge_removed",
     [](kernel &k) {
       // Both notices are made before the bridge is erased, while there is still something to
       // describe. The port's removal comes before the bridge's, so the model gives up the port
       // while it still holds its bridge.
       std::vector<std::vector<unsigned char>> notices = {port_notice(k, 7, 1, RTM_DELLINK),
                                                          bridge_notice(k, 7, RTM_DELLINK)};
       k.model.bridges.erase(k.model.bridges.begin() + 1);
       return notices;
     }},
    {"port_attached",
     [](kernel &k) {
       k.model.bridges[0].ports[3] = 13;
       k.model.names[13] = "eth13";
       k.model.up.insert(13);
       return std::vector<std::vector<unsigned char>>{port_notice(k, 5, 3)};
     }},
    {"port_changed",
     [](kernel &k) {
       k.model.hairpin.insert(12);
       k.model.bridges[0].port_states[2] = BR_STATE_BLOCKING;
       return std::vector<std::vector<unsigned char>>{port_notice(k, 5, 2)};
     }},
    {"port_detached",
     [](kernel &k) {
       // Made before the port is erased, because afterwards the scripted kernel has nothing left
       // to build it from.
       std::vector<std::vector<unsigned char>> notices = {port_notice(k, 5, 1, RTM_DELLINK)};
       k.model.bridges[0].ports.erase(1);
       return notices;
     }},
    {"port_moved_to_another_bridge",
     [](kernel &k) {
       // A move is a removal from the old bridge, told while the port is still there, and then an
       // arrival at the new one, told after the change. The port keeps interface 12 and number 2,
       // but its record is built anew.
       std::vector<std::vector<unsigned char>> notices = {port_notice(k, 5, 2, RTM_DELLINK)};
       k.model.bridges[0].ports.erase(2);
       k.model.bridges[1].ports[2] = 12;
       notices.push_back(port_notice(k, 7, 2));
       return notices;
     }},
    {"stp_walk",
     [](kernel &k) {
       std::vector<std::vector<unsigned char>> notices;
       // Each notice is built right after its state is set, so the three differ. The last one must
       // win, as the kernel stands at forwarding when the model is compared with it.
       for (uint8_t state : {BR_STATE_LISTENING, BR_STATE_LEARNING, BR_STATE_FORWARDING}) {
         k.model.bridges[0].port_states[1] = state;
         notices.push_back(port_notice(k, 5, 1));
       }
       return notices;
     }},
};

// Bridges 5 (ports 11 and 12) and 7 (port 21), read whole, and the kernel's notices heard.
class HeardKernel : public Seam {
 protected:
  // The model is read before the notices are opened, which is enough here because the kernel
  // changes only when a test makes it. Binding the socket is scripted to succeed first, since
  // opening the notices needs it.
  void SetUp() override {
    Seam::SetUp();
    add_bridge(5, "br0", {{1, 11}, {2, 12}});
    add_bridge(7, "br7", {{1, 21}});
    ASSERT_EQ(br_init(), 0);
    state.netlink.bind_error = 0;
    ASSERT_EQ(br_events_open(), 0);
  }

  // The events' socket is closed before the base looks, because that counts netlink sockets left
  // open as a failure.
  void TearDown() override {
    br_events_close();
    Seam::TearDown();
  }

  // The notices read as the kernel's, each applied to the model.
  std::vector<bool> apply(const std::vector<std::vector<unsigned char>> &notices) {
    // Each notice goes in as a datagram of its own. The events are copied out during the drain and
    // applied afterwards, so by then the kernel is already in its last state, as it may be for a
    // program that reads several notices at once. The result has one answer per event, in order.
    for (const std::vector<unsigned char> &n : notices) state.netlink.queued.push_back({n});
    std::vector<br_event> events;
    EXPECT_EQ(br_events_drain(
                  [](const br_event *e, void *data) {
                    static_cast<std::vector<br_event> *>(data)->push_back(*e);
                  },
                  &events, 100),
              0);
    std::vector<bool> applied;
    for (const br_event &e : events) applied.push_back(br_apply_event(&e));
    return applied;
  }
};

class Notices : public HeardKernel, public testing::WithParamInterface<notice_case> {};

// Every notice is applied in place, and the model is what a full read of the kernel then
// gives; the records of interfaces that stay keep their addresses through both.
TEST_P(Notices, AppliedInPlaceGiveTheModelAFullReadGives) {
  const std::map<int, const void *> before = records();
  const std::vector<bool> applied = apply(GetParam().change(state));
  // No event may be refused, and there must be at least one: an empty list would pass the count
  // without having tested anything.
  EXPECT_EQ(std::count(applied.begin(), applied.end(), false), 0);
  EXPECT_FALSE(applied.empty());
  const std::vector<std::string> in_place = model_text::model_lines();
  const std::map<int, const void *> kept = records();
  for (const auto &[ifindex, record] : kept)
    if (before.count(ifindex) && ifindex != 12) {
      EXPECT_EQ(record, before.at(ifindex)) << ifindex;
    }
  state.control.requests.clear();
  // The full read is the measure: the model reached by notices has to read the same, line for
  // line. The second comparison of records includes interface 12, since this read finds nothing
  // that moved and so has no reason to replace anything.
  ASSERT_EQ(br_refresh(), 0);
  EXPECT_EQ(in_place, model_text::model_lines());
  EXPECT_EQ(records(), kept) << "the full read keeps every record";
}

INSTANTIATE_TEST_SUITE_P(Table, Notices, testing::ValuesIn(notice_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// A bridge whose identifier changes (its address, as ports come and go) tells it in its own
// notice, its ports tell nothing, and their designated values follow it: following the
// bridge reads them, also where the notice was applied before.
TEST_F(HeardKernel, ABridgesNewIdentifierReachesItsPortsWhenFollowed) {
  kernel_bridge &b = state.model.bridges[0];
  // One bit of the identifier changes. The bridge is its own root, so the root has to change with
  // it, and the link's copy too, or the ioctl's record and the link message would seem to speak of
  // different bridges.
  b.raw.bridge_id ^= uint64_t{1} << 56;
  b.raw.designated_root = b.raw.bridge_id;
  b.link.bridge_id = b.raw.bridge_id;
  const std::vector<bool> applied = apply({bridge_notice(state, 5)});
  ASSERT_EQ(applied, std::vector<bool>{true});
  bridge *br = br_find_bridge("br0");
  // The notice changed the bridge's record and not the port's, which still names the old
  // identifier as its designated bridge. This check shows that br_follow_bridge has something to
  // do below.
  EXPECT_NE(std::memcmp(&br->first_port->info.designated_bridge, &br->info.bridge_id, 8), 0)
      << "no notice of the port";
  ASSERT_EQ(br_follow_bridge(br), 0);
  // Following the bridge has to bring the model to the same text as a full read, not just mend the
  // one value.
  const std::vector<std::string> followed = model_text::model_lines();
  ASSERT_EQ(br_refresh(), 0);
  EXPECT_EQ(followed, model_text::model_lines());
}

// A port's notice asks nothing of the kernel: the LED needs no request.
TEST_F(Seam, APortsNoticeIsAppliedWithoutARequest) {
  add_bridge(5, "br0", {{1, 11}});
  ASSERT_EQ(br_init(), 0);
  state.model.bridges[0].port_states[1] = BR_STATE_FORWARDING;
  br_link_message link;
  const std::vector<unsigned char> notice = port_notice(state, 5, 1);
  // The event is put together by hand from the parsed message, with no event socket, so that the
  // counts below contain nothing but what br_apply_event itself asks for.
  ASSERT_TRUE(br_read_link_message(reinterpret_cast<const nlmsghdr *>(notice.data()), &link));
  br_event e = {};
  e.change = br_change::port_changed;
  e.bridge_ifindex = 5;
  e.ifindex = 11;
  e.has_info = link.has_port_info;
  e.port_no = link.port_no;
  e.port_info = link.port_info;
  e.port_settings = link.port_settings;
  state.control.requests.clear();
  // The dumps and requests of br_init are already in these lists, so the count before is kept and
  // compared. The ioctls are cleared instead, and must still be empty afterwards.
  const size_t sends = state.netlink.link_requests.size() + state.netlink.link_dumps.size();
  EXPECT_TRUE(br_apply_event(&e));
  EXPECT_EQ(bridge_list->first_port->info.state, BR_STATE_FORWARDING);
  EXPECT_TRUE(state.control.requests.empty());
  EXPECT_EQ(state.netlink.link_requests.size() + state.netlink.link_dumps.size(), sends);
}

// What a notice does not tell whole cannot be applied: the caller reads the model again.
TEST_F(Seam, ANoticeThatCannotBeAppliedSaysSo) {
  add_bridge(5, "br0", {{1, 11}});
  ASSERT_EQ(br_init(), 0);
  // The event is made complete one step at a time. First it lacks the port's spanning tree values,
  // then it has them but names a bridge that is not in the model. A notice of lost messages cannot
  // be applied by its nature. The model keeps its two records through all three.
  br_event attached = {};
  attached.change = br_change::port_attached;
  attached.bridge_ifindex = 5;
  attached.ifindex = 12;
  attached.port_no = 2;
  EXPECT_FALSE(br_apply_event(&attached)) << "no spanning tree in it";
  attached.has_info = true;
  attached.bridge_ifindex = 99;
  EXPECT_FALSE(br_apply_event(&attached)) << "a bridge the model does not hold";
  br_event lost = {};
  lost.change = br_change::lost;
  EXPECT_FALSE(br_apply_event(&lost));
  EXPECT_EQ(records().size(), 2u);
}

// A bridge deleted between the dumps and the ioctl, and a port detached between the two
// dumps: the other bridges and ports stay listed.
TEST_F(Seam, ABridgeAndAPortGoneDuringARereadLeaveTheOthersListed) {
  add_bridge(5, "br5", {{1, 11}, {2, 12}});
  add_bridge(7, "br7", {{1, 21}});
  ASSERT_EQ(br_init(), 0);
  // The dump has listed the bridge, but the ioctl that asks for its configured times finds it
  // gone. That costs the read neither its result nor the bridge: both stay in the list, in their
  // usual order.
  fail_request(BRCTL_GET_BRIDGE_INFO, 1, ENODEV);
  // The port dump now gives interface 12 a bridge that was not in the bridges' dump. The port is
  // left out, which makes four records: two bridges and interfaces 11 and 21.
  state.model.listed_master[12] = 99;
  EXPECT_EQ(br_refresh(), 0);
  EXPECT_EQ(list_ifindexes(), (std::vector<int>{7, 5}));
  const std::map<int, const void *> after = records();
  EXPECT_EQ(after.size(), 4u);
  EXPECT_EQ(after.count(12), 0u);
  EXPECT_NE(br_find_bridge("br7"), nullptr);
  EXPECT_NE(br_find_port(br_find_bridge("br5"), "eth11"), nullptr);
}

TEST_F(Seam, FindBridgeIsExactAndCaseSensitive) {
  add_bridge(5, "br0");
  add_bridge(7, "br1");
  ASSERT_EQ(br_init(), 0);
  // The names are close to each other on purpose. A comparison of the beginning only would find
  // something for "br", and one that ignored case would find "BR0".
  EXPECT_EQ(br_find_bridge("br0")->ifindex, 5);
  EXPECT_EQ(br_find_bridge("br1")->ifindex, 7);
  EXPECT_EQ(br_find_bridge("BR0"), nullptr);
  EXPECT_EQ(br_find_bridge("br"), nullptr);
}

TEST_F(Seam, FindPortComparesWholeInterfaceIndexes) {
  // The numbers collide when cut to one byte: 300 and 556 both become 44, which is the interface
  // of port 3. Compared in that way, the unattached interface 556 would be found as a port of the
  // bridge.
  add_bridge(5, "br0", {{1, 200}, {2, 300}, {3, 44}});
  state.model.names[300 + 256] = "unattached";
  ASSERT_EQ(br_init(), 0);
  EXPECT_EQ(br_find_port(bridge_list, "eth200")->index, 1);
  EXPECT_EQ(br_find_port(bridge_list, "eth300")->index, 2);
  EXPECT_EQ(br_find_port(bridge_list, "unattached"), nullptr);
  EXPECT_EQ(br_find_port(bridge_list, "nosuch"), nullptr);
}

// What br_interface_index answers for a name, with the control socket open or not yet.
struct index_case {
  // index 0 stands for no such interface. error 0 means that errno is not looked at, either
  // because the call succeeded or because the case makes no promise about it.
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
  state.model.names = {{9, "eth9"}, {15, "abcdefghijklmno"}};
  // Before br_init there is no control socket to ask on, and the layer then goes to the C
  // library's lookup instead.
  if (!c.with_socket) br_socket_fd = -1;
  errno = EDOM;
  EXPECT_EQ(br_interface_index(c.interface), c.index);
  if (c.error) {
    EXPECT_EQ(errno, c.error);
  }
  // The two ways of asking are counted apart. With a socket the library must not be used, without
  // one it has to be, and for a name too long neither is. The ioctl's record also shows that the
  // name went out unshortened.
  const bool kernel_asked = !state.control.lookups.empty();
  const bool library_asked = state.control.library_lookups > 0;
  EXPECT_EQ(kernel_asked || library_asked, c.asked);
  EXPECT_EQ(library_asked, c.asked && !c.with_socket) << "the C library only without a socket";
  if (kernel_asked) {
    ASSERT_EQ(state.control.lookups.size(), 1u);
    EXPECT_EQ(state.control.lookups[0].fd, 3);
    EXPECT_EQ(state.control.lookups[0].ioctl, static_cast<unsigned long>(SIOCGIFINDEX));
    EXPECT_EQ(state.control.lookups[0].name, c.interface);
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
  EXPECT_TRUE(state.control.lookups.empty()) << "the dump tells the names";
  // Reading a single bridge looks its name up from its index, since the interface may have been
  // renamed. The full read before it needed no lookup at all. Finding the port then asks the other
  // way round, which makes the second of the two.
  ASSERT_EQ(br_read_info(bridge_list), 0);
  ASSERT_EQ(state.control.lookups.size(), 1u);
  EXPECT_EQ(state.control.lookups[0].ioctl, static_cast<unsigned long>(SIOCGIFNAME));
  EXPECT_EQ(state.control.lookups[0].ifindex, 5);
  EXPECT_EQ(br_find_port(bridge_list, "eth200"), bridge_list->first_port);
  ASSERT_EQ(state.control.lookups.size(), 2u);
  EXPECT_EQ(state.control.lookups[1].ioctl, static_cast<unsigned long>(SIOCGIFINDEX));
  EXPECT_EQ(state.control.lookups[1].name, "eth200");
  for (const lookup &l : state.control.lookups) EXPECT_EQ(l.fd, 3);
  EXPECT_EQ(state.control.library_lookups, 0);
  char name[IFNAMSIZ];
  EXPECT_STREQ(br_interface_name(200, name), "eth200");
  errno = EDOM;
  // The failure must leave ENODEV and not the EDOM put there before, since the null pointer alone
  // does not tell why there is no name.
  EXPECT_EQ(br_interface_name(201, name), nullptr);
  EXPECT_EQ(errno, ENODEV);
}

class Fdb : public Seam {
 protected:
  // This bridge has no ports in the kernel. br0 is the fixture's record, set up by hand, so the
  // table can be read without building the model first.
  void SetUp() override {
    Seam::SetUp();
    add_bridge(5, "br0");
    std::strcpy(br0.ifname, "br0");
    br0.ifindex = 5;
  }

  // The entry's number is written into the last two bytes of the address, the high byte first, so
  // that each address is distinct up to 65536 entries. Entry 300, for example, ends in 01:2c. The
  // port numbers go round 1, 2, 3.
  void fill(int count) {
    for (int i = 0; i < count; ++i) {
      __fdb_entry e = {};
      e.mac_addr[4] = uint8_t(i >> 8);
      e.mac_addr[5] = uint8_t(i);
      e.port_no = uint8_t(i % 3 + 1);
      state.fdb.entries.push_back(e);
    }
  }
};

TEST_F(Fdb, EmptyTableLeavesTheArrayUntouched) {
  fdb_entry entries[4];
  // A pattern that no answer gives. A port number that still reads 0x5a5a5a5a was not written, not
  // even with zero.
  std::memset(entries, 0x5a, sizeof entries);
  EXPECT_EQ(br_read_fdb(&br0, entries, 0, 4), 0);
  // The request is the command, the buffer, the number of entries asked for and the offset. The
  // buffer's address cannot be known here, so that word is compared with itself.
  EXPECT_EQ(last_request().words,
            (std::vector<unsigned long>{BRCTL_GET_FDB_ENTRIES, last_request().words[1], 4, 0}));
  for (const fdb_entry &e : entries) EXPECT_EQ(e.port_no, 0x5a5a5a5a);
}

TEST_F(Fdb, FailureIsANegativeErrnoAndLeavesTheArray) {
  fill(10);
  fail_request(BRCTL_GET_FDB_ENTRIES, 1, EPERM);
  fdb_entry entries[4];
  std::memset(entries, 0x5a, sizeof entries);
  // This call returns the number of entries read, so an error has to come back negative to be told
  // from a count. The array stays as it was, as with an empty table.
  EXPECT_EQ(br_read_fdb(&br0, entries, 0, 4), -EPERM);
  for (const fdb_entry &e : entries) EXPECT_EQ(e.port_no, 0x5a5a5a5a);
}

TEST_F(Fdb, NegativeCountIsRefusedWithoutARequest) {
  fdb_entry entry;
  EXPECT_EQ(br_read_fdb(&br0, &entry, 0, -1), -EINVAL);
  EXPECT_TRUE(state.control.requests.empty());
}

TEST_F(Fdb, LargeCountsAreAskedInChunksTheStackHolds) {
  fill(2000);
  std::vector<fdb_entry> entries(5000);
  // Asking for 5000 entries sends a request for 1024, the most one request takes, and the scripted
  // kernel hands out 256 of them. The result is what came and not what was asked for, so a caller
  // has to go on from there.
  EXPECT_EQ(br_read_fdb(&br0, entries.data(), 0, 5000), 256);
  EXPECT_EQ(last_request().words[2], 1024u);
}

TEST_F(Fdb, ChunkLoopReadsTheWholeTableInOrder) {
  fill(1500);
  std::vector<fdb_entry> entries(1500);
  std::vector<int> answers;
  int offset = 0, n;
  // The loop that callers need: the offset moves on by what came, and only an answer of 0 ends it.
  // A short answer does not mean the end. 1500 entries come as five times 256, which is 1280, and
  // then 220.
  while ((n = br_read_fdb(&br0, entries.data() + offset, offset, 1024)) > 0) {
    answers.push_back(n);
    offset += n;
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(offset, 1500);
  EXPECT_EQ(answers, (std::vector<int>{256, 256, 256, 256, 256, 220}));
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(entries[size_t(i)].mac_addr[5], uint8_t(i)) << i;
}

// Adding a static entry asks the table for its address first, strictly checked: the answer
// decides whether the entry may take an existing one's place.
struct entry_case {
  // state is what the table holds for the address before the request, and flags is how the new
  // entry must then be sent. With excl an existing entry makes the kernel refuse, with replace it
  // gives way.
  const char *name;
  uint16_t state;  // of the entry the table holds; 0 for none
  const char *flags;
};

const entry_case entry_cases[] = {
    {"none", 0, "create excl"},
    {"learnt", NUD_REACHABLE, "create replace"},
    {"learnt_past_its_time", NUD_STALE, "create replace"},
    {"static", NUD_NOARP, "create excl"},
    {"local", NUD_PERMANENT, "create excl"},
};

class FdbEntry : public BridgeAndPort, public testing::WithParamInterface<entry_case> {};

TEST_P(FdbEntry, AStaticEntryTakesOnlyALearntOnesPlace) {
  // The values are the address's last byte, the entry's interface, its bridge, its state and its
  // age. The existing entry sits on interface 7 and the new one goes to 9, so the learnt cases
  // amount to moving an address to another port.
  if (GetParam().state) state.fdb.entry = neigh_message({1, 7, 2, GetParam().state, 0});
  EXPECT_EQ(br_add_fdb_entry(&port3, station), 0);
  EXPECT_EQ(state.netlink.changes,
            std::vector<std::string>{std::string("newneigh ack ") + GetParam().flags +
                                     " family bridge index 9 static master "
                                     "lladdr=02:00:00:00:00:01"});
  ASSERT_EQ(state.fdb.neigh_requests.size(), 1u);
  const neigh_request &r = state.fdb.neigh_requests[0];
  // A plain request for one entry, not a dump. The bridge goes in an attribute and the header's
  // own fields stay 0, since strict checking refuses a request that sets fields it does not use.
  EXPECT_EQ(r.flags, NLM_F_REQUEST);
  EXPECT_EQ(r.header.ndm_family, AF_BRIDGE);
  EXPECT_EQ(r.header.ndm_ifindex, 0);
  EXPECT_EQ(r.header.ndm_state, 0);
  EXPECT_EQ(r.header.ndm_flags, 0);
  const uint32_t bridge = 2;
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&bridge);
  EXPECT_EQ(r.attributes, (std::map<unsigned, std::vector<unsigned char>>{
                              {NDA_MASTER, {b, b + sizeof bridge}},
                              {NDA_LLADDR, {station, station + sizeof station}}}));
}

TEST_P(FdbEntry, OneEntryIsReadAsTheTableHoldsIt) {
  if (GetParam().state) state.fdb.entry = neigh_message({1, 7, 2, GetParam().state, 0});
  fdb_entry_facts facts = {};
  errno = 0;
  const int result = br_read_fdb_entry(&br0, station, &facts);
  // The result and errno agree in every case: both ENOENT when the table has no such entry, and
  // both 0 otherwise, as errno was cleared before the call.
  EXPECT_EQ(errno, result);
  if (!GetParam().state) {
    EXPECT_EQ(result, ENOENT);
    return;
  }
  ASSERT_EQ(result, 0);
  EXPECT_EQ(facts.ifindex, 7);
  // Local and static exclude each other here, and a learnt entry is neither. Reading must leave no
  // trace: no change sent and no socket left open.
  EXPECT_EQ(facts.is_local, GetParam().state == NUD_PERMANENT);
  EXPECT_EQ(facts.is_static, GetParam().state == NUD_NOARP);
  EXPECT_TRUE(state.netlink.changes.empty());
  EXPECT_EQ(state.netlink.open_sockets, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FdbEntry, testing::ValuesIn(entry_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// An answer about another address, or no entry of a bridge, is no answer: the change is
// refused unsent.
TEST_F(BridgeAndPort, AnEntryAnswerThatDoesNotFitRefusesTheChange) {
  // In order: an entry for an address ending in 5 where 1 was asked for, an entry of another
  // family, one with an address of 8 bytes, and a message of another type without any content. The
  // first is well formed, so checking the form alone would not catch it.
  const std::vector<unsigned char> answers[] = {
      neigh_message({5, 7, 2, NUD_REACHABLE, 0}),
      neigh_message({1, 7, 2, NUD_REACHABLE, 0, AF_INET}),
      neigh_message({1, 7, 2, NUD_REACHABLE, 0, AF_BRIDGE, 8}),
      message(RTM_NEWLINK, nullptr, 0),
  };
  for (const std::vector<unsigned char> &answer : answers) {
    state.fdb.entry = answer;
    EXPECT_EQ(br_add_fdb_entry(&port3, station), EPROTO);
    fdb_entry_facts facts;
    EXPECT_EQ(br_read_fdb_entry(&br0, station, &facts), EPROTO);
  }
  EXPECT_TRUE(state.netlink.changes.empty());
}

class FdbDump : public Seam {
 protected:
  // The port numbers are read once for all the tests, since a neighbour message names an entry's
  // interface and the records need the port's number. Port 300 is there because it does not fit a
  // byte.
  void SetUp() override {
    Seam::SetUp();
    add_bridge(5, "br0", {{1, 11}, {2, 12}, {300, 13}});
    std::strcpy(br0.ifname, "br0");
    br0.ifindex = 5;
    ASSERT_EQ(br_read_fdb_ports(&br0, &ports), 0);
  }

  // Entries are appended to the table, so a test can put something in it first and see that it
  // stays.
  int read(std::vector<fdb_entry> *table) { return br_read_fdb_by_dump(&br0, ports, table); }

  fdb_ports ports;
};

TEST_F(FdbDump, PortNumbersComeFromTheKernelsPortList) {
  EXPECT_EQ(ports, (fdb_ports{{11, 1}, {12, 2}, {13, 300}}));
  EXPECT_EQ(last_request().words[0], static_cast<unsigned long>(BRCTL_GET_PORT_LIST));
}

TEST_F(FdbDump, AsksOneStrictlyCheckedDumpOfTheBridge) {
  state.fdb.dump = {dump_done(0)};
  std::vector<fdb_entry> table;
  ASSERT_EQ(read(&table), 0);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(state.fdb.strict_checks, 1);
  ASSERT_EQ(state.fdb.neigh_requests.size(), 1u);
  const neigh_request &r = state.fdb.neigh_requests[0];
  EXPECT_EQ(r.type, RTM_GETNEIGH);
  EXPECT_EQ(r.flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(r.header.ndm_family, AF_BRIDGE);
  // Strict checking refuses a request with any other header field set.
  EXPECT_EQ(r.header.ndm_ifindex, 0);
  EXPECT_EQ(r.header.ndm_state, 0);
  EXPECT_EQ(r.header.ndm_flags, 0);
  EXPECT_EQ(r.header.ndm_type, 0);
  // The bridge's index as four bytes in the machine's own order, which is how netlink carries it.
  // Comparing the whole map also shows that no other attribute was sent.
  const uint32_t master = 5;
  const std::vector<unsigned char> master_bytes(
      reinterpret_cast<const unsigned char *>(&master),
      reinterpret_cast<const unsigned char *>(&master + 1));
  EXPECT_EQ(r.attributes,
            (std::map<unsigned, std::vector<unsigned char>>{{NDA_MASTER, master_bytes}}));
}

TEST_F(FdbDump, EntriesBecomeTheIoctlsRecordsAndTheRestIsLeftOut) {
  // Four of the eleven messages become entries: those ending in 1, 2, 3 and 11. A stale entry is
  // past its time and the ioctl would not give it either. The case of another bridge shows that
  // the reader filters for itself and does not rely on the kernel having done so.
  state.fdb.dump = {
      dump_part({
          {1, 11, 5, NUD_NOARP, 500},      // static: no timer, as the ioctl gives it
          {2, 13, 5, NUD_PERMANENT, 600},  // local, on port 300
          {3, 12, 5, NUD_REACHABLE, 150},  // learnt, 1.50 s ago
          {4, 12, 5, NUD_STALE, 30100},    // past its ageing time, not yet collected
          {5, 11, 6, NUD_NOARP, 0},        // another bridge's, from a kernel that did not filter
          {6, 11, 0, NUD_PERMANENT, 0},    // the interface's own address list (no master)
          {7, 5, 5, NUD_PERMANENT, 0},     // the bridge's own address, on no port
          {8, 99, 5, NUD_NOARP, 0},        // an interface that is no port of the bridge
      }),
      dump_part({
          {9, 11, 5, NUD_NOARP, 0, AF_INET},        // not a bridge entry
          {10, 11, 5, NUD_NOARP, 0, AF_BRIDGE, 8},  // not an Ethernet address
          {11, 12, 5, NUD_REACHABLE, 1},
      }),
      dump_done(0)};
  std::vector<fdb_entry> table(1);
  ASSERT_EQ(read(&table), 0);
  ASSERT_EQ(table.size(), 5u) << "appended to what the table held";
  struct expected {
    uint8_t tail;
    int port_no;
    unsigned is_local;
    timeval timer;
  };
  // The age comes in hundredths of a second: 150 is 1 s and 500000 us, and 1 is 10000 us. Static
  // and local entries show no age although their messages carry 500 and 600.
  const expected entries[] = {
      {1, 1, 0, {0, 0}}, {2, 300, 1, {0, 0}}, {3, 2, 0, {1, 500000}}, {11, 2, 0, {0, 10000}}};
  for (size_t i = 0; i < std::size(entries); ++i) {
    // Shifted by one, because the table already had an entry before the read.
    const fdb_entry &e = table[i + 1];
    SCOPED_TRACE(i);
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, entries[i].tail};
    EXPECT_EQ(std::memcmp(e.mac_addr, mac, 6), 0);
    EXPECT_EQ(e.port_no, entries[i].port_no);
    EXPECT_EQ(e.is_local, entries[i].is_local);
    EXPECT_EQ(e.ageing_timer_value.tv_sec, entries[i].timer.tv_sec);
    EXPECT_EQ(e.ageing_timer_value.tv_usec, entries[i].timer.tv_usec);
  }
}

TEST_F(FdbDump, AKernelWithoutStrictCheckingIsAskedAlike) {
  // An older kernel does not know the socket option. That must not count as a failure: the same
  // single dump is asked, and the entry of bridge 6, which such a kernel sends along, is dropped
  // by the reader.
  state.fdb.strict_check_missing = true;
  state.fdb.dump = {dump_part({{1, 11, 5, NUD_NOARP, 0}, {2, 11, 6, NUD_NOARP, 0}}), dump_done(0)};
  std::vector<fdb_entry> table;
  ASSERT_EQ(read(&table), 0);
  EXPECT_EQ(state.fdb.neigh_requests.size(), 1u);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].mac_addr[5], 1);
}

struct interruption_case {
  // requests is how many dumps must have been asked, and interrupted what the flag must say
  // afterwards. With three attempts, two interruptions are still made good by the third, while
  // with three or more the last one counts.
  int interrupted_dumps;  // how many of the dumps asked the kernel marks interrupted
  size_t requests;
  bool interrupted;
};

class FdbDumpInterrupted : public FdbDump, public testing::WithParamInterface<interruption_case> {
};

// Each reading starts from what the table held before, so that nothing comes twice; the last
// reading's entries are kept even when it too was interrupted.
TEST_P(FdbDumpInterrupted, IsReadAgainAndToldWhenItStaysSo) {
  state.fdb.dump = {dump_part({{1, 11, 5, NUD_NOARP, 0}, {2, 12, 5, NUD_NOARP, 0}}),
                    dump_done(0)};
  state.fdb.interrupted_dumps = GetParam().interrupted_dumps;
  // Set to the opposite of what is expected, so that the flag has to be written in both cases.
  // Otherwise a read that never touched it could pass.
  br_fdb_dump_interrupted = !GetParam().interrupted;
  std::vector<fdb_entry> table(1);
  ASSERT_EQ(read(&table), 0);
  EXPECT_EQ(state.fdb.neigh_requests.size(), GetParam().requests);
  // The entry from before and the two of the last reading. Had the discarded readings left theirs,
  // there would be five or seven.
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(br_fdb_dump_interrupted, GetParam().interrupted);
  EXPECT_TRUE(state.netlink.queued.empty()) << "every reading is read to its end";
}

INSTANTIATE_TEST_SUITE_P(Table, FdbDumpInterrupted,
                         testing::Values(interruption_case{0, 1, false},
                                         interruption_case{1, 2, false},
                                         interruption_case{br_dump_attempts - 1,
                                                           size_t(br_dump_attempts), false},
                                         interruption_case{br_dump_attempts,
                                                           size_t(br_dump_attempts), true},
                                         interruption_case{br_dump_attempts + 2,
                                                           size_t(br_dump_attempts), true}));

TEST_F(FdbDump, AnInterruptedReadingThatFailsIsTheFailure) {
  // The dump is marked as interrupted and also ends in an error. The error decides, since asking
  // again cannot help a bridge that is gone.
  state.fdb.dump = {dump_part({{1, 11, 5, NUD_NOARP, 0}}), dump_done(-ENODEV)};
  state.fdb.interrupted_dumps = 1;
  std::vector<fdb_entry> table;
  EXPECT_EQ(read(&table), ENODEV);
  EXPECT_EQ(state.fdb.neigh_requests.size(), 1u) << "a failure is not read again";
}

struct dump_failure {
  const char *name;
  std::function<void(kernel &)> break_it;
  int result;
  size_t kept;  // entries read before the failure
};

// Replaces the sequence number of the first message. The reader matches it with that of its own
// request, and an answer to anything else must not be taken for its own.
std::vector<unsigned char> with_sequence(std::vector<unsigned char> part, uint32_t sequence) {
  std::memcpy(part.data() + offsetof(nlmsghdr, nlmsg_seq), &sequence, sizeof sequence);
  return part;
}

// Some failures strike before any entry and others after one. When the messages stop without the
// closing one, the read ends with the socket's EAGAIN and does not pass for a complete table. 600
// entries in a single datagram exceed the reader's buffer, which is reported, and none of the part
// that fitted is kept.
const dump_failure dump_failures[] = {
    {"no_socket", [](kernel &k) { k.netlink.socket_error = EMFILE; }, EMFILE, 0},
    {"send_fails", [](kernel &k) { k.netlink.send_error = ENOBUFS; }, ENOBUFS, 0},
    {"refused", [](kernel &k) { k.fdb.dump = {error_answer(EINVAL)}; }, EINVAL, 0},
    {"dump_fails_midway",
     [](kernel &k) {
       k.fdb.dump = {dump_part({{1, 11, 5, NUD_NOARP, 0}}), dump_done(-ENODEV)};
     },
     ENODEV, 1},
    {"ends_without_done",
     [](kernel &k) {
       k.fdb.dump = {dump_part({{1, 11, 5, NUD_NOARP, 0}})};
     },
     EAGAIN, 1},
    {"another_sequence",
     [](kernel &k) {
       k.fdb.dump = {with_sequence(dump_part({{1, 11, 5, NUD_NOARP, 0}}), 9)};
     },
     EPROTO, 0},
    {"part_longer_than_read",
     [](kernel &k) {
       std::vector<neighbour> many(600, {1, 11, 5, NUD_NOARP, 0});
       k.fdb.dump = {dump_part(many), dump_done(0)};
     },
     EMSGSIZE, 0},
    {"done_cut_short", [](kernel &k) { k.fdb.dump = {message(NLMSG_DONE, nullptr, 0)}; }, EPROTO,
     0},
};

class FdbDumpFailure : public FdbDump, public testing::WithParamInterface<dump_failure> {};

TEST_P(FdbDumpFailure, IsItsErrnoValueWithTheEntriesBeforeIt) {
  // A good dump is scripted first, so that in the cases that break only the socket nothing but
  // that is wrong. The others put their own dump in its place.
  state.fdb.dump = {dump_done(0)};
  GetParam().break_it(state);
  std::vector<fdb_entry> table;
  errno = 0;
  EXPECT_EQ(read(&table), GetParam().result);
  EXPECT_EQ(errno, GetParam().result);
  // Entries read before the failure stay in the table. A caller that needs a whole table has to go
  // by the result and not by what the table holds.
  EXPECT_EQ(table.size(), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Table, FdbDumpFailure, testing::ValuesIn(dump_failures),
                         [](const auto &test) { return std::string(test.param.name); });

// The whole table: the ioctl's chunks for a small one, one dump for a large one.
class FdbTable : public Fdb {
 protected:
  // Writes the ports straight into the scripted bridge: port n is interface 100 + n. Their number
  // matters for when a dump pays.
  void with_ports(int count) {
    for (int number = 1; number <= count; ++number)
      state.model.bridges[0].ports[number] = 100 + number;
  }

  // The fourth word of the request is the offset, so this list shows the way the table was read:
  // which chunks, and where the layer looked ahead to learn its length.
  std::vector<unsigned long> fdb_offsets() {
    std::vector<unsigned long> offsets;
    for (const request &r : state.control.requests)
      if (r.words[0] == BRCTL_GET_FDB_ENTRIES) offsets.push_back(r.words[3]);
    return offsets;
  }
};

TEST_F(FdbTable, ASmallTableIsReadByChunksAlone) {
  // The first chunk brings 100 entries, fewer than a full one, so the table is taken as small and
  // needs no probe. The second request, at 100, finds nothing and ends the reading.
  fill(100);
  std::vector<fdb_entry> table;
  ASSERT_EQ(br_read_fdb_table(&br0, &table), 0);
  ASSERT_EQ(table.size(), 100u);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(table[i].mac_addr[5], uint8_t(i));
  EXPECT_EQ(fdb_offsets(), (std::vector<unsigned long>{0, 100}));
  EXPECT_EQ(state.control.requests.size(), 2u) << "no port list, no probe";
  EXPECT_TRUE(state.fdb.neigh_requests.empty());
}

TEST_F(FdbTable, ATableShorterThanTheThresholdIsReadOnByChunks) {
  // A full first chunk of 256 makes the layer look at offset 60000, the threshold for one port.
  // Nothing is there, so it goes on in chunks from where it stopped. The entry that the probe
  // would have read is not part of the table's order.
  with_ports(1);
  fill(1000);
  std::vector<fdb_entry> table;
  ASSERT_EQ(br_read_fdb_table(&br0, &table), 0);
  ASSERT_EQ(table.size(), 1000u);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(table[i].mac_addr[5], uint8_t(i)) << i;
  EXPECT_EQ(fdb_offsets(), (std::vector<unsigned long>{0, 60000, 256, 512, 768, 1000}));
  EXPECT_TRUE(state.fdb.neigh_requests.empty());
}

TEST_F(FdbTable, ALongerTableIsDumped) {
  with_ports(1);
  // One entry more than the threshold, so the probe at 60000 finds one and the dump takes over.
  // The first chunk's 256 entries are dropped, since the dump brings the whole table again. The
  // scripted dump has a single entry, so any left over would show.
  fill(60001);
  state.fdb.dump = {dump_part({{7, 101, 5, NUD_NOARP, 0}}), dump_done(0)};
  std::vector<fdb_entry> table;
  ASSERT_EQ(br_read_fdb_table(&br0, &table), 0);
  EXPECT_EQ(fdb_offsets(), (std::vector<unsigned long>{0, 60000}));
  EXPECT_EQ(state.fdb.neigh_requests.size(), 1u);
  ASSERT_EQ(table.size(), 1u) << "the dump's entries alone";
  EXPECT_EQ(table[0].mac_addr[5], 7);
  EXPECT_EQ(table[0].port_no, 1);
  EXPECT_FALSE(br_fdb_table_interrupted());
}

TEST_F(FdbTable, ADumpThatStaysInterruptedIsToldAndAReadByChunksIsNot) {
  with_ports(1);
  fill(60001);
  state.fdb.dump = {dump_part({{7, 101, 5, NUD_NOARP, 0}}), dump_done(0)};
  // All the attempts are interrupted, so the flag is set. The second read, of ten entries, is done
  // in chunks, to which interruption does not apply, and it must clear the flag so that the
  // earlier warning is not shown beside a new table.
  state.fdb.interrupted_dumps = br_dump_attempts;
  std::vector<fdb_entry> table;
  ASSERT_EQ(br_read_fdb_table(&br0, &table), 0);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(br_fdb_table_interrupted());
  state.fdb.entries.clear();
  fill(10);
  table.clear();
  ASSERT_EQ(br_read_fdb_table(&br0, &table), 0);
  EXPECT_EQ(table.size(), 10u);
  EXPECT_FALSE(br_fdb_table_interrupted());
}

// The dump walks the table once more for each port: the more ports, the later it pays.
struct threshold_case {
  // probed is the offset of the second request, which is the threshold itself.
  int ports;
  unsigned long probed;
};

class DumpThreshold : public FdbTable, public testing::WithParamInterface<threshold_case> {};

TEST_P(DumpThreshold, GrowsWithEachDoublingOfThePorts) {
  with_ports(GetParam().ports);
  // More than one full chunk, so that the layer probes at all, and far fewer entries than any
  // threshold, so that it never dumps.
  fill(300);
  std::vector<fdb_entry> table;
  ASSERT_EQ(br_read_fdb_table(&br0, &table), 0);
  ASSERT_GE(fdb_offsets().size(), 2u);
  EXPECT_EQ(fdb_offsets()[1], GetParam().probed);
}

// The threshold starts at 60000 and rises by 25000 with each whole doubling: 3 ports still count
// as one doubling and give 85000, as 2 do, while 64 are six doublings and give 60000 + 150000 =
// 210000.
INSTANTIATE_TEST_SUITE_P(Table, DumpThreshold,
                         testing::Values(threshold_case{1, 60000}, threshold_case{2, 85000},
                                         threshold_case{3, 85000}, threshold_case{4, 110000},
                                         threshold_case{64, 210000}));

struct table_failure_case {
  const char *name;
  int nth;  // the failing GET_FDB_ENTRIES request: 1 the first chunk, 2 the probe
};

class TableFailure : public FdbTable, public testing::WithParamInterface<table_failure_case> {};

TEST_P(TableFailure, EndsTheReadingWithItsErrnoValue) {
  with_ports(1);
  fill(600);
  fail_request(BRCTL_GET_FDB_ENTRIES, GetParam().nth, EIO);
  std::vector<fdb_entry> table;
  // On this path the table stays empty even when the first chunk had been read and it was the
  // probe that failed, unlike a dump that fails midway, which leaves its entries. The number of
  // requests shows that the failure ended the reading.
  EXPECT_EQ(br_read_fdb_table(&br0, &table), EIO);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(fdb_offsets().size(), size_t(GetParam().nth)) << "nothing asked after it";
}

INSTANTIATE_TEST_SUITE_P(Table, TableFailure,
                         testing::Values(table_failure_case{"first_chunk", 1},
                                         table_failure_case{"probe", 2}),
                         [](const auto &test) { return std::string(test.param.name); });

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
  // A pattern in each byte, so that a field which the read leaves out shows as a wrong value and
  // not as a plausible zero.
  std::memset(&times, 0x5a, sizeof times);
  ASSERT_EQ(br_read_link_times(5, &times), 0);
  ASSERT_EQ(state.netlink.link_requests.size(), 1u);
  const link_request &r = state.netlink.link_requests[0];
  EXPECT_EQ(r.type, RTM_GETLINK);
  // Without the dump flag the kernel looks up one link by its index. The times come in hundredths,
  // so 1500 is a forward delay of 15 s.
  EXPECT_EQ(r.flags, NLM_F_REQUEST) << "one link, not a dump";
  EXPECT_EQ(r.family, AF_UNSPEC);
  EXPECT_EQ(r.ifindex, 5);
  EXPECT_STREQ(times.ifname, "br0");
  EXPECT_EQ(times.bridge_id, state.model.bridges[0].raw.bridge_id);
  EXPECT_EQ(times.forward_delay, 1500u);
  EXPECT_EQ(times.hello_time, 200u);
  EXPECT_EQ(times.max_age, 2000u);
}

// break_it gets the kernel and the bridge's link separately, as some cases break the exchange and
// others the content of an otherwise good answer.
struct link_failure {
  const char *name;
  std::function<void(kernel &, kernel_link &)> break_it;
  int result;
};

// An answer that arrives but does not fit is EPROTO, whatever is wrong with it: the kind, a
// missing attribute, a name of 16 bytes that leaves no room for its null, or another link's index.
// Errors of the socket and of the kernel keep their own values.
const link_failure link_failures[] = {
    {"no_socket", [](kernel &k, kernel_link &) { k.netlink.socket_error = EAFNOSUPPORT; },
     EAFNOSUPPORT},
    {"error_answer", [](kernel &, kernel_link &l) { l.error = ENODEV; }, ENODEV},
    {"not_a_bridge", [](kernel &, kernel_link &l) { l.kind = "veth"; }, EPROTO},
    {"a_bridge_port", [](kernel &, kernel_link &l) { l.kind = "bridge_slave"; }, EPROTO},
    {"no_forward_delay", [](kernel &, kernel_link &l) { l.with_forward_delay = false; }, EPROTO},
    {"name_beyond_ifnamsiz", [](kernel &, kernel_link &l) { l.name = "0123456789abcdef"; }, EPROTO},
    {"another_link", [](kernel &, kernel_link &l) { l.answered_ifindex = 6; }, EPROTO},
    {"longer_than_read", [](kernel &, kernel_link &l) { l.padding = 40000; }, EMSGSIZE},
};

class LinkFailure : public LinkTimes, public testing::WithParamInterface<link_failure> {};

TEST_P(LinkFailure, IsReported) {
  GetParam().break_it(state, state.model.bridges[0].link);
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
  void make_non_root(kernel_bridge &b, uint32_t delay_jiffies, uint32_t delay_hundredths) {
    unsigned char root[8] = {0x10, 0x00, 0x02, 9, 9, 9, 9, 9};
    std::memcpy(&b.raw.designated_root, root, 8);
    b.raw.forward_delay = delay_jiffies;
    b.link.forward_delay = delay_hundredths;
    b.raw.max_age = b.link.max_age = 1200;
    b.raw.hello_time = b.link.hello_time = 100;
  }

  static long hundredths(const timeval &tv) { return long(__tv_to_jiffies(&tv)); }

  // Both parts are checked, because a conversion at a slightly wrong rate would first show in the
  // microseconds.
  static void expect_seconds(const timeval &tv, time_t sec) {
    EXPECT_EQ(tv.tv_sec, sec);
    EXPECT_EQ(tv.tv_usec, 0);
  }

  // Nothing of the raw ticks shows as a time; the others are as the kernel gave them, the
  // forward delay in force as rtnetlink told it.
  static void expect_rate_unknown(const bridge_info &info) {
    EXPECT_TRUE(info.kernel_hz_unknown);
    EXPECT_TRUE(br_time_known(&info, &info.forward_delay));
    EXPECT_FALSE(br_time_known(&info, &info.bridge_max_age));
    EXPECT_FALSE(br_time_known(&info, &info.bridge_hello_time));
    EXPECT_TRUE(br_time_known(&info, &info.bridge_forward_delay));
    EXPECT_TRUE(br_time_known(&info, &info.max_age));
    expect_seconds(info.bridge_max_age, 0);
    expect_seconds(info.bridge_hello_time, 0);
    expect_seconds(info.bridge_forward_delay, 15);
    expect_seconds(info.ageing_time, 300);
  }
};

TEST_F(KernelClock, OwnRootBridgeGivesTheRate) {
  // Here the delay in force is the bridge's own, so the record and the link message describe the
  // same 15 s and the rate follows from the two. The bridge's own times then come out whole: 20 s
  // and 2 s.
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
  // The first two numbers are what the kernel tells in jiffies and in hundredths, the last two
  // what the bridge's own 5000 and 500 jiffies must come to. At HZ 100 they are 50 s and 5 s, at
  // HZ 1000 they are 5 s and 0.5 s.
  const char *name;
  uint32_t delay_jiffies;
  uint32_t delay_hundredths;
  long max_age_hundredths;
  long hello_time_hundredths;
};

class NonRootBridge : public KernelClock, public testing::WithParamInterface<non_root_case> {};

TEST_P(NonRootBridge, TakesTheRateFromWhatTheDumpTold) {
  const non_root_case &c = GetParam();
  make_non_root(state.model.bridges[0], c.delay_jiffies, c.delay_hundredths);
  ASSERT_EQ(br_init(), 0);
  const bridge_info &info = bridge_list->info;
  EXPECT_FALSE(info.kernel_hz_unknown);
  EXPECT_EQ(hundredths(info.forward_delay), long(c.delay_hundredths));
  EXPECT_EQ(hundredths(info.bridge_max_age), c.max_age_hundredths);
  EXPECT_EQ(hundredths(info.bridge_hello_time), c.hello_time_hundredths);
  expect_seconds(info.max_age, 12);
  expect_seconds(info.hello_time, 1);
  EXPECT_TRUE(state.netlink.link_requests.empty()) << "the dump's answer serves";
}

// At HZ 300 the delay of 600 jiffies is 2 s but told as 199 hundredths, so the rate has to be
// found in spite of the rounding. 5000 jiffies are then 16.666 s, which is 1666 with the rest
// dropped, and 500 give 166.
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
  std::function<void(kernel &, kernel_bridge &)> change;
};

// Each case spoils a pair that would otherwise tell HZ 250. The first three make the two sources
// disagree about something else, so that the pair may be of different moments. In no_kernel_rate
// the sources agree, but 36 jiffies in 1.5 s would be 24 a second, which is not accepted as a
// rate.
const unlearnt_case unlearnt_cases[] = {
    // The same bridge changed between the dump and the ioctl.
    {"another_bridge_id", [](kernel &, kernel_bridge &b) { b.link.bridge_id ^= 1; }},
    {"another_hello_time", [](kernel &, kernel_bridge &b) { b.link.hello_time = 200; }},
    {"another_max_age", [](kernel &, kernel_bridge &b) { b.link.max_age = 2000; }},
    // A pair of zeros, or of a few jiffies, explains several rates.
    {"zero_forward_delay",
     [](kernel &, kernel_bridge &b) { b.raw.forward_delay = b.link.forward_delay = 0; }},
    {"one_jiffy",
     [](kernel &, kernel_bridge &b) {
       b.raw.forward_delay = 1;
       b.link.forward_delay = 0;
     }},
    {"no_kernel_rate",
     [](kernel &, kernel_bridge &b) {
       b.raw.forward_delay = 36;
       b.link.forward_delay = 150;
     }},
};

class UnlearntRate : public KernelClock, public testing::WithParamInterface<unlearnt_case> {};

TEST_P(UnlearntRate, LeavesTheJiffyTimesUnknown) {
  // First a good pair, then the one change, so that the change alone is the reason for the unknown
  // rate.
  make_non_root(state.model.bridges[0], 1000, 400);
  kernel_bridge &b = state.model.bridges[0];
  GetParam().change(state, b);
  ASSERT_EQ(br_init(), 0);
  const bridge_info &info = bridge_list->info;
  expect_rate_unknown(info);
  // The times in force come from the link message and need no rate, so they are right even here,
  // including whatever the case changed in them.
  EXPECT_EQ(hundredths(info.forward_delay), long(b.link.forward_delay));
  EXPECT_EQ(hundredths(info.max_age), long(b.link.max_age));
  EXPECT_EQ(hundredths(info.hello_time), long(b.link.hello_time));
}

INSTANTIATE_TEST_SUITE_P(Table, UnlearntRate,
                         testing::ValuesIn(std::begin(unlearnt_cases), std::end(unlearnt_cases)),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(KernelClock, OwnRootRecordAndNetlinkMustAgree) {
  // The link tells 10 s where the bridge's own record still holds 15 s. A bridge that is its own
  // root should have one and the same value, so the pair is not used.
  state.model.bridges[0].link.forward_delay = 1000;
  ASSERT_EQ(br_init(), 0);
  EXPECT_TRUE(bridge_list->info.kernel_hz_unknown);
}

TEST_F(KernelClock, UnknownRateIsLearntAtALaterRead) {
  make_non_root(state.model.bridges[0], 1000, 400);
  // The link message now carries another identifier than the ioctl's record. Flipping the same bit
  // again below puts it right, and the next read finds the rate. An unknown rate must therefore
  // not be remembered as final.
  state.model.bridges[0].link.bridge_id ^= 1;
  ASSERT_EQ(br_init(), 0);
  EXPECT_TRUE(bridge_list->info.kernel_hz_unknown);
  state.model.bridges[0].link.bridge_id ^= 1;
  ASSERT_EQ(br_refresh(), 0);
  EXPECT_FALSE(bridge_list->info.kernel_hz_unknown);
  expect_seconds(bridge_list->info.forward_delay, 4);
  expect_seconds(bridge_list->info.bridge_max_age, 20);
}

TEST_F(KernelClock, RateOnceFoundServesBridgesThatCannotTellIt) {
  // Bridge 5 is its own root and tells the rate. Bridge 7 has an identifier that does not match
  // and could not tell it alone, yet its 500 jiffies come out as 2 s, because one kernel has one
  // rate for all its bridges.
  add_bridge(7, "br7");
  make_non_root(state.model.bridges[1], 1000, 400);
  state.model.bridges[1].link.bridge_id ^= 1;
  ASSERT_EQ(br_init(), 0);
  ASSERT_STREQ(bridge_list->ifname, "br7");
  EXPECT_FALSE(bridge_list->info.kernel_hz_unknown);
  expect_seconds(bridge_list->info.forward_delay, 4);
  expect_seconds(bridge_list->info.bridge_hello_time, 2);
}

// Puts a scripted helper behind the commands. The process lacks the capability, so a change goes
// to the helper and not to rtnetlink. The reads that come before it still reach the scripted
// kernel, which holds br0 and its port.
class HelperRoute : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    with_br0_and_port3();
    state.helper.capable = false;
    ASSERT_TRUE(script_the_helper());
    setenv("PONTIL_HELPER", "/scripted/helper", 1);
  }

  void TearDown() override {
    // The helper is stopped first, and then each process ever started must be gone: waitpid
    // answers 0 for one still running and its pid for one that ended unreaped, and only -1 says
    // that there is no such child. The variable is removed so that it does not reach the next
    // test.
    br_helper_stop();
    for (pid_t pid : state.helper.spawned)
      EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "not reaped";
    unsetenv("PONTIL_HELPER");
    Seam::TearDown();
  }
};

class HelperWrapper : public HelperRoute, public testing::WithParamInterface<wrapper_case> {};

// Each command reaches the helper as its request, and nothing reaches the kernel; the
// helper's errno value is the command's result.
TEST_P(HelperWrapper, SendsItsRequestToTheHelper) {
  // EBUSY can only come from the helper here, as the scripted kernel would have accepted the
  // change.
  state.helper.script.answers = {EBUSY};
  errno = 0;
  EXPECT_EQ(GetParam().call(&br0, &port3), EBUSY);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(state.control.requests.empty());
  EXPECT_TRUE(state.netlink.changes.empty());
  const auto sent = frames_read();
  ASSERT_EQ(sent.size(), 1u);
  // Both requests are compared in their encoded form, the bytes that go over the channel.
  // Comparing the structures themselves would include padding, whose content is not defined.
  unsigned char got[bh::request_size], expected[bh::request_size];
  bh::encode(sent[0], got);
  bh::encode(GetParam().frame, expected);
  EXPECT_EQ(std::vector<unsigned char>(got, got + sizeof got),
            std::vector<unsigned char>(expected, expected + sizeof expected));
}

TEST_P(HelperWrapper, SucceedsWhenTheHelperDoes) {
  // The refusal above could hide a command that never looks at a success, so each one is run again
  // with the answer 0.
  state.helper.script.answers = {0};
  EXPECT_EQ(GetParam().call(&br0, &port3), 0);
  EXPECT_EQ(frames_read().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, HelperWrapper, testing::ValuesIn(wrapper_cases()),
                         [](const auto &test) { return test.param.name; });

TEST_F(HelperRoute, WithTheCapabilityTheRequestGoesToTheKernel) {
  state.helper.capable = true;
  EXPECT_EQ(br_add_bridge("abc"), 0);
  EXPECT_EQ(state.helper.spawns, 0);
  EXPECT_EQ(state.netlink.changes.size(), 1u);
}

TEST_F(HelperRoute, WithoutAHelperTheRequestGoesToTheKernel) {
  // The variable names a helper, but the access check says that the file is not there. The request
  // then goes to the kernel, whose own refusal is what the caller sees, and no process is started.
  br_sys.access = helper_absent;
  state.netlink.answer.error = EPERM;
  EXPECT_EQ(br_add_bridge("abc"), EPERM);
  EXPECT_EQ(state.helper.spawns, 0);
  EXPECT_EQ(state.netlink.changes.size(), 1u);
}

TEST_F(HelperRoute, AnEmptyHelperVariableMeansNoHelper) {
  // Set but empty is not the same as not set: unset means the place beside the program, empty
  // switches the helper off.
  setenv("PONTIL_HELPER", "", 1);
  EXPECT_EQ(br_add_bridge("abc"), 0);
  EXPECT_EQ(state.helper.spawns, 0);
  EXPECT_EQ(state.netlink.changes.size(), 1u);
}

TEST_F(HelperRoute, WithoutTheVariableTheHelperIsBesideTheProgram) {
  unsetenv("PONTIL_HELPER");
  char exe[4096] = {};
  // readlink does not add a null, so the buffer is zeroed and one byte is kept back. The directory
  // keeps its slash, and the relative path is put right after it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string dir(exe);
  dir.erase(dir.rfind('/') + 1);
  EXPECT_EQ(br_helper_path(), dir + PONTIL_HELPER_FROM_BINDIR);
  EXPECT_STREQ(PONTIL_HELPER_FROM_BINDIR, "../libexec/pontil-bridge-helper");
}

// A helper that exits before its greeting (one started without the capability or without a
// system log) is no helper.
TEST_F(HelperRoute, AHelperThatDoesNotGreetIsPassedBy) {
  // The process is started, ends without a greeting and is given up, after which the same request
  // goes to the kernel. That is sound because nothing had been sent to the helper yet, so the
  // change cannot happen twice.
  state.helper.script.greets = false;
  state.netlink.answer.error = EPERM;
  EXPECT_EQ(br_add_bridge("abc"), EPERM);
  EXPECT_EQ(state.helper.spawns, 1);
  EXPECT_EQ(state.netlink.changes.size(), 1u);
  EXPECT_EQ(br_helper_pid(), -1);
}

TEST_F(HelperRoute, OneHelperServesEveryRequest) {
  // The answers are used up one per request and in order, so the third command getting EEXIST also
  // shows that replies are matched with their requests.
  state.helper.script.answers = {0, 0, EEXIST};
  EXPECT_EQ(br_add_bridge("abc"), 0);
  EXPECT_EQ(br_set_stp_state(&br0, 1), 0);
  EXPECT_EQ(br_add_bridge("abc"), EEXIST);
  EXPECT_EQ(state.helper.spawns, 1);
  EXPECT_EQ(frames_read().size(), 3u);
}

// The helper's words come with its answer, as the kernel's do on the other route.
TEST_F(HelperRoute, TheHelpersWordsReachTheCaller) {
  state.helper.script.answers = {EPERM, 0};
  state.helper.script.words = "the system log is not available";
  // The success after the refusal must leave no text, as on the route through the kernel.
  EXPECT_EQ(br_set_stp_state(&br0, 1), EPERM);
  EXPECT_STREQ(br_failure_text(), "the system log is not available");
  EXPECT_EQ(br_set_stp_state(&br0, 1), 0);
  EXPECT_STREQ(br_failure_text(), "");
}

// Words the protocol does not allow (a terminal's escape) end the helper like any broken reply.
TEST_F(HelperRoute, AReplyWithUnprintableWordsEndsTheHelper) {
  state.helper.script.answers = {EINVAL};
  // The text holds an escape character. It is not passed on, not even escaped: the helper should
  // have done that, so the reply counts as broken, the helper is ended and the caller gets EPROTO
  // without any words.
  state.helper.script.words = "a\x1b[2J";
  EXPECT_EQ(br_set_stp_state(&br0, 1), EPROTO);
  EXPECT_STREQ(br_failure_text(), "");
  EXPECT_EQ(br_helper_pid(), -1);
}

// The request fails with the channel's error, never goes to the kernel instead, and the
// next request starts a new helper.
TEST_F(HelperRoute, AHelperThatDiesFailsThatRequestOnly) {
  // Once a request has been sent, nobody knows whether it was carried out, so it is reported as
  // failed and not repeated on the other route. The second call gets a new process, which makes
  // two starts and two requests read.
  state.helper.script.answers = {dies};
  errno = 0;
  EXPECT_EQ(br_set_path_cost(&port3, 7), EPIPE);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(br_helper_pid(), -1);
  state.helper.script.answers = {0};
  EXPECT_EQ(br_set_path_cost(&port3, 7), 0);
  EXPECT_EQ(state.helper.spawns, 2);
  EXPECT_EQ(frames_read().size(), 2u);
  EXPECT_TRUE(state.netlink.changes.empty());
}

// Writing to a closed channel is EPIPE, not a SIGPIPE that would end the program.
TEST_F(HelperRoute, AHelperGoneBeforeTheRequestIsAnErrorNotASignal) {
  state.helper.script.gone_before_first_request = true;
  EXPECT_EQ(br_add_bridge("abc"), EPIPE);
  EXPECT_TRUE(state.netlink.changes.empty());
}

TEST_F(HelperRoute, AReplyToAnotherRequestEndsTheHelper) {
  // The reply does not belong to the request. After that the channel can no longer be relied on to
  // pair the two, so the helper is ended and not asked again.
  state.helper.script.answers = {garbage};
  EXPECT_EQ(br_set_stp_state(&br0, 0), EPROTO);
  EXPECT_EQ(br_helper_pid(), -1);
}

// The asynchronous form as a main loop drives it: each wait is on br_async_fd, in poll, and
// the commands are run again once br_async_input says the reply is in. between(wait) runs at
// each wait (counted from 1) first; where expire(wait) says so, the caller expires it instead.
struct async_drive {
  int waits = 0;
  std::vector<int> results;  // of the commands' last run, the one that reached its end
};

async_drive drive_async(const std::function<std::vector<int>()> &commands,
                        const std::function<bool(int wait)> &expire = nullptr,
                        const std::function<void(int wait)> &between = nullptr) {
  async_drive d;
  const auto run = [&] { d.results = commands(); };
  // Each pass runs all the commands from the start, so they have to make the same requests in the
  // same order every time. Answers already known are given again, and results is overwritten until
  // a pass gets to the end.
  while (!br_async_run(run)) {
    ++d.waits;
    if (between) between(d.waits);
    if (expire && expire(d.waits)) {
      br_async_expire();
      continue;
    }
    // The descriptor is asked for anew at each wait, since a helper that failed may have been
    // replaced. A reply can arrive in pieces, which is why the inner loop goes back to poll until
    // br_async_input says it is complete. After 5 s without input the drive gives up, and the test
    // then fails on the counts instead of hanging.
    pollfd ready{br_async_fd(), POLLIN, 0};
    do {
      if (poll(&ready, 1, 5000) != 1) return d;
    } while (!br_async_input());
  }
  return d;
}

// Holds when each helper serves a single request before it is expired: waits 1 and 3 are then for
// greetings, 2 and 4 for replies.
bool a_reply_wait(int wait) { return wait % 2 == 0; }

struct async_case {
  const char *name;
  std::vector<int> answers;  // each helper's
  bool expire_replies;
  std::vector<int> results;
  int waits;  // a greeting's for each helper, one per request that went out
  int spawns;
};

// Prints the case's name in place of the bytes of its vectors and pointers, as for wrapper_case.
void PrintTo(const async_case &c, std::ostream *out) { *out << c.name; }

class HelperAsync : public HelperRoute, public testing::WithParamInterface<async_case> {};

// Two changes in one run: each goes out once, whatever the passes, and each command sees its
// own answer; a helper that fails is ended with its request, and the next starts a new one.
TEST_P(HelperAsync, EachRequestGoesOutOnceAndGetsItsAnswer) {
  const async_case &c = GetParam();
  state.helper.script.answers = c.answers;
  // The second command does not depend on the first one's success, so both are sent in all the
  // cases. A new helper starts the list of answers from its beginning, which is why a single entry
  // such as dies serves both.
  const async_drive d = drive_async(
      [this] {
        return std::vector<int>{br_set_stp_state(&br0, 1), br_set_path_cost(&port3, 7)};
      },
      c.expire_replies ? a_reply_wait : nullptr);
  EXPECT_EQ(d.results, c.results);
  EXPECT_EQ(d.waits, c.waits);
  EXPECT_EQ(state.helper.spawns, c.spawns);
  // A helper expired at once may be killed before it read its request.
  if (!c.expire_replies) {
    EXPECT_EQ(frames_read().size(), 2u);
  }
  EXPECT_TRUE(state.netlink.changes.empty()) << "a failed helper's request went to the kernel";
  // With the run at its end there is nothing to wait for, and a main loop must not go on polling a
  // descriptor that may since belong to something else.
  EXPECT_EQ(br_async_fd(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelperAsync,
    testing::Values(async_case{"AllAnswered", {0, EBUSY}, false, {0, EBUSY}, 3, 1},
                    async_case{"Dies", {dies}, false, {EPIPE, EPIPE}, 4, 2},
                    async_case{"Garbage", {garbage}, false, {EPROTO, EPROTO}, 4, 2},
                    async_case{
                        "NeverAnswers", {never_answers}, true, {ETIMEDOUT, ETIMEDOUT}, 4, 2}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(HelperRoute, TheNextRunAfterATimeoutStartsANewHelper) {
  // The first run ends in the timeout and takes its helper with it, so a late answer cannot be
  // read as that of the next request. The second run then starts from nothing.
  state.helper.script.answers = {never_answers};
  EXPECT_EQ(
      drive_async([this] { return std::vector<int>{br_set_stp_state(&br0, 1)}; }, a_reply_wait)
          .results,
      std::vector<int>{ETIMEDOUT});
  EXPECT_EQ(br_helper_pid(), -1);
  state.helper.script.answers = {0};
  EXPECT_EQ(drive_async([this] { return std::vector<int>{br_set_stp_state(&br0, 1)}; }).results,
            std::vector<int>{0});
  EXPECT_EQ(state.helper.spawns, 2);
}

// A helper that does not greet is passed by for the whole run, as by the waiting form.
TEST_F(HelperRoute, ARunWithoutAGreetingGoesToTheKernel) {
  // A single wait, for the greeting that does not come. The second command of the run does not try
  // another helper but goes the same way as the first, so there is one start and two changes sent
  // to the kernel.
  state.helper.script.greets = false;
  const async_drive d = drive_async([this] {
    return std::vector<int>{br_set_stp_state(&br0, 1), br_add_bridge("abc")};
  });
  EXPECT_EQ(d.results, (std::vector<int>{0, 0}));
  EXPECT_EQ(d.waits, 1);
  EXPECT_EQ(state.helper.spawns, 1);
  EXPECT_EQ(state.netlink.changes.size(), 2u);
}

// The later passes meet the bridge gone by the run's own deletion: the answer is the
// helper's, not "no such bridge".
TEST_F(HelperRoute, ABridgeTheRunDeletedIsNotMissing) {
  state.helper.script.answers = {0};
  const async_drive d = drive_async([] { return std::vector<int>{br_del_bridge("br0")}; }, nullptr,
                                    [this](int wait) {
                                      // The second wait is the one for the reply. By then the
                                      // request is out, so the bridge disappears as it would after
                                      // the deletion, and the next pass meets a name that no
                                      // longer exists.
                                      if (wait == 2) state.model.bridges.clear();
                                    });
  EXPECT_EQ(d.results, std::vector<int>{0});
  EXPECT_EQ(frames_read().size(), 1u);
}

class HelperChannel : public HelperRoute {
 protected:
  // Adds control over the waits and signals on the helper's channel, on top of the scripted
  // helper, so that a timeout can be tested without waiting for it.
  void SetUp() override {
    HelperRoute::SetUp();
    script_the_channel();
  }
};

// A helper that never answers fails the request after a bounded wait, is ended, and the
// request never goes to the kernel instead; the next request starts a new helper.
TEST_F(HelperChannel, AHelperThatNeverAnswersFailsTheRequestInBoundedTime) {
  state.helper.script.answers = {0};
  state.helper.channel.silent_after_greeting = true;
  EXPECT_EQ(br_set_stp_state(&br0, 1), ETIMEDOUT);
  EXPECT_EQ(br_helper_pid(), -1);
  EXPECT_TRUE(state.netlink.changes.empty());
  ASSERT_FALSE(state.helper.channel.timeouts.empty());
  // poll takes a negative timeout as a wait without end and 0 as none at all. Each recorded one
  // has to lie above both.
  for (int timeout : state.helper.channel.timeouts) EXPECT_GT(timeout, 0) << "a wait without end";
  state.helper.channel.silent_after_greeting = false;
  state.helper.script.answers = {0};
  EXPECT_EQ(br_set_stp_state(&br0, 1), 0);
  EXPECT_EQ(state.helper.spawns, 2);
}

// A helper still running when its channel is closed is killed and reaped, not left behind.
TEST_F(HelperChannel, AHelperThatDoesNotEndWithItsChannelIsKilled) {
  state.helper.script.answers = {0};
  state.helper.channel.never_exits = true;
  EXPECT_EQ(br_set_stp_state(&br0, 1), 0);
  // The number is read before the stop, which sets it to -1. The one signal recorded must be
  // SIGKILL to exactly this process.
  const pid_t pid = br_helper_pid();
  br_helper_stop();
  EXPECT_EQ(state.helper.channel.signals_sent,
            (std::vector<std::pair<pid_t, int>>{{pid, SIGKILL}}));
  EXPECT_EQ(br_helper_pid(), -1);
}

// A helper that ends with its channel is reaped without a signal.
TEST_F(HelperChannel, AHelperThatEndsWithItsChannelIsNotSignalled) {
  state.helper.script.answers = {0};
  // The usual end: closing the channel is the helper's sign to finish, so no signal is needed.
  EXPECT_EQ(br_set_stp_state(&br0, 1), 0);
  br_helper_stop();
  EXPECT_TRUE(state.helper.channel.signals_sent.empty());
}

// The layer's three rtnetlink exchanges with the kernel on br0 (interface 2) with port 3
// (interface 9), each outcome as text; and datagrams of another sender, each of which would
// change that outcome if the layer believed it.
struct exchange_case {
  // outcome runs the exchange and writes the result in a line, truth is the line it has to give,
  // and forgeries builds datagrams that look like answers but come from someone else.
  const char *name;
  std::function<void(kernel &)> arrange;
  std::function<std::string(bridge *)> outcome;
  std::function<std::deque<std::vector<unsigned char>>(const kernel &)> forgeries;
  std::string truth;
};

// The result's number stands first in the text, so that a test can read it with stoi, and the
// value that the forgery would change follows.
std::string link_times_outcome(bridge *b) {
  br_link_times times = {};
  const int result = br_read_link_times(b->ifindex, &times);
  return std::to_string(result) + " hello time " + std::to_string(times.hello_time);
}

std::string dump_outcome(bridge *b) {
  fdb_ports ports;
  // The port list comes by ioctl and not by netlink, so this step still works when the netlink
  // connect is scripted to fail, and the text then begins with the dump's result.
  if (const int failed = br_read_fdb_ports(b, &ports)) return "ports " + std::to_string(failed);
  std::vector<fdb_entry> table;
  const int result = br_read_fdb_by_dump(b, ports, &table);
  return std::to_string(result) + " entries " + std::to_string(table.size());
}

// Each forgery is well formed and would be accepted if its sender were not looked at: a hello time
// of 9999, an entry in an empty table, or an acknowledgement for a change that the kernel refused.
// The change needs two forged messages, because the link is read before it.
const exchange_case exchanges[] = {
    {"link_times", [](kernel &) {}, link_times_outcome,
     [](const kernel &k) {
       kernel_link forged = k.model.bridges[0].link;
       forged.hello_time = 9999;
       return std::deque<std::vector<unsigned char>>{link_answer(2, forged, 1)};
     },
     "0 hello time 200"},
    {"fdb_dump", [](kernel &k) { k.fdb.dump = {dump_done(0)}; }, dump_outcome,
     [](const kernel &) {
       return std::deque<std::vector<unsigned char>>{dump_part({{1, 9, 2, NUD_NOARP, 0}}),
                                                     dump_done(0)};
     },
     "0 entries 0"},
    // The bridge as it is, then an acknowledgement of the change that the kernel refuses.
    {"change", [](kernel &k) { k.netlink.answer.error = EPERM; },
     [](bridge *b) { return std::to_string(br_set_bridge_hello_time(b, &four_seconds)); },
     [](const kernel &k) {
       return std::deque<std::vector<unsigned char>>{link_answer(2, k.model.bridges[0].link, 1),
                                                     error_answer(0, 2)};
     },
     std::to_string(EPERM)},
};

void PrintTo(const exchange_case &c, std::ostream *out) { *out << c.name; }

class KernelExchange : public BridgeAndPort, public testing::WithParamInterface<exchange_case> {
 protected:
  void SetUp() override {
    // The arrangement works on the bridge that the base sets up, so it has to come second.
    BridgeAndPort::SetUp();
    GetParam().arrange(state);
  }
};

// Its socket is connected to the kernel's address (the only one fake_connect takes) before
// the request.
TEST_P(KernelExchange, AsksOnASocketConnectedToTheKernel) {
  EXPECT_EQ(GetParam().outcome(&br0), GetParam().truth);
  EXPECT_EQ(state.netlink.unconnected_sends, 0);
}

TEST_P(KernelExchange, FailsWithARefusedConnectUnsent) {
  state.netlink.connect_error = ENOBUFS;
  errno = 0;
  // stoi stops at the first character that is no digit, so from a line such as the table's it
  // takes the result alone.
  EXPECT_EQ(std::stoi(GetParam().outcome(&br0)), ENOBUFS);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_TRUE(state.netlink.link_requests.empty() && state.fdb.neigh_requests.empty() &&
              state.netlink.changes.empty());
}

// What another sender queued before the connect is never believed.
TEST_P(KernelExchange, BelievesOnlyTheKernelsDatagrams) {
  // The forged datagrams are already waiting when the exchange begins. Believing them would give a
  // line other than truth, and so would treating them as an error: they have to be passed over
  // until the kernel's own answer comes.
  state.netlink.forged = GetParam().forgeries(state);
  EXPECT_EQ(GetParam().outcome(&br0), GetParam().truth);
}

INSTANTIATE_TEST_SUITE_P(Table, KernelExchange, testing::ValuesIn(exchanges),
                         [](const auto &test) { return std::string(test.param.name); });

// Every way a call of the layer can fail, with the errno value it must answer: refused by
// the kernel, by the helper, by a broken channel to it, or by the layer before any request.
struct failing_call {
  // Like refusal_case, but for calls of the whole layer and on both routes. arrange also decides
  // the route, by giving the process the capability or leaving it without.
  std::string name;
  std::function<void(kernel &)> arrange;
  std::function<int(bridge *, port *)> call;
  int result;
};

void PrintTo(const failing_call &c, std::ostream *out) { *out << c.name; }

// The two values are copied into the lambda, because it runs long after this function has
// returned. The capability is given as well, so that no helper comes between the call and the
// kernel.
std::function<void(kernel &)> kernel_refuses(unsigned long command, int error) {
  return [=](kernel &k) {
    k.helper.capable = true;
    k.control.fail_command = command;
    k.control.fail_nth = 1;
    k.control.fail_errno = error;
  };
}

void kernel_refuses_the_change(kernel &k) {
  k.helper.capable = true;
  k.netlink.answer.error = EPERM;
}

// The capability is left off, as HelperRoute has set it, so the change goes to the scripted
// helper.
std::function<void(kernel &)> helper_answers(int answer) {
  return [=](kernel &k) { k.helper.script.answers = {answer}; };
}

void without_netlink(kernel &k) {
  k.helper.capable = true;
  k.netlink.socket_error = EMFILE;
}

void in_the_kernel(kernel &k) { k.helper.capable = true; }

const timeval negative_time = {-1, 0};

std::vector<failing_call> failing_calls() {
  // The earlier tables are used again, so a new command or a new bad number is tested here without
  // further work. The prefixes and endings keep the names distinct, which GoogleTest requires
  // within one suite.
  std::vector<failing_call> calls;
  for (const wrapper_case &w : wrapper_cases()) {
    calls.push_back({w.name + "_refused_by_the_kernel", kernel_refuses_the_change, w.call, EPERM});
    calls.push_back({w.name + "_without_netlink", without_netlink, w.call, EMFILE});
    calls.push_back({w.name + "_refused_by_the_helper", helper_answers(EBUSY), w.call, EBUSY});
    calls.push_back({w.name + "_helper_died", helper_answers(dies), w.call, EPIPE});
  }
  for (const number_case &n : refused_numbers)
    calls.push_back({n.name, in_the_kernel, n.call, EINVAL});
  for (const time_setter &t : time_setters)
    calls.push_back({std::string("negative_") + t.name, in_the_kernel,
                     [send = t.send](bridge *b, port *) { return send(b, &negative_time); },
                     EINVAL});
  // The calls that the tables do not reach: reads, the start of the layer, and refusals that need
  // no route. Memory can run out at the first allocation because bridge_list is empty here, as br0
  // and port3 are records of the fixture, so a refresh has to build everything.
  const std::vector<failing_call> others = {
      // Refused before either route: no helper is started, no request made.
      {"add_bridge_sixteen_bytes", [](kernel &) {},
       [](bridge *, port *) { return br_add_bridge("abcdefghijklmnop"); }, EINVAL},
      {"del_bridge_sixteen_bytes", in_the_kernel,
       [](bridge *, port *) { return br_del_bridge("abcdefghijklmnop"); }, EINVAL},
      {"del_bridge_of_no_name", [](kernel &) {},
       [](bridge *, port *) { return br_del_bridge("nosuch"); }, ENXIO},
      {"gc_interval", [](kernel &) {},
       [](bridge *b, port *) { return br_set_gc_interval(b, &four_seconds); }, EOPNOTSUPP},
      {"helper_answers_another_request", helper_answers(garbage),
       [](bridge *b, port *) { return br_set_stp_state(b, 0); }, EPROTO},
      {"helper_gone_before_the_request",
       [](kernel &k) { k.helper.script.gone_before_first_request = true; },
       [](bridge *, port *) { return br_add_bridge("abc"); }, EPIPE},
      {"bridge_request_to_a_veth", in_the_kernel,
       [](bridge *, port *) { return on_bridge(7, hello_time); }, EOPNOTSUPP},
      {"init_without_a_socket",
       [](kernel &) { br_sys.socket = [](int, int, int) { return fail(EMFILE); }; },
       [](bridge *, port *) { return br_init(); }, EMFILE},
      {"refresh_dump_refused", [](kernel &k) { k.netlink.link_dump_error = EOPNOTSUPP; },
       [](bridge *, port *) { return br_refresh(); }, EOPNOTSUPP},
      // Allocations run the bridge br0, its port.
      {"refresh_bridge_record_out_of_memory", [](kernel &k) { k.model.failing_allocation = 1; },
       [](bridge *, port *) { return br_refresh(); }, ENOMEM},
      {"refresh_port_record_out_of_memory", [](kernel &k) { k.model.failing_allocation = 2; },
       [](bridge *, port *) { return br_refresh(); }, ENOMEM},
      {"port_list_refused", [](kernel &k) { k.netlink.link_dump_error = EPERM; },
       [](bridge *b, port *) { return br_make_port_list(b); }, EPERM},
      {"port_status_of_no_interface", [](kernel &k) { k.model.names.erase(9); },
       [](bridge *, port *p) { return br_read_port_info(p); }, ENODEV},
      {"port_status_of_no_port", [](kernel &k) { k.model.bridges[0].ports.clear(); },
       [](bridge *, port *p) { return br_read_port_info(p); }, EINVAL},
      // br_read_fdb answers the negated value.
      {"fdb_refused", kernel_refuses(BRCTL_GET_FDB_ENTRIES, ENODEV),
       [](bridge *b, port *) {
         // The sign is turned round so that this call fits the table, where a result is compared
         // with a positive errno value.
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
      {"link_times_of_no_bridge", [](kernel &k) { k.model.bridges[0].link.kind = "veth"; },
       [](bridge *, port *) {
         // Asked by index, with br0's interface 2 written out, because the record passed to the
         // call plays no part.
         br_link_times times;
         return br_read_link_times(2, &times);
       },
       EPROTO},
      {"link_times_longer_than_read", [](kernel &k) { k.model.bridges[0].link.padding = 40000; },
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
  // The arrangement comes before errno is set, as it may itself make calls that change it.
  GetParam().arrange(state);
  errno = EDOM;  // no case's answer, so a path that leaves errno alone shows
  EXPECT_EQ(GetParam().call(&br0, &port3), GetParam().result);
  EXPECT_EQ(errno, GetParam().result);
}

// The list is built when the tests are registered, before any fixture exists, so the cases can
// hold functions to be run later but no pointer to a kernel or a record.
INSTANTIATE_TEST_SUITE_P(Table, FailingCall, testing::ValuesIn(failing_calls()),
                         [](const auto &test) { return test.param.name; });

}  // namespace
