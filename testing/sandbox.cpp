// Test support: private network namespaces for tests that touch kernel networking.
#include "sandbox.h"

#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sandbox {

namespace {

// Moves test processes into network namespaces, arranges devices there with shell commands and
// reads the kernel's state back from /proc. enter does the switch for the fresh-namespace
// functions, and own_sysfs_mounted tells the next call whether /sys has to be uncovered first.
// probe and in_child both go through run_in_child, which forks so that whatever the callback
// changes in its process stays out of the caller. Many helpers report failure as text where ""
// means success; must and make_veth throw instead.
std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// Call this after entering the new network namespace, since the sysfs takes the one current when
// it is mounted.
std::string mount_own_sysfs() {
  if (unshare(CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNS)");
  // Keep our mounts out of the parent's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno_text("making / private");
  // A sysfs mount shows the network devices of the namespace that mounts it.
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return errno_text("mounting sysfs");
  return "";
}

// Whether /sys is a sysfs that this process mounted for a namespace it entered; the mount
// is in a mount namespace of the process's own, so taking it off uncovers the host's /sys.
bool own_sysfs_mounted = false;

// unshare moves the calling thread and what it starts later; threads already running stay in the
// old namespace.
std::string enter(sys_view view) {
  if (view != sys_view::previous && own_sysfs_mounted) {
    // A lazy unmount succeeds even while something still has a file under /sys open. With
    // sys_view::previous the flag stays set, so a later call with another view still does this.
    umount2("/sys", MNT_DETACH);
    own_sysfs_mounted = false;
  }
  if (unshare(CLONE_NEWNET) != 0) return errno_text("unshare(CLONE_NEWNET)");
  if (view == sys_view::own) {
    std::string failure = mount_own_sysfs();
    if (!failure.empty()) return failure;
    own_sysfs_mounted = true;
  }
  if (run("ip link set lo up") != 0) return "cannot bring up lo (is iproute2 installed?)";
  return "";
}

// Returns at end of input, which a pipe reaches when the last descriptor of its writing end is
// closed.
std::string read_all(int fd) {
  std::string text;
  std::array<char, 4096> buf{};
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) text.append(buf.data(), size_t(n));
  return text;
}

struct child_result {
  std::string text;
  bool exited_normally = false;  // with status 0, its whole text written
};

child_result run_in_child(const std::function<std::string()> &what) {
  int out[2];
  if (pipe(out) != 0) return {errno_text("pipe")};
  pid_t child = fork();
  if (child < 0) {
    // The text is taken before the close calls, which could change errno.
    const child_result failed{errno_text("fork")};
    close(out[0]);
    close(out[1]);
    return failed;
  }
  if (child == 0) {
    close(out[0]);
    // An exception must not unwind the child into the test that forked it.
    std::string text;
    bool answered = false;
    try {
      text = what();
      answered = true;
    } catch (const std::exception &e) {
      text = std::string("the child threw: ") + e.what();
    } catch (...) {
      text = "the child threw";
    }
    // A short write counts as failure, so the parent does not take a cut text for the whole
    // answer.
    const bool written = write(out[1], text.data(), text.size()) == ssize_t(text.size());
    _exit(answered && written ? 0 : 1);
  }
  // The parent must drop its own writing end, or read_all would never see the end of the pipe.
  close(out[1]);
  // Reading comes before waitpid: a child whose text is larger than the pipe's buffer blocks in
  // write until someone reads, and waiting first would deadlock.
  child_result result{read_all(out[0])};
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  result.exited_normally = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace

int skipped(const std::string &reason) {
  std::printf("skipped: %s\n", reason.c_str());
  std::fflush(stdout);
  return skip_exit_code;
}

int run_unless_skipped(const std::string &reason, const std::function<int()> &run) {
  return reason.empty() ? run() : skipped(reason);
}

std::string enter_fresh_netns(sys_view view) {
  const std::string failure = enter(view);
  return failure.empty() ? "" : "no network namespace: " + failure;
}

std::string enter_multicast_netns() {
  std::string failure = enter_fresh_netns(sys_view::host);
  if (!failure.empty()) return failure;
  for (const char *command : {"ip link set lo multicast on", "ip route add 224.0.0.0/4 dev lo"})
    if (run(command) != 0) return std::string("no multicast through lo: ") + command + " failed";
  return "";
}

std::string probe() {
  const child_result result = run_in_child([] { return enter_fresh_netns(sys_view::own); });
  // Empty text otherwise means success, so a child that died without a word needs a reason of its
  // own.
  if (!result.exited_normally && result.text.empty())
    return "no network namespace: the probe did not finish";
  return result.text;
}

// The pipe is a handshake: the child writes one byte, 1 if unshare worked and 0 if not, and the
// parent waits for it. Thus pid_ is not handed out before the namespace exists.
netns_holder::netns_holder() {
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const char done = unshare(CLONE_NEWNET) == 0;
    if (write(ready[1], &done, 1) != 1) _exit(1);
    // The namespace lasts while a process is in it, so the child just sleeps until it is killed.
    pause();
    _exit(0);
  }
  char done = 0;
  // When fork failed, pid_ is -1 and the read is skipped, as nobody would write the byte.
  if (pid_ > 0 && (read(ready[0], &done, 1) != 1 || !done)) stop();
  close(ready[0]);
  close(ready[1]);
}

netns_holder::~netns_holder() { stop(); }

int netns_holder::run(const std::string &command) const {
  if (pid_ <= 0) return -1;
  // With pid_ 123, "ip link" becomes "nsenter -t 123 -n ip link". The qualified name is needed
  // because this member hides the free function run.
  return sandbox::run("nsenter -t " + std::to_string(pid_) + " -n " + command);
}

// waitpid reaps the killed child so that no zombie remains. Resetting pid_ makes a second call do
// nothing, so a process that later gets the same number is not killed.
void netns_holder::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string in_child(const std::function<std::string()> &what) {
  const child_result result = run_in_child(what);
  return result.exited_normally ? result.text : result.text + "\n(the child did not finish)";
}

// A pipe or socket may deliver less than asked: for 8 bytes, a read of 5 is followed by one for
// the remaining 3. An interrupted read is tried again. On false, the bytes already read are in the
// buffer but their count is lost.
bool read_exactly(int fd, void *to, size_t size) {
  auto *bytes = static_cast<unsigned char *>(to);
  for (size_t got = 0; got < size;) {
    ssize_t n = read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// The condition is asked before the clock is looked at, so it runs at least once even with a limit
// of zero. The steady clock keeps changes of the system time out of the wait.
bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string first_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// system returns a wait status, which is decoded here. A shell killed by a signal gives -1, and a
// command it cannot find gives 127.
int run(const std::string &command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int run_batch(const std::string &tool, const std::vector<std::string> &lines) {
  char path[] = "/tmp/sandbox-batch-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  std::string text;
  for (const std::string &line : lines) text += line + '\n';
  bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  // The tool is not started on a file that was written in part, since it would carry out just some
  // of the commands.
  int status = written ? run(tool + " -batch " + path) : -1;
  unlink(path);
  return status;
}

// The command's exit status is dropped, so a failing command and one that prints nothing look
// alike.
std::string capture(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

void must(const std::string &command) {
  if (run(command) != 0) throw std::runtime_error("command failed: " + command);
}

namespace {

// The line that sets one end of a pair, or "" if nothing is to be set.
std::string end_line(const std::string &end, const std::string &master, bool up) {
  if (master.empty() && !up) return "";
  return "link set " + end + (master.empty() ? "" : " master " + master) + (up ? " up" : "");
}

}  // namespace

// The link must exist before its ends can be set, so "link add" comes first. For ends a and b with
// master br0 and up, the next lines are "link set a master br0 up" and "link set b up". The
// bridges must already exist.
std::vector<std::string> veth_lines(const veth_pair &pair) {
  std::vector<std::string> lines = {"link add " + pair.end + " type veth peer name " + pair.peer};
  for (const std::string &line :
       {end_line(pair.end, pair.master, pair.up), end_line(pair.peer, pair.peer_master, pair.up)})
    if (!line.empty()) lines.push_back(line);
  return lines;
}

bool add_veth(const veth_pair &pair) { return run_batch("ip", veth_lines(pair)) == 0; }

void make_veth(const veth_pair &pair) {
  if (!add_veth(pair))
    throw std::runtime_error("cannot make the veth pair " + pair.end + " " + pair.peer);
}

long udp_counter(const std::string &name) {
  std::ifstream snmp("/proc/net/snmp");
  std::vector<std::string> names;
  for (std::string line; std::getline(snmp, line);) {
    // The file has two lines with this prefix, the names and then the values. The space after the
    // colon is part of the match.
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    if (names.empty()) {
      for (std::string field; fields >> field;) names.push_back(field);
      continue;
    }
    long value = -1;
    // The value is read before the name is compared, which keeps the columns in step: with names
    // "InDatagrams NoPorts" and values "7 2", NoPorts takes the second pass and gives 2.
    for (const std::string &field : names)
      if (fields >> value && field == name) return value;
  }
  return -1;
}

std::map<unsigned long, udp_socket> udp_sockets() {
  std::map<unsigned long, udp_socket> sockets;
  std::ifstream udp("/proc/net/udp");
  std::string line;
  // The first line holds the column headings.
  std::getline(udp, line);
  while (std::getline(udp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, references,
        pointer;
    udp_socket s;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> s.inode >> references >> pointer >> s.drops;
    if (!fields) continue;
    // Addresses are ADDRESS:PORT and queues SEND:RECEIVE, both in hex. A local field of
    // 0100007F:0035 gives port 53, and queues of 00000000:00000300 give 768 bytes.
    s.local_port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    s.receive_queue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    sockets[s.inode] = s;
  }
  return sockets;
}

namespace {

std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code ignored;
  for (const auto &fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
    // For "socket:[4711]" the part from index 8 is "4711]", and stoul stops at the bracket. A
    // descriptor closed since it was listed yields an empty target and is passed over.
    if (target.rfind("socket:[", 0) == 0) inodes.insert(std::stoul(target.substr(8)));
  }
  return inodes;
}

}  // namespace

udp_socket udp_socket_of(pid_t pid) {
  // The table is that of the caller's network namespace, so the process must share it. A socket
  // opened after this snapshot is not found until the next call.
  const std::map<unsigned long, udp_socket> sockets = udp_sockets();
  for (unsigned long inode : socket_inodes(pid))
    if (auto found = sockets.find(inode); found != sockets.end()) return found->second;
  return {};
}

// Each device has a line of its own ("index name : ..."), followed by a tab-indented line per
// group: the address in hex as the kernel holds it, then the count of sockets joined.
std::vector<igmp_membership> igmp_memberships() {
  std::vector<igmp_membership> memberships;
  std::ifstream igmp("/proc/net/igmp");
  std::string line, device;
  std::getline(igmp, line);
  while (std::getline(igmp, line)) {
    std::istringstream fields(line);
    if (line.empty()) continue;
    // A device line sets device, which the tab-indented group lines after it then use.
    if (line[0] != '\t') {
      std::string index;
      fields >> index >> device;
      device = device.substr(0, device.find(':'));  // a long name runs into the colon
      continue;
    }
    std::string hex;
    igmp_membership m{device, "", 0};
    fields >> hex >> m.users;
    if (!fields) continue;
    // The hex is the address word as it lies in memory, so it goes back without a byte swap: on a
    // little-endian machine 010000E0 becomes 224.0.0.1.
    in_addr group{static_cast<in_addr_t>(std::stoul(hex, nullptr, 16))};
    m.group = inet_ntoa(group);
    memberships.push_back(m);
  }
  return memberships;
}

std::string unique_name(const std::string &prefix) {
  static unsigned counter = 0;
  std::string name = prefix + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
  // Linux device names hold 15 characters and a terminating null. The cut takes the counter's last
  // digits first, so keep the prefix short: one letter, five digits of pid and the "x" leave eight
  // for the counter.
  return name.substr(0, 15);
}

}  // namespace sandbox
