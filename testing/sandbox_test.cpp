// Tests of the case fixture: each case leaves nothing behind that keeps an earlier case's
// namespace or its sysfs, whatever /sys it asked for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "gtest_main.h"
#include "privilege.h"
#include "sandbox.h"

namespace {

using sandbox::sys_view;

// The mounts on /sys: the host's, and above it the sysfs of each namespace still mounted.
int sys_mounts() {
  std::ifstream mountinfo("/proc/self/mountinfo");
  int count = 0;
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    count += mount_point == "/sys";
  }
  return count;
}

// Each view after a case with its own sysfs, and the mounts on /sys it leaves compared with
// such a case: its own taken off (host), kept (previous), or replaced by a new one (own).
struct view_case {
  const char *name;
  sys_view view;
  int mounts_beyond_a_case;
};

const view_case view_cases[] = {
    {"own", sys_view::own, 0},
    {"previous", sys_view::previous, 0},
    {"host", sys_view::host, -1},
};

void PrintTo(const view_case &c, std::ostream *out) { *out << c.name; }

class NextCase : public testing::TestWithParam<view_case> {};

TEST_P(NextCase, TakesThePreviousSysfsOffUnlessAskedToKeepIt) {
  ASSERT_EQ(sandbox::enter_fresh_netns(sys_view::own), "");
  const int one_case = sys_mounts();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(sandbox::enter_fresh_netns(GetParam().view), "");
    EXPECT_EQ(sys_mounts(), one_case + GetParam().mounts_beyond_a_case) << "entry " << i;
  }
  ASSERT_EQ(sandbox::enter_fresh_netns(sys_view::own), "");
  EXPECT_EQ(sys_mounts(), one_case);
}

INSTANTIATE_TEST_SUITE_P(Views, NextCase, testing::ValuesIn(view_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// A veth pair with one end in a case's namespace and the other in a namespace held apart
// tells whether the case's namespace lives: the kernel removes a namespace's devices as it
// goes, and a veth pair goes with either end.
class witness {
 public:
  // Joins the current namespace to the witness's; false if that failed.
  bool join_current() const {
    return holder_.pid() > 0 && sandbox::run("ip link add wt0 type veth peer name wt1 netns " +
                                             std::to_string(holder_.pid())) == 0;
  }

  bool joined() const { return holder_.run("ip link show wt1 >/dev/null 2>&1") == 0; }

 private:
  sandbox::netns_holder holder_;
};

// The bridge layer's control socket keeps its namespace alive; the next case lets it go.
TEST(NextBridgeCase, LetsThePreviousNamespaceGo) {
  witness w;
  ASSERT_EQ(sandbox::enter_bridge_case(), "");
  ASSERT_GE(br_socket_fd, 0);
  ASSERT_TRUE(w.join_current());
  ASSERT_TRUE(w.joined());
  ASSERT_EQ(sandbox::enter_bridge_case(), "");
  EXPECT_TRUE(sandbox::wait_until([&w] { return !w.joined(); }, std::chrono::seconds(10)))
      << "the previous case's namespace is still alive";
  sandbox::release_bridge_layer();
}

// A child's text comes back whole; one that throws or ends early says so, and the test that
// forked it goes on in the parent only.
TEST(InChild, TellsAChildThatDidNotFinish) {
  const struct {
    const char *name;
    std::function<std::string()> what;
    std::string text;
  } cases[] = {
      {"answers", [] { return std::string("done"); }, "done"},
      {"throws", []() -> std::string { throw std::runtime_error("boom"); },
       "the child threw: boom\n(the child did not finish)"},
      {"ends early", []() -> std::string { _exit(3); }, "\n(the child did not finish)"},
  };
  const pid_t parent = getpid();
  for (const auto &c : cases) {
    EXPECT_EQ(sandbox::in_child(c.what), c.text) << c.name;
    ASSERT_EQ(getpid(), parent) << c.name;
  }
}

TEST(InTestChild, TellsAnExpectationThatFailedInTheChild) {
  EXPECT_EQ(sandbox::in_test_child([] { return std::string("done"); }), "done");
  EXPECT_EQ(sandbox::in_test_child([] {
              ADD_FAILURE() << "expected here, in the child only";
              return std::string("done");
            }),
            "done\n(an expectation failed in the child)");
}

}  // namespace

int main(int argc, char **argv) { return sandbox::gtest_main(argc, argv); }

// Only the helper is ever given a capability: a GUI or any other program is refused before
// anything is copied.
TEST(CapableCopy, RefusesEveryProgramButTheHelper) {
  for (const char *program :
       {"/usr/bin/true", "/tmp/pontil", "/tmp/pontil-bridge-helperX", "pontil-bridge-helper"}) {
    std::string why;
    EXPECT_EQ(sandbox::capable_copy(program, sandbox::installed_helper_caps, &why), "") << program;
    EXPECT_NE(why.find("only pontil-bridge-helper"), std::string::npos) << program << ": " << why;
  }
}
