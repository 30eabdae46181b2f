// The system calls the bridge layer makes, behind one record that tests can replace.
// Internal to the bridge layer.
#pragma once

#include <linux/capability.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

struct br_system_calls {
  int (*socket)(int domain, int type, int protocol);
  int (*ioctl)(int fd, unsigned long request, void *argument);
  char *(*if_indextoname)(unsigned int ifindex, char *name);
  unsigned int (*if_nametoindex)(const char *name);
  void *(*calloc)(size_t count, size_t size);
  void (*free)(void *block);
  ssize_t (*send)(int fd, const void *buffer, size_t size, int flags);
  ssize_t (*recvfrom)(int fd, void *buffer, size_t size, int flags, struct sockaddr *from,
                      socklen_t *from_size);
  int (*close)(int fd);
  // The change requests' route: this process's capabilities, whether the helper is there
  // for its user, and the helper's start with channel as its standard input and output and
  // an empty environment (its pid, or -1 with errno).
  int (*capget)(cap_user_header_t header, cap_user_data_t data);
  int (*access)(const char *path, int mode);
  pid_t (*spawn)(const char *path, int channel);
  // The rtnetlink sockets' options: the change requests', the forwarding-table dump's and the
  // event source's.
  int (*setsockopt)(int fd, int level, int name, const void *value, socklen_t size);
  // The rtnetlink sockets' addresses: each connected to the kernel, the event source's bound
  // to its groups first.
  int (*bind)(int fd, const struct sockaddr *address, socklen_t size);
  int (*connect)(int fd, const struct sockaddr *address, socklen_t size);
  // The helper's channel (besides send, recvfrom and close on it): its socket pair, the
  // wait for a reply, the helper's end, and where the running program lies, beside which
  // the helper is installed.
  int (*socketpair)(int domain, int type, int protocol, int fds[2]);
  int (*poll)(struct pollfd *fds, nfds_t count, int timeout_ms);
  pid_t (*waitpid)(pid_t pid, int *status, int options);
  int (*kill)(pid_t pid, int signal);
  ssize_t (*readlink)(const char *path, char *buffer, size_t size);
};

// What the layer calls; starts as br_real_system_calls.
extern br_system_calls br_sys;
extern const br_system_calls br_real_system_calls;
