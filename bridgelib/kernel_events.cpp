// The kernel's change notices: the listening socket, and its messages read into records.
#include "kernel_events.h"

#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "bridgelib.h"
#include "failure.h"
#include "route_socket.h"
#include "rtnetlink.h"
#include "system_calls.h"

namespace {

int event_fd = -1;

// Room for the notices of a few thousand ports at once. Without CAP_NET_ADMIN the kernel
// gives at most net.core.rmem_max.
constexpr int wanted_buffer = 8 << 20;
// A notice takes at most a page or two; a longer datagram is cut and counts as lost.
constexpr size_t datagram_size = 32768;

const bridge *model_bridge(int ifindex) {
  for (const bridge *br = bridge_list; br; br = br->next)
    if (br->ifindex == ifindex) return br;
  return nullptr;
}

bool model_has_port(int bridge_ifindex, int port_ifindex) {
  const bridge *br = model_bridge(bridge_ifindex);
  if (!br) return false;
  for (const port *p = br->first_port; p; p = p->next)
    if (p->ifindex == port_ifindex) return true;
  return false;
}

br_event new_event(br_change change, int bridge_ifindex, int ifindex) {
  br_event event = {};
  event.change = change;
  event.bridge_ifindex = bridge_ifindex;
  event.ifindex = ifindex;
  event.port_state = -1;
  return event;
}

struct drain {
  br_event_handler seen;
  void *data;

  void tell(const br_event &event) const { seen(&event, data); }
  void tell_lost() const { tell(new_event(br_change::lost, 0, 0)); }
};

br_event bridge_event(const br_link_message &link) {
  br_change change = link.type == RTM_DELLINK     ? br_change::bridge_removed
                     : model_bridge(link.ifindex) ? br_change::bridge_changed
                                                  : br_change::bridge_added;
  br_event event = new_event(change, link.ifindex, link.ifindex);
  std::memcpy(event.ifname, link.ifname, sizeof event.ifname);
  event.has_info = link.has_bridge_info;
  event.bridge_info = link.bridge_info;
  event.bridge_settings = link.bridge_settings;
  return event;
}

br_event port_event(const br_link_message &link) {
  br_change change = link.type == RTM_DELLINK                    ? br_change::port_detached
                     : model_has_port(link.master, link.ifindex) ? br_change::port_changed
                                                                 : br_change::port_attached;
  br_event event = new_event(change, link.master, link.ifindex);
  std::memcpy(event.ifname, link.ifname, sizeof event.ifname);
  event.port_state = link.port_state;
  event.has_info = link.has_port_info;
  event.port_no = link.port_no;
  event.port_info = link.port_info;
  event.port_settings = link.port_settings;
  return event;
}

// A bridge tells of itself and of its ports in family AF_BRIDGE, always naming itself as the
// master (the kernel also sends RTM_DELLINK there when only a port's VLANs go); the general
// link messages tell a bridge by its kind and a port by its slave kind.
void read_link(const nlmsghdr *message, const drain &d) {
  br_link_message link;
  if (!br_read_link_message(message, &link)) return d.tell_lost();
  if (link.family == AF_BRIDGE) {
    if (link.master == 0) return;
    if (link.master == link.ifindex) {
      br_event event = bridge_event(link);
      if (event.change == br_change::bridge_removed) event.change = br_change::bridge_changed;
      return d.tell(event);
    }
    return d.tell(port_event(link));
  }
  if (link.is_bridge) return d.tell(bridge_event(link));
  if (link.is_bridge_port && link.master) d.tell(port_event(link));
}

// Only a bridge's forwarding entries name their bridge (NDA_MASTER); the neighbours of IPv4
// and IPv6 and the entries of other devices pass by.
void read_neigh(const nlmsghdr *message, const drain &d) {
  br_neigh_message neigh;
  if (!br_read_neigh_message(message, &neigh)) return d.tell_lost();
  if (neigh.family != AF_BRIDGE || neigh.master == 0) return;
  if (!neigh.has_address) return d.tell_lost();
  br_event event = new_event(
      neigh.type == RTM_DELNEIGH ? br_change::fdb_entry_removed : br_change::fdb_entry_added,
      neigh.master, neigh.ifindex);
  std::memcpy(event.mac_addr, neigh.address, sizeof event.mac_addr);
  event.vlan = neigh.vlan;
  event.is_local = neigh.state & NUD_PERMANENT;
  br_neigh_ageing(&neigh, &event.ageing_timer_value);
  d.tell(event);
}

void read_datagram(const unsigned char *datagram, size_t size, const drain &d) {
  int left = int(size);
  auto *message = reinterpret_cast<const nlmsghdr *>(datagram);
  for (; mnl_nlmsg_ok(message, left); message = mnl_nlmsg_next(message, &left)) {
    switch (message->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        read_link(message, d);
        break;
      case RTM_NEWNEIGH:
      case RTM_DELNEIGH:
        read_neigh(message, d);
        break;
    }
  }
  // What is left is no whole message.
  if (left > 0) d.tell_lost();
}

void set_receive_buffer(int fd) {
  if (br_sys.setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted_buffer, sizeof wanted_buffer) == 0)
    return;
  br_sys.setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted_buffer, sizeof wanted_buffer);
}

// Bound to the two groups, and connected to the kernel: a connected netlink socket takes
// messages sent to it alone from the kernel, never from another process.
int listen_on(int fd) {
  set_receive_buffer(fd);
  sockaddr_nl groups = {};
  groups.nl_family = AF_NETLINK;
  groups.nl_groups = RTMGRP_LINK | RTMGRP_NEIGH;
  if (br_sys.bind(fd, reinterpret_cast<const sockaddr *>(&groups), sizeof groups) < 0) return errno;
  return br_connect_to_kernel(fd);
}

}  // namespace

int br_events_open(void) {
  br_events_close();
  const int fd = br_sys.socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return errno;
  if (const int failure = listen_on(fd)) {
    br_sys.close(fd);
    return br_fail(failure);
  }
  event_fd = fd;
  return 0;
}

void br_events_close(void) {
  if (event_fd < 0) return;
  br_sys.close(event_fd);
  event_fd = -1;
}

int br_events_fd(void) { return event_fd; }

int br_events_drain(br_event_handler seen, void *data, int max_messages) {
  const drain d = {seen, data};
  alignas(nlmsghdr) unsigned char datagram[datagram_size];
  for (int read = 0; read < max_messages && event_fd >= 0;) {
    const ssize_t got = br_receive_from_kernel(event_fd, datagram, sizeof datagram);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      // The kernel dropped notices for want of room; the stream goes on after it.
      if (errno == ENOBUFS) {
        d.tell_lost();
        ++read;
        continue;
      }
      const int failure = errno;
      br_events_close();
      return br_fail(failure);
    }
    ++read;
    if (size_t(got) > sizeof datagram)
      d.tell_lost();
    else
      read_datagram(datagram, size_t(got), d);
  }
  return 0;
}
