// Test support: private network namespaces for tests that touch kernel networking.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace sandbox {

// Exit status that CTest reads as "skipped" (SKIP_RETURN_CODE).
constexpr int skip_exit_code = 77;

// Moves the calling process into a new, empty network namespace with its loopback up.
// With mount_sysfs, it also gets a private mount namespace in which a sysfs of the new
// network namespace is mounted on /sys. Returns "" on success, else why it could not.
// Every call gives a fresh namespace; the previous one goes away with its last user.
std::string enter_fresh_netns(bool mount_sysfs = true);

// enter_fresh_netns(true) for a process that has entered one before: lets go of the previous
// namespace's sysfs first, so that namespace can go.
std::string enter_next_netns();

// The first line of /sys/class/net/PATH, "" if there is none.
std::string sysfs_value(const std::string &path);

// Runs what in a child process and returns the text it gave back; the child ends with
// _exit, so nothing of the test's own (gtest, the sanitizers' leak check) runs twice.
std::string in_child(const std::function<std::string()> &what);

// Reads exactly size bytes; false at the end of input or on an error before that.
bool read_exactly(int fd, void *to, size_t size);

// Whether this process could get a namespace at all; "" if so, else the reason.
// Probes in a child, so the caller stays where it is.
std::string probe();

// Runs a shell command inside the current namespace; returns its exit status (or -1).
int run(const std::string &command);

// Runs `TOOL -batch FILE` (ip or bridge) on these lines: one process for thousands of
// commands. Returns its exit status (or -1).
int run_batch(const std::string &tool, const std::vector<std::string> &lines);

// Runs a shell command and returns what it wrote to standard output.
std::string capture(const std::string &command);

// Runs a command that must succeed; throws std::runtime_error with its text otherwise.
void must(const std::string &command);

// One of the current namespace's UDP counters in /proc/net/snmp ("InDatagrams", "OutDatagrams",
// ...), or -1 if there is no such counter.
long udp_counter(const std::string &name);

// A short device name unique to this process and call, e.g. "t1234x7": at most 15 chars.
std::string unique_name(const std::string &prefix);

}  // namespace sandbox
