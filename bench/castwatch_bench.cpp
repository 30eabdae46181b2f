// Benchmark: how much of a full-speed multicast stream castwatch -n, castwatch and socat each
// receive.
#include <signal.h>
#include <sys/wait.h>

#include <cstring>

#include "multicast_bench.h"

namespace {

using namespace multicast_bench;

unsigned datagram_count = 1000000;

struct receiver {
  std::string label;
  std::vector<std::string> argv;
  pid_t pid = -1;
  unsigned long inode = 0;
  clock_type::time_point drained{};
  unsigned long drops = 0;
};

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

bool start_receivers(std::vector<receiver> &receivers) {
  for (receiver &r : receivers) r.pid = start(r.argv);
  return wait_until(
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
  const std::string reason = sandbox::enter_multicast_netns();
  if (!reason.empty()) return sandbox::skipped(reason);
  std::string port_text = std::to_string(port);
  std::vector<receiver> receivers = {
      {"castwatch -n", {CASTWATCH_PATH, "-n", "-p", port_text}},
      {"castwatch (text)", {CASTWATCH_PATH, "-p", port_text}},
      {"socat",
       {"socat", "-u",
        "UDP4-RECV:" + port_text + ",reuseaddr,ip-add-membership=" + group + ":127.0.0.1",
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
  unsigned long sent = send_numbered(datagram_count);
  auto sent_at = clock_type::now();
  wait_until_drained(receivers, sent_at + 30s);
  unsigned long offered = reference.offered();
  stop_receivers(receivers);
  reference.finish();

  std::printf(
      "castwatch_bench: %u datagrams of 4 bytes (numbered 1..%u) to %s:%d on loopback, in one "
      "stream to "
      "all\n",
      datagram_count, datagram_count, group, port);
  std::printf("receive buffers left at the default: net.core.rmem_default = %s bytes\n",
              first_line("/proc/sys/net/core/rmem_default").c_str());
  std::printf("sender: %lu sent in %.3f s (%.0f datagrams/s); offered to each member: %lu\n\n",
              sent, seconds_between(started, sent_at),
              double(sent) / seconds_between(started, sent_at), offered);
  std::printf("%-20s %10s %10s %9s %14s %9s\n", "receiver", "received", "dropped", "share",
              "datagrams/s", "seconds");
  for (const receiver &r : receivers) print_row(r, offered, started);
  std::printf(
      "\n(received = offered - the kernel's drop count for its socket; rate over the time from the "
      "first\n"
      " send until its queue was empty; output of castwatch and socat goes to /dev/null)\n");
  return 0;
}
