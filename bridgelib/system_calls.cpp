// The real system calls behind the bridge layer's seam.
#include "system_calls.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

int real_ioctl(int fd, unsigned long request, void *argument) {
  return ioctl(fd, request, argument);
}

ssize_t real_read_file(const char *path, char *text, size_t size) {
  if (size == 0) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n < 0) return -1;
  text[n] = '\0';
  return n;
}

}  // namespace

// Constant, so that br_sys is set before any other initialiser runs.
constexpr br_system_calls br_real_system_calls = {
    socket, real_ioctl, if_indextoname, if_nametoindex, calloc, free, real_read_file,
};

br_system_calls br_sys = br_real_system_calls;
