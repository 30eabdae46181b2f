// The helper's confinement: environment, descriptors, its one capability, its system calls.
// Internal to pontil-bridge-helper.
#pragma once

namespace bridge_helper {

// Empties the environment, points any closed standard descriptor at /dev/null and closes
// every descriptor above 2, and ignores SIGPIPE (a vanished caller ends the session with
// EPIPE instead of a signal).
void clean_process();

// Keeps CAP_NET_ADMIN in the permitted set alone, with the effective and inheritable sets
// empty, whatever else the file or the caller gave, and sets no_new_privs. Returns nullptr on
// success, else what failed.
const char *keep_net_admin_permitted();

// Raises CAP_NET_ADMIN into the effective set, or lowers it again: whether that held.
bool set_net_admin_effective(bool raised);

// Installs the seccomp filter: from here on the process may only read its standard input,
// write its standard output, send on log_fd, send and receive on netlink_fd, change
// its effective capabilities and exit. Any other system call, on another descriptor or of
// another architecture, kills it. execve is among them, so the bounding set, which acts only
// there, needs no care. Returns nullptr on success, else what failed.
const char *allow_only_requests(int netlink_fd, int log_fd);

}  // namespace bridge_helper
