// The helper's kernel requests: the checks of a request's target and the change itself.
#include "kernel.h"

#include <linux/if_bridge.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace bridge_helper {

namespace {

// The kernel refuses a bridge list of 2048 entries or more with ENOMEM.
constexpr int bridge_capacity = 2047;
// BR_MAX_PORTS: a port list asked for 1024 entries covers every port number.
constexpr int port_capacity = 1024;

int bridges[bridge_capacity];
int ports[port_capacity];

void name_request(ifreq *ifr, const request &r) {
  std::memset(ifr, 0, sizeof *ifr);
  std::memcpy(ifr->ifr_name, r.name, r.name_length);
}

int error_of(int result) { return result < 0 ? errno : 0; }

int device_request(int fd, const request &r, unsigned long command, unsigned long arg1,
                   unsigned long arg2) {
  unsigned long args[4] = {command, arg1, arg2, 0};
  ifreq ifr;
  name_request(&ifr, r);
  ifr.ifr_data = reinterpret_cast<char *>(args);
  return error_of(ioctl(fd, SIOCDEVPRIVATE, &ifr));
}

bool interface_name(int fd, int index, char name[IFNAMSIZ]) {
  ifreq ifr{};
  ifr.ifr_ifindex = index;
  if (ioctl(fd, SIOCGIFNAME, &ifr) != 0) return false;
  std::memcpy(name, ifr.ifr_name, IFNAMSIZ);
  name[IFNAMSIZ - 1] = '\0';
  return true;
}

// 0 when r names a bridge of this namespace, as the kernel's bridge list says: a device
// request to anything else would reach that driver's own private ioctl handler. Otherwise
// what the kernel answers the same request made directly: for a name no device has, ENXIO
// to delete it and ENODEV to ask it anything; for a device that is no bridge, EPERM to
// delete it and EOPNOTSUPP for a bridge command.
int bridge_target_error(int fd, const request &r) {
  ifreq ifr;
  name_request(&ifr, r);
  if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0) return r.kind == del_bridge ? ENXIO : ENODEV;
  unsigned long args[3] = {BRCTL_GET_BRIDGES, reinterpret_cast<unsigned long>(bridges),
                           bridge_capacity};
  int count = ioctl(fd, SIOCGIFBR, args);
  for (int i = 0; i < count && i < bridge_capacity; ++i)
    if (bridges[i] == ifr.ifr_ifindex) return 0;
  return r.kind == del_bridge ? EPERM : EOPNOTSUPP;
}

// The interface index of port number port of the bridge r names, 0 when there is none.
int port_interface(int fd, const request &r, uint32_t port) {
  std::memset(ports, 0, sizeof ports);
  if (device_request(fd, r, BRCTL_GET_PORT_LIST, reinterpret_cast<unsigned long>(ports),
                     port_capacity) != 0)
    return 0;
  return port < port_capacity ? ports[port] : 0;
}

}  // namespace

int check_target(int fd, const request &r, const kind_entry &entry, char interface[IFNAMSIZ]) {
  interface[0] = '\0';
  if (entry.on == target::new_bridge) return 0;
  if (const int error = bridge_target_error(fd, r)) return error;
  // interface_name writes only what it found: a name not found leaves interface empty.
  if (entry.form == value_form::interface) interface_name(fd, int(r.arg1), interface);
  if (entry.on != target::port) return 0;
  const int index = port_interface(fd, r, r.arg1);
  if (index == 0) return EINVAL;
  interface_name(fd, index, interface);
  return 0;
}

int execute(int fd, const request &r) {
  if (r.kind == add_bridge || r.kind == del_bridge) {
    char name[IFNAMSIZ] = {};
    std::memcpy(name, r.name, r.name_length);
    unsigned long args[3] = {r.kind, reinterpret_cast<unsigned long>(name), 0};
    return error_of(ioctl(fd, SIOCGIFBR, args));
  }
  return device_request(fd, r, r.kind, r.arg1, r.arg2);
}

}  // namespace bridge_helper
