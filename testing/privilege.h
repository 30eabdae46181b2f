// Test support: a copy of a program with file capabilities, a process that becomes an
// ordinary user, as a member of the copy's group or not, and a system log of its own.
// Support of the tests and benchmarks, no part of the program: every name here is free to rename.
#pragma once

#include <sys/types.h>

#include <string>

namespace sandbox {

// A user and groups that no account has: the copies' group, and another one.
constexpr uid_t test_uid = 64211;
constexpr gid_t test_gid = 64211;
constexpr gid_t outsider_gid = 64212;

// Copies the helper program into a new directory of its own as root:test_gid 0750 with the
// file capabilities caps (setcap's text, "" for none). Returns the copy's path; "" and *why on
// failure (not root, no setcap, a file system without extended attributes). Any program but
// pontil-bridge-helper is refused: nothing else is ever given a capability, in tests neither.
std::string capable_copy(const std::string &program, const std::string &caps, std::string *why);

// The file capabilities that the package gives pontil-bridge-helper.
constexpr const char *installed_helper_caps = PONTIL_HELPER_CAPABILITIES;

// Removes a copy made by capable_copy, with its directory.
void remove_copy(const std::string &path);

// A copy of program with the file capabilities caps (those of the helper as installed unless
// given), for a test that can make network namespaces, removed with the record. Where none
// could be made, path is "" and why is the reason to skip.
struct helper_copy {
  explicit helper_copy(const std::string &program, const std::string &caps = installed_helper_caps);
  ~helper_copy();
  helper_copy(const helper_copy &) = delete;
  helper_copy &operator=(const helper_copy &) = delete;

  std::string why;
  std::string path;
};

// Turns this process into test_uid, with test_gid as its only group (member) or with
// outsider_gid.
// Leaves every capability behind, as a login of that user has none. "" or what failed.
std::string become_user(bool member);

// A field of /proc/PID/status ("CapEff", "Seccomp", ...), without its name.
std::string status_field(pid_t pid, const std::string &field);

// A private /dev in a mount namespace of its own, with /dev/null and a log listener at
// /dev/log (*listener, non-blocking), so that syslog(3) lines reach the caller; "" or what
// failed. For a child process only: the caller's later namespaces would copy it.
std::string private_dev_log(int *listener);

}  // namespace sandbox
