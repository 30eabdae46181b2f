// Benchmark of the stack windows: full redraws and LED ticks on 32 bridges of 32 ports each.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bridgelib.h"
#include "main_window.h"
#include "sandbox.h"
#include "stack.h"
#include "system_calls.h"

namespace {

constexpr int n_bridges = 32;
constexpr int n_ports = 32;
constexpr int rounds = 25;

long kernel_requests = 0;

int counting_ioctl(int fd, unsigned long request, void *argument) {
  kernel_requests++;
  return br_real_system_calls.ioctl(fd, request, argument);
}

// One ip batch is far quicker than two thousand ip processes.
bool build_bridges() {
  std::string path = "/tmp/stack_bench." + std::to_string(getpid());
  {
    std::ofstream batch(path);
    for (int b = 0; b < n_bridges; b++) {
      batch << "link add sb" << b << " type bridge\n";
      for (int p = 0; p < n_ports; p++) {
        batch << "link add v" << b << "p" << p << " type veth peer name w" << b << "p" << p << "\n";
        batch << "link set v" << b << "p" << p << " master sb" << b << "\n";
      }
    }
  }
  int status = sandbox::run("ip -batch " + path);
  std::remove(path.c_str());
  return status == 0;
}

void run_deferred_work() {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

struct figure {
  double best_ms, median_ms;
  long requests;
};

// Wall time of one call (best and median: the machine is shared), and its kernel requests.
figure measure(const std::function<void()> &call) {
  std::vector<double> times;
  long requests = 0;
  for (int i = 0; i < rounds; i++) {
    long before = kernel_requests;
    QElapsedTimer clock;
    clock.start();
    call();
    times.push_back(double(clock.nsecsElapsed()) / 1e6);
    requests = kernel_requests - before;
    run_deferred_work();
  }
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2], requests};
}

void print(const char *what, figure f) {
  std::printf("%-50s %8.2f ms best %8.2f ms median %6ld kernel requests\n", what, f.best_ms,
              f.median_ms, f.requests);
}

// The same port states read by iproute2 over netlink, in a process of its own.
void print_peer_tool_read() {
  figure f = measure([] { sandbox::run("bridge -j link show > /dev/null"); });
  std::printf("%-50s %8.2f ms best %8.2f ms median (netlink, not counted)\n",
              "peer: bridge -j link show", f.best_ms, f.median_ms);
}

}  // namespace

int main(int argc, char **argv) {
  std::string failure = sandbox::enter_fresh_netns();
  if (!failure.empty()) {
    std::printf("skipped: %s\n", failure.c_str());
    return sandbox::skip_exit_code;
  }
  if (!build_bridges()) {
    std::printf("cannot build %d bridges of %d ports\n", n_bridges, n_ports);
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ma.app = new QMainWindow;
  br_sys.ioctl = counting_ioctl;
  br_init();
  std::printf("%d bridges of %d ports, %d rounds each\n", pontil_stack_count_bridges(),
              bridge_list ? pontil_stack_bridge_count_ports(bridge_list) : 0, rounds);

  figure model = measure([] { br_refresh(); });
  print("model read alone (br_refresh)", model);

  pontil_stack_build_window(&ma);
  run_deferred_work();
  figure one = measure(pontil_stack_window_update_all);
  print("update_all, 1 window", one);
  figure one_shown = measure([] {
    pontil_stack_window_update_all();
    run_deferred_work();  // old drawing deleted, new one laid out and painted
  });
  print("update_all, 1 window, until deleted and painted", one_shown);
  figure tick = measure([] { pontil_stack_update_port_leds(pontil_stack_window_nth(0)); });
  print("LED tick, 1 window", tick);

  for (int i = 0; i < 3; i++) pontil_stack_build_window(&ma);
  run_deferred_work();
  figure four = measure(pontil_stack_window_update_all);
  print("update_all, 4 windows", four);
  figure four_shown = measure([] {
    pontil_stack_window_update_all();
    run_deferred_work();
  });
  print("update_all, 4 windows, until deleted and painted", four_shown);

  std::printf("ratio update_all / model read, best times: %.1f (1 window), %.1f (4 windows)\n",
              one.best_ms / model.best_ms, four.best_ms / model.best_ms);
  std::printf("each redraw also looks up the name of each of its %d ports (SIOCGIFNAME)\n",
              n_bridges * n_ports);
  print_peer_tool_read();
  return 0;
}
