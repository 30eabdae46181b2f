// The helper's confinement at start: environment, descriptors, capabilities, system calls.
#include "confine.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace bridge_helper {

namespace {

#if defined(__x86_64__)
constexpr uint32_t audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t audit_arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr uint32_t audit_arch = AUDIT_ARCH_I386;
#else
#error "the seccomp filter needs this architecture's AUDIT_ARCH value"
#endif

constexpr uint64_t net_admin_bit = uint64_t{1} << CAP_NET_ADMIN;

int capabilities(__user_cap_data_struct data[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return int(syscall(SYS_capget, &header, data));
}

int set_capabilities(const __user_cap_data_struct data[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return int(syscall(SYS_capset, &header, data));
}

uint64_t joined(uint32_t low, uint32_t high) { return uint64_t{high} << 32 | low; }

// Every capability but CAP_NET_ADMIN leaves the bounding set; PR_CAPBSET_READ answers
// EINVAL past the kernel's last capability.
bool drop_bounding_set() {
  for (int cap = 0; cap < 64; ++cap) {
    int present = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (present < 0) return errno == EINVAL;
    if (present == 1 && cap != CAP_NET_ADMIN && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
      return false;
  }
  return true;
}

bool holds_exactly_net_admin() {
  __user_cap_data_struct data[2]{};
  if (capabilities(data) != 0) return false;
  return joined(data[0].permitted, data[1].permitted) == net_admin_bit &&
         joined(data[0].effective, data[1].effective) == net_admin_bit &&
         joined(data[0].inheritable, data[1].inheritable) == 0;
}

// Offset of the low 32 bits of a system call argument in seccomp_data.
constexpr uint32_t arg_low(int n) {
  return uint32_t(offsetof(seccomp_data, args) + 8 * n) +
         (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);
}

constexpr sock_filter load(uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
constexpr sock_filter ret(uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }
// Goes on to the next instruction if the accumulator equals value, else skips it.
constexpr sock_filter next_if_equal(uint32_t value) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1);
}
// Skips the next instruction if the accumulator equals value.
constexpr sock_filter skip_if_equal(uint32_t value) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0);
}
constexpr sock_filter skip_if_not_equal(uint32_t value, uint8_t skip) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
}

constexpr uint32_t kill_process = SECCOMP_RET_KILL_PROCESS;
constexpr uint32_t allow_call = SECCOMP_RET_ALLOW;

}  // namespace

void clean_process() {
  clearenv();
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  signal(SIGPIPE, SIG_IGN);
}

const char *keep_only_net_admin() {
  __user_cap_data_struct data[2]{};
  if (capabilities(data) != 0) return "cannot read its capabilities";
  if (!(joined(data[0].permitted, data[1].permitted) & net_admin_bit))
    return "needs the capability cap_net_admin (its file carries cap_net_admin,cap_setpcap=ep)";
  if (!drop_bounding_set())
    return "cannot empty the bounding set: its file must carry cap_setpcap beside cap_net_admin";
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0)
    return "cannot clear the ambient capabilities";
  const __user_cap_data_struct only[2] = {{uint32_t(net_admin_bit), uint32_t(net_admin_bit), 0},
                                          {0, 0, 0}};
  if (set_capabilities(only) != 0 || !holds_exactly_net_admin())
    return "cannot drop its other capabilities";
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "cannot set no_new_privs";
  return nullptr;
}

const char *allow_only_bridge_requests(int control_fd, int log_fd) {
  const uint32_t control = uint32_t(control_fd);
  // A log descriptor of -1 matches no descriptor the kernel hands out.
  const uint32_t log = uint32_t(log_fd);
  sock_filter program[] = {
    load(offsetof(seccomp_data, arch)),
    skip_if_equal(audit_arch),
    ret(kill_process),
    load(offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
    // x32 system calls share the architecture value and set this bit.
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1),
    ret(kill_process),
#endif
    next_if_equal(SYS_exit_group),
    ret(allow_call),
    next_if_equal(SYS_exit),
    ret(allow_call),
    // read(0, ...)
    skip_if_not_equal(SYS_read, 3),
    load(arg_low(0)),
    next_if_equal(0),
    ret(allow_call),
    load(offsetof(seccomp_data, nr)),
    // write(1 or 2, ...)
    skip_if_not_equal(SYS_write, 5),
    load(arg_low(0)),
    next_if_equal(1),
    ret(allow_call),
    next_if_equal(2),
    ret(allow_call),
    load(offsetof(seccomp_data, nr)),
    // sendto(log_fd, ...): send() is sendto() without an address
    skip_if_not_equal(SYS_sendto, 3),
    load(arg_low(0)),
    next_if_equal(log),
    ret(allow_call),
    load(offsetof(seccomp_data, nr)),
    // ioctl(control_fd, one of the four requests, ...)
    skip_if_not_equal(SYS_ioctl, 11),
    load(arg_low(0)),
    skip_if_not_equal(control, 9),
    load(arg_low(1)),
    next_if_equal(SIOCGIFBR),
    ret(allow_call),
    next_if_equal(SIOCDEVPRIVATE),
    ret(allow_call),
    next_if_equal(SIOCGIFINDEX),
    ret(allow_call),
    next_if_equal(SIOCGIFNAME),
    ret(allow_call),
    ret(kill_process),
  };
  const sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]),
                             program};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0)
    return "cannot install its seccomp filter";
  return nullptr;
}

}  // namespace bridge_helper
