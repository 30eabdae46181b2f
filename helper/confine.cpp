// The helper's confinement: environment, descriptors, its capabilities, its system calls.
#include "confine.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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

constexpr uint32_t bit(int capability) { return uint32_t{1} << capability; }
static_assert(CAP_NET_ADMIN < 32 && CAP_AUDIT_WRITE < 32, "in the first word of the sets");
constexpr uint32_t bit_of[] = {bit(CAP_NET_ADMIN), bit(CAP_AUDIT_WRITE)};

// The permitted set once the helper has dropped the rest.
uint32_t kept = 0;

int capabilities(__user_cap_data_struct data[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return int(syscall(SYS_capget, &header, data));
}

// The kept capabilities permitted, those of effective effective; nothing inheritable.
bool set_capabilities(uint32_t effective) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  const __user_cap_data_struct data[2] = {{effective, kept, 0}, {0, 0, 0}};
  return syscall(SYS_capset, &header, data) == 0;
}

bool holds_kept_permitted_only() {
  __user_cap_data_struct data[2]{};
  return capabilities(data) == 0 && data[0].permitted == kept && data[1].permitted == 0 &&
         data[0].effective == 0 && data[1].effective == 0 && data[0].inheritable == 0 &&
         data[1].inheritable == 0;
}

// Offset of the low 32 bits of a system call argument in seccomp_data.
constexpr uint32_t arg_low(int n) {
  return uint32_t(offsetof(seccomp_data, args) + 8 * n) +
         (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4);
}

constexpr sock_filter load(uint32_t offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
constexpr sock_filter ret(uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }
// On to the next instruction if the accumulator equals value, else skip instructions.
constexpr sock_filter unless_equal_skip(uint32_t value, uint8_t skip) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
}

// A system call the filter allows, on the descriptor of its first argument, or on any.
struct allowed_call {
  long number;
  int fd;
};
constexpr int any_fd = -1;

// Room for the architecture check, a rule of up to five instructions each, and the end.
constexpr size_t filter_capacity = 64;

struct filter_program {
  sock_filter code[filter_capacity];
  unsigned short size = 0;

  void add(sock_filter instruction) { code[size++] = instruction; }

  // The accumulator holds the call's number before and after.
  void allow(const allowed_call &call) {
    if (call.fd == any_fd) {
      add(unless_equal_skip(uint32_t(call.number), 1));
      add(ret(SECCOMP_RET_ALLOW));
      return;
    }
    add(unless_equal_skip(uint32_t(call.number), 4));
    add(load(arg_low(0)));
    add(unless_equal_skip(uint32_t(call.fd), 1));
    add(ret(SECCOMP_RET_ALLOW));
    add(load(offsetof(seccomp_data, nr)));
  }
};

}  // namespace

void clean_process() {
  clearenv();
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  signal(SIGPIPE, SIG_IGN);
}

const char *keep_permitted_capabilities() {
  __user_cap_data_struct data[2]{};
  if (capabilities(data) != 0) return "cannot read its capabilities";
  if (!(data[0].permitted & bit(CAP_NET_ADMIN)))
    return "needs the capability cap_net_admin (its file carries " PONTIL_HELPER_CAPABILITIES ")";
  kept = data[0].permitted & (bit(CAP_NET_ADMIN) | bit(CAP_AUDIT_WRITE));
  if (!set_capabilities(0) || !holds_kept_permitted_only())
    return "cannot drop its other capabilities";
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "cannot set no_new_privs";
  return nullptr;
}

bool may_write_audit() { return kept & bit(CAP_AUDIT_WRITE); }

bool set_effective(capability which, bool raised) {
  return set_capabilities(raised ? bit_of[int(which)] : 0);
}

const char *allow_only_requests(int netlink_fd, int log_fd, int audit_fd) {
  const allowed_call calls[] = {
      {SYS_exit_group, any_fd},
      {SYS_exit, any_fd},
      {SYS_read, 0},
      {SYS_write, 1},
      {SYS_sendto, log_fd},
      {SYS_sendto, netlink_fd},
      {SYS_recvfrom, netlink_fd},
      // Its arguments are pointers the filter cannot read; the permitted set holds the kept
      // capabilities alone, and capset can never add to it.
      {SYS_capset, any_fd},
  };
  const allowed_call audit_calls[] = {{SYS_sendto, audit_fd}, {SYS_recvfrom, audit_fd}};
  filter_program filter;
  filter.add(load(offsetof(seccomp_data, arch)));
  filter.add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0));
  filter.add(ret(SECCOMP_RET_KILL_PROCESS));
  filter.add(load(offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // x32 system calls share the architecture value and set this bit.
  filter.add(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
  filter.add(ret(SECCOMP_RET_KILL_PROCESS));
#endif
  for (const allowed_call &call : calls) filter.allow(call);
  if (audit_fd >= 0)
    for (const allowed_call &call : audit_calls) filter.allow(call);
  filter.add(ret(SECCOMP_RET_KILL_PROCESS));
  const sock_fprog program = {filter.size, filter.code};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0)
    return "cannot install its seccomp filter";
  return nullptr;
}

}  // namespace bridge_helper
