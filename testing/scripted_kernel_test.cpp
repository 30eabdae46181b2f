// The scripted kernel's installation: its calls in br_sys while it lives, the real ones after.
#include <gtest/gtest.h>
#include <linux/if_bridge.h>
#include <linux/sockios.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kernel_events.h"
#include "scripted_kernel/scripted_kernel.h"
#include "system_calls.h"

namespace {

bool real_calls_installed() {
  return std::memcmp(&br_sys, &br_real_system_calls, sizeof br_sys) == 0;
}

TEST(InstalledKernel, AnswersWhileItLivesAndPutsTheRealCallsBack) {
  scripted::kernel k;
  k.control.version = 7;
  {
    scripted::installed_kernel installed(k);
    EXPECT_EQ(br_sys.socket(AF_INET, SOCK_STREAM, 0), scripted::control_fd);
    unsigned long args[3] = {BRCTL_GET_VERSION, 0, 0};
    EXPECT_EQ(br_sys.ioctl(scripted::control_fd, SIOCGIFBR, args), 7);
    EXPECT_EQ(k.control.requests.size(), 1u);
    // What a test puts into br_sys besides is taken out with the rest.
    br_sys.access = scripted::helper_absent;
  }
  EXPECT_TRUE(real_calls_installed());
}

// The event source is refused whole: no socket is left open, and the caller can fall back.
TEST(InstalledKernel, RefusesTheEventSource) {
  scripted::kernel k;
  scripted::installed_kernel installed(k);
  EXPECT_EQ(br_events_open(), EPERM);
  EXPECT_EQ(br_events_fd(), -1);
  EXPECT_EQ(k.netlink.open_sockets, 0);
  k.netlink.bind_error = EACCES;
  EXPECT_EQ(br_events_open(), EACCES);
}

}  // namespace
