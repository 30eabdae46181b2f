// The bridge and port model: building the bridge list, reading status, lookups, state names.
#include <net/if.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "bridgelib.h"
#include "failure.h"
#include "kernel_clock.h"
#include "kernel_records.h"
#include "system_calls.h"

struct bridge *bridge_list = nullptr;

namespace {

constexpr int wrong_version = 12345;
// The bridge list is asked with room for this many first, and twice as much while the kernel
// fills it; the kernel refuses room for 2048 or more with ENOMEM.
constexpr int first_bridge_capacity = 32;
constexpr int most_bridge_capacity = 2047;
// The kernel's BR_MAX_PORTS: port numbers run below it.
constexpr int max_ports = 1024;

static_assert(sizeof(bridge{}.ports) / sizeof(struct port *) == max_ports);
static_assert(sizeof(struct bridge_id) == 8);

// Indexed by the kernel's BR_STATE_* numbers.
constexpr std::array<const char *, 5> state_names = {
    "disabled", "listening", "learning", "forwarding", "blocking",
};
static_assert(BR_STATE_BLOCKING == state_names.size() - 1);

template <typename Record>
Record *new_record() {
  return static_cast<Record *>(br_sys.calloc(1, sizeof(Record)));
}

void copy_id(struct bridge_id *id, const uint64_t &raw) { std::memcpy(id, &raw, sizeof *id); }

void release_ports(struct bridge *br) {
  struct port *p = br->first_port;
  while (p) {
    struct port *next = p->next;
    br->ports[p->index] = nullptr;
    br_sys.free(p);
    p = next;
  }
  br->first_port = nullptr;
}

void discard_bridge_list() {
  struct bridge *br = bridge_list;
  bridge_list = nullptr;
  while (br) {
    struct bridge *next = br->next;
    br_nuke_bridge(br);
    br = next;
  }
}

int add_port(struct bridge *br, int number, int ifindex) {
  struct port *p = new_record<struct port>();
  if (!p) return br_fail(ENOMEM);
  p->index = number;
  p->ifindex = ifindex;
  p->parent = br;
  br->ports[number] = p;
  p->next = br->first_port;
  br->first_port = p;
  return br_read_port_info(p);
}

// The new bridge goes on the list before it is read, so a failure path finds it there.
int add_bridge(int ifindex) {
  struct bridge *br = new_record<struct bridge>();
  if (!br) return br_fail(ENOMEM);
  br->ifindex = ifindex;
  br->next = bridge_list;
  bridge_list = br;
  if (br_read_info(br) != 0) return 1;
  return br_make_port_list(br);
}

void release(void *block) {
  if (block) br_sys.free(block);
}

int grown_capacity(int capacity) { return std::min(2 * capacity, most_bridge_capacity); }

// The kernel writes as many bridge indexes as there is room for and answers how many it
// wrote, so a full answer may have left some out: ask again with more room. At the most
// room it will take, a full answer is all this request can tell.
int read_bridge_indexes(int **indexes, int *count) {
  for (int capacity = first_bridge_capacity;; capacity = grown_capacity(capacity)) {
    release(*indexes);
    *indexes = static_cast<int *>(br_sys.calloc(size_t(capacity), sizeof(int)));
    if (!*indexes) return br_fail(ENOMEM);
    *count = br_ioctl(BRCTL_GET_BRIDGES, reinterpret_cast<unsigned long>(*indexes),
                      static_cast<unsigned long>(capacity));
    if (*count < 0) return errno;
    *count = std::min(*count, capacity);
    if (*count < capacity || capacity == most_bridge_capacity) return 0;
  }
}

}  // namespace

int br_init(void) {
  br_socket_fd = br_sys.socket(AF_INET, SOCK_STREAM, 0);
  if (br_socket_fd < 0) return errno;
  if (br_get_version() != BRCTL_VERSION) return wrong_version;
  return br_make_bridge_list();
}

int br_refresh(void) {
  discard_bridge_list();
  return br_make_bridge_list();
}

int br_make_bridge_list(void) {
  bridge_list = nullptr;
  int *indexes = nullptr;
  int count = 0;
  int failure = read_bridge_indexes(&indexes, &count);
  for (int i = 0; failure == 0 && i < count; ++i) failure = add_bridge(indexes[i]);
  release(indexes);
  if (failure != 0) {
    discard_bridge_list();
    return failure;
  }
  // Its failure leaves the settings records unread, which they tell themselves, and errno as
  // the build left it.
  const int build_errno = errno;
  br_read_link_settings();
  errno = build_errno;
  return 0;
}

// Word 2 is the room in the array (0 means 256); the kernel writes that many entries,
// zero where it has no port, and answers with the room, not 0.
int br_make_port_list(struct bridge *br) {
  int indexes[max_ports] = {};
  if (br_device_ioctl(br, BRCTL_GET_PORT_LIST, reinterpret_cast<unsigned long>(indexes), max_ports,
                      0) < 0)
    return errno;
  for (int number = max_ports - 1; number >= 0; --number) {
    if (indexes[number] == 0) continue;
    int failure = add_port(br, number, indexes[number]);
    if (failure != 0) {
      release_ports(br);
      return failure;
    }
  }
  return 0;
}

int br_read_info(struct bridge *br) {
  if (!br_interface_name(br->ifindex, br->ifname)) return 1;
  struct __bridge_info raw = {};
  if (br_device_ioctl(br, BRCTL_GET_BRIDGE_INFO, reinterpret_cast<unsigned long>(&raw), 0, 0) < 0)
    return 1;
  const unsigned hz = br_kernel_hz(br, &raw);
  __rescale_kernel_ticks(&raw, hz);
  __copy_bridge_info(&br->info, &raw);
  br->info.kernel_hz_unknown = hz == 0;
  return 0;
}

int br_read_port_info(struct port *p) {
  struct __port_info raw = {};
  if (br_device_ioctl(p->parent, BRCTL_GET_PORT_INFO, reinterpret_cast<unsigned long>(&raw),
                      static_cast<unsigned long>(p->index), 0) < 0)
    return errno;
  __copy_port_info(&p->info, &raw);
  return 0;
}

void br_nuke_bridge(struct bridge *b) {
  release_ports(b);
  br_sys.free(b);
}

struct bridge *br_find_bridge(const char *name) {
  for (struct bridge *br = bridge_list; br; br = br->next)
    if (std::strcmp(br->ifname, name) == 0) return br;
  return nullptr;
}

struct port *br_find_port(struct bridge *br, const char *name) {
  const int ifindex = br_interface_index(name);
  if (ifindex == 0) return nullptr;
  for (struct port *p = br->first_port; p; p = p->next)
    if (p->ifindex == ifindex) return p;
  return nullptr;
}

const char *br_get_state_name(int state) {
  if (state < 0 || state >= int(state_names.size())) return "<INVALID STATE>";
  return state_names[size_t(state)];
}

bool br_time_known(const struct bridge_info *info, const struct timeval *time) {
  if (!info->kernel_hz_unknown) return true;
  return time != &info->forward_delay && time != &info->bridge_max_age &&
         time != &info->bridge_hello_time;
}

void __copy_bridge_info(struct bridge_info *info, const struct __bridge_info *raw) {
  copy_id(&info->designated_root, raw->designated_root);
  copy_id(&info->bridge_id, raw->bridge_id);
  info->root_path_cost = int(raw->root_path_cost);
  __jiffies_to_tv(&info->max_age, raw->max_age);
  __jiffies_to_tv(&info->hello_time, raw->hello_time);
  __jiffies_to_tv(&info->forward_delay, raw->forward_delay);
  __jiffies_to_tv(&info->bridge_max_age, raw->bridge_max_age);
  __jiffies_to_tv(&info->bridge_hello_time, raw->bridge_hello_time);
  __jiffies_to_tv(&info->bridge_forward_delay, raw->bridge_forward_delay);
  info->topology_change = raw->topology_change & 1;
  info->topology_change_detected = raw->topology_change_detected & 1;
  info->root_port = raw->root_port;
  info->stp_enabled = raw->stp_enabled & 1;
  __jiffies_to_tv(&info->ageing_time, raw->ageing_time);
  __jiffies_to_tv(&info->gc_interval, raw->gc_interval);
  __jiffies_to_tv(&info->hello_timer_value, raw->hello_timer_value);
  __jiffies_to_tv(&info->tcn_timer_value, raw->tcn_timer_value);
  __jiffies_to_tv(&info->topology_change_timer_value, raw->topology_change_timer_value);
  __jiffies_to_tv(&info->gc_timer_value, raw->gc_timer_value);
}

void __copy_port_info(struct port_info *info, const struct __port_info *raw) {
  copy_id(&info->designated_root, raw->designated_root);
  copy_id(&info->designated_bridge, raw->designated_bridge);
  info->port_id = raw->port_id;
  info->designated_port = raw->designated_port;
  info->path_cost = int(raw->path_cost);
  info->designated_cost = int(raw->designated_cost);
  info->state = raw->state;
  info->top_change_ack = raw->top_change_ack & 1;
  info->config_pending = raw->config_pending & 1;
  __jiffies_to_tv(&info->message_age_timer_value, raw->message_age_timer_value);
  __jiffies_to_tv(&info->forward_delay_timer_value, raw->forward_delay_timer_value);
  __jiffies_to_tv(&info->hold_timer_value, raw->hold_timer_value);
}
