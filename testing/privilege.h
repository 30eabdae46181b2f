// Test support: a copy of a program with file capabilities, a process that becomes an
// ordinary user, as a member of the copy's group or not, and a system log of its own with a
// reader of its lines.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sandbox {

// A user and groups that no account has: the copies' group, and another one.
constexpr uid_t test_uid = 64211;
constexpr gid_t test_gid = 64211;
constexpr gid_t outsider_gid = 64212;

// Copies the helper program into a new directory of its own as root:test_gid, with the
// installed helper's mode and the file capabilities caps (setcap's text, "" for none).
// Returns the copy's path; "" and *why on failure (not root, no setcap, a file system without
// extended attributes). Any program but pontil-bridge-helper is refused: nothing else is ever
// given a capability, in tests neither.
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

// A datagram socket connected to /dev/log, with flags (SOCK_NONBLOCK ...), or -1.
int dev_log_sender(int flags = 0);

// Fills the queue of /dev/log with lines of the caller's own until it takes no more: the
// socket that sent them, for the caller to close, or -1.
int flood_dev_log();

// A line of the log without its priority and the tag of its sender: "uid 64211: ...".
std::string log_message(const std::string &line);

// Takes the lines that a listener such as private_dev_log's gets, as a journal does, one every
// pause, until it stops; stop takes at once what is still queued, so that every line sent
// before it is there however far behind the reading was.
class log_reader {
 public:
  explicit log_reader(int listener,
                      std::chrono::microseconds pause = std::chrono::microseconds(20));
  ~log_reader();
  log_reader(const log_reader &) = delete;
  log_reader &operator=(const log_reader &) = delete;

  void stop();

  // Every line taken so far, as log_message gives it.
  std::vector<std::string> lines();
  bool holds(const std::string &line);

 private:
  void take(const char *line, size_t size);

  int listener_;
  std::atomic<bool> reading_{true};
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace sandbox
