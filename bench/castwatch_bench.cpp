// Benchmark: how much of a full-speed multicast stream castwatch -n, castwatch and socat each receive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

unsigned datagram_count = 1000000;
constexpr unsigned batch_size = 256;
constexpr int port = 4444;
const char group[] = "224.1.1.1";

struct receiver {
  std::string label;
  std::vector<std::string> argv;
  pid_t pid = -1;
  unsigned long inode = 0;
  clock_type::time_point drained{};
  unsigned long drops = 0;
};

// What /proc/net/udp tells of one socket.
struct socket_state {
  unsigned long receive_queue = 0;
  unsigned long drops = 0;
};

std::map<unsigned long, socket_state> udp_sockets() {
  std::map<unsigned long, socket_state> sockets;
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::getline(udp, line);
  while (std::getline(udp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, references, pointer;
    unsigned long inode = 0, drops = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >>
        references >> pointer >> drops;
    sockets[inode] = {std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16), drops};
  }
  return sockets;
}

// socat holds other sockets too; the one that /proc/net/udp lists is the receiver's.
unsigned long udp_inode_of(pid_t pid) {
  auto sockets = udp_sockets();
  std::error_code ignored;
  for (const auto &fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
    if (target.rfind("socket:[", 0) != 0) continue;
    unsigned long inode = std::stoul(target.substr(8));
    if (sockets.count(inode) == 1) return inode;
  }
  return 0;
}

bool wait_for(const auto &condition, clock_type::duration limit) {
  auto deadline = clock_type::now() + limit;
  while (!condition()) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

pid_t start(const std::vector<std::string> &argv_text) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, STDIN_FILENO);
  dup2(null_fd, STDOUT_FILENO);
  std::vector<char *> argv;
  for (const std::string &arg : argv_text) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

sockaddr_in group_address() { return {AF_INET, htons(port), {inet_addr(group)}, {}}; }

// Our own member of the group, which reads all it can: what it read plus what the kernel
// dropped for it is what the group was offered, the same for every member.
struct reference_counter {
  int fd = -1;
  unsigned long inode = 0;
  std::atomic<unsigned long> read{0};
  std::atomic<bool> stop{false};
  std::thread reader;

  void open_socket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // not the receivers' to hold
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{AF_INET, htons(port), {htonl(INADDR_ANY)}, {}};
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) std::perror("bind reference");
    ip_mreq request{{inet_addr(group)}, {htonl(INADDR_ANY)}};
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
      std::perror("join reference");
    timeval tick{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    struct stat status {};
    fstat(fd, &status);
    inode = status.st_ino;
    reader = std::thread([this] { read_until_stopped(); });
  }

  void read_until_stopped() {
    std::vector<char> buffers(batch_size * 64);
    std::vector<iovec> vectors(batch_size);
    std::vector<mmsghdr> messages(batch_size);
    for (unsigned i = 0; i < batch_size; ++i) {
      vectors[i] = {&buffers[i * 64], 64};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop) {
      int n = recvmmsg(fd, messages.data(), batch_size, MSG_WAITFORONE, nullptr);
      if (n > 0) read += unsigned(n);
    }
  }

  void finish() {
    stop = true;
    reader.join();
    close(fd);
  }
};

// Numbered like castfeed -n: a 32-bit little-endian sequence number, from 1.
unsigned long blast() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
  sockaddr_in to = group_address();
  std::vector<unsigned char> payloads(batch_size * 4);
  std::vector<iovec> vectors(batch_size);
  std::vector<mmsghdr> messages(batch_size);
  unsigned long sent = 0;
  for (unsigned first = 1; first <= datagram_count; first += batch_size) {
    unsigned count = std::min(batch_size, datagram_count - first + 1);
    for (unsigned i = 0; i < count; ++i) {
      unsigned number = first + i;
      for (unsigned b = 0; b < 4; ++b) payloads[i * 4 + b] = static_cast<unsigned char>(number >> (8 * b));
      vectors[i] = {&payloads[i * 4], 4};
      messages[i] = {};
      messages[i].msg_hdr = {&to, sizeof to, &vectors[i], 1, nullptr, 0, 0};
    }
    int n = sendmmsg(fd, messages.data(), count, 0);
    if (n > 0) sent += unsigned(n);
  }
  close(fd);
  return sent;
}

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string read_first_line(const char *path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

void set_up_loopback_multicast() {
  sandbox::must("ip link set lo multicast on");
  sandbox::must("ip route add 224.0.0.0/4 dev lo");
}

bool start_receivers(std::vector<receiver> &receivers) {
  for (receiver &r : receivers) r.pid = start(r.argv);
  return wait_for(
      [&] {
        for (receiver &r : receivers)
          if ((r.inode = udp_inode_of(r.pid)) == 0) return false;
        std::string igmp;
        std::getline(std::ifstream("/proc/net/igmp"), igmp, '\0');
        return igmp.find("010101E0") != std::string::npos;  // 224.1.1.1 as the kernel prints it
      },
      10s);
}

// After the sender is done, each receiver has what it will get once its queue is empty.
void wait_until_drained(std::vector<receiver> &receivers, clock_type::time_point give_up) {
  size_t pending = receivers.size();
  while (pending > 0 && clock_type::now() < give_up) {
    auto sockets = udp_sockets();
    for (receiver &r : receivers) {
      if (r.drained != clock_type::time_point{}) continue;
      if (sockets[r.inode].receive_queue == 0) {
        r.drained = clock_type::now();
        r.drops = sockets[r.inode].drops;
        --pending;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
}

void stop_receivers(std::vector<receiver> &receivers) {
  for (receiver &r : receivers) {
    if (r.pid <= 0) continue;
    kill(r.pid, SIGTERM);
    waitpid(r.pid, nullptr, 0);
  }
}

void print_row(const receiver &r, unsigned long offered, clock_type::time_point started) {
  if (r.drained == clock_type::time_point{}) {
    std::printf("%-20s %10s\n", r.label.c_str(), "(its queue never emptied)");
    return;
  }
  unsigned long received = offered - r.drops;
  double seconds = seconds_between(started, r.drained);
  std::printf("%-20s %10lu %10lu %8.1f%% %14.0f %9.3f\n", r.label.c_str(), received, r.drops,
              100.0 * double(received) / double(offered), double(received) / seconds, seconds);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) datagram_count = unsigned(std::stoul(argv[1]));
  std::string failure = sandbox::enter_fresh_netns(false);
  if (!failure.empty()) {
    std::printf("castwatch_bench: no network namespace: %s\n", failure.c_str());
    return sandbox::skip_exit_code;
  }
  set_up_loopback_multicast();
  std::string port_text = std::to_string(port);
  std::vector<receiver> receivers = {
      {"castwatch -n", {CASTWATCH_PATH, "-n", "-p", port_text}},
      {"castwatch (text)", {CASTWATCH_PATH, "-p", port_text}},
      {"socat",
       {"socat", "-u", "UDP4-RECV:" + port_text + ",reuseaddr,ip-add-membership=" + group + ":127.0.0.1",
        "/dev/null"}},
  };
  reference_counter reference;
  reference.open_socket();
  if (!start_receivers(receivers)) {
    std::printf("castwatch_bench: the receivers did not all join %s\n", group);
    stop_receivers(receivers);
    reference.finish();
    return 1;
  }

  auto started = clock_type::now();
  unsigned long sent = blast();
  auto sent_at = clock_type::now();
  wait_until_drained(receivers, sent_at + 30s);
  wait_for([&] { return udp_sockets()[reference.inode].receive_queue == 0; }, 5s);
  std::this_thread::sleep_for(10ms);  // the reference reader counts its last batch
  unsigned long offered = reference.read + udp_sockets()[reference.inode].drops;
  stop_receivers(receivers);
  reference.finish();

  std::printf(
      "castwatch_bench: %u datagrams of 4 bytes (numbered 1..%u) to %s:%d on loopback, in one stream to "
      "all\n",
      datagram_count, datagram_count, group, port);
  std::printf("receive buffers left at the default: net.core.rmem_default = %s bytes\n",
              read_first_line("/proc/sys/net/core/rmem_default").c_str());
  std::printf("sender: %lu sent in %.3f s (%.0f datagrams/s); offered to each member: %lu\n\n", sent,
              seconds_between(started, sent_at), double(sent) / seconds_between(started, sent_at), offered);
  std::printf("%-20s %10s %10s %9s %14s %9s\n", "receiver", "received", "dropped", "share", "datagrams/s",
              "seconds");
  for (const receiver &r : receivers) print_row(r, offered, started);
  std::printf(
      "\n(received = offered - the kernel's drop count for its socket; rate over the time from the first\n"
      " send until its queue was empty; output of castwatch and socat goes to /dev/null)\n");
  return 0;
}
