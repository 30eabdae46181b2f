// The bridge and port model: read by rtnetlink dumps, kept current by the kernel's notices,
// reading status, lookups, state names.
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "bridgelib.h"
#include "failure.h"
#include "kernel_clock.h"
#include "kernel_events.h"
#include "kernel_records.h"
#include "route_socket.h"
#include "rtnetlink.h"
#include "system_calls.h"

struct bridge *bridge_list = nullptr;

namespace {

constexpr int wrong_version = 12345;
// The kernel's BR_MAX_PORTS: port numbers run below it.
constexpr int max_ports = 1024;

static_assert(sizeof(bridge{}.ports) / sizeof(struct port *) == max_ports);
static_assert(sizeof(struct bridge_id) == 8);

// Indexed by the kernel's BR_STATE_* numbers.
constexpr std::array<const char *, 5> state_names = {
    "disabled", "listening", "learning", "forwarding", "blocking",
};
static_assert(BR_STATE_BLOCKING == state_names.size() - 1);

bool list_interrupted = false;
// Bridges whose identifier or root a notice changed: their ports' designated values, which
// follow them, are stale until br_follow_bridge reads the ports.
std::set<int> ports_stale;

bool same_tree(const struct bridge_info &a, const struct bridge_info &b) {
  return std::memcmp(&a.bridge_id, &b.bridge_id, sizeof a.bridge_id) == 0 &&
         std::memcmp(&a.designated_root, &b.designated_root, sizeof a.designated_root) == 0;
}

template <typename Record>
Record *new_record() {
  return static_cast<Record *>(br_sys.calloc(1, sizeof(Record)));
}

void copy_id(struct bridge_id *id, const uint64_t &raw) { std::memcpy(id, &raw, sizeof *id); }

struct bridge *bridge_of_index(int ifindex) {
  for (struct bridge *br = bridge_list; br; br = br->next)
    if (br->ifindex == ifindex) return br;
  return nullptr;
}

struct port *port_of_index(struct bridge *br, int ifindex) {
  for (struct port *p = br->first_port; p; p = p->next)
    if (p->ifindex == ifindex) return p;
  return nullptr;
}

// Newest bridge (highest interface index) first.
void insert_bridge(struct bridge *br) {
  struct bridge **at = &bridge_list;
  while (*at && (*at)->ifindex > br->ifindex) at = &(*at)->next;
  br->next = *at;
  *at = br;
}

void unlink_bridge(struct bridge *br) {
  for (struct bridge **at = &bridge_list; *at; at = &(*at)->next)
    if (*at == br) {
      *at = br->next;
      return;
    }
}

// Ascending port number; the slot of a number holds the port.
void insert_port(struct bridge *br, struct port *p) {
  struct port **at = &br->first_port;
  while (*at && (*at)->index < p->index) at = &(*at)->next;
  p->next = *at;
  *at = p;
  br->ports[p->index] = p;
}

void unlink_port(struct bridge *br, struct port *p) {
  for (struct port **at = &br->first_port; *at; at = &(*at)->next)
    if (*at == p) {
      *at = p->next;
      break;
    }
  if (br->ports[p->index] == p) br->ports[p->index] = nullptr;
}

void remove_port(struct bridge *br, struct port *p) {
  unlink_port(br, p);
  br_sys.free(p);
}

void remove_bridge(struct bridge *br) {
  ports_stale.erase(br->ifindex);
  unlink_bridge(br);
  br_nuke_bridge(br);
}

// rtnetlink has no attribute for the times that the bridge is configured with (only for those
// in force, which it takes from the root bridge): bridge_max_age, bridge_hello_time and
// bridge_forward_delay come from BRCTL_GET_BRIDGE_INFO, the first two in jiffies. Its
// gc_interval is always 0: the kernel keeps no such interval. A failed request leaves them.
void read_configured_times(struct bridge *br) {
  struct __bridge_info raw = {};
  if (br_device_ioctl(br, BRCTL_GET_BRIDGE_INFO, reinterpret_cast<unsigned long>(&raw), 0, 0) < 0)
    return;
  const unsigned hz = br_kernel_hz(br, &raw);
  __rescale_kernel_ticks(&raw, hz);
  __jiffies_to_tv(&br->info.bridge_max_age, raw.bridge_max_age);
  __jiffies_to_tv(&br->info.bridge_hello_time, raw.bridge_hello_time);
  __jiffies_to_tv(&br->info.bridge_forward_delay, raw.bridge_forward_delay);
  __jiffies_to_tv(&br->info.gc_interval, raw.gc_interval);
  br->info.kernel_hz_unknown = hz == 0;
}

// What a bridge's link tells, over what only the ioctl tells.
void take_bridge_link(struct bridge *br, const struct bridge_info &info,
                      const struct br_link_settings &settings, const char *ifname) {
  const struct bridge_info old = br->info;
  br->info = info;
  br->info.bridge_max_age = old.bridge_max_age;
  br->info.bridge_hello_time = old.bridge_hello_time;
  br->info.bridge_forward_delay = old.bridge_forward_delay;
  br->info.gc_interval = old.gc_interval;
  br->info.kernel_hz_unknown = old.kernel_hz_unknown;
  br->settings = settings;
  if (ifname[0]) std::memcpy(br->ifname, ifname, sizeof br->ifname);
}

// A port's number may change only with a new attachment; the record moves to its slot.
void take_port_link(struct bridge *br, struct port *p, int number, const struct port_info &info,
                    const struct br_port_settings &settings) {
  if (p->index != number) {
    unlink_port(br, p);
    p->index = number;
    insert_port(br, p);
  }
  p->info = info;
  if (settings.read) p->settings = settings;
}

bool valid_port_number(int number) { return number >= 0 && number < max_ports; }

// A bridge of the picture, a record of the model: the one of its index, else a new one.
int keep_bridge(const br_link_message &link) {
  struct bridge *br = bridge_of_index(link.ifindex);
  if (!br) {
    br = new_record<struct bridge>();
    if (!br) return br_fail(ENOMEM);
    br->ifindex = link.ifindex;
    insert_bridge(br);
  }
  take_bridge_link(br, link.bridge_info, link.bridge_settings, link.ifname);
  read_configured_times(br);
  return 0;
}

int keep_port(struct bridge *br, const br_link_message &link) {
  struct port *p = port_of_index(br, link.ifindex);
  if (p && br->ports[link.port_no] && br->ports[link.port_no] != p) return 0;
  if (!p) {
    if (br->ports[link.port_no]) return 0;
    p = new_record<struct port>();
    if (!p) return br_fail(ENOMEM);
    p->index = link.port_no;
    p->ifindex = link.ifindex;
    p->parent = br;
    insert_port(br, p);
  }
  take_port_link(br, p, link.port_no, link.port_info, link.port_settings);
  return 0;
}

// What one full read sees: the bridges' links, then their ports' as the bridge family tells
// them.
struct picture {
  std::vector<br_link_message> bridges;
  std::vector<br_link_message> ports;
};

void start_list(void *data) { static_cast<std::vector<br_link_message> *>(data)->clear(); }

int take_bridge(const nlmsghdr *message, void *data) {
  br_link_message link;
  if (message->nlmsg_type != RTM_NEWLINK || !br_read_link_message(message, &link))
    return MNL_CB_OK;
  if (link.is_bridge && link.has_bridge_info)
    static_cast<std::vector<br_link_message> *>(data)->push_back(link);
  return MNL_CB_OK;
}

// The bridge family lists the bridges themselves too where a filter asks for their VLANs.
int take_port(const nlmsghdr *message, void *data) {
  br_link_message link;
  if (message->nlmsg_type != RTM_NEWLINK || !br_read_link_message(message, &link))
    return MNL_CB_OK;
  if (link.family == AF_BRIDGE && link.master && link.master != link.ifindex &&
      link.has_port_info && valid_port_number(link.port_no))
    static_cast<std::vector<br_link_message> *>(data)->push_back(link);
  return MNL_CB_OK;
}

// The bridges by their kind; the ports as the bridge family lists them, without the
// statistics that make the general link messages long. Each dump is read again while
// interrupted.
int read_picture(int fd, picture *seen, bool *interrupted) {
  alignas(nlmsghdr) char buffer[256] = {};
  nlmsghdr *bridges = br_bridge_dump_request(buffer);
  const br_dump_reader bridge_reader = {take_bridge, start_list, &seen->bridges};
  bool bridges_interrupted = false, ports_interrupted = false;
  if (const int failure = br_rtnetlink_dump(fd, bridges, &bridge_reader, &bridges_interrupted))
    return failure;
  const br_dump_reader port_reader = {take_port, start_list, &seen->ports};
  const int failure = br_rtnetlink_dump(fd, br_link_dump_request(buffer, AF_BRIDGE), &port_reader,
                                        &ports_interrupted);
  *interrupted = bridges_interrupted || ports_interrupted;
  return failure;
}

int read_picture(picture *seen, bool *interrupted) {
  const int fd = br_open_route_socket();
  if (fd < 0) return errno;
  const int result = read_picture(fd, seen, interrupted);
  br_sys.close(fd);
  return result;
}

bool in(const std::vector<br_link_message> &links, int ifindex) {
  return std::any_of(links.begin(), links.end(),
                     [&](const br_link_message &l) { return l.ifindex == ifindex; });
}

// The ports of br that the picture holds on it; the others go, each on its own.
int keep_ports(struct bridge *br, const std::vector<br_link_message> &ports) {
  std::vector<br_link_message> own;
  for (const br_link_message &link : ports)
    if (link.master == br->ifindex) own.push_back(link);
  for (struct port *p = br->first_port; p;) {
    struct port *next = p->next;
    if (!in(own, p->ifindex)) remove_port(br, p);
    p = next;
  }
  int failure = 0;
  for (const br_link_message &link : own)
    if (const int f = keep_port(br, link)) failure = f;
  return failure;
}

// Every record whose interface the picture still holds keeps its place and identity, and
// takes what the picture tells of it; a bridge or port gone since goes alone.
int take_picture(const picture &seen) {
  for (struct bridge *br = bridge_list; br;) {
    struct bridge *next = br->next;
    if (!in(seen.bridges, br->ifindex)) remove_bridge(br);
    br = next;
  }
  int failure = 0;
  for (const br_link_message &link : seen.bridges)
    if (const int f = keep_bridge(link)) failure = f;
  for (struct bridge *br = bridge_list; br; br = br->next)
    if (const int f = keep_ports(br, seen.ports)) failure = f;
  return failure;
}

bool apply_bridge(const br_event &e) {
  struct bridge *br = bridge_of_index(e.ifindex);
  switch (e.change) {
    case br_change::bridge_removed:
      if (br) remove_bridge(br);
      return true;
    case br_change::bridge_added:
    case br_change::bridge_changed:
      // The bridge family's messages of the bridge itself carry no spanning tree.
      if (!e.has_info) {
        if (br && e.ifname[0]) std::memcpy(br->ifname, e.ifname, sizeof br->ifname);
        return br != nullptr;
      }
      if (br) {
        if (!same_tree(br->info, e.bridge_info)) ports_stale.insert(br->ifindex);
        take_bridge_link(br, e.bridge_info, e.bridge_settings, e.ifname);
        return true;
      }
      br = new_record<struct bridge>();
      if (!br) return false;
      br->ifindex = e.ifindex;
      insert_bridge(br);
      take_bridge_link(br, e.bridge_info, e.bridge_settings, e.ifname);
      read_configured_times(br);
      return true;
    default:
      return false;
  }
}

bool apply_port(const br_event &e) {
  struct bridge *br = bridge_of_index(e.bridge_ifindex);
  // A port may have been attached to another bridge meanwhile: it goes from every other.
  for (struct bridge *other = bridge_list; other; other = other->next)
    if (other != br || e.change == br_change::port_detached)
      if (struct port *p = port_of_index(other, e.ifindex)) remove_port(other, p);
  if (e.change == br_change::port_detached) return true;
  if (!br || !e.has_info || !valid_port_number(e.port_no)) return false;
  br_link_message link = {};
  link.ifindex = e.ifindex;
  link.port_no = e.port_no;
  link.port_info = e.port_info;
  link.port_settings = e.port_settings;
  return keep_port(br, link) == 0 && port_of_index(br, e.ifindex);
}

}  // namespace

int br_init(void) {
  br_socket_fd = br_sys.socket(AF_INET, SOCK_STREAM, 0);
  if (br_socket_fd < 0) return errno;
  if (br_get_version() != BRCTL_VERSION) return wrong_version;
  return br_make_bridge_list();
}

int br_refresh(void) { return br_make_bridge_list(); }

int br_make_bridge_list(void) {
  picture seen;
  bool interrupted = false;
  if (const int failure = read_picture(&seen, &interrupted)) return br_fail(failure);
  list_interrupted = interrupted;
  const int failure = take_picture(seen);
  return failure ? br_fail(failure) : 0;
}

int br_make_port_list(struct bridge *br) {
  picture seen;
  bool interrupted = false;
  const int fd = br_open_route_socket();
  if (fd < 0) return errno;
  const br_dump_reader port_reader = {take_port, start_list, &seen.ports};
  alignas(nlmsghdr) char buffer[256] = {};
  const int result = br_rtnetlink_dump(fd, br_link_dump_request(buffer, AF_BRIDGE), &port_reader,
                                       &interrupted);
  br_sys.close(fd);
  if (result) return br_fail(result);
  const int failure = keep_ports(br, seen.ports);
  return failure ? br_fail(failure) : 0;
}

int br_read_info(struct bridge *br) {
  if (!br_interface_name(br->ifindex, br->ifname)) return 1;
  br_link_message link;
  if (br_read_link(br->ifindex, &link) != 0 || !link.is_bridge || !link.has_bridge_info) return 1;
  take_bridge_link(br, link.bridge_info, link.bridge_settings, link.ifname);
  read_configured_times(br);
  return 0;
}

// A port's own link tells its STP values in its slave data. As the ioctl that asked by port
// number did, it fails (EINVAL) where the bridge has no such port by that number.
int br_read_port_info(struct port *p) {
  br_link_message link;
  if (br_read_link(p->ifindex, &link) != 0) return errno;
  if (!link.has_port_info || link.master != p->parent->ifindex || link.port_no != p->index)
    return br_fail(EINVAL);
  take_port_link(p->parent, p, link.port_no, link.port_info, link.port_settings);
  return 0;
}

bool br_apply_event(const struct br_event *event) {
  switch (event->change) {
    case br_change::bridge_added:
    case br_change::bridge_changed:
    case br_change::bridge_removed:
      return apply_bridge(*event);
    case br_change::port_attached:
    case br_change::port_changed:
    case br_change::port_detached:
      return apply_port(*event);
    case br_change::fdb_entry_added:
    case br_change::fdb_entry_removed:
      return true;
    case br_change::lost:
      return false;
  }
  return false;
}

// A port's designated root and bridge follow its bridge's identifier and root, and no notice
// of the port tells when they change with them.
int br_follow_bridge(struct bridge *br) {
  const struct bridge_info before = br->info;
  if (br_read_info(br) != 0) return br_fail(EIO);
  const bool stale = ports_stale.erase(br->ifindex) > 0 || !same_tree(before, br->info);
  return stale ? br_make_port_list(br) : 0;
}

bool br_bridge_list_interrupted(void) { return list_interrupted; }

void br_nuke_bridge(struct bridge *b) {
  struct port *p = b->first_port;
  while (p) {
    struct port *next = p->next;
    br_sys.free(p);
    p = next;
  }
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
  return time != &info->bridge_max_age && time != &info->bridge_hello_time;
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
