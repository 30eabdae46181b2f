/*
 * Redirects the bridge layer's system calls by overwriting the br_sys table, and keeps the one
 * pointer through which the scripted calls find their kernel.
 */
#include "scripted_kernel.h"

#include <cerrno>

#include "system_calls.h"

namespace scripted {

namespace {

// Not owned, and null while nothing is installed, so current() needs a living installed_kernel.
kernel *installed = nullptr;

}  // namespace

installed_kernel::installed_kernel(kernel &k) {
  installed = &k;
  // Starting from the real table keeps calls not replaced below, such as access, real.
  br_sys = br_real_system_calls;
  br_sys.socket = scripted_socket;
  br_sys.ioctl = scripted_ioctl;
  br_sys.if_indextoname = scripted_indextoname;
  br_sys.if_nametoindex = scripted_nametoindex;
  br_sys.calloc = counting_calloc;
  br_sys.free = counting_free;
  br_sys.send = scripted_send;
  br_sys.recvfrom = scripted_recvfrom;
  br_sys.close = scripted_close;
  br_sys.capget = scripted_capget;
  br_sys.setsockopt = scripted_setsockopt;
  br_sys.bind = scripted_bind;
  br_sys.connect = scripted_connect;
  br_sys.socketpair = channel_socketpair;
}

installed_kernel::~installed_kernel() {
  br_sys = br_real_system_calls;
  installed = nullptr;
}

kernel &current() { return *installed; }

int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace scripted
