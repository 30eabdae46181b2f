// Tests of pontil-bridge-helper as its file capabilities start it for an ordinary user, on
// real bridges in a network namespace of the test's own, with iproute2 and sysfs as oracle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_bridge.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gtest_main.h"
#include "kernel_view.h"
#include "privilege.h"
#include "protocol.h"

namespace {

using namespace bridge_helper;
using kernel_view::sysfs;

std::string capable_helper;  // with the capabilities the package gives it

// A helper started as the test user, talking on fd.
struct running_helper {
  pid_t pid = -1;
  int fd = -1;
  int error_fd = -1;  // its standard error
};

// Starts program as the test user (a member of its group unless member is false), with a
// hostile environment and a stray descriptor, as a careless caller might leave them.
running_helper start(const std::string &program, bool member = true) {
  int channel[2], errors[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 ||
      pipe2(errors, O_CLOEXEC) != 0)
    return {};
  const int stray = open("/dev/null", O_RDONLY);  // no O_CLOEXEC: reaches the helper
  pid_t pid = fork();
  if (pid == 0) {
    dup2(channel[1], 0);
    dup2(channel[1], 1);
    dup2(errors[1], 2);
    if (!sandbox::become_user(member).empty()) _exit(120);
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    char *environment[] = {const_cast<char *>("LD_PRELOAD=/tmp/evil.so"),
                           const_cast<char *>("GLIBC_TUNABLES=glibc.malloc.check=3"), nullptr};
    execve(program.c_str(), argv, environment);
    _exit(127);
  }
  close(stray);
  close(channel[1]);
  close(errors[1]);
  return {pid, channel[0], errors[0]};
}

bool greeted(const running_helper &h) {
  unsigned char frame[reply_size];
  if (!sandbox::read_exactly(h.fd, frame, sizeof frame)) return false;
  const reply r = decode_reply(frame);
  return r.version == protocol_version && r.kind == greeting && r.error == 0;
}

std::string frame_of(uint8_t kind, const std::string &name, uint32_t arg1 = 0, uint32_t arg2 = 0,
                     uint8_t version = protocol_version) {
  request r{version, kind, uint8_t(name.size()), {}, arg1, arg2};
  std::memcpy(r.name, name.data(), std::min(name.size(), name_capacity));
  unsigned char frame[request_size];
  encode(r, frame);
  return std::string(reinterpret_cast<char *>(frame), sizeof frame);
}

void send_bytes(const running_helper &h, const std::string &bytes) {
  ASSERT_EQ(write(h.fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

// The errno value of the reply, -1 when the helper ended instead of replying.
int reply_to(const running_helper &h, uint8_t kind) {
  unsigned char frame[reply_size];
  if (!sandbox::read_exactly(h.fd, frame, sizeof frame)) return -1;
  const reply r = decode_reply(frame);
  EXPECT_EQ(r.version, protocol_version);
  EXPECT_EQ(r.kind, kind);
  return r.error;
}

int ask(const running_helper &h, uint8_t kind, const std::string &name, uint32_t arg1 = 0,
        uint32_t arg2 = 0) {
  send_bytes(h, frame_of(kind, name, arg1, arg2));
  return reply_to(h, kind);
}

// The kernel's own answer to the request made directly by this process, which holds the
// capability. Only for targets whose drivers have no private requests (lo, veth, a missing
// name): for them a bridge command changes nothing.
int direct_answer(uint8_t kind, const std::string &device, uint32_t arg1 = 0, uint32_t arg2 = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  char name[IFNAMSIZ] = {};
  device.copy(name, IFNAMSIZ - 1);
  int result;
  if (kind == del_bridge) {
    unsigned long args[3] = {kind, reinterpret_cast<unsigned long>(name), 0};
    result = ioctl(fd, SIOCGIFBR, args);
  } else {
    unsigned long args[4] = {kind, arg1, arg2, 0};
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name, IFNAMSIZ);
    ifr.ifr_data = reinterpret_cast<char *>(args);
    result = ioctl(fd, SIOCDEVPRIVATE, &ifr);
  }
  const int error = result < 0 ? errno : 0;
  close(fd);
  return error;
}

// How the helper ended: its exit status, or 128 + the signal that killed it.
int ending(running_helper *h) {
  if (h->fd >= 0) close(h->fd);
  h->fd = -1;
  int status = 0;
  if (h->pid > 0) waitpid(h->pid, &status, 0);
  h->pid = -1;
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::string error_text(running_helper *h) {
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(h->error_fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  close(h->error_fd);
  return text;
}

// Everything the kernel says about this namespace's links, bridges and ports.
std::string kernel_state() { return sandbox::capture("ip -d -j link show; bridge -j link show"); }

int ifindex_of(const std::string &name) {
  return int(kernel_view::sysfs_number(name + "/ifindex"));
}

class Helper : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox::enter_fresh_netns(), "");
    sandbox::must("ip link add br0 type bridge");
    sandbox::make_veth({"v0", "v0p", "br0"});
    sandbox::make_veth({"v1", "v1p"});
    helper = start(capable_helper);
    ASSERT_TRUE(greeted(helper));
  }

  void TearDown() override {
    if (helper.pid > 0) ending(&helper);
    if (helper.error_fd >= 0) close(helper.error_fd);
  }

  running_helper helper;
};

TEST_F(Helper, HoldsOnlyNetAdminUnderItsFilter) {
  const struct {
    const char *field, *value;
  } expected[] = {
      {"Uid", "64211\t64211\t64211\t64211"},
      {"Gid", "64211\t64211\t64211\t64211"},
      {"CapInh", "0000000000000000"},
      {"CapPrm", "0000000000001000"},
      {"CapEff", "0000000000001000"},
      {"CapBnd", "0000000000001000"},
      {"CapAmb", "0000000000000000"},
      {"NoNewPrivs", "1"},
      {"Seccomp", "2"},
  };
  for (const auto &e : expected) EXPECT_EQ(sandbox::status_field(helper.pid, e.field), e.value);
  // Standard input, output, error and its control socket; the stray descriptor is gone.
  const std::string fds = sandbox::capture("ls /proc/" + std::to_string(helper.pid) + "/fd");
  EXPECT_EQ(fds, "0\n1\n2\n3\n");
}

struct start_case {
  const char *caps;
  const char *says;
};

// Started without CAP_NET_ADMIN it says so; with it but without CAP_SETPCAP it cannot empty
// its bounding set (the kernel asks CAP_SETPCAP for PR_CAPBSET_DROP), and refuses to run.
TEST_F(Helper, RefusesToRunWithoutWhatItNeeds) {
  const start_case cases[] = {
      {"", "needs the capability cap_net_admin"},
      {"cap_net_admin=ep", "cannot empty the bounding set"},
  };
  for (const start_case &c : cases) {
    std::string why;
    const std::string copy = sandbox::capable_copy(HELPER_BINARY, c.caps, &why);
    ASSERT_NE(copy, "") << why;
    running_helper h = start(copy);
    EXPECT_FALSE(greeted(h)) << c.caps;
    EXPECT_EQ(ending(&h), 1) << c.caps;
    EXPECT_NE(error_text(&h).find(c.says), std::string::npos) << c.caps;
    sandbox::remove_copy(copy);
  }
}

TEST_F(Helper, IsNotForUsersOutsideItsGroup) {
  running_helper h = start(capable_helper, false);
  EXPECT_FALSE(greeted(h));
  EXPECT_EQ(ending(&h), 127);  // execve: permission denied
  close(h.error_fd);
}

// Every request kind reaches the kernel as asked.
TEST_F(Helper, MakesEveryChange) {
  EXPECT_EQ(ask(helper, add_bridge, "br1"), 0);
  EXPECT_EQ(sysfs("br1/bridge/stp_state"), "0");
  const struct {
    uint8_t kind;
    uint32_t value;
    const char *attr, *kernel;
  } settings[] = {
      {set_forward_delay, 400, "forward_delay", "400"},
      {set_hello_time, 300, "hello_time", "300"},
      {set_max_age, 1200, "max_age", "1200"},
      {set_ageing_time, 12300, "ageing_time", "12300"},
      {set_stp_state, 1, "stp_state", "1"},
      {set_bridge_priority, 0x1000, "priority", "4096"},
  };
  for (const auto &s : settings) {
    EXPECT_EQ(ask(helper, s.kind, "br1", s.value), 0) << s.attr;
    EXPECT_EQ(sysfs(std::string("br1/bridge/") + s.attr), s.kernel) << s.attr;
  }
  EXPECT_EQ(ask(helper, add_interface, "br1", uint32_t(ifindex_of("v1"))), 0);
  EXPECT_EQ(sysfs("v1/brport/bridge/ifindex"), sysfs("br1/ifindex"));
  const int port = int(kernel_view::sysfs_number("v1/brport/port_no"));
  EXPECT_EQ(ask(helper, set_port_priority, "br1", uint32_t(port), 40), 0);
  EXPECT_EQ(sysfs("v1/brport/priority"), "40");
  EXPECT_EQ(ask(helper, set_path_cost, "br1", uint32_t(port), 250), 0);
  EXPECT_EQ(sysfs("v1/brport/path_cost"), "250");
  EXPECT_EQ(ask(helper, del_interface, "br1", uint32_t(ifindex_of("v1"))), 0);
  EXPECT_EQ(sysfs("v1/brport/port_no"), "");
  EXPECT_EQ(ask(helper, del_bridge, "br1"), 0);
  EXPECT_EQ(sysfs("br1/ifindex"), "");
  EXPECT_EQ(ask(helper, add_bridge, "lat\xe9"), 0);
  EXPECT_EQ(sysfs("lat\xe9/bridge/stp_state"), "0");
}

// The errno values that the GUI turns into messages of its own arrive unchanged.
TEST_F(Helper, AnswersWithTheKernelsErrors) {
  sandbox::must("ip link add up0 type bridge && ip link set up0 up");
  sandbox::must("ip link add br9 type bridge && ip link set v1 master br9");
  EXPECT_EQ(ask(helper, add_bridge, "br0"), EEXIST);
  EXPECT_EQ(ask(helper, add_bridge, "v0"), EEXIST);
  EXPECT_EQ(ask(helper, del_bridge, "nosuch"), ENXIO);
  EXPECT_EQ(ask(helper, del_bridge, "up0"), EBUSY);
  EXPECT_EQ(ask(helper, add_interface, "br0", uint32_t(ifindex_of("v1"))), EBUSY);
  EXPECT_EQ(ask(helper, del_interface, "br0", uint32_t(ifindex_of("v1"))), EINVAL);
  EXPECT_EQ(ask(helper, set_max_age, "br0", 100), ERANGE);
}

// A device request to anything but a bridge would reach that driver's own private ioctl
// handler; the helper asks the kernel's bridge list first, and refuses as the kernel would.
TEST_F(Helper, RefusesTargetsThatAreNoBridgeOrPort) {
  const std::string before = kernel_state();
  const uint32_t v0 = uint32_t(ifindex_of("v0")), v1 = uint32_t(ifindex_of("v1"));
  struct target_request {
    uint8_t kind;
    uint32_t arg1, arg2;
  };
  const target_request requests[] = {
      {set_forward_delay, 1, 0},   {set_hello_time, 1, 0},  {set_max_age, 1, 0},
      {set_ageing_time, 1, 0},     {set_gc_interval, 1, 0}, {set_stp_state, 1, 0},
      {set_bridge_priority, 1, 0}, {add_interface, v1, 0},  {del_interface, v0, 0},
      {set_path_cost, 1, 5},       {del_bridge, 0, 0},
  };
  for (const char *device : {"lo", "v0", "v1", "nosuch"}) {
    for (const target_request &q : requests) {
      SCOPED_TRACE(std::string(device) + " " + std::to_string(q.kind));
      const int kernel = direct_answer(q.kind, device, q.arg1, q.arg2);
      EXPECT_NE(kernel, 0);
      EXPECT_EQ(ask(helper, q.kind, device, q.arg1, q.arg2), kernel);
    }
  }
  // br0 has port 1 (v0) only.
  for (uint32_t port : {0u, 2u, 255u, 256u, 1023u}) {
    EXPECT_EQ(ask(helper, set_port_priority, "br0", port, 10), EINVAL) << port;
    EXPECT_EQ(ask(helper, set_path_cost, "br0", port, 10), EINVAL) << port;
  }
  EXPECT_EQ(kernel_state(), before);
}

TEST_F(Helper, RefusesBadNamesAndNumbersAndGoesOn) {
  const std::string before = kernel_state();
  for (const char *name : {"", ".", "..", "a/b", "a:b", "a b", "a\xa0"})
    EXPECT_EQ(ask(helper, add_bridge, name), EINVAL) << name;
  EXPECT_EQ(ask(helper, add_bridge, std::string("ab\0cd", 5)), EINVAL);
  EXPECT_EQ(ask(helper, add_interface, "br0", 0), EINVAL);
  EXPECT_EQ(ask(helper, add_interface, "br0", uint32_t(-1)), EINVAL);
  EXPECT_EQ(ask(helper, set_stp_state, "br0", 2), EINVAL);
  EXPECT_EQ(ask(helper, set_bridge_priority, "br0", 0x18000), EINVAL);
  EXPECT_EQ(ask(helper, set_path_cost, "br0", 1, uint32_t(-1)), EINVAL);
  EXPECT_EQ(ask(helper, set_port_priority, "br0", 1024, 1), EINVAL);
  EXPECT_EQ(kernel_state(), before);
  EXPECT_EQ(ask(helper, set_hello_time, "br0", 300), 0);
}

struct broken_frame {
  const char *label;
  std::string bytes;
  int reply;  // -1: none
};

// A frame that breaks the protocol is answered (when whole) and ends the session; nothing
// changes, and the helper exits normally.
TEST_F(Helper, EndsTheSessionOnABrokenFrame) {
  std::string long_name = frame_of(add_bridge, "x");
  long_name[2] = char(200);
  std::string no_end = frame_of(add_bridge, "0123456789abcde");
  no_end[2] = 16;
  std::string after_name = frame_of(add_bridge, "ab");
  after_name[10] = 'z';
  const broken_frame cases[] = {
      {"version 0", frame_of(add_bridge, "ok0", 0, 0, 0), EPROTONOSUPPORT},
      {"version 2", frame_of(add_bridge, "ok0", 0, 0, 2), EPROTONOSUPPORT},
      {"unknown kind", frame_of(99, "br0"), EPROTO},
      {"a read request", frame_of(7, "br0"), EPROTO},
      {"oversized name", long_name, EPROTO},
      {"name without an end", no_end, EPROTO},
      {"bytes after the name", after_name, EPROTO},
      {"argument not taken", frame_of(del_bridge, "br0", 5), EPROTO},
      {"truncated", frame_of(add_bridge, "ok0").substr(0, 10), -1},
      {"one byte", std::string(1, '\x01'), -1},
  };
  const std::string before = kernel_state();
  ending(&helper);
  for (const broken_frame &c : cases) {
    running_helper h = start(capable_helper);
    ASSERT_TRUE(greeted(h));
    send_bytes(h, c.bytes);
    if (c.reply < 0) shutdown(h.fd, SHUT_WR);
    EXPECT_EQ(reply_to(h, uint8_t(c.bytes.size() > 1 ? c.bytes[1] : 0)), c.reply) << c.label;
    EXPECT_EQ(ending(&h), 2) << c.label;
    close(h.error_fd);
  }
  EXPECT_EQ(kernel_state(), before);
}

TEST_F(Helper, EndsQuietlyAtTheEndOfItsInput) {
  EXPECT_EQ(ask(helper, set_hello_time, "br0", 300), 0);
  shutdown(helper.fd, SHUT_WR);
  EXPECT_EQ(ending(&helper), 0);
}

// Random bytes never crash it and never change the kernel: a valid frame among them would
// need a version, a kind, a name and zero padding all at once.
TEST_F(Helper, SurvivesRandomBytes) {
  std::mt19937 random(20261222);
  const std::string before = kernel_state();
  ending(&helper);
  for (int session = 0; session < 150; ++session) {
    std::string bytes(1 + random() % 300, '\0');
    for (char &c : bytes) c = char(random());
    running_helper h = start(capable_helper);
    ASSERT_TRUE(greeted(h));
    // It may end before reading everything: a closed channel is expected then.
    (void)!send(h.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    shutdown(h.fd, SHUT_WR);
    unsigned char frame[reply_size];
    while (sandbox::read_exactly(h.fd, frame, sizeof frame))
      EXPECT_NE(decode_reply(frame).error, 0);
    const int end = ending(&h);
    EXPECT_TRUE(end == 0 || end == 2) << "session " << session << " ended with " << end;
    close(h.error_fd);
  }
  EXPECT_EQ(kernel_state(), before);
}

// Thousands of requests in one burst, each answered in order; the last value holds.
TEST_F(Helper, AnswersABurstOfRequests) {
  constexpr int count = 4000;
  std::string burst;
  for (int i = 0; i < count; ++i)
    burst += frame_of(set_hello_time, "br0", 100 + 100 * uint32_t(i % 10));
  pid_t writer = fork();
  if (writer == 0) {
    _exit(write(helper.fd, burst.data(), burst.size()) == ssize_t(burst.size()) ? 0 : 1);
  }
  int answered = 0, failed = 0;
  for (int i = 0; i < count; ++i) {
    int error = reply_to(helper, set_hello_time);
    if (error < 0) break;
    ++answered;
    failed += error != 0;
  }
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(answered, count);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(sysfs("br0/bridge/hello_time"), std::to_string(100 + 100 * ((count - 1) % 10)));
  // Still there, back in its read: right after its last reply it may not have got there yet.
  std::string state;
  for (int tries = 0; tries < 200 && (state = sandbox::status_field(helper.pid, "State"))[0] != 'S';
       ++tries)
    usleep(10000);
  EXPECT_EQ(state.substr(0, 1), "S");
}

// Runs what in a child with a private /dev/log; returns the text it gave back.
std::string in_child_with_log(const std::function<std::string(int listener)> &what) {
  return sandbox::in_test_child([&] {
    int listener = -1;
    const std::string failure = sandbox::private_dev_log(&listener);
    return failure.empty() ? what(listener) : failure;
  });
}

std::string datagrams(int listener) {
  std::string lines;
  char buffer[1024];
  ssize_t n;
  while ((n = recv(listener, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
    lines.append(buffer, size_t(n)) += '\n';
  return lines;
}

// One line per request to authpriv.notice (priority 85), with the caller's uid.
TEST_F(Helper, LogsEveryChangeToTheSystemLog) {
  const std::string lines = in_child_with_log([](int listener) {
    running_helper h = start(capable_helper);
    if (!greeted(h)) return std::string("no greeting");
    ask(h, add_bridge, "lg0");
    ask(h, set_hello_time, "lg0", 250);
    ask(h, set_stp_state, "lo", 1);
    ask(h, add_interface, "lg0", uint32_t(ifindex_of("v1")));
    ask(h, del_bridge, "lg0");
    send_bytes(h, frame_of(add_bridge, "x", 0, 0, 9));
    reply_to(h, add_bridge);
    const std::string prefix = "<85>pontil-bridge-helper[" + std::to_string(h.pid) + "]: ";
    ending(&h);
    close(h.error_fd);
    std::string got = datagrams(listener);
    for (size_t at = 0; (at = got.find(prefix, at)) != std::string::npos;)
      got.replace(at, prefix.size(), "<85>helper: ");
    return got;
  });
  EXPECT_EQ(lines,
            "<85>helper: uid 64211: bridge lg0 added: ok\n"
            "<85>helper: uid 64211: hello time of lg0 set to 2.50 s: ok\n"
            "<85>helper: uid 64211: spanning tree of lo switched on: Operation not supported\n"
            "<85>helper: uid 64211: interface v1 added to lg0: ok\n"
            "<85>helper: uid 64211: bridge lg0 deleted: ok\n"
            "<85>helper: uid 64211: request refused (unknown protocol version); session ended\n");
}

// Without /dev/log, or with a log that reads nothing, every change is still answered.
TEST_F(Helper, AnswersWithoutAWorkingLog) {
  const std::string result = in_child_with_log([](int listener) {
    std::string answers;
    for (bool log_there : {true, false}) {
      if (!log_there) unlink("/dev/log");
      running_helper h = start(capable_helper);
      if (!greeted(h)) return std::string("no greeting");
      int failures = 0;
      for (int i = 0; i < 2000; ++i) failures += ask(h, set_hello_time, "br0", 200) != 0;
      answers += std::to_string(failures) + " " + std::to_string(ending(&h)) + "\n";
      if (!log_there)
        answers += error_text(&h);
      else
        close(h.error_fd);
    }
    (void)listener;
    return answers;
  });
  EXPECT_EQ(result,
            "0 0\n"
            "0 0\n"
            "pontil-bridge-helper: no system log at /dev/log: changes will not be logged\n");
}

}  // namespace

int main(int argc, char **argv) {
  const sandbox::helper_copy helper(HELPER_BINARY);
  capable_helper = helper.path;
  return sandbox::gtest_main(argc, argv, helper.why);
}
