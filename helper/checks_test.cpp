// Tests of the helper's checks, log words and seccomp filter, without the kernel's bridges.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "confine.h"
#include "protocol.h"
#include "requests.h"

namespace {

using namespace bridge_helper;

request make(uint8_t kind, const std::string &name, uint32_t arg1 = 0, uint32_t arg2 = 0) {
  request r{protocol_version, kind, uint8_t(name.size()), {}, arg1, arg2};
  std::memcpy(r.name, name.data(), std::min(name.size(), name_capacity));
  return r;
}

TEST(Protocol, FramesKeepEveryFieldAndAreBigEndian) {
  request r = make(set_path_cost, "lat\xe9", 0x01020304, 0xfffffffe);
  unsigned char frame[request_size];
  encode(r, frame);
  EXPECT_EQ(frame[0], protocol_version);
  EXPECT_EQ(frame[1], set_path_cost);
  EXPECT_EQ(frame[2], 4);
  EXPECT_EQ(frame[3 + 3], 0xe9);
  EXPECT_EQ(frame[18], 1);
  EXPECT_EQ(frame[21], 4);
  const request back = decode_request(frame);
  EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
  unsigned char answer[reply_size];
  encode(reply{1, set_path_cost, EBUSY}, answer);
  EXPECT_EQ(decode_reply(answer).error, EBUSY);
}

struct name_case {
  const char *label;
  std::string name;
  bool valid;
};

const name_case name_cases[] = {
    {"plain", "br0", true},
    {"fifteen bytes", "0123456789abcde", true},
    {"latin-1 byte", "lat\xe9", true},
    {"dots inside", "a.b..c", true},
    {"control byte", "a\x1b", true},
    {"empty", "", false},
    {"dot", ".", false},
    {"dot dot", "..", false},
    {"slash", "a/b", false},
    {"colon", "eth0:1", false},
    {"space", "a b", false},
    {"tab", "a\tb", false},
    {"newline", "a\nb", false},
    {"no-break space", "a\xa0", false},
    {"NUL inside", std::string("ab\0cd", 5), false},
};

TEST(Names, FollowTheKernelsRule) {
  for (const name_case &c : name_cases)
    EXPECT_EQ(
        valid_interface_name(reinterpret_cast<const unsigned char *>(c.name.data()), c.name.size()),
        c.valid)
        << c.label;
}

TEST(Names, SixteenBytesAreNoName) {
  const unsigned char name[16] = "0123456789abcde";
  EXPECT_FALSE(valid_interface_name(name, 16));
}

struct frame_case {
  const char *label;
  std::function<void(request *)> change;
  int error;
};

const frame_case frame_cases[] = {
    {"sound", [](request *) {}, 0},
    {"version 0", [](request *r) { r->version = 0; }, EPROTONOSUPPORT},
    {"version 2", [](request *r) { r->version = 2; }, EPROTONOSUPPORT},
    {"version request", [](request *r) { r->kind = 0; }, EPROTO},
    {"bridge list", [](request *r) { r->kind = 1; }, EPROTO},
    {"bridge status", [](request *r) { r->kind = 6; }, EPROTO},
    {"port list", [](request *r) { r->kind = 7; }, EPROTO},
    {"port status", [](request *r) { r->kind = 13; }, EPROTO},
    {"forwarding table", [](request *r) { r->kind = 18; }, EPROTO},
    {"kind after the last command", [](request *r) { r->kind = 19; }, EPROTO},
    {"kind 255", [](request *r) { r->kind = 255; }, EPROTO},
    {"name length 16", [](request *r) { r->name_length = 16; }, EPROTO},
    {"name length 255", [](request *r) { r->name_length = 255; }, EPROTO},
    {"byte after the name", [](request *r) { r->name[5] = 'x'; }, EPROTO},
    {"argument 2 on a bridge request", [](request *r) { r->arg2 = 1; }, EPROTO},
};

TEST(Frames, OnlySoundFramesPass) {
  for (const frame_case &c : frame_cases) {
    request r = make(set_hello_time, "br0", 200);
    c.change(&r);
    EXPECT_EQ(frame_fault(r, entry_of(r.kind)).error, c.error) << c.label;
  }
}

TEST(Frames, ArgumentsOfBridgeRequestsWithoutAnyAreRefused) {
  EXPECT_EQ(frame_fault(make(add_bridge, "br0", 1), entry_of(add_bridge)).error, EPROTO);
  EXPECT_EQ(frame_fault(make(del_bridge, "br0", 0, 1), entry_of(del_bridge)).error, EPROTO);
}

struct argument_case {
  request r;
  int error;
};

const argument_case argument_cases[] = {
    {make(add_interface, "br0", 1), 0},
    {make(add_interface, "br0", INT32_MAX), 0},
    {make(add_interface, "br0", 0), EINVAL},
    {make(del_interface, "br0", uint32_t(-1)), EINVAL},
    {make(set_ageing_time, "br0", UINT32_MAX / 10), 0},
    {make(set_ageing_time, "br0", UINT32_MAX / 10 + 1), EINVAL},
    {make(set_stp_state, "br0", 1), 0},
    {make(set_stp_state, "br0", 2), EINVAL},
    {make(set_bridge_priority, "br0", 0xffff), 0},
    {make(set_bridge_priority, "br0", 0x10000), EINVAL},
    {make(set_port_priority, "br0", 1023, 63), 0},
    {make(set_port_priority, "br0", 1024, 1), EINVAL},
    {make(set_port_priority, "br0", 1, uint32_t(-1)), EINVAL},
    {make(set_path_cost, "br0", 0, INT32_MAX), 0},
    {make(set_path_cost, "br0", 0, 0x80000000u), EINVAL},
    {make(add_bridge, "a/b"), EINVAL},
    {make(add_bridge, ""), EINVAL},
};

TEST(Arguments, AreCheckedAgainstTheKernelsTypes) {
  for (const argument_case &c : argument_cases) {
    const kind_entry *entry = entry_of(c.r.kind);
    ASSERT_NE(entry, nullptr) << int(c.r.kind);
    EXPECT_EQ(argument_error(c.r, *entry), c.error)
        << int(c.r.kind) << " " << c.r.arg1 << " " << c.r.arg2;
  }
}

struct words_case {
  request r;
  const char *interface;
  int result;
  const char *line;
};

const words_case words_cases[] = {
    {make(add_bridge, "br0"), nullptr, 0, "uid 1000: bridge br0 added: ok"},
    {make(del_bridge, "br0"), nullptr, EBUSY,
     "uid 1000: bridge br0 deleted: Device or resource busy"},
    {make(add_interface, "br0", 7), "eth1", 0, "uid 1000: interface eth1 added to br0: ok"},
    {make(del_interface, "br0", 7), nullptr, EINVAL,
     "uid 1000: interface with index 7 removed from br0: Invalid argument"},
    {make(set_hello_time, "br0", 200), nullptr, 0, "uid 1000: hello time of br0 set to 2.00 s: ok"},
    {make(set_forward_delay, "br0", 1505), nullptr, 0,
     "uid 1000: forward delay of br0 set to 15.05 s: ok"},
    {make(set_max_age, "br0", 1999), nullptr, ERANGE,
     "uid 1000: max age of br0 set to 19.99 s: Numerical result out of range"},
    {make(set_ageing_time, "br0", 30000), nullptr, 0,
     "uid 1000: ageing time of br0 set to 300.00 s: ok"},
    {make(set_gc_interval, "br0", 400), nullptr, EOPNOTSUPP,
     "uid 1000: garbage collection interval of br0 set to 4.00 s: Operation not supported"},
    {make(set_stp_state, "br0", 1), nullptr, 0, "uid 1000: spanning tree of br0 switched on: ok"},
    {make(set_stp_state, "br0", 0), nullptr, 0, "uid 1000: spanning tree of br0 switched off: ok"},
    {make(set_bridge_priority, "br0", 0x1000), nullptr, 0,
     "uid 1000: priority of br0 set to 0x1000: ok"},
    {make(set_port_priority, "br0", 3, 40), "veth0", 0,
     "uid 1000: priority of port 3 (veth0) of br0 set to 40: ok"},
    {make(set_path_cost, "br0", 1023, 100), nullptr, EINVAL,
     "uid 1000: path cost of port 1023 of br0 set to 100: Invalid argument"},
    // No name can forge a line or an escape.
    {make(add_bridge, "a\x1b[2J\\\xe9"), nullptr, 0,
     "uid 1000: bridge a\\x1b[2J\\x5c\\xe9 added: ok"},
    {make(add_interface, "br0", 9), "x\x7fy", 0, "uid 1000: interface x\\x7fy added to br0: ok"},
};

TEST(LogWords, SayWhatChangedAndHowItWent) {
  for (const words_case &c : words_cases) {
    const kind_entry *entry = entry_of(c.r.kind);
    ASSERT_NE(entry, nullptr) << int(c.r.kind);
    char line[256];
    describe(c.r, *entry, 1000, c.interface, c.result, line, sizeof line);
    EXPECT_STREQ(line, c.line);
  }
}

TEST(LogWords, ALongLineIsCutNotOverrun) {
  char line[12];
  size_t n =
      describe(make(add_bridge, "br0"), *entry_of(add_bridge), 1000, nullptr, 0, line, sizeof line);
  EXPECT_EQ(n, sizeof line - 1);
  EXPECT_STREQ(line, "uid 1000: b");
}

// Runs what in a child under the filter; its end: an exit status, or the signal that killed it.
struct ending {
  bool signalled;
  int value;
};

ending under_filter(const std::function<void(int control_fd)> &what) {
  pid_t child = fork();
  if (child == 0) {
    int control = socket(AF_INET, SOCK_STREAM, 0);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(90);
    if (allow_only_bridge_requests(control, -1)) _exit(91);
    what(control);
    // Straight to the kernel: a sanitizer's _exit would make calls of its own first.
    syscall(SYS_exit_group, 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) ? ending{true, WTERMSIG(status)} : ending{false, WEXITSTATUS(status)};
}

struct call_case {
  const char *label;
  std::function<void(int)> call;
  bool allowed;
};

ifreq named(const char *name) {
  ifreq r{};
  std::strcpy(r.ifr_name, name);
  return r;
}

const call_case call_cases[] = {
    {"write to standard error", [](int) { (void)!write(2, "", 0); }, true},
    {"read standard input", [](int) { (void)!read(0, nullptr, 0); }, true},
    {"an interface index",
     [](int fd) {
       ifreq r = named("lo");
       ioctl(fd, SIOCGIFINDEX, &r);
     },
     true},
    {"an interface name",
     [](int fd) {
       ifreq r{};
       r.ifr_ifindex = 1;
       ioctl(fd, SIOCGIFNAME, &r);
     },
     true},
    {"open", [](int) { open("/etc/passwd", O_RDONLY); }, false},
    {"a new socket", [](int) { socket(AF_INET, SOCK_STREAM, 0); }, false},
    {"renaming an interface",
     [](int fd) {
       ifreq r = named("lo");
       ioctl(fd, SIOCSIFNAME, &r);
     },
     false},
    {"interface flags",
     [](int fd) {
       ifreq r = named("lo");
       ioctl(fd, SIOCSIFFLAGS, &r);
     },
     false},
    {"a bridge request on another descriptor",
     [](int fd) {
       unsigned long args[3] = {};
       ioctl(fd + 1, SIOCGIFBR, args);
     },
     false},
    {"write to another descriptor", [](int fd) { (void)!write(fd, "", 0); }, false},
    {"executable memory",
     [](int) { mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); },
     false},
    {"execve", [](int) { execl("/bin/true", "true", nullptr); }, false},
    {"a signal", [](int) { kill(getpid(), 0); }, false},
};

TEST(Filter, AllowsOnlyTheHelpersSystemCalls) {
  for (const call_case &c : call_cases) {
    const ending end = under_filter(c.call);
    if (c.allowed)
      EXPECT_TRUE(!end.signalled && end.value == 0) << c.label << ": " << end.value;
    else
      EXPECT_TRUE(end.signalled && end.value == SIGSYS) << c.label << ": " << end.value;
  }
}

}  // namespace
