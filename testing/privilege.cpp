// Test support: a copy of a program with file capabilities, a process that becomes an
// ordinary user, as a member of the copy's group or not, and a system log of its own with a
// reader of its lines.
#include "privilege.h"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sandbox.h"

namespace sandbox {

// Sets up and observes what a test of a privileged helper needs, through shell commands and system
// calls. A helper_copy probes for a namespace first, then has capable_copy make the file, and its
// destructor deletes the directory. become_user and private_dev_log change the calling process
// itself. The listener that private_dev_log binds can be drained by a log_reader, whose thread and
// callers share lines_ under lock_.
std::string capable_copy(const std::string &program, const std::string &caps, std::string *why) {
  const std::string helper_name = "pontil-bridge-helper";
  // The length test comes first because the subtraction below would wrap for a shorter path. The
  // name is 20 characters, so with its slash a path needs at least 21; a bare name is refused too.
  if (program.size() < helper_name.size() + 1 ||
      program.compare(program.size() - helper_name.size() - 1, std::string::npos,
                      "/" + helper_name) != 0) {
    *why = "only pontil-bridge-helper is given capabilities, not " + program;
    return "";
  }
  if (geteuid() != 0) {
    *why = "needs root to give a file capabilities";
    return "";
  }
  char dir[] = "/tmp/pontil-capable-XXXXXX";
  if (!mkdtemp(dir)) {
    *why = std::string("mkdtemp: ") + std::strerror(errno);
    return "";
  }
  const std::string copy = std::string(dir) + "/" + helper_name;
  // chown clears file capabilities, so setcap comes last.
  std::string command = "chmod 0755 " + std::string(dir) + " && cp " + program + " " + copy +
                        " && chown root:" + std::to_string(test_gid) + " " + copy +
                        " && chmod " PONTIL_HELPER_MODE " " + copy;
  if (!caps.empty()) command += " && setcap " + caps + " " + copy;
  if (run(command + " 2>/dev/null") != 0) {
    *why = "cannot give a copy of " + program + " the capabilities " + caps;
    // mkdtemp has already made the directory, so a failed step must take it away again.
    remove_copy(copy);
    return "";
  }
  return copy;
}

// Cuts the path at its last slash and deletes that whole directory, so pass nothing but a path
// that capable_copy returned.
void remove_copy(const std::string &path) { run("rm -rf " + path.substr(0, path.rfind('/'))); }

// why is declared before path, so the probe's answer is there before the body decides whether to
// make a copy.
helper_copy::helper_copy(const std::string &program, const std::string &caps) : why(probe()) {
  if (why.empty()) path = capable_copy(program, caps, &why);
}

helper_copy::~helper_copy() {
  if (!path.empty()) remove_copy(path);
}

// The order matters: once the user id is no longer root's, the process may not change its groups.
// Setting the real, effective and saved ids together leaves no root id to return to. A failure
// part way leaves the earlier changes in place.
std::string become_user(bool member) {
  const gid_t group = member ? test_gid : outsider_gid;
  if (setgroups(1, &group) != 0) return "setgroups failed";
  if (setresgid(group, group, group) != 0) return "setresgid failed";
  if (setresuid(test_uid, test_uid, test_uid) != 0) return "setresuid failed";
  // A change of user makes the process undumpable, which would hide its /proc files.
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  return "";
}

std::string status_field(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      // The comparison includes the colon, so "Cap" does not match "CapEff:". For "CapEff" the
      // colon is at index 6 and the search for the value starts at 7.
      size_t start = line.find_first_not_of(" \t", field.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  return "";
}

std::string private_dev_log(int *listener) {
  // Mounts are made private before anything is mounted, or the tmpfs could spread to the host's
  // /dev.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
    return "no mount namespace";
  if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return "no tmpfs on /dev";
  // The empty tmpfs hides the device nodes, and shell commands that redirect to /dev/null need
  // this one back.
  if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0) return "no /dev/null";
  chmod("/dev/null", 0666);
  *listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (bind(*listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    return "cannot listen on /dev/log";
  // Connecting to a Unix socket needs write permission on its file, which bind creates under the
  // umask; this lets an ordinary user log.
  chmod("/dev/log", 0666);
  return "";
}

int dev_log_sender(int flags) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

int flood_dev_log() {
  // A non-blocking socket makes send fail once the queue is full, which ends the loop; a blocking
  // one would hang there.
  const int fd = dev_log_sender(SOCK_NONBLOCK);
  while (fd >= 0 && send(fd, "<85>flood", 9, 0) > 0) {
  }
  return fd;
}

std::string log_message(const std::string &line) {
  // The first "]: " ends the tag, so "<85>prog[12]: uid 7: x" gives "uid 7: x", and a later "]: "
  // stays in the message.
  const size_t tag = line.find("]: ");
  return tag == std::string::npos ? line : line.substr(tag + 3);
}

log_reader::log_reader(int listener, std::chrono::microseconds pause)
    : listener_(listener), thread_([this, pause] {
        char line[1024];
        while (reading_) {
          // Without MSG_DONTWAIT a quiet log would hold the thread here, and stop would wait in
          // join.
          const ssize_t n = recv(listener_, line, sizeof line, MSG_DONTWAIT);
          if (n > 0) take(line, size_t(n));
          std::this_thread::sleep_for(pause);
        }
      }) {}

log_reader::~log_reader() { stop(); }

void log_reader::take(const char *line, size_t size) {
  const std::lock_guard<std::mutex> hold(lock_);
  lines_.push_back(log_message(std::string(line, size)));
}

// The thread is joined before the queue is drained, so the two never compete for lines and order
// is kept. After the first call the thread is not joinable, so the destructor may call this again.
// The listener stays open.
void log_reader::stop() {
  if (!thread_.joinable()) return;
  reading_ = false;
  thread_.join();
  char line[1024];
  for (ssize_t n; (n = recv(listener_, line, sizeof line, MSG_DONTWAIT)) > 0;)
    take(line, size_t(n));
}

std::vector<std::string> log_reader::lines() {
  // Returns a copy made under the lock, so callers can walk it while the thread goes on adding
  // lines.
  const std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

bool log_reader::holds(const std::string &line) {
  const std::vector<std::string> all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

}  // namespace sandbox
