// Tests of the bridge layer in a process without privilege, which changes bridges through a
// copy of pontil-bridge-helper with its file capabilities, on the real kernel.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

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

// Runs steps in a child that has become the test user (a member of the helper's group or
// not), with PONTIL_HELPER naming helper and the bridge layer started afresh; returns its
// report.
report as_user(bool member, const std::string &helper, const std::function<void(report *)> &steps) {
  return sandbox::in_child([&] {
    report r = sandbox::become_user(member);
    setenv("PONTIL_HELPER", helper.c_str(), 1);
    if (r.empty() && sandbox::restart_bridge_layer() == 0) steps(&r);
    br_helper_stop();
    return r;
  });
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

// Every command of the layer, each followed by what the kernel then holds.
void every_change(report *r) {
  say(r, "CapEff", sandbox::status_field(getpid(), "CapEff"));
  say(r, "add", br_add_bridge("pb0"));
  br_refresh();
  struct bridge *br = br_find_bridge("pb0");
  if (!br) return say(r, "pb0", "missing");
  say(r, "helper CapEff", sandbox::status_field(br_helper_pid(), "CapEff"));
  say(r, "forward delay", br_set_bridge_forward_delay(br, &four_seconds));
  say(r, "hello time", br_set_bridge_hello_time(br, &three_seconds));
  say(r, "max age", br_set_bridge_max_age(br, &twelve_seconds));
  say(r, "ageing time", br_set_ageing_time(br, &ageing));
  say(r, "stp", br_set_stp_state(br, 1));
  say(r, "priority", br_set_bridge_priority(br, 0x1000));
  for (const char *attr :
       {"forward_delay", "hello_time", "max_age", "ageing_time", "stp_state", "priority"})
    say(r, attr, sysfs(std::string("pb0/bridge/") + attr));
  say(r, "attach", br_add_interface(br, int(if_nametoindex("v1"))));
  say(r, "master", sysfs("v1/brport/bridge/ifindex") == sysfs("pb0/ifindex") ? "pb0" : "?");
  struct port *p = port_named("pb0", "v1");
  if (!p) return say(r, "port", "missing");
  say(r, "port priority", br_set_port_priority(p, 40));
  say(r, "path cost", br_set_path_cost(p, 250));
  say(r, "port attrs", sysfs("v1/brport/priority") + " " + sysfs("v1/brport/path_cost"));
  br = br_find_bridge("pb0");
  say(r, "detach", br_del_interface(br, int(if_nametoindex("v1"))));
  say(r, "detached", sysfs("v1/brport/port_no").empty() ? "yes" : "no");
  say(r, "delete", br_del_bridge("pb0"));
  say(r, "gone", if_nametoindex("pb0") == 0 ? "yes" : "no");
}

TEST_F(UnprivilegedLayer, AMemberChangesEverythingThroughTheHelper) {
  EXPECT_EQ(as_user(true, capable_helper, every_change),
            "CapEff: 0000000000000000\n"
            "add: 0\n"
            "helper CapEff: 0000000000001000\n"
            "forward delay: 0\nhello time: 0\nmax age: 0\nageing time: 0\nstp: 0\npriority: 0\n"
            "forward_delay: 400\nhello_time: 300\nmax_age: 1200\nageing_time: 12300\n"
            "stp_state: 1\npriority: 4096\n"
            "attach: 0\nmaster: pb0\n"
            "port priority: 0\npath cost: 0\nport attrs: 40 250\n"
            "detach: 0\ndetached: yes\n"
            "delete: 0\ngone: yes\n");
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
    say(r, "helper", br_helper_pid());
  };
  const std::string eperm = std::to_string(EPERM);
  const report expected = "add: " + eperm + "\ndelete: " + eperm + "\nattach: " + eperm +
                          "\nstp: " + eperm + "\nhello time: " + eperm + "\nhelper: -1\n";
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

}  // namespace

int main(int argc, char **argv) {
  const sandbox::helper_copy capable(HELPER_BINARY), plain(HELPER_BINARY, "");
  capable_helper = capable.path;
  plain_helper = plain.path;
  return sandbox::gtest_main(argc, argv, capable.why.empty() ? plain.why : capable.why);
}
