// Benchmark of the stack windows: redraws and LED ticks on 32 bridges of 32 ports each, and
// the model rebuilds of a dialog's Refresh and Apply; then the window opened, redrawn and
// scrolled, each until painted, on 500 bridges of 2 ports and on 1 bridge of 1,000 ports.
#include <linux/if_bridge.h>
#include <linux/sockios.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bridge.h"
#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "figures.h"
#include "main_window.h"
#include "port.h"
#include "stack.h"
#include "system_calls.h"
#include "toolkit/property_box.h"

namespace {

constexpr int n_bridges = 32;
constexpr int n_ports = 32;
constexpr int rounds = 25;

long kernel_requests = 0;
long bridge_list_requests = 0;  // one or more for each model rebuild

int counting_ioctl(int fd, unsigned long request, void *argument) {
  kernel_requests++;
  if (request == SIOCGIFBR && static_cast<unsigned long *>(argument)[0] == BRCTL_GET_BRIDGES)
    bridge_list_requests++;
  return br_real_system_calls.ioctl(fd, request, argument);
}

// One ip batch is far quicker than two thousand ip processes.
bool build_bridges(int bridges, int ports) {
  std::vector<std::string> lines;
  for (int b = 0; b < bridges; b++) {
    std::string bridge = "sb" + std::to_string(b);
    lines.push_back("link add " + bridge + " type bridge");
    for (int p = 0; p < ports; p++) {
      std::string port = std::to_string(b) + "p" + std::to_string(p);
      for (const std::string &line : sandbox::veth_lines({"v" + port, "w" + port, bridge}))
        lines.push_back(line);
    }
  }
  return sandbox::run_batch("ip", lines) == 0;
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
  return {*std::min_element(times.begin(), times.end()), bench::median(times), requests};
}

void print(const char *what, figure f) {
  std::printf("%-50s %8.2f ms best %8.2f ms median %6ld kernel requests\n", what, f.best_ms,
              f.median_ms, f.requests);
}

// The same port states read by iproute2 over netlink, in a process of its own.
figure print_peer_tool_read() {
  figure f = measure([] { sandbox::run("bridge -j link show > /dev/null"); });
  std::printf("%-50s %8.2f ms best %8.2f ms median (netlink, not counted)\n",
              "peer: bridge -j link show", f.best_ms, f.median_ms);
  return f;
}

// Model rebuilds that one call makes, counted through the bridge layer's seam: its bridge-list
// requests over per_rebuild, those of one br_refresh.
long rebuilds_of(const std::function<void()> &call, long per_rebuild) {
  const long before = bridge_list_requests;
  call();
  return (bridge_list_requests - before) / per_rebuild;
}

// A dialog's Refresh and Apply, each with every view open: the bridge and port dialogs, the
// main list and the stack windows. False where rebuilds cannot be counted.
bool print_rebuilds_per_action() {
  pontil_bridge_preferences("sb0", &ma);
  pontil_port_preferences("v0p0", "sb0", &ma);
  bridge_config *bc = nullptr;
  port_config *pc = nullptr;
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (!bc) bc = pontil_bridge_config_of(w);
    if (!pc) pc = pontil_port_config_of(w);
  }
  const long before = bridge_list_requests;
  br_refresh();
  const long per_rebuild = bridge_list_requests - before;
  if (per_rebuild > 0)
    std::printf(
        "model rebuilds per action: bridge dialog Refresh %ld, Apply %ld; "
        "port dialog Refresh %ld, Apply %ld\n",
        rebuilds_of([bc] { pontil_bridge_preferences_refresh(nullptr, bc); }, per_rebuild),
        rebuilds_of([bc] { pontil_bridge_preferences_apply(bc->property_box, -1, bc); },
                    per_rebuild),
        rebuilds_of([pc] { pontil_port_preferences_refresh(nullptr, pc); }, per_rebuild),
        rebuilds_of([pc] { pontil_port_preferences_apply(pc->property_box, -1, pc); },
                    per_rebuild));
  else
    std::printf(
        "model rebuilds per action cannot be counted: br_refresh asked for no bridge list\n");
  property_box_destroy(bc->property_box);
  property_box_destroy(pc->property_box);
  run_deferred_work();
  return per_rebuild > 0;
}

// The window's scrolled area that has something to scroll, or nullptr.
QAbstractScrollArea *scrolled_area(QWidget *window) {
  for (QAbstractScrollArea *area : window->findChildren<QAbstractScrollArea *>())
    if (area->isVisible() &&
        (area->verticalScrollBar()->maximum() > 0 || area->horizontalScrollBar()->maximum() > 0))
      return area;
  return nullptr;
}

// One turn of the wheel's notch (three lines) down, or right where nothing scrolls down;
// back to the start at the end.
void scroll_one_notch(QAbstractScrollArea *area) {
  QScrollBar *bar = area->verticalScrollBar()->maximum() > 0 ? area->verticalScrollBar()
                                                             : area->horizontalScrollBar();
  const int next = bar->value() + 3 * bar->singleStep();
  bar->setValue(next > bar->maximum() ? 0 : next);
}

// A window leaves the registry as it is destroyed, once control is back in the main loop.
void close_stack_windows() {
  for (int i = pontil_stack_window_count() - 1; i >= 0; i--)
    pontil_stack_window_nth(i)->window->close();
  run_deferred_work();
}

// A window opened, redrawn after a re-read, and scrolled, each until painted, and its LED tick,
// beside the peer; false where the bridges cannot be built.
bool print_painted_window(int bridges, int ports) {
  close_stack_windows();
  const std::string failure = sandbox::enter_bridge_case();
  if (!failure.empty() || !build_bridges(bridges, ports)) {
    std::printf("cannot build %d bridges of %d ports %s\n", bridges, ports, failure.c_str());
    return false;
  }
  br_refresh();
  std::printf("\n%d bridges of %d ports, %d rounds each\n", pontil_stack_count_bridges(),
              bridge_list ? pontil_stack_bridge_count_ports(bridge_list) : 0, rounds);
  const figure peer = print_peer_tool_read();
  const figure opened = measure([] {
    pontil_stack_build_window(&ma);
    pontil_stack_window_nth(0)->window->repaint();
    close_stack_windows();
  });
  print("window opened and painted, closed", opened);
  pontil_stack_build_window(&ma);
  stack_window *sw = pontil_stack_window_nth(0);
  sw->window->repaint();
  const figure redrawn = measure([sw] {
    pontil_stack_window_update_all();
    run_deferred_work();
    sw->window->repaint();
  });
  print("update_all, until painted", redrawn);
  print("LED tick", measure([sw] { pontil_stack_update_port_leds(sw); }));
  if (QAbstractScrollArea *area = scrolled_area(sw->window))
    print("one notch of scrolling, until painted", measure([sw, area] {
            scroll_one_notch(area);
            sw->window->repaint();
          }));
  std::printf("ratio to the peer, best times: opened %.2f, update_all %.2f\n",
              opened.best_ms / peer.best_ms, redrawn.best_ms / peer.best_ms);
  close_stack_windows();
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (const int status = sandbox::enter_bridge_case_for_main()) return status;
  if (!build_bridges(n_bridges, n_ports)) {
    std::printf("cannot build %d bridges of %d ports\n", n_bridges, n_ports);
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  br_sys.ioctl = counting_ioctl;
  br_refresh();
  pontil_construct_main_window();
  pontil_construct_bridge_list();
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

  std::printf(
      "ratio update_all / model read, best times: %.1f (1 window), %.1f (4 windows, "
      "%.1f per window)\n",
      one.best_ms / model.best_ms, four.best_ms / model.best_ms, four.best_ms / model.best_ms / 4);
  std::printf("each redraw also looks up the name of each of its %d ports (SIOCGIFNAME)\n",
              n_bridges * n_ports);
  print_peer_tool_read();
  if (!print_rebuilds_per_action()) return 1;
  return print_painted_window(500, 2) && print_painted_window(1, 1000) ? 0 : 1;
}
