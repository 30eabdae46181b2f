// The control channel: the socket, the two raw requests, the change commands and tick conversion.
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "bridgelib.h"
#include "change_route.h"
#include "failure.h"
#include "kernel_records.h"
#include "protocol.h"
#include "system_calls.h"

int br_socket_fd = -1;

namespace {

using namespace bridge_helper;

constexpr int64_t microseconds_per_tick = 10000;

static_assert(sizeof(bridge{}.ifname) == IFNAMSIZ);

// Microseconds of a time, clamped to the int64 range instead of wrapping.
int64_t microseconds(const struct timeval *tv) {
  int64_t total;
  if (__builtin_mul_overflow(int64_t{tv->tv_sec}, int64_t{1000000}, &total) ||
      __builtin_add_overflow(total, int64_t{tv->tv_usec}, &total))
    return tv->tv_sec < 0 ? INT64_MIN : INT64_MAX;
  return total;
}

// The kernel keeps IFNAMSIZ - 1 bytes of a name and would act on a shorter one: such a name
// is refused before any request. A shorter one is copied, padded with zeros.
bool copy_name(char buffer[IFNAMSIZ], const char *name) {
  const size_t length = strnlen(name, IFNAMSIZ);
  if (length == IFNAMSIZ) return false;
  std::memset(buffer, 0, IFNAMSIZ);
  std::memcpy(buffer, name, length);
  return true;
}

// The value an int argument stands for: a negative one is beyond every request's bounds, not
// a large number.
uint32_t value_of(int value) { return value < 0 ? UINT32_MAX : uint32_t(value); }

int set_bridge_value(struct bridge *br, uint8_t kind, uint32_t value) {
  return br_change(br_change_request(kind, br->ifindex, 0, value));
}

// A time the kernel cannot hold is refused, never sent as another one.
int set_bridge_time(struct bridge *br, uint8_t kind, const struct timeval *tv) {
  if (!__tv_fits_ticks(tv)) return br_refuse_change(EINVAL);
  return set_bridge_value(br, kind, __tv_to_jiffies(tv));
}

int set_port_value(struct port *p, uint8_t kind, uint32_t value) {
  return br_change(br_change_request(kind, p->parent->ifindex, p->ifindex, value));
}

// Indexed by br_port_flag.
constexpr uint8_t port_flag_kinds[] = {
    set_learning,       set_unicast_flood, set_mcast_flood,    set_bcast_flood,
    set_hairpin,        set_isolated,      set_bpdu_guard,     set_root_block,
    set_neigh_suppress, set_fast_leave,    set_mcast_to_ucast,
};
static_assert(std::size(port_flag_kinds) == BR_PORT_MCAST_TO_UCAST + 1);

// Indexed by br_bridge_option.
struct bridge_option_kind {
  uint8_t kind;
  bool on_off;  // any value but 0 is on
};
constexpr bridge_option_kind bridge_option_kinds[] = {
    {set_mcast_snooping, true},
    {set_mcast_querier, true},
    {set_group_fwd_mask, false},
    {set_no_ll_learn, true},
};
static_assert(std::size(bridge_option_kinds) == BR_OPT_NO_LL_LEARN + 1);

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

int br_add_bridge(const char *brname) {
  char name[IFNAMSIZ];
  if (!copy_name(name, brname)) return br_refuse_change(EINVAL);
  request r = br_change_request(add_bridge, 0);
  r.name_length = uint8_t(std::strlen(name));
  std::memcpy(r.name, name, r.name_length);
  return br_change(r);
}

// The bridge is deleted by the index its name has now; a name that no interface has is
// answered ENXIO, as the kernel's bridge ioctl answered it, unless the run's own deletion
// took it.
int br_del_bridge(const char *brname) {
  const int index = br_interface_index(brname);
  if (index == 0) return br_replayed_or_refused(del_bridge, errno == EINVAL ? EINVAL : ENXIO);
  return br_change(br_change_request(del_bridge, index));
}

int br_add_interface(struct bridge *br, int ifindex) {
  return br_change(br_change_request(add_interface, br->ifindex, ifindex));
}

int br_del_interface(struct bridge *br, int ifindex) {
  return br_change(br_change_request(del_interface, br->ifindex, ifindex));
}

int br_set_bridge_forward_delay(struct bridge *br, const struct timeval *tv) {
  return set_bridge_time(br, set_forward_delay, tv);
}

int br_set_bridge_hello_time(struct bridge *br, const struct timeval *tv) {
  return set_bridge_time(br, set_hello_time, tv);
}

int br_set_bridge_max_age(struct bridge *br, const struct timeval *tv) {
  return set_bridge_time(br, set_max_age, tv);
}

int br_set_ageing_time(struct bridge *br, const struct timeval *tv) {
  return set_bridge_time(br, set_ageing_time, tv);
}

// The kernel keeps no garbage-collection interval: its bridge ioctl refuses one, and
// rtnetlink has no attribute for it.
int br_set_gc_interval(struct bridge *, const struct timeval *tv) {
  return br_refuse_change(__tv_fits_ticks(tv) ? EOPNOTSUPP : EINVAL);
}

// The kernel takes any value but 0 for on; on goes out as 1.
int br_set_stp_state(struct bridge *br, int stp_state) {
  return set_bridge_value(br, set_stp_state, stp_state != 0);
}

int br_set_bridge_priority(struct bridge *br, int bridge_priority) {
  return set_bridge_value(br, set_bridge_priority, value_of(bridge_priority));
}

int br_set_port_priority(struct port *p, int port_priority) {
  return set_port_value(p, set_port_priority, value_of(port_priority));
}

int br_set_path_cost(struct port *p, int path_cost) {
  return set_port_value(p, set_path_cost, value_of(path_cost));
}

int br_set_link_up(struct bridge *br, int up) {
  return set_bridge_value(br, set_bridge_up, up != 0);
}

int br_set_port_link_up(struct port *p, int up) { return set_port_value(p, set_port_up, up != 0); }

uint8_t br_port_flag_kind(enum br_port_flag flag) { return port_flag_kinds[flag]; }

uint8_t br_bridge_option_kind(enum br_bridge_option option) {
  return bridge_option_kinds[option].kind;
}

int br_set_port_flag(struct port *p, enum br_port_flag flag, int on) {
  if (unsigned(flag) >= std::size(port_flag_kinds)) return br_refuse_change(EINVAL);
  return set_port_value(p, port_flag_kinds[flag], on != 0);
}

int br_set_bridge_option(struct bridge *br, enum br_bridge_option option, unsigned int value) {
  if (unsigned(option) >= std::size(bridge_option_kinds)) return br_refuse_change(EINVAL);
  const bridge_option_kind &o = bridge_option_kinds[option];
  return set_bridge_value(br, o.kind, o.on_off ? value != 0 : value);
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
