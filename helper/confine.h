// The helper's confinement at start: environment, descriptors, capabilities, system calls.
// Local helpers of pontil-bridge-helper, free to rename.
#pragma once

namespace bridge_helper {

// Empties the environment, points any closed standard descriptor at /dev/null and closes
// every descriptor above 2, and ignores SIGPIPE (a vanished caller ends the session with
// EPIPE instead of a signal).
void clean_process();

// Leaves CAP_NET_ADMIN alone in the permitted and effective sets and in the bounding set;
// inheritable and ambient sets empty. Dropping the bounding set needs CAP_SETPCAP in the
// effective set, so the file carries cap_net_admin,cap_setpcap and CAP_SETPCAP goes last.
// Then sets no_new_privs. Returns nullptr on success, else what failed.
const char *keep_only_net_admin();

// Installs the seccomp filter: from here on the process may only read its standard input,
// write its standard output and error, send on log_fd (when not negative), make the bridge
// and name requests on control_fd, and exit. Any other system call, or a system call of
// another architecture, kills the process. Returns nullptr on success, else what failed.
const char *allow_only_bridge_requests(int control_fd, int log_fd);

}  // namespace bridge_helper
