// Test support for the multicast programs: a namespace with multicast through lo, the kernel's
// view of groups and UDP counters, and a program run with its output captured.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace multicast_support {

using namespace std::chrono_literals;
using strings = std::vector<std::string>;
using sandbox::udp_counter;
using sandbox::wait_until;

// ---- what the kernel holds ----

// "device group" for every membership that /proc/net/igmp lists.
inline std::set<std::string> memberships() {
  std::set<std::string> result;
  for (const sandbox::igmp_membership &m : sandbox::igmp_memberships())
    result.insert(m.device + " " + m.group);
  return result;
}

inline bool joined(const std::string &device, const std::string &group) {
  in_addr address{inet_addr(group.c_str())};
  return memberships().count(device + " " + inet_ntoa(address)) == 1;
}

// Whether /proc/net/igmp6 lists the IPv6 group on the device.
inline bool joined6(const std::string &device, const std::string &group) {
  in6_addr address{};
  inet_pton(AF_INET6, group.c_str(), &address);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", address.s6_addr[i]);
  std::ifstream table("/proc/net/igmp6");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string index, name, listed;
    if (fields >> index >> name >> listed && name == device && listed == hex) return true;
  }
  return false;
}

// Ends every receive on the port, as an administrator can with ss -K; ss is kept quiet, the
// caller sees whether the receive ended.
inline void destroy_udp_sockets(int port) {
  sandbox::run("ss -K -ua 'sport = :" + std::to_string(port) + "' >/dev/null 2>&1");
}

// The tests end receivers with ss -K, which needs a kernel built with socket destruction.
inline std::string probe_socket_destruction(int port) {
  std::string failure = sandbox::enter_fresh_netns(sandbox::sys_view::host);
  if (!failure.empty()) return failure;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    close(fd);
    return "cannot bind a UDP socket";
  }
  destroy_udp_sockets(port);
  char byte;
  bool destroyed = recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNABORTED;
  close(fd);
  return destroyed ? ""
                   : "ss -K cannot destroy a UDP socket (kernel without CONFIG_INET_DIAG_DESTROY?)";
}

// Why the tests cannot run: they can get no namespace, or cannot end a receive on port with
// ss -K; "" if they can.
inline std::string skip_reason(int port) {
  const std::string reason = sandbox::probe();
  return reason.empty() ? probe_socket_destruction(port) : reason;
}

// ---- the program under test ----

// One system call, or one setsockopt option, to fail with EPERM; syscall -1 for none.
struct refusal {
  long syscall = -1;
  int level = -1;  // with option, the setsockopt to refuse; -1 refuses every call
  int option = -1;
};

#if defined(__x86_64__)
constexpr unsigned native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned native_arch = AUDIT_ARCH_AARCH64;
#endif

inline unsigned argument_offset(int index) {
  return unsigned(offsetof(seccomp_data, args) + 8 * unsigned(index));
}

// A seccomp filter, so that steps no namespace can break still fail on demand.
inline void install_refusal(const refusal &r) {
  const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 1, 0),
      allow,
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(r.syscall), 1, 0),
      allow,
  };
  if (r.level >= 0) {
    program.insert(program.end(),
                   {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_offset(1)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(r.level), 1, 0), allow,
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_offset(2)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(r.option), 1, 0), allow});
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
    _exit(126);
}

struct launch {
  strings args = {};
  strings environment = {};     // added to ours, NAME=value
  strings wrapper = {};         // a command that runs the program, e.g. strace
  bool terminal = false;        // standard output and error on a pseudo-terminal instead of a pipe
  refusal refuse = {};          // a call that the kernel is to refuse the program
  bool capture_errors = false;  // standard error on a pipe of its own, else left to ours
};

struct outcome {
  std::string output;
  int status;               // the exit status, or 128 + signal
  std::string errors = {};  // with capture_errors
  int signal = 0;           // the signal that ended the program, 0 if it exited
};

class program_process {
 public:
  program_process(const std::string &path, const launch &how) : path_(path) {
    wrapped_ = !how.wrapper.empty();
    how.terminal ? start_on_terminal(how) : start_on_pipes(how);
  }
  ~program_process() { kill_if_running(); }
  program_process(const program_process &) = delete;
  program_process &operator=(const program_process &) = delete;

  pid_t pid() const { return pid_; }

  // The process that the program itself runs in (the wrapper's child, if there is one).
  pid_t program_pid() const {
    if (!wrapped_) return pid_;
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                           "/children");
    pid_t child = -1;
    children >> child;
    return child;
  }

  // Whatever the program has written so far, waiting at most for the limit.
  std::string read_for(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(deadline)) {
    }
    return streams_[0].text;
  }

  // Makes the receive fail by destroying the socket, as an administrator can with ss -K,
  // once the program has read the datagrams sent: a pending error beats a queued datagram.
  outcome stop(int port, long datagrams_sent) {
    EXPECT_TRUE(wait_until([&] { return udp_counter("InDatagrams") >= datagrams_sent; }));
    destroy_udp_sockets(port);
    return wait_for_exit();
  }

  outcome wait_for_exit(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(deadline)) {
    }
    // The output ends when the program does; a program that keeps it open is killed.
    if (!streams_open())
      waitpid(pid_, &raw_status_, 0);
    else
      ADD_FAILURE() << path_ << " did not end";
    kill_if_running();
    return {streams_[0].text, status_, streams_[1].text, signal_};
  }

 private:
  struct stream {
    int fd = -1;
    std::string text;
  };

  void exec_program(const launch &how) {
    if (how.refuse.syscall >= 0) install_refusal(how.refuse);
    strings argv_text = how.wrapper;
    argv_text.push_back(path_);
    argv_text.insert(argv_text.end(), how.args.begin(), how.args.end());
    std::vector<char *> argv;
    for (std::string &arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (const std::string &variable : how.environment) putenv(strdup(variable.c_str()));
    execvp(argv[0], argv.data());
    _exit(127);
  }

  void start_on_pipes(const launch &how) {
    int output[2], errors[2] = {-1, -1};
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    if (how.capture_errors) {
      ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(output[1], STDOUT_FILENO);
      if (how.capture_errors) dup2(errors[1], STDERR_FILENO);
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, STDIN_FILENO);
      if (null_fd > STDERR_FILENO) close(null_fd);  // 0 to 2: it took a closed stream's place
      exec_program(how);
    }
    close(output[1]);
    streams_[0].fd = output[0];
    if (how.capture_errors) close(errors[1]);
    streams_[1].fd = errors[0];
  }

  void start_on_terminal(const launch &how) {
    termios raw{};
    cfmakeraw(&raw);  // no line-ending translation: the bytes arrive as written
    pid_ = forkpty(&streams_[0].fd, nullptr, &raw, nullptr);
    if (pid_ == 0) exec_program(how);
    ASSERT_GT(pid_, 0);
  }

  bool streams_open() const { return streams_[0].fd >= 0 || streams_[1].fd >= 0; }

  // False once the deadline has passed or every output has ended.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    if (!streams_open()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2] = {{streams_[0].fd, POLLIN, 0}, {streams_[1].fd, POLLIN, 0}};
    if (poll(p, 2, int(left.count())) <= 0) return false;
    for (int i = 0; i < 2; ++i)
      if (p[i].revents != 0) read_stream(streams_[i]);
    return true;
  }

  // A pseudo-terminal reports EIO once the program has closed it.
  static void read_stream(stream &s) {
    char buffer[4096];
    ssize_t n = read(s.fd, buffer, sizeof buffer);
    if (n > 0) {
      s.text.append(buffer, size_t(n));
      return;
    }
    close(s.fd);
    s.fd = -1;
  }

  void kill_if_running() {
    if (pid_ <= 0) return;
    if (!reaped() && waitpid(pid_, &raw_status_, WNOHANG) == 0) {
      pid_t inner = program_pid();
      if (wrapped_ && inner > 0) kill(inner, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw_status_, 0);
    }
    signal_ = WIFSIGNALED(raw_status_) ? WTERMSIG(raw_status_) : 0;
    status_ = WIFEXITED(raw_status_) ? WEXITSTATUS(raw_status_) : 128 + signal_;
    pid_ = -1;
    for (stream &s : streams_) {
      if (s.fd >= 0) close(s.fd);
      s.fd = -1;
    }
  }

  bool reaped() const { return WIFEXITED(raw_status_) || WIFSIGNALED(raw_status_); }

  std::string path_;
  pid_t pid_ = -1;
  stream streams_[2];  // standard output (or the terminal), standard error
  bool wrapped_ = false;
  int raw_status_ = -1;
  int status_ = -1;
  int signal_ = 0;
};

// ---- fixtures ----

// Every test gets a namespace of its own, with multicast routed through lo.
class in_namespace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox::enter_multicast_netns(), "");
    sandbox::must("ip addr add 10.0.0.5/32 dev lo");
  }
};

// lo carries no IPv6 multicast: a veth pair does, v6a with 2001:db8::1 and v6b with
// 2001:db8::b. With duplicate address detection off no address, the link-local ones included,
// waits in its tentative state.
class ipv6_link : public in_namespace {
 protected:
  void SetUp() override {
    in_namespace::SetUp();
    if (access("/proc/sys/net/ipv6", F_OK) != 0) GTEST_SKIP() << "a kernel without IPv6";
    sandbox::must("echo 0 >/proc/sys/net/ipv6/conf/all/accept_dad && "
                  "echo 0 >/proc/sys/net/ipv6/conf/default/accept_dad");
    sandbox::make_veth({.end = "v6a", .peer = "v6b", .up = true});
    sandbox::must("ip addr add 2001:db8::1/64 dev v6a nodad");
    sandbox::must("ip addr add 2001:db8::b/64 dev v6b nodad");
  }
};

template <typename Case>
class table : public in_namespace, public ::testing::WithParamInterface<Case> {};

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

// Failures name the case instead of dumping its bytes; a test file brings it into the
// namespace of its case records with a using-declaration, where the printer looks.
template <typename Case>
requires requires(const Case &c) { c.name; }
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

// The kernel queues each looped-back datagram on the backlog of the CPU that sent it, and
// drains the backlogs of two CPUs in no set order, so a sender that moves to another CPU in
// the middle of a stream may see one datagram overtake the one before. While it lives, this
// thread and the programs it starts run on the CPU it runs on now, and streams keep their
// order as on one wire.
class one_cpu {
 public:
  one_cpu() {
    sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(sched_getcpu(), &here);
    sched_setaffinity(0, sizeof here, &here);
  }
  ~one_cpu() { sched_setaffinity(0, sizeof before_, &before_); }
  one_cpu(const one_cpu &) = delete;
  one_cpu &operator=(const one_cpu &) = delete;

 private:
  cpu_set_t before_;
};

// ---- JSON lines ----

// One flat JSON object, its values by name: a string decoded (\uXXXX as UTF-8), a number or a
// literal as written. Empty if the line is not exactly one such object.
using json_object = std::map<std::string, std::string>;

inline void append_utf8(std::string &out, unsigned code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xc0 | code >> 6);
    out += char(0x80 | (code & 0x3f));
  } else {
    out += char(0xe0 | code >> 12);
    out += char(0x80 | (code >> 6 & 0x3f));
    out += char(0x80 | (code & 0x3f));
  }
}

// A JSON string from its opening quote at text[i]; i ends past the closing one.
inline bool read_json_string(const std::string &text, std::size_t &i, std::string &value) {
  const std::string simple = "\"\\/bfnrt", meaning = "\"\\/\b\f\n\r\t";
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x20) return false;
    if (text[i] != '\\') {
      value += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    std::size_t k = simple.find(text[i]);
    if (k != std::string::npos) {
      value += meaning[k];
    } else if (text[i] == 'u' && i + 4 < text.size()) {
      append_utf8(value, unsigned(std::stoul(text.substr(i + 1, 4), nullptr, 16)));
      i += 4;
    } else {
      return false;
    }
  }
  return i++ < text.size();
}

inline json_object parse_json_line(const std::string &line) {
  json_object object;
  std::size_t i = 0;
  if (line.size() < 2 || line.front() != '{' || line.back() != '}') return {};
  for (i = 1; i < line.size() - 1;) {
    std::string name, value;
    if (line[i] != '"' || !read_json_string(line, i, name) || line[i++] != ':') return {};
    if (line[i] == '"') {
      if (!read_json_string(line, i, value)) return {};
    } else {
      std::size_t end = line.find_first_of(",}", i);
      value = line.substr(i, end - i);
      i = end;
    }
    if (!object.emplace(name, value).second) return {};  // a name given twice
    if (line[i] == ',') ++i;
  }
  return i == line.size() - 1 ? object : json_object{};
}

// Every line of the text as an object; a line that is none fails the test.
inline std::vector<json_object> parse_json_lines(const std::string &text) {
  std::vector<json_object> objects;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    objects.push_back(parse_json_line(line));
    EXPECT_FALSE(objects.back().empty()) << "not one flat JSON object: " << line;
  }
  return objects;
}

// jq's reading of each line on its own, run with the arguments (a filter in single quotes).
inline std::string through_jq(const std::string &text, const std::string &arguments) {
  std::string file = "/tmp/" + sandbox::unique_name("json") + ".txt";
  std::ofstream(file) << text;
  std::string result = sandbox::capture(
      "while IFS= read -r line; do printf '%s\\n' \"$line\" | "
      "jq " +
      arguments + " || echo 'jq refused: '\"$line\"; done <" + file);
  std::remove(file.c_str());
  return result;
}

}  // namespace multicast_support
