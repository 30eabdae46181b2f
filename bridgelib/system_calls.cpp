// The real system calls behind the bridge layer's seam.
#include "system_calls.h"

#include <net/if.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

int real_ioctl(int fd, unsigned long request, void *argument) {
  return ioctl(fd, request, argument);
}

int real_capget(cap_user_header_t header, cap_user_data_t data) {
  return int(syscall(SYS_capget, header, data));
}

// posix_spawn, not fork: safe in a process with threads (Qt's), and the child starts with
// default signal handling and no blocked signal whatever the caller set.
pid_t real_spawn(const char *path, int channel) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, channel, 0);
  posix_spawn_file_actions_adddup2(&actions, channel, 1);
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char *argv[] = {const_cast<char *>(path), nullptr};
  char *empty_environment[] = {nullptr};
  pid_t pid = -1;
  int failure = posix_spawn(&pid, path, &actions, &attributes, argv, empty_environment);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failure == 0) return pid;
  errno = failure;
  return -1;
}

}  // namespace

// Constant, so that br_sys is set before any other initialiser runs.
constexpr br_system_calls br_real_system_calls = {
    socket,   real_ioctl, if_indextoname, if_nametoindex, calloc,     free,       send,
    recvfrom, close,      real_capget,    access,         real_spawn, setsockopt, bind,
    connect,  socketpair, poll,           waitpid,        kill,       readlink,
};

br_system_calls br_sys = br_real_system_calls;
