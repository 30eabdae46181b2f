// The helper's confinement: environment, descriptors, its capabilities, its system calls.
// Internal to pontil-bridge-helper.
#pragma once

namespace bridge_helper {

// Empties the environment, points any closed standard descriptor at /dev/null and closes
// every descriptor above 2, and ignores SIGPIPE (a vanished caller ends the session with
// EPIPE instead of a signal).
void clean_process();

// The capabilities the helper may raise, each around its own calls.
enum class capability {
  net_admin,    // CAP_NET_ADMIN: the netlink socket and each change's message
  audit_write,  // CAP_AUDIT_WRITE: the audit socket and each audit record
};

// Keeps CAP_NET_ADMIN, and CAP_AUDIT_WRITE where the file gives it, in the permitted set
// alone, with the effective and inheritable sets empty, whatever else the file or the caller
// gave, and sets no_new_privs. Returns nullptr on success, else what failed.
const char *keep_permitted_capabilities();

// Whether CAP_AUDIT_WRITE was kept: without it the helper writes no audit records.
bool may_write_audit();

// Raises one kept capability into the effective set, or lowers it again: whether that held.
bool set_effective(capability which, bool raised);

// Installs the seccomp filter: from here on the process may only read its standard input,
// write its standard output, send on log_fd, send and receive on netlink_fd and audit_fd
// (none where it is -1), change its effective capabilities and exit. Any other system call,
// on another descriptor or of another architecture, kills it. execve is among them, so the
// bounding set, which acts only there, needs no care. Returns nullptr on success, else what
// failed.
const char *allow_only_requests(int netlink_fd, int log_fd, int audit_fd);

}  // namespace bridge_helper
