// Test support: private network namespaces for tests that touch kernel networking.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sandbox {

// Exit status that CTest reads as "skipped" (SKIP_RETURN_CODE).
constexpr int skip_exit_code = 77;

// Where a test or benchmark cannot run: says why on standard output, as "skipped: REASON",
// and returns skip_exit_code.
int skipped(const std::string &reason);

// run's status, or skipped(reason) where there is a reason.
int run_unless_skipped(const std::string &reason, const std::function<int()> &run);

// What /sys shows in a namespace entered for a case.
enum class sys_view {
  own,       // a sysfs of the new namespace, in a mount namespace of the process's own
  host,      // the host's, as after `nsenter --net` from the host
  previous,  // the namespace left behind's, as after `nsenter --net` from there
};

// Moves the calling process into a new, empty network namespace with its loopback up, for a
// case. The sysfs mounted for a previous namespace is taken off first unless view is
// previous: left on, it would be copied into every later mount namespace, the mounts
// stacking on /sys, each holding a reference to its namespace. Returns "" on success, else
// why it could not.
std::string enter_fresh_netns(sys_view view = sys_view::own);

// A fresh namespace (with the host's /sys) in which multicast to 224.0.0.0/4 goes out and
// comes back through lo; "" or why not.
std::string enter_multicast_netns();

// Whether this process could get a namespace at all; "" if so, else the reason.
// Probes in a child, so the caller stays where it is.
std::string probe();

// A network namespace of its own, outside the cases' chain, held by a child process that
// ends with the holder or with this process.
class netns_holder {
 public:
  netns_holder();
  ~netns_holder();
  netns_holder(const netns_holder &) = delete;
  netns_holder &operator=(const netns_holder &) = delete;

  // The holding process, which `ip ... netns PID` and `nsenter -t PID -n` name; -1 if none
  // could be made.
  pid_t pid() const { return pid_; }

  // Runs a shell command in the held namespace; returns its exit status (or -1).
  int run(const std::string &command) const;

 private:
  void stop();

  pid_t pid_ = -1;
};

// Runs what in a child process and returns the text it gave back; the child ends with
// _exit, so nothing of the test's own (gtest, the sanitizers' leak check) runs twice. A child
// that throws, crashes or cannot give its whole text back says so at the end of the text.
std::string in_child(const std::function<std::string()> &what);

// Reads exactly size bytes; false at the end of input or on an error before that.
bool read_exactly(int fd, void *to, size_t size);

// Whether condition became true, asked every few milliseconds until limit has passed.
bool wait_until(const std::function<bool()> &condition,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

// The first line of a file without its newline, "" if there is none.
std::string first_line(const std::string &path);

// Runs a shell command inside the current namespace; returns its exit status (or -1).
int run(const std::string &command);

// Runs `TOOL -batch FILE` (ip or bridge) on these lines: one process for thousands of
// commands. Returns its exit status (or -1).
int run_batch(const std::string &tool, const std::vector<std::string> &lines);

// Runs a shell command and returns what it wrote to standard output.
std::string capture(const std::string &command);

// Runs a command that must succeed; throws std::runtime_error with its text otherwise.
void must(const std::string &command);

// A veth pair: with master, end becomes a port of that bridge, and with peer_master the peer
// of that one; with up, both ends are up.
struct veth_pair {
  std::string end, peer;
  std::string master = {};
  std::string peer_master = {};
  bool up = false;
};

// The `ip -batch` lines that make the pair.
std::vector<std::string> veth_lines(const veth_pair &pair);

// Makes the pair with one ip process; false if that failed.
bool add_veth(const veth_pair &pair);

// add_veth for a pair that must be made: throws std::runtime_error, as must does, otherwise.
void make_veth(const veth_pair &pair);

// One of the current namespace's UDP counters in /proc/net/snmp ("InDatagrams", "OutDatagrams",
// ...), or -1 if there is no such counter.
long udp_counter(const std::string &name);

// One UDP socket of the current namespace as /proc/net/udp lists it.
struct udp_socket {
  unsigned long inode = 0;
  int local_port = -1;
  unsigned long receive_queue = 0;  // bytes
  unsigned long drops = 0;
};

// The sockets that /proc/net/udp lists, by inode; a socket that is not bound is not among them.
std::map<unsigned long, udp_socket> udp_sockets();

// The process's socket (a descriptor that /proc/PID/fd shows as "socket:[INODE]") that
// /proc/net/udp lists, of several the one of the lowest inode; inode 0 and local_port -1
// while it has none.
udp_socket udp_socket_of(pid_t pid);

// One group membership of a device as /proc/net/igmp lists it: the group in dotted form and
// the count of sockets joined to it there.
struct igmp_membership {
  std::string device;
  std::string group;
  int users = 0;
};

// Every membership that /proc/net/igmp lists for the current namespace.
std::vector<igmp_membership> igmp_memberships();

// A short device name unique to this process and call, e.g. "t1234x7": at most 15 chars.
std::string unique_name(const std::string &prefix);

}  // namespace sandbox
