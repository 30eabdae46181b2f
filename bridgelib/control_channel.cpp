// The control channel: the socket, the two raw requests, the command wrappers and tick conversion.
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bridgelib.h"
#include "failure.h"
#include "helper_client.h"
#include "kernel_records.h"
#include "protocol.h"
#include "system_calls.h"

int br_socket_fd = -1;

namespace {

using bridge_helper::max_bridge_priority;
using bridge_helper::max_port_number;
using bridge_helper::max_ticks;

constexpr int64_t microseconds_per_tick = 10000;
// So an int priority or path cost is within the helper's bounds once it is not negative.
static_assert(bridge_helper::max_unsigned_value == INT32_MAX);

static_assert(sizeof(bridge{}.ifname) == IFNAMSIZ);

// Microseconds of a time, clamped to the int64 range instead of wrapping.
int64_t microseconds(const struct timeval *tv) {
  int64_t total;
  if (__builtin_mul_overflow(int64_t{tv->tv_sec}, int64_t{1000000}, &total) ||
      __builtin_add_overflow(total, int64_t{tv->tv_usec}, &total))
    return tv->tv_sec < 0 ? INT64_MIN : INT64_MAX;
  return total;
}

int result_of(int request_result) { return request_result < 0 ? errno : 0; }

// The kernel keeps IFNAMSIZ - 1 bytes of a name and would act on a shorter one: such a name
// is refused before any request. A shorter one is copied, padded with zeros.
bool copy_name(char buffer[IFNAMSIZ], const char *name) {
  const size_t length = strnlen(name, IFNAMSIZ);
  if (length == IFNAMSIZ) return false;
  std::memset(buffer, 0, IFNAMSIZ);
  std::memcpy(buffer, name, length);
  return true;
}

// A process without CAP_NET_ADMIN asks the helper, where there is one; the rest ask the kernel.
// A record whose name fills its field is asked of neither: the kernel would read another name.
int device_change(struct bridge *br, unsigned long command, unsigned long arg1,
                  unsigned long arg2) {
  char name[IFNAMSIZ];
  if (!copy_name(name, br->ifname)) return br_fail(EINVAL);
  int result;
  if (br_helper_change(command, name, arg1, arg2, &result)) return result;
  return result_of(br_device_ioctl(br, command, arg1, arg2, 0));
}

int set_bridge_value(struct bridge *br, unsigned long command, unsigned long value) {
  return device_change(br, command, value, 0);
}

// A time the kernel cannot hold is refused, never sent as another one.
int set_bridge_time(struct bridge *br, unsigned long command, const struct timeval *tv) {
  if (!__tv_fits_ticks(tv)) return br_fail(EINVAL);
  return set_bridge_value(br, command, __tv_to_jiffies(tv));
}

// The kernel reads the word as an unsigned long: a negative number would arrive as a huge one.
// It cuts the port number to 16 bits: a number beyond its ports could name another port.
int set_port_value(struct port *p, unsigned long command, int value) {
  if (value < 0 || p->index < 0 || uint32_t(p->index) > max_port_number) return br_fail(EINVAL);
  return device_change(p->parent, command, static_cast<unsigned long>(p->index),
                       static_cast<unsigned long>(value));
}

int name_command(unsigned long command, const char *name) {
  char buffer[IFNAMSIZ];
  if (!copy_name(buffer, name)) return br_fail(EINVAL);
  int result;
  if (br_helper_change(command, buffer, 0, 0, &result)) return result;
  return result_of(br_ioctl(command, reinterpret_cast<unsigned long>(buffer), 0));
}

}  // namespace

int br_ioctl(unsigned long arg0, unsigned long arg1, unsigned long arg2) {
  unsigned long args[3] = {arg0, arg1, arg2};
  return br_sys.ioctl(br_socket_fd, SIOCGIFBR, args);
}

int br_device_ioctl(struct bridge *br, unsigned long arg0, unsigned long arg1, unsigned long arg2,
                    unsigned long arg3) {
  unsigned long args[4] = {arg0, arg1, arg2, arg3};
  struct ifreq request = {};
  std::memcpy(request.ifr_name, br->ifname, IFNAMSIZ);
  request.ifr_data = reinterpret_cast<char *>(args);
  return br_sys.ioctl(br_socket_fd, SIOCDEVPRIVATE, &request);
}

int br_get_version(void) { return br_ioctl(BRCTL_GET_VERSION, 0, 0); }

char *br_interface_name(int ifindex, char *name) {
  if (br_socket_fd < 0) return br_sys.if_indextoname(unsigned(ifindex), name);
  ifreq request{};
  request.ifr_ifindex = ifindex;
  if (br_sys.ioctl(br_socket_fd, SIOCGIFNAME, &request) < 0) return nullptr;
  std::memcpy(name, request.ifr_name, IFNAMSIZ);
  name[IFNAMSIZ - 1] = '\0';
  return name;
}

int br_interface_index(const char *name) {
  ifreq request{};
  if (!copy_name(request.ifr_name, name)) {
    br_fail(EINVAL);
    return 0;
  }
  if (br_socket_fd < 0) return int(br_sys.if_nametoindex(name));
  if (br_sys.ioctl(br_socket_fd, SIOCGIFINDEX, &request) < 0) return 0;
  return request.ifr_ifindex;
}

bool br_interface_is_loopback(const char *name) {
  ifreq request{};
  if (!copy_name(request.ifr_name, name)) return false;
  const int fd =
      br_socket_fd >= 0 ? br_socket_fd : br_sys.socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool loopback =
      br_sys.ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK);
  if (fd != br_socket_fd) br_sys.close(fd);
  return loopback;
}

int br_add_bridge(const char *brname) { return name_command(BRCTL_ADD_BRIDGE, brname); }

int br_del_bridge(const char *brname) { return name_command(BRCTL_DEL_BRIDGE, brname); }

int br_add_interface(struct bridge *br, int ifindex) {
  return set_bridge_value(br, BRCTL_ADD_IF, static_cast<unsigned long>(ifindex));
}

int br_del_interface(struct bridge *br, int ifindex) {
  return set_bridge_value(br, BRCTL_DEL_IF, static_cast<unsigned long>(ifindex));
}

int br_set_bridge_forward_delay(struct bridge *br, const struct timeval *tv) {
  return set_bridge_time(br, BRCTL_SET_BRIDGE_FORWARD_DELAY, tv);
}

int br_set_bridge_hello_time(struct bridge *br, const struct timeval *tv) {
  return set_bridge_time(br, BRCTL_SET_BRIDGE_HELLO_TIME, tv);
}

int br_set_bridge_max_age(struct bridge *br, const struct timeval *tv) {
  return set_bridge_time(br, BRCTL_SET_BRIDGE_MAX_AGE, tv);
}

int br_set_ageing_time(struct bridge *br, const struct timeval *tv) {
  return set_bridge_time(br, BRCTL_SET_AGEING_TIME, tv);
}

int br_set_gc_interval(struct bridge *br, const struct timeval *tv) {
  return set_bridge_time(br, BRCTL_SET_GC_INTERVAL, tv);
}

// The kernel takes any word but 0 for on, the helper only 0 and 1: on goes out as 1 on both
// routes, so that they agree.
int br_set_stp_state(struct bridge *br, int stp_state) {
  static_assert(bridge_helper::max_stp_state == 1);
  return set_bridge_value(br, BRCTL_SET_BRIDGE_STP_STATE, stp_state != 0);
}

int br_set_bridge_priority(struct bridge *br, int bridge_priority) {
  if (bridge_priority < 0 || uint32_t(bridge_priority) > max_bridge_priority)
    return br_fail(EINVAL);
  return set_bridge_value(br, BRCTL_SET_BRIDGE_PRIORITY,
                          static_cast<unsigned long>(bridge_priority));
}

int br_set_port_priority(struct port *p, int port_priority) {
  return set_port_value(p, BRCTL_SET_PORT_PRIORITY, port_priority);
}

int br_set_path_cost(struct port *p, int path_cost) {
  return set_port_value(p, BRCTL_SET_PATH_COST, path_cost);
}

bool __tv_fits_ticks(const struct timeval *tv) {
  const int64_t total = microseconds(tv);
  return total >= 0 && total / microseconds_per_tick <= max_ticks;
}

// Beyond what __tv_fits_ticks accepts, negative times give 0 and longer ones saturate.
uint32_t __tv_to_jiffies(const struct timeval *tv) {
  int64_t total = microseconds(tv);
  if (total < 0) return 0;
  int64_t ticks = total / microseconds_per_tick;
  return ticks > int64_t{UINT32_MAX} ? UINT32_MAX : uint32_t(ticks);
}

void __jiffies_to_tv(struct timeval *tv, uint32_t jiffies) {
  uint64_t total = uint64_t{jiffies} * microseconds_per_tick;
  tv->tv_sec = time_t(total / 1000000);
  tv->tv_usec = suseconds_t(total % 1000000);
}
