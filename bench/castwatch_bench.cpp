// Benchmark: how much of a full-speed multicast stream castwatch -n, with and without --json
// to a file, castwatch, socat and a bare receive loop each receive.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "multicast_bench.h"

namespace {

using namespace multicast_bench;

unsigned datagram_count = 1000000;
constexpr auto join_limit = 10s;
constexpr unsigned stamped_size = 12;

struct receiver {
  std::string label;
  std::vector<std::string> argv;
  int error_fd = -1;   // its standard error, or ours
  int output_fd = -1;  // its standard output, or /dev/null
  pid_t pid = -1;
  unsigned long inode = 0;
  clock_type::time_point drained{};
  unsigned long drops = 0;
};

// The Users count of the group on the device, 0 if it is not joined there.
int group_users(const std::string &device, const std::string &group) {
  for (const sandbox::igmp_membership &m : sandbox::igmp_memberships())
    if (m.device == device && m.group == group) return m.users;
  return 0;
}

// Waits until every receiver has its socket and has joined the group on lo beside the
// reference, so that the stream starts only once each one is a member; "" then, else what
// was still missing at the deadline.
std::string start_receivers(std::vector<receiver> &receivers) {
  for (receiver &r : receivers) r.pid = start(r.argv, r.error_fd, r.output_fd);
  const int members = int(receivers.size()) + 1;  // the reference has joined already
  size_t with_socket = 0;
  int users = 0;
  // socat holds other sockets too; the one that /proc/net/udp lists is the receiver's.
  if (wait_until(
          [&] {
            with_socket = 0;
            for (receiver &r : receivers)
              if ((r.inode = sandbox::udp_socket_of(r.pid).inode) != 0) ++with_socket;
            users = group_users("lo", group);
            return with_socket == receivers.size() && users >= members;
          },
          join_limit))
    return "";
  return "after " + std::to_string(join_limit.count()) + " s, " + std::to_string(with_socket) +
         " of " + std::to_string(receivers.size()) + " receivers had a UDP socket and " +
         std::to_string(users) + " of " + std::to_string(members) + " members had joined " + group +
         " on lo";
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

double share_of(const receiver &r, unsigned long offered) {
  return double(offered - r.drops) / double(offered);
}

void print_row(const receiver &r, unsigned long offered, clock_type::time_point started) {
  if (r.drained == clock_type::time_point{}) {
    std::printf("%-28s %10s\n", r.label.c_str(), "(its queue never emptied)");
    return;
  }
  unsigned long received = offered - r.drops;
  double seconds = seconds_between(started, r.drained);
  std::printf("%-28s %10lu %10lu %8.2f%% %14.0f %9.3f\n", r.label.c_str(), received, r.drops,
              100.0 * share_of(r, offered), double(received) / seconds, seconds);
}

// A file of the test's own for a receiver's output, removed at the end.
struct output_file {
  std::string path = "/tmp/" + sandbox::unique_name("cwbench") + ".out";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ~output_file() {
    close(fd);
    std::remove(path.c_str());
  }
};

off_t file_size(const output_file &file) {
  struct stat status {};
  return stat(file.path.c_str(), &status) == 0 ? status.st_size : -1;
}

// The bare loop is the reference member itself: what it read of what was offered, its queue
// found empty when the offer was counted (so its rate is a little low).
receiver bare_loop(const reference_counter &reference, unsigned long offered,
                   clock_type::time_point drained) {
  receiver r{"bare recvmmsg loop", {}};
  r.drops = offered - reference.read;
  r.drained = drained;
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) datagram_count = unsigned(std::stoul(argv[1]));
  const std::string reason = sandbox::enter_multicast_netns();
  if (!reason.empty()) return sandbox::skipped(reason);
  std::string port_text = std::to_string(port);
  // castwatch -n's summary of what it received, written when it is stopped.
  std::string summary_file = "/tmp/" + sandbox::unique_name("cwbench") + ".summary";
  int summary_fd = open(summary_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  output_file numeric_json, text_json;
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);  // for the other receivers' summaries
  std::vector<receiver> receivers = {
      {"castwatch -n", {CASTWATCH_PATH, "-n", "-p", port_text}, summary_fd},
      {"castwatch -n --json >file",
       {CASTWATCH_PATH, "-n", "--json", "-p", port_text},
       null_fd,
       numeric_json.fd},
      {"castwatch (text)", {CASTWATCH_PATH, "-p", port_text}, null_fd},
      {"castwatch --json >file",
       {CASTWATCH_PATH, "--json", "-p", port_text},
       null_fd,
       text_json.fd},
      {"socat",
       {"socat", "-u",
        "UDP4-RECV:" + port_text + ",reuseaddr,ip-add-membership=" + group + ":127.0.0.1",
        "/dev/null"}},
  };
  reference_counter reference;
  reference.open_socket();
  if (const std::string missing = start_receivers(receivers); !missing.empty()) {
    std::printf("castwatch_bench: the receivers did not all join: %s\n", missing.c_str());
    stop_receivers(receivers);
    reference.finish();
    std::remove(summary_file.c_str());
    return 1;
  }

  auto started = clock_type::now();
  unsigned long sent = send_numbered(datagram_count, stamped_size);
  auto sent_at = clock_type::now();
  wait_until_drained(receivers, sent_at + 30s);
  unsigned long offered = reference.offered();
  auto reference_drained = clock_type::now();
  stop_receivers(receivers);
  reference.finish();

  std::printf(
      "castwatch_bench: %u datagrams of %u bytes (numbered 1..%u, with send times) to %s:%d on "
      "loopback, in one stream to all\n",
      datagram_count, stamped_size, datagram_count, group, port);
  std::printf("receive buffers left at the default: net.core.rmem_default = %s bytes\n",
              first_line("/proc/sys/net/core/rmem_default").c_str());
  std::printf("sender: %lu sent in %.3f s (%.0f datagrams/s); offered to each member: %lu\n\n",
              sent, seconds_between(started, sent_at),
              double(sent) / seconds_between(started, sent_at), offered);
  std::printf("%-28s %10s %10s %9s %14s %9s\n", "receiver", "received", "dropped", "share",
              "datagrams/s", "seconds");
  receiver bare = bare_loop(reference, offered, reference_drained);
  print_row(bare, offered, started);
  for (const receiver &r : receivers) print_row(r, offered, started);
  std::printf("\nshare beside the bare loop's (target at least 0.99):");
  for (int i : {0, 1, 2, 3})
    std::printf("%s %s %.4f", i ? "," : "", receivers[i].label.c_str(),
                share_of(receivers[i], offered) / share_of(bare, offered));
  std::printf("\n");
  std::printf("\ncastwatch -n's own summary, after the line of its join:\n");
  std::ifstream summary(summary_file);
  std::string line;
  for (std::getline(summary, line); std::getline(summary, line);)
    std::printf("  %s\n", line.c_str());
  std::printf("JSON written: %lld and %lld bytes\n",
              static_cast<long long>(file_size(numeric_json)),
              static_cast<long long>(file_size(text_json)));
  close(summary_fd);
  close(null_fd);
  std::remove(summary_file.c_str());
  std::printf(
      "\n(received = offered - the kernel's drop count for its socket; rate over the time from the "
      "first\n"
      " send until its queue was empty; output of castwatch and socat goes to /dev/null)\n");
  return 0;
}
