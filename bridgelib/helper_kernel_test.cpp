// Tests of the bridge layer in a process without privilege, which changes bridges through a
// copy of pontil-bridge-helper with its file capabilities, on the real kernel; and of the two
// routes, the helper's and a process's own with CAP_NET_ADMIN, side by side.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "gtest_main.h"
#include "helper_client.h"
#include "kernel_view.h"
#include "privilege.h"

namespace {

std::string capable_helper, plain_helper;

using kernel_view::sysfs;

// Lines that the user's process reports, one per step.
using report = std::string;

void say(report *r, const std::string &what, const std::string &value) {
  *r += what + ": " + value + "\n";
}

void say(report *r, const std::string &what, int value) { say(r, what, std::to_string(value)); }

// A command's result, with the words that came with a failure.
std::string outcome(int result) {
  const std::string words = br_failure_text();
  return std::to_string(result) + (words.empty() ? "" : " (" + words + ")");
}

// Runs steps in a child that has become the test user (a member of the helper's group or
// not), with PONTIL_HELPER naming helper, the bridge layer started afresh and a system log of
// its own that a reader empties; returns its report.
report as_user(bool member, const std::string &helper,
               const std::function<void(report *, sandbox::log_reader &)> &steps) {
  return sandbox::in_child([&] {
    int listener = -1;
    report r = sandbox::private_dev_log(&listener);
    if (r.empty()) r = sandbox::become_user(member);
    setenv("PONTIL_HELPER", helper.c_str(), 1);
    sandbox::log_reader log(listener);
    if (r.empty() && sandbox::restart_bridge_layer() == 0) steps(&r, log);
    br_helper_stop();
    return r;
  });
}

report as_user(bool member, const std::string &helper, const std::function<void(report *)> &steps) {
  return as_user(member, helper, [&](report *r, sandbox::log_reader &) { steps(r); });
}

struct port *port_named(const char *bridge_name, const char *interface) {
  br_refresh();
  struct bridge *br = br_find_bridge(bridge_name);
  return br ? br_find_port(br, interface) : nullptr;
}

class UnprivilegedLayer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox::enter_bridge_case(), "");
    sandbox::make_veth({"v1", "v1p"});
    sandbox::must("ip link add keep0 type bridge");
  }
};

const timeval four_seconds = {4, 0};
const timeval three_seconds = {3, 0};
const timeval twelve_seconds = {12, 0};
const timeval ageing = {123, 0};
const unsigned char station[6] = {0x02, 0, 0, 0, 0, 0x01};

std::string bridge_field(const std::string &field) {
  return sandbox::capture("ip -d -j link show pb0 | grep -o '\"" + field + "\":[^,}]*'");
}

std::string port_fields() {
  return sandbox::capture(
      "bridge -d -j link show dev v1 | grep -o "
      "'\"\\(learning\\|flood\\|mcast_flood\\|bcast_flood\\|hairpin\\|isolated\\|guard\\|root_"
      "block\\|neigh_suppress\\|fastleave\\|mcast_to_unicast\\)\":[a-z]*' | tr '\\n' ' '");
}

// How many lines of the forwarding table hold text.
std::string entries(const std::string &text) {
  const std::string count = sandbox::capture("bridge fdb show br pb0 | grep -c '" + text + "'");
  return count.substr(0, count.find('\n'));
}

bool link_up(const char *name) {
  return sandbox::capture(std::string("ip -j link show ") + name).find("\"UP\"") !=
         std::string::npos;
}

// Every command of the layer, each followed by what the kernel then holds: the same on both
// routes.
void every_change(report *r) {
  say(r, "add", br_add_bridge("pb0"));
  br_refresh();
  struct bridge *br = br_find_bridge("pb0");
  if (!br) return say(r, "pb0", "missing");
  say(r, "forward delay", br_set_bridge_forward_delay(br, &four_seconds));
  say(r, "hello time", br_set_bridge_hello_time(br, &three_seconds));
  say(r, "max age", br_set_bridge_max_age(br, &twelve_seconds));
  say(r, "ageing time", br_set_ageing_time(br, &ageing));
  say(r, "stp", br_set_stp_state(br, 1));
  say(r, "priority", br_set_bridge_priority(br, 0x1000));
  for (const char *attr :
       {"forward_delay", "hello_time", "max_age", "ageing_time", "stp_state", "priority"})
    say(r, attr, sysfs(std::string("pb0/bridge/") + attr));
  say(r, "snooping", br_set_bridge_option(br, BR_OPT_MCAST_SNOOPING, 0));
  say(r, "querier", br_set_bridge_option(br, BR_OPT_MCAST_QUERIER, 1));
  say(r, "group mask", br_set_bridge_option(br, BR_OPT_GROUP_FWD_MASK, 8));
  say(r, "no link-local learning", br_set_bridge_option(br, BR_OPT_NO_LL_LEARN, 1));
  for (const char *field :
       {"mcast_snooping", "mcast_querier", "group_fwd_mask", "no_linklocal_learn"})
    *r += bridge_field(field);
  say(r, "up", br_set_link_up(br, 1));
  say(r, "is up", link_up("pb0") ? "yes" : "no");
  say(r, "attach", br_add_interface(br, int(if_nametoindex("v1"))));
  say(r, "master", sysfs("v1/brport/bridge/ifindex") == sysfs("pb0/ifindex") ? "pb0" : "?");
  struct port *p = port_named("pb0", "v1");
  if (!p) return say(r, "port", "missing");
  br = p->parent;  // the model was read again
  say(r, "port priority", br_set_port_priority(p, 40));
  say(r, "path cost", br_set_path_cost(p, 250));
  say(r, "port attrs", sysfs("v1/brport/priority") + " " + sysfs("v1/brport/path_cost"));
  for (br_port_flag flag :
       {BR_PORT_LEARNING, BR_PORT_UNICAST_FLOOD, BR_PORT_MCAST_FLOOD, BR_PORT_BCAST_FLOOD})
    say(r, "flag " + std::to_string(flag), br_set_port_flag(p, flag, 0));
  for (br_port_flag flag :
       {BR_PORT_HAIRPIN, BR_PORT_ISOLATED, BR_PORT_BPDU_GUARD, BR_PORT_ROOT_BLOCK,
        BR_PORT_NEIGH_SUPPRESS, BR_PORT_FAST_LEAVE, BR_PORT_MCAST_TO_UCAST})
    say(r, "flag " + std::to_string(flag), br_set_port_flag(p, flag, 1));
  say(r, "flags", port_fields());
  say(r, "port up", br_set_port_link_up(p, 1));
  say(r, "port is up", link_up("v1") ? "yes" : "no");
  say(r, "static entry", br_add_fdb_entry(p, station));
  say(r, "entries", entries("02:00:00:00:00:01 dev v1 master pb0 static"));
  say(r, "flush", br_flush_fdb(br));
  say(r, "entries after the flush", entries("02:00:00:00:00:01"));
  say(r, "entry deleted", br_del_fdb_entry(p, station));
  say(r, "entries left", entries("02:00:00:00:00:01"));
  say(r, "port down", br_set_port_link_up(p, 0));
  say(r, "detach", br_del_interface(br, int(if_nametoindex("v1"))));
  say(r, "detached", sysfs("v1/brport/port_no").empty() ? "yes" : "no");
  say(r, "delete while up", br_del_bridge("pb0"));
  say(r, "down", br_set_link_up(br, 0));
  say(r, "delete", br_del_bridge("pb0"));
  say(r, "gone", if_nametoindex("pb0") == 0 ? "yes" : "no");
}

const report every_change_made =
    "add: 0\n"
    "forward delay: 0\nhello time: 0\nmax age: 0\nageing time: 0\nstp: 0\npriority: 0\n"
    "forward_delay: 400\nhello_time: 300\nmax_age: 1200\nageing_time: 12300\n"
    "stp_state: 1\npriority: 4096\n"
    "snooping: 0\nquerier: 0\ngroup mask: 0\nno link-local learning: 0\n"
    "\"mcast_snooping\":0\n\"mcast_querier\":1\n\"group_fwd_mask\":\"0x8\"\n"
    "\"no_linklocal_learn\":1\n"
    "up: 0\nis up: yes\n"
    "attach: 0\nmaster: pb0\n"
    "port priority: 0\npath cost: 0\nport attrs: 40 250\n"
    "flag 0: 0\nflag 1: 0\nflag 2: 0\nflag 3: 0\n"
    "flag 4: 0\nflag 5: 0\nflag 6: 0\nflag 7: 0\nflag 8: 0\nflag 9: 0\nflag 10: 0\n"
    "flags: \"hairpin\":true \"guard\":true \"root_block\":true \"fastleave\":true "
    "\"learning\":false \"flood\":false \"mcast_flood\":false \"bcast_flood\":false "
    "\"mcast_to_unicast\":true \"neigh_suppress\":true \"isolated\":true \n"
    "port up: 0\nport is up: yes\n"
    "static entry: 0\nentries: 1\n"
    "flush: 0\nentries after the flush: 1\n"
    "entry deleted: 0\nentries left: 0\n"
    "port down: 0\n"
    "detach: 0\ndetached: yes\n"
    "delete while up: " +
    std::to_string(EBUSY) +
    "\n"
    "down: 0\n"
    "delete: 0\ngone: yes\n";

TEST_F(UnprivilegedLayer, AMemberChangesEverythingThroughTheHelper) {
  const auto steps = [](report *r) {
    say(r, "CapEff", sandbox::status_field(getpid(), "CapEff"));
    every_change(r);
    say(r, "helper CapPrm", sandbox::status_field(br_helper_pid(), "CapPrm"));
    say(r, "helper CapEff", sandbox::status_field(br_helper_pid(), "CapEff"));
    say(r, "still CapEff", sandbox::status_field(getpid(), "CapEff"));
  };
  EXPECT_EQ(as_user(true, capable_helper, steps),
            "CapEff: 0000000000000000\n" + every_change_made +
                "helper CapPrm: 0000000020001000\nhelper CapEff: 0000000000000000\n"
                "still CapEff: 0000000000000000\n");
}

// The same commands made by a process that holds CAP_NET_ADMIN itself, which needs no helper.
TEST_F(UnprivilegedLayer, AProcessWithTheCapabilityMakesEveryChangeItself) {
  EXPECT_EQ(sandbox::in_child([] {
              report r;
              setenv("PONTIL_HELPER", "/nonexistent/helper", 1);
              if (sandbox::restart_bridge_layer() == 0) every_change(&r);
              say(&r, "helper", br_helper_pid());
              return r;
            }),
            every_change_made + "helper: -1\n");
}

// The kernel's own refusal, as before the helper: for the outsider the helper is not
// executable, and a helper without its capability never greets.
TEST_F(UnprivilegedLayer, WithoutAUsableHelperTheKernelRefuses) {
  const auto refused = [](report *r) {
    say(r, "add", br_add_bridge("pb0"));
    say(r, "delete", br_del_bridge("keep0"));
    br_refresh();
    struct bridge *br = br_find_bridge("keep0");
    if (!br) return say(r, "keep0", "missing");
    say(r, "attach", br_add_interface(br, int(if_nametoindex("v1"))));
    say(r, "stp", br_set_stp_state(br, 1));
    say(r, "hello time", br_set_bridge_hello_time(br, &three_seconds));
    say(r, "up", br_set_link_up(br, 1));
    say(r, "helper", br_helper_pid());
  };
  const std::string eperm = std::to_string(EPERM);
  const report expected = "add: " + eperm + "\ndelete: " + eperm + "\nattach: " + eperm +
                          "\nstp: " + eperm + "\nhello time: " + eperm + "\nup: " + eperm +
                          "\nhelper: -1\n";
  const std::string before = sandbox::capture("ip -d link show");
  EXPECT_EQ(as_user(false, capable_helper, refused), expected);
  EXPECT_EQ(as_user(true, plain_helper, refused), expected);
  EXPECT_EQ(sandbox::capture("ip -d link show"), before);
}

// The request that meets a dead helper fails with the channel's error; the next one starts
// a new helper, and no dead helper is left unreaped.
TEST_F(UnprivilegedLayer, AHelperThatDiesIsReplaced) {
  const auto steps = [](report *r) {
    br_refresh();
    struct bridge *br = br_find_bridge("keep0");
    if (!br) return say(r, "keep0", "missing");
    say(r, "first", br_set_stp_state(br, 1));
    const pid_t first = br_helper_pid();
    kill(first, SIGKILL);
    const int error = br_set_stp_state(br, 0);
    say(r, "after the kill", error == EPIPE || error == ECONNRESET ? "channel error" : "?");
    say(r, "reaped", waitpid(first, nullptr, WNOHANG) == -1 && errno == ECHILD ? "yes" : "no");
    say(r, "again", br_set_stp_state(br, 0));
    say(r, "new helper", br_helper_pid() != first && br_helper_pid() > 0 ? "yes" : "no");
    say(r, "stp_state", sysfs("keep0/bridge/stp_state"));
  };
  EXPECT_EQ(as_user(true, capable_helper, steps),
            "first: 0\nafter the kill: channel error\nreaped: yes\nagain: 0\nnew helper: yes\n"
            "stp_state: 0\n");
}

// A log that takes no line refuses the change, and the helper's words say why.
TEST_F(UnprivilegedLayer, ALogThatTakesNothingRefusesTheChangeWithItsReason) {
  const auto steps = [](report *r, sandbox::log_reader &log) {
    say(r, "first", outcome(br_add_bridge("pb0")));
    log.stop();
    const int flood = sandbox::flood_dev_log();
    if (flood < 0) return say(r, "flood", "no log");
    say(r, "full", outcome(br_add_bridge("pb1")));
    say(r, "made", if_nametoindex("pb1") == 0 ? "no" : "yes");
    close(flood);
  };
  EXPECT_EQ(as_user(true, capable_helper, steps),
            "first: 0\nfull: " + std::to_string(EPERM) +
                " (the system log is not available)\nmade: no\n");
}

// The commands that the kernel or its bridge ioctls refused, each refusing nothing but
// itself: the same answer, with the same words, through the helper as straight to the kernel.
std::vector<std::string> refusals() {
  br_refresh();
  struct bridge *br0 = br_find_bridge("br0");
  struct bridge *br9 = br_find_bridge("br9");
  struct port *v0 = br0 ? br_find_port(br0, "v0") : nullptr;
  if (!br0 || !br9 || !v0) return {"no bridges"};
  struct bridge lo = {};
  lo.ifindex = int(if_nametoindex("lo"));
  struct port v1 = {nullptr, 1, int(if_nametoindex("v1")), br9, {}, {}};
  const timeval one_second = {1, 0};
  const std::function<int()> commands[] = {
      [&] { return br_add_bridge("br0"); },
      [&] { return br_del_bridge("v1"); },
      [&] { return br_del_bridge("nosuch"); },
      [&] { return br_del_bridge("up0"); },
      [&] { return br_add_interface(br9, v0->ifindex); },
      [&] { return br_add_interface(br0, br9->ifindex); },
      [&] { return br_add_interface(br0, 999); },
      [&] { return br_del_interface(br0, v1.ifindex); },
      [&] { return br_set_bridge_max_age(br0, &one_second); },
      [&] { return br_set_bridge_hello_time(&lo, &one_second); },
      [&] { return br_set_gc_interval(br0, &one_second); },
      [&] { return br_set_port_priority(v0, 64); },
      [&] { return br_set_path_cost(v0, 0); },
      [&] { return br_set_port_flag(&v1, BR_PORT_LEARNING, 0); },
      [&] { return br_set_bridge_option(br0, BR_OPT_GROUP_FWD_MASK, 1); },
      [&] { return br_del_fdb_entry(v0, station); },
  };
  std::vector<std::string> results;
  for (const auto &command : commands) results.push_back(outcome(command()));
  return results;
}

TEST_F(UnprivilegedLayer, BothRoutesGiveTheSameAnswers) {
  sandbox::must("ip link add br0 type bridge && ip link add br9 type bridge");
  sandbox::must("ip link add up0 type bridge && ip link set up0 up");
  sandbox::make_veth({"v0", "v0p", "br0"});
  const auto kernel_state = [] {
    return sandbox::capture("ip -j link show; bridge -j link show; bridge -j fdb show");
  };
  const std::string before = kernel_state();
  std::vector<std::string> direct;
  for (const std::string &line : refusals()) direct.push_back(line);
  std::vector<std::string> expected = {
      std::to_string(EEXIST),     std::to_string(EPERM),
      std::to_string(ENXIO),      std::to_string(EBUSY),
      std::to_string(EBUSY),      std::to_string(ELOOP) + " (Can not enslave a bridge to a bridge)",
      std::to_string(ENODEV),     std::to_string(EINVAL),
      std::to_string(ERANGE),     std::to_string(EOPNOTSUPP),
      std::to_string(EOPNOTSUPP), std::to_string(ERANGE),
      std::to_string(ERANGE),     std::to_string(EINVAL),
      std::to_string(EINVAL),     std::to_string(ENOENT)};
  EXPECT_EQ(direct, expected);
  std::string joined;
  for (const std::string &line : expected) joined += line + "\n";
  EXPECT_EQ(as_user(true, capable_helper,
                    [](report *r) {
                      for (const std::string &line : refusals()) *r += line + "\n";
                      if (br_helper_pid() <= 0) *r += "no helper\n";
                    }),
            joined);
  EXPECT_EQ(kernel_state(), before);
}

// What iproute2 shows of the link of that index, but its name.
std::string shown_without_name(int index) {
  const std::function<std::string(const kernel_view::json &)> text =
      [&](const kernel_view::json &j) {
        std::string out = j.text;
        if (j.flag) out += "true";
        for (const kernel_view::json &item : j.items) out.append("[").append(text(item)) += ']';
        for (const auto &[key, value] : j.members)
          if (key != "ifname") out.append(key).append("{").append(text(value)) += '}';
        return out;
      };
  const kernel_view::json links = kernel_view::ip_links("");
  for (const kernel_view::json &link : links.items)
    if (link["ifindex"].integer() == index) return text(link);
  return "no link";
}

// Renames the link of that index over rtnetlink; false when the kernel refused.
bool rename_link(int fd, int index, const char *name) {
  struct {
    nlmsghdr header;
    ifinfomsg link;
    rtattr attribute;
    char name[IFNAMSIZ];
  } message = {};
  message.header = {sizeof message, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, 0, 0};
  message.link.ifi_index = index;
  message.attribute = {uint16_t(RTA_LENGTH(std::strlen(name) + 1)), IFLA_IFNAME};
  std::strcpy(message.name, name);
  char answer[1024];
  return send(fd, &message, sizeof message, 0) == ssize_t(sizeof message) &&
         recv(fd, answer, sizeof answer, 0) > 0;
}

// The name in a request's log line is what the kernel called the index then: with names
// swapped between a bridge and a veth while requests run, a request that meets the veth's
// index is refused before it is asked, and no line that comes before a kernel request
// names it. The layer, the helper and the kernel all address the index, never the name.
TEST_F(UnprivilegedLayer, NamesSwappedBetweenABridgeAndAVethNeverLeadARequestToTheVeth) {
  sandbox::must("ip link add sa type bridge");
  sandbox::make_veth({"sb", "sbp"});
  const int bridge = int(if_nametoindex("sa")), veth = int(if_nametoindex("sb"));
  const std::string veth_before = shown_without_name(veth);
  // The swaps run as root beside the user's requests, once the user's bridge layer has read
  // its model, until the test ends them.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t swapper = fork();
  if (swapper == 0) {
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(1);
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    while (rename_link(fd, bridge, "sx") && rename_link(fd, veth, "sa") &&
           rename_link(fd, bridge, "sb") && rename_link(fd, veth, "sx") &&
           rename_link(fd, bridge, "sa") && rename_link(fd, veth, "sb")) {
    }
    _exit(1);
  }
  close(go[0]);
  const report got = as_user(true, capable_helper, [&](report *r, sandbox::log_reader &log) {
    if (write(go[1], "", 1) != 1) return say(r, "swaps", "not started");
    int to_bridge = 0, to_veth = 0, other = 0;
    const timeval times[2] = {{2, 0}, {3, 0}};
    for (int i = 0; i < 1000; ++i) {
      const char *name = i % 2 ? "sa" : "sb";
      // As a caller that looked the name up a moment before.
      struct bridge looked_up = {};
      looked_up.ifindex = br_interface_index(name);
      const int result = br_set_bridge_hello_time(&looked_up, &times[i % 2]);
      if (looked_up.ifindex == bridge && result == 0)
        ++to_bridge;
      else if (looked_up.ifindex == veth && result == EOPNOTSUPP)
        ++to_veth;
      else if (looked_up.ifindex != 0)
        ++other;
      // As the windows do: the bridge of that name in the model, which holds only bridges.
      br_refresh();
      struct bridge *listed = br_find_bridge(name);
      if (listed && (listed->ifindex != bridge || br_set_stp_state(listed, i % 2) != 0)) ++other;
    }
    say(r, "requests met the bridge and the veth both",
        to_bridge > 0 && to_veth > 0 ? "yes" : "no");
    say(r, "other outcomes", other);
    log.stop();
    const std::string veth_index = "(index " + std::to_string(veth) + ")";
    int asked_of_veth = 0, refused_for_veth = 0;
    for (const std::string &line : log.lines()) {
      if (line.find(veth_index) == std::string::npos) continue;
      const bool refusal = line.find(": refused: Operation not supported") != std::string::npos;
      refused_for_veth += refusal;
      asked_of_veth += !refusal;
    }
    say(r, "lines before a request to the veth", asked_of_veth);
    say(r, "refusals logged for the veth", refused_for_veth == to_veth ? "each" : "not each");
    std::printf("name swaps: %d requests to the bridge made, %d to the veth refused\n", to_bridge,
                to_veth);
    std::fflush(stdout);
  });
  close(go[1]);
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  EXPECT_EQ(got,
            "requests met the bridge and the veth both: yes\n"
            "other outcomes: 0\n"
            "lines before a request to the veth: 0\n"
            "refusals logged for the veth: each\n");
  EXPECT_EQ(shown_without_name(veth), veth_before);
}

}  // namespace

int main(int argc, char **argv) {
  const sandbox::helper_copy capable(HELPER_BINARY), plain(HELPER_BINARY, "");
  capable_helper = capable.path;
  plain_helper = plain.path;
  return sandbox::gtest_main(argc, argv, capable.why.empty() ? plain.why : capable.why);
}
