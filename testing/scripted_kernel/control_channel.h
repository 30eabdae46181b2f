// The scripted bridge ioctls and interface lookups on the control socket.
#pragma once

#include <linux/if_bridge.h>

#include <string>
#include <vector>

namespace scripted {

// The control socket's descriptor, as socket() gives it for anything but netlink.
constexpr int control_fd = 3;

// One bridge request as the kernel saw it.
struct request {
  unsigned long ioctl;
  std::string device;  // per-bridge requests only
  std::vector<unsigned long> words;
  std::string name_buffer;  // the 16 bytes of a name-carrying command
};

// One interface name or index lookup as the kernel saw it, on descriptor fd.
struct lookup {
  int fd;
  unsigned long ioctl;
  std::string name;  // asked by SIOCGIFINDEX
  int ifindex;       // asked by SIOCGIFNAME
};

struct control_channel {
  int version = BRCTL_VERSION;  // what BRCTL_GET_VERSION answers
  std::vector<request> requests;
  std::vector<lookup> lookups;  // on a socket, apart from the bridge requests
  int library_lookups = 0;      // through the C library
  // The nth request of this command fails with fail_errno (n counts from 1).
  unsigned long fail_command = ~0ul;
  int fail_nth = 0;
  int fail_errno = 0;
  int seen[32] = {};  // requests so far, by command
};

// The nth request of command fails with error from now on.
void fail_request(control_channel &c, unsigned long command, int nth, int error);

int scripted_ioctl(int fd, unsigned long op, void *argument);
char *scripted_indextoname(unsigned int ifindex, char *name);
unsigned int scripted_nametoindex(const char *name);

}  // namespace scripted
