// The real system calls behind the bridge layer's seam.
#include "system_calls.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

int real_ioctl(int fd, unsigned long request, void *argument) {
  return ioctl(fd, request, argument);
}

}  // namespace

// Constant, so that br_sys is set before any other initialiser runs.
constexpr br_system_calls br_real_system_calls = {
    socket, real_ioctl, if_indextoname, if_nametoindex, calloc, free, send, recv, close,
};

br_system_calls br_sys = br_real_system_calls;
