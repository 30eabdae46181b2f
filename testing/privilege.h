// Test support: a copy of a program with file capabilities, and a process that becomes an
// ordinary user, as a member of the copy's group or not.
#pragma once

#include <sys/types.h>

#include <string>

namespace sandbox {

// A user and groups that no account has: the copies' group, and another one.
constexpr uid_t test_uid = 64211;
constexpr gid_t test_gid = 64211;
constexpr gid_t outsider_gid = 64212;

// Copies program into a new directory of its own as root:test_gid 0750 with the file
// capabilities caps (setcap's text, "" for none). Returns the copy's path; "" and *why on
// failure (not root, no setcap, a file system without extended attributes).
std::string capable_copy(const std::string &program, const std::string &caps, std::string *why);

// The file capabilities that the package gives pontil-bridge-helper.
constexpr const char *installed_helper_caps = "cap_net_admin,cap_setpcap=ep";

// A copy of the helper as installed, for a test that can make network namespaces: its path,
// or "" and *why (the reason to skip).
std::string installed_helper_copy(const std::string &helper, std::string *why);

// Removes a copy made by capable_copy, with its directory.
void remove_copy(const std::string &path);

// Turns this process into test_uid, with test_gid as its only group (member) or with
// outsider_gid.
// Leaves every capability behind, as a login of that user has none. "" or what failed.
std::string become_user(bool member);

// A field of /proc/PID/status ("CapEff", "Seccomp", ...), without its name.
std::string status_field(pid_t pid, const std::string &field);

}  // namespace sandbox
