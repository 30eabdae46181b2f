// Benchmark: datagrams per second at full speed from castfeed -n -r 0, with its send times and
// without, bare sendmmsg loops of the same datagrams, and socat.
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "figures.h"
#include "multicast_bench.h"

namespace {

using namespace multicast_bench;

unsigned datagram_count = 1000000;
constexpr int rounds = 3;

// The vector of seconds grows by one entry per round and feeds the median, while sent and offered
// are overwritten each time, so a printed row pairs a median time with the last round's counts.
struct sender {
  std::string label;
  std::function<pid_t()> start;  // a process that sends datagram_count datagrams, then ends
  std::vector<double> seconds = {};
  long sent = 0;              // by the kernel's count, in the last round
  unsigned long offered = 0;  // to the member, in the last round
  bool failed = false;
};

// The child leaves through _exit, so it neither flushes stdio buffers copied from the parent nor
// runs the parent's exit handlers. Its status is 0 only if the full count was sent, which run_once
// turns into the failed mark.
pid_t start_bare_loop(unsigned size) {
  pid_t pid = fork();
  if (pid == 0) _exit(send_numbered(datagram_count, size) == datagram_count ? 0 : 1);
  return pid;
}

// socat sends what one read returns as one datagram; -t 0: no grace period after the end of input.
void write_numbered_file(const std::string &path) {
  std::ofstream file(path, std::ios::binary);
  // Each number takes four bytes, lowest first: 258 is written as 02 01 00 00. The default million
  // numbers make a file of 4,000,000 bytes.
  for (unsigned number = 1; number <= datagram_count; ++number)
    for (unsigned b = 0; b < 4; ++b) file.put(static_cast<char>(number >> (8 * b)));
}

std::string group_and_port() { return std::string(group) + ":" + std::to_string(port); }

// One run of one sender: the time from its start to its end, with what the kernel took from it.
void run_once(sender &s, reference_counter &member) {
  // Both counters run on across senders and rounds, so each is read before the start and
  // subtracted after the process has been reaped.
  long out_before = udp_counter("OutDatagrams");
  unsigned long offered_before = member.offered();
  auto started = clock_type::now();
  pid_t pid = s.start();
  int status = 0;
  waitpid(pid, &status, 0);
  auto ended = clock_type::now();
  s.seconds.push_back(seconds_between(started, ended));
  s.sent = udp_counter("OutDatagrams") - out_before;
  s.offered = member.offered() - offered_before;
  // One bad round marks the sender for good. WEXITSTATUS means something only after a normal exit,
  // hence the WIFEXITED test first.
  s.failed = s.failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

// Uses the count asked for, not the count sent: 1000000 datagrams at a median of 0.5 s give
// 2000000 per second. At least one round must have run, as the median needs a value.
double rate_of(const sender &s) { return double(datagram_count) / bench::median(s.seconds); }

void print_row(const sender &s) {
  std::printf("%-22s %12ld %12lu %9.3f %14.0f%s\n", s.label.c_str(), s.sent, s.offered,
              bench::median(s.seconds), rate_of(s), s.failed ? "  (failed)" : "");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) datagram_count = unsigned(std::stoul(argv[1]));
  const std::string reason = sandbox::enter_multicast_netns();
  if (!reason.empty()) return sandbox::skipped(reason);
  std::string count_text = std::to_string(datagram_count);
  std::string data_file = "/tmp/" + sandbox::unique_name("cfbench") + ".data";
  std::string summary_file = "/tmp/" + sandbox::unique_name("cfbench") + ".summary";
  write_numbered_file(data_file);
  int summary_fd = open(summary_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);  // for the other summary

  // The order matters: the ratios at the end pick senders by index, 0 and 2 being the bare loops
  // that 1, 3 and 4 are divided by.
  std::vector<sender> senders = {
      {"bare loop, send times", [] { return start_bare_loop(12); }},
      {"castfeed -n -r 0",
       [&] {
         // The descriptor is reused in every round, so it is rewound to let the last round's
         // summary start at the top of the file, where first_line looks for it.
         lseek(summary_fd, 0, SEEK_SET);
         return start({CASTFEED_PATH, "-n", "-r", "0", "-c", count_text}, summary_fd);
       }},
      {"bare loop, 4 bytes", [] { return start_bare_loop(4); }},
      {"castfeed -n -s 4 -r 0",
       [&] {
         return start({CASTFEED_PATH, "-n", "-s", "4", "-r", "0", "-c", count_text}, null_fd);
       }},
      {"socat",
       [&] {
         return start(
             {"socat", "-u", "-t", "0", "-b", "4", "OPEN:" + data_file,
              "UDP4-DATAGRAM:" + group_and_port() + ",ip-multicast-loop=1,ip-multicast-ttl=1"});
       }},
  };
  // Joined before the first run and kept through all of them, so that every sender has the same
  // one member to deliver to.
  reference_counter member;
  member.open_socket();
  for (int round = 0; round < rounds; ++round)
    for (sender &s : senders) run_once(s, member);
  member.finish();
  close(summary_fd);
  close(null_fd);

  std::printf(
      "castfeed_bench: %u datagrams of 12 bytes (numbered 1..%u, with send times) or 4 to %s on "
      "loopback, one member\n",
      datagram_count, datagram_count, group_and_port().c_str());
  std::printf("reading with recvmmsg; median of %d rounds, the senders taking turns\n", rounds);
  std::printf("net.core.rmem_default = %s, wmem_default = %s bytes\n\n",
              first_line("/proc/sys/net/core/rmem_default").c_str(),
              first_line("/proc/sys/net/core/wmem_default").c_str());
  std::printf("%-22s %12s %12s %9s %14s\n", "sender", "sent", "offered", "seconds", "datagrams/s");
  for (const sender &s : senders) print_row(s);
  // Each ratio compares datagrams of the same size. The count cancels out, leaving the bare loop's
  // median time over the other's: 0.50 s against 0.52 s gives 0.962.
  std::printf(
      "\ncastfeed -n / bare loop with send times: %.3f (target at least 0.95); castfeed -n -s 4 / "
      "bare loop of 4 bytes: %.3f; socat / bare loop of 4 bytes: %.3f\n",
      rate_of(senders[1]) / rate_of(senders[0]), rate_of(senders[3]) / rate_of(senders[2]),
      rate_of(senders[4]) / rate_of(senders[2]));
  std::printf("castfeed's own summary, last round: %s", first_line(summary_file).c_str());
  std::printf(
      "\n\n(seconds: from the start of the process to its end; sent: the namespace's UDP "
      "OutDatagrams;\n"
      " offered: what reached the member, read or dropped for a full queue)\n");
  std::remove(data_file.c_str());
  std::remove(summary_file.c_str());
  // Failed runs still have their figures printed, and only the exit status and the row's mark tell
  // of them.
  bool failed =
      std::any_of(senders.begin(), senders.end(), [](const sender &s) { return s.failed; });
  return failed ? 1 : 0;
}
