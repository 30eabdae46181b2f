// Benchmark support for the multicast programs: the kernel's view of UDP sockets, programs
// started with their output discarded, and a member that counts.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"

namespace multicast_bench {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
using sandbox::first_line;
using sandbox::udp_counter;
using sandbox::udp_sockets;
using sandbox::wait_until;

constexpr unsigned batch_size = 256;
constexpr int port = 4444;
const char group[] = "224.1.1.1";

// Standard input on /dev/null; standard output on the given descriptor, or /dev/null; standard
// error on the given descriptor, or ours.
inline pid_t start(const std::vector<std::string> &argv_text, int error_fd = -1,
                   int output_fd = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, STDIN_FILENO);
  dup2(output_fd >= 0 ? output_fd : null_fd, STDOUT_FILENO);
  if (error_fd >= 0) dup2(error_fd, STDERR_FILENO);
  std::vector<char *> argv;
  for (const std::string &arg : argv_text) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

inline sockaddr_in group_address() { return {AF_INET, htons(port), {inet_addr(group)}, {}}; }

inline double seconds_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The bare sender: numbered like castfeed -n (a 32-bit little-endian sequence number from 1,
// and in a 12-byte datagram the send time after it, one per batch), batch_size datagrams to a
// sendmmsg.
inline unsigned long send_numbered(unsigned datagram_count, unsigned size = 4) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
  sockaddr_in to = group_address();
  std::vector<unsigned char> payloads(std::size_t{batch_size} * size);
  std::vector<iovec> vectors(batch_size);
  std::vector<mmsghdr> messages(batch_size);
  unsigned long sent = 0;
  for (unsigned first = 1; first <= datagram_count; first += batch_size) {
    unsigned count = std::min(batch_size, datagram_count - first + 1);
    timespec wall{};
    if (size >= 12) clock_gettime(CLOCK_REALTIME, &wall);
    unsigned long long sent_ns = static_cast<unsigned long long>(wall.tv_sec) * 1000000000ULL +
                                 static_cast<unsigned long long>(wall.tv_nsec);
    for (unsigned i = 0; i < count; ++i) {
      unsigned number = first + i;
      unsigned char *payload = &payloads[std::size_t{i} * size];
      for (unsigned b = 0; b < 4; ++b) payload[b] = static_cast<unsigned char>(number >> (8 * b));
      for (unsigned b = 0; size >= 12 && b < 8; ++b)
        payload[4 + b] = static_cast<unsigned char>(sent_ns >> (8 * b));
      vectors[i] = {payload, size};
      messages[i] = {};
      messages[i].msg_hdr = {&to, sizeof to, &vectors[i], 1, nullptr, 0, 0};
    }
    int n = sendmmsg(fd, messages.data(), count, 0);
    if (n > 0) sent += unsigned(n);
  }
  close(fd);
  return sent;
}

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
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
      std::perror("bind reference");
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

  // What the group was offered so far, once the queue is read.
  unsigned long offered() {
    wait_until([&] { return udp_sockets()[inode].receive_queue == 0; }, 5s);
    std::this_thread::sleep_for(10ms);  // the reader counts its last batch
    return read + udp_sockets()[inode].drops;
  }

  void finish() {
    stop = true;
    reader.join();
    close(fd);
  }
};

}  // namespace multicast_bench
