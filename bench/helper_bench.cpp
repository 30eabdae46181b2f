// Benchmark of a change request through pontil-bridge-helper beside the same request made
// directly and beside iproute2, and of the helper's start-up (needs the test sandbox).
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bridgelib.h"
#include "helper_client.h"
#include "privilege.h"
#include "sandbox.h"

namespace {

constexpr int requests = 4000;
constexpr int starts = 100;
constexpr int peer_runs = 200;

using microseconds = std::chrono::duration<double, std::micro>;

struct figures {
  double median, mean;
};

// Times once(i) count times; before(i), if given, runs first each time, untimed.
figures measure(int count, const std::function<void(int)> &once,
                const std::function<void(int)> &before = {}) {
  std::vector<double> times;
  times.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    if (before) before(i);
    const auto start = std::chrono::steady_clock::now();
    once(i);
    times.push_back(microseconds(std::chrono::steady_clock::now() - start).count());
  }
  double total = 0;
  for (double t : times) total += t;
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], total / double(times.size())};
}

const timeval hello[2] = {{2, 0}, {3, 0}};

struct bridge *bench_bridge() {
  br_refresh();
  return br_find_bridge("hb0");
}

// A private /dev with a log listener, so that the helper pays for its log line as installed.
int private_dev_log() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
      mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
    return -1;
  mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
  chmod("/dev/null", 0666);
  int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return -1;
  chmod("/dev/log", 0666);
  return listener;
}

void drain(int listener) {
  char line[512];
  while (recv(listener, line, sizeof line, 0) > 0) {
  }
}

// In a child that is an ordinary member of the helper's group: requests through the helper,
// then start-ups; both written to the pipe as four numbers.
void through_helper(const std::string &helper, int out) {
  const int listener = private_dev_log();
  if (listener < 0 || !sandbox::become_user(true).empty()) _exit(1);
  setenv("PONTIL_HELPER", helper.c_str(), 1);
  close(br_socket_fd);
  br_init();
  struct bridge *br = bench_bridge();
  if (!br || br_set_bridge_hello_time(br, &hello[0]) != 0) _exit(2);
  const figures request = measure(requests, [&](int i) {
    br_set_bridge_hello_time(br, &hello[i % 2]);
    if (i % 256 == 0) drain(listener);
  });
  const figures start = measure(
      starts, [&](int i) { br_set_bridge_hello_time(br, &hello[i % 2]); },
      [](int) { br_helper_stop(); });
  br_helper_stop();
  char text[128];
  int n = std::snprintf(text, sizeof text, "%f %f %f %f", request.median, request.mean,
                        start.median, start.mean);
  _exit(write(out, text, size_t(n)) == n ? 0 : 3);
}

bool helper_figures(const std::string &helper, figures *request, figures *start) {
  int out[2];
  if (pipe(out) != 0) return false;
  pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    through_helper(helper, out[1]);
  }
  close(out[1]);
  char text[128] = {};
  ssize_t n = read(out[0], text, sizeof text - 1);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return n > 0 && std::sscanf(text, "%lf %lf %lf %lf", &request->median, &request->mean,
                              &start->median, &start->mean) == 4;
}

void print(const char *what, const figures &f, double per_direct) {
  std::printf("  %-52s %9.1f us median %9.1f us mean   %7.1f x direct\n", what, f.median, f.mean,
              f.median / per_direct);
}

}  // namespace

int main() {
  std::string why;
  const std::string helper = sandbox::installed_helper_copy(HELPER_BINARY, &why);
  if (helper.empty()) {
    std::printf("SKIP: %s\n", why.c_str());
    return sandbox::skip_exit_code;
  }
  if (!sandbox::enter_fresh_netns(false).empty()) return 1;
  sandbox::must("ip link add hb0 type bridge");
  br_init();
  struct bridge *br = bench_bridge();
  const figures direct =
      measure(requests, [&](int i) { br_set_bridge_hello_time(br, &hello[i % 2]); });
  figures request{}, start{};
  const bool ok = helper_figures(helper, &request, &start);
  const figures peer = measure(peer_runs, [](int i) {
    sandbox::run(std::string("ip link set dev hb0 type bridge hello_time ") +
                 (i % 2 ? "300" : "200"));
  });
  sandbox::remove_copy(helper);
  if (!ok) {
    std::printf("the helper's figures could not be taken\n");
    return 1;
  }
  std::printf("one change request (hello time of a bridge), %d each, %d runs of ip:\n",
              requests, peer_runs);
  print("direct ioctl (a process with CAP_NET_ADMIN)", direct, direct.median);
  print("through pontil-bridge-helper (round trip, log line)", request, direct.median);
  print("ip link set ... type bridge hello_time (peer)", peer, direct.median);
  std::printf("helper start-up (spawn, confinement, greeting, first request), %d starts:\n",
              starts);
  print("first request with a new helper", start, direct.median);
  return 0;
}
