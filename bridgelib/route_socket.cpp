// The bridge layer's rtnetlink sockets, which take messages from the kernel only.
#include "route_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>

#include "changes.h"
#include "system_calls.h"

// Opening connects a socket to the kernel, then empties its queue, before a caller reads from it;
// the zeroed address leaves nl_pid 0, the kernel's port id.
int br_connect_to_kernel(int fd) {
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  return br_sys.connect(fd, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) == 0
             ? 0
             : errno;
}

int br_open_route_socket(void) {
  const int fd = br_sys.socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  int failure = br_connect_to_kernel(fd);
  // Emptied only after the connect, since until then other senders could still refill the queue;
  // no request has been sent yet, so no answer is lost.
  if (!failure) failure = bridge_helper::discard_queued(br_sys.recvfrom, fd);
  if (failure) {
    br_sys.close(fd);
    // Set after the close, which may itself change errno.
    errno = failure;
    return -1;
  }
  return fd;
}

ssize_t br_receive_from_kernel(int fd, void *buffer, size_t size) {
  return bridge_helper::receive_from_kernel(br_sys.recvfrom, fd, buffer, size);
}
