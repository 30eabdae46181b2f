// Benchmark of a change request through pontil-bridge-helper beside the same request made
// directly over rtnetlink and beside iproute2, and of the helper's start-up (needs the test
// sandbox).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "figures.h"
#include "helper_client.h"
#include "privilege.h"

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
  return {bench::median(times), total / double(times.size())};
}

const timeval hello[2] = {{2, 0}, {3, 0}};

struct bridge *bench_bridge() {
  br_refresh();
  return br_find_bridge("hb0");
}

void drain(int listener) {
  char line[512];
  while (recv(listener, line, sizeof line, 0) > 0) {
  }
}

// In a child that is an ordinary member of the helper's group: requests through the helper,
// then start-ups, as four numbers; "" where it could not. A private /dev with a log listener,
// emptied before each request (its queue holds few lines), so that both lines of every
// change are delivered, as to a journal, before the helper replies.
std::string through_helper(const std::string &helper) {
  int listener = -1;
  if (!sandbox::private_dev_log(&listener).empty() || !sandbox::become_user(true).empty())
    return "";
  setenv("PONTIL_HELPER", helper.c_str(), 1);
  sandbox::restart_bridge_layer();
  struct bridge *br = bench_bridge();
  if (!br || br_set_bridge_hello_time(br, &hello[0]) != 0) return "";
  const auto change = [&](int i) { br_set_bridge_hello_time(br, &hello[i % 2]); };
  const figures request = measure(requests, change, [&](int) { drain(listener); });
  const figures start = measure(starts, change, [&](int) {
    br_helper_stop();
    drain(listener);
  });
  br_helper_stop();
  char text[128];
  std::snprintf(text, sizeof text, "%f %f %f %f", request.median, request.mean, start.median,
                start.mean);
  return text;
}

bool helper_figures(const std::string &helper, figures *request, figures *start) {
  const std::string text = sandbox::in_child([&] { return through_helper(helper); });
  return std::sscanf(text.c_str(), "%lf %lf %lf %lf", &request->median, &request->mean,
                     &start->median, &start->mean) == 4;
}

void print(const char *what, const figures &f, double per_direct) {
  std::printf("  %-56s %9.1f us median %9.1f us mean   %7.1f x direct\n", what, f.median, f.mean,
              f.median / per_direct);
}

}  // namespace

int main() {
  const sandbox::helper_copy helper(HELPER_BINARY);
  if (helper.path.empty()) return sandbox::skipped(helper.why);
  if (const std::string failure = sandbox::enter_bridge_case(sandbox::sys_view::host);
      !failure.empty()) {
    std::printf("helper_bench: %s\n", failure.c_str());
    return 1;
  }
  sandbox::must("ip link add hb0 type bridge");
  struct bridge *br = bench_bridge();
  const figures direct =
      measure(requests, [&](int i) { br_set_bridge_hello_time(br, &hello[i % 2]); });
  figures request{}, start{};
  const bool ok = helper_figures(helper.path, &request, &start);
  const figures peer = measure(peer_runs, [](int i) {
    sandbox::run(std::string("ip link set dev hb0 type bridge hello_time ") +
                 (i % 2 ? "300" : "200"));
  });
  if (!ok) {
    std::printf("the helper's figures could not be taken\n");
    return 1;
  }
  std::printf("one change request (hello time of a bridge), %d each, %d runs of ip:\n", requests,
              peer_runs);
  print("direct rtnetlink (a process with CAP_NET_ADMIN)", direct, direct.median);
  print("through pontil-bridge-helper (round trip, 2 log lines)", request, direct.median);
  print("ip link set ... type bridge hello_time (peer)", peer, direct.median);
  std::printf("helper start-up (spawn, confinement, greeting, first request), %d starts:\n",
              starts);
  print("first request with a new helper", start, direct.median);
  return 0;
}
