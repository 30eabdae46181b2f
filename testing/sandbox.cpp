// Test support: private network namespaces for tests that touch kernel networking.
#include "sandbox.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace sandbox {

namespace {

std::string errno_text(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string mount_own_sysfs() {
  if (unshare(CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNS)");
  // Keep our mounts out of the parent's mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno_text("making / private");
  // A sysfs mount shows the network devices of the namespace that mounts it.
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return errno_text("mounting sysfs");
  return "";
}

}  // namespace

std::string enter_fresh_netns(bool mount_sysfs) {
  if (unshare(CLONE_NEWNET) != 0) return errno_text("unshare(CLONE_NEWNET)");
  if (mount_sysfs) {
    std::string failure = mount_own_sysfs();
    if (!failure.empty()) return failure;
  }
  if (run("ip link set lo up") != 0) return "cannot bring up lo (is iproute2 installed?)";
  return "";
}

std::string enter_next_netns() {
  static bool entered_before = false;
  // The first time, /sys is the host's own and stays.
  if (entered_before) umount2("/sys", MNT_DETACH);
  entered_before = true;
  return enter_fresh_netns(true);
}

std::string sysfs_value(const std::string &path) {
  std::ifstream in("/sys/class/net/" + path);
  std::string value;
  std::getline(in, value);
  return value;
}

std::string in_child(const std::function<std::string()> &what) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    const std::string text = what();
    _exit(write(out[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 1);
  }
  close(out[1]);
  std::string text;
  std::array<char, 4096> buf{};
  ssize_t n;
  while ((n = read(out[0], buf.data(), buf.size())) > 0) text.append(buf.data(), size_t(n));
  close(out[0]);
  waitpid(child, nullptr, 0);
  return text;
}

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

std::string probe() {
  int pipefd[2];
  if (pipe(pipefd) != 0) return errno_text("pipe");
  pid_t child = fork();
  if (child < 0) return errno_text("fork");
  if (child == 0) {
    close(pipefd[0]);
    std::string failure = enter_fresh_netns(true);
    if (write(pipefd[1], failure.data(), failure.size()) < 0) _exit(2);
    _exit(failure.empty() ? 0 : 1);
  }
  close(pipefd[1]);
  std::string reason;
  std::array<char, 256> buf{};
  ssize_t n;
  while ((n = read(pipefd[0], buf.data(), buf.size())) > 0) reason.append(buf.data(), size_t(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return reason.empty() ? "cannot create a network namespace" : reason;
}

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
  int status = written ? run(tool + " -batch " + path) : -1;
  unlink(path);
  return status;
}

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

long udp_counter(const std::string &name) {
  std::ifstream snmp("/proc/net/snmp");
  std::vector<std::string> names;
  for (std::string line; std::getline(snmp, line);) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    if (names.empty()) {
      for (std::string field; fields >> field;) names.push_back(field);
      continue;
    }
    long value = -1;
    for (const std::string &field : names)
      if (fields >> value && field == name) return value;
  }
  return -1;
}

std::string unique_name(const std::string &prefix) {
  static unsigned counter = 0;
  std::string name = prefix + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
  return name.substr(0, 15);
}

}  // namespace sandbox
