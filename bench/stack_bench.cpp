// Benchmark of the stack windows: redraws and LED ticks on 32 bridges of 32 ports each, and
// the model rebuilds of a dialog's Refresh and Apply; the window opened, redrawn and
// scrolled, each until painted, on 500 bridges of 2 ports and on 1 bridge of 1,000 ports.
// Then the start to usable (a click on Stack at the main window's first paint answered by
// a painted stack window) at 32 x 32, 500 x 2 and 1 x 1000 bridges x ports beside
// ip -d -j link show; the main loop's longest stall (gap between ticks of a 10 ms timer)
// while 500 bridges are read again, and while Apply waits on a helper that takes 3 s (a
// scripted one, on the scripted kernel). Run it on Xvfb (testing/on_xvfb.sh) for the start
// figures of a real display.
#include <linux/if_bridge.h>
#include <linux/sockios.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bridge.h"
#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "change_runs.h"
#include "figures.h"
#include "helper_client.h"
#include "main_window.h"
#include "notifier.h"
#include "paint_watch.h"
#include "port.h"
#include "scripted_kernel/scripted_kernel.h"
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
  pontil_port_preferences("vsb0p0", "sb0", &ma);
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

// Bridges of ports each, named by prefix, in one ip batch (far quicker than thousands of ip
// processes); remove_shape deletes them again.
bool build_shape(const std::string &prefix, int bridges, int ports) {
  std::vector<std::string> lines;
  for (int b = 0; b < bridges; b++) {
    const std::string bridge = prefix + std::to_string(b);
    lines.push_back("link add " + bridge + " type bridge");
    for (int p = 0; p < ports; p++) {
      const std::string port = prefix + std::to_string(b) + "p" + std::to_string(p);
      for (const std::string &line : sandbox::veth_lines({"v" + port, "w" + port, bridge}))
        lines.push_back(line);
    }
  }
  return sandbox::run_batch("ip", lines) == 0;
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
  if (!failure.empty() || !build_shape("sb", bridges, ports)) {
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

void remove_shape(const std::string &prefix, int bridges, int ports) {
  std::vector<std::string> lines;
  for (int b = 0; b < bridges; b++) {
    lines.push_back("link del " + prefix + std::to_string(b));
    for (int p = 0; p < ports; p++)
      lines.push_back("link del v" + prefix + std::to_string(b) + "p" + std::to_string(p));
  }
  sandbox::run_batch("ip", lines);
}

QWidget *toolbar_button(const char *label) {
  QToolBar *bar = ma.app->findChild<QToolBar *>();
  for (QAction *action : bar->actions())
    if (action->iconText() == label) return bar->widgetForAction(action);
  return nullptr;
}

// pontil's start as app.cpp makes it, from the model's read, until a click on Stack at the
// main window's first paint is answered by a stack window painted: ms. Then all of it goes.
double start_to_usable() {
  QElapsedTimer clock;
  clock.start();
  br_refresh();
  pontil_construct_main_window();
  if (!pontil_listen_to_kernel()) pontil_construct_bridge_list();
  paint_watch main_painted(ma.app);
  while (!main_painted.painted) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  QTest::mouseClick(toolbar_button("Stack"), Qt::LeftButton);
  double ms = -1;
  if (stack_window *sw = pontil_stack_window_count() ? pontil_stack_window_nth(0) : nullptr) {
    paint_watch stack_painted(sw->window);
    while (!stack_painted.painted)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    ms = double(clock.nsecsElapsed()) / 1e6;
  }
  while (pontil_stack_window_count() > 0) delete pontil_stack_window_nth(0)->window;
  pontil_stop_listening();
  delete ma.app;
  ma = main_app{};
  run_deferred_work();
  return ms;
}

double peer_link_show() {
  QElapsedTimer clock;
  clock.start();
  sandbox::run("ip -d -j link show > /dev/null");
  return double(clock.nsecsElapsed()) / 1e6;
}

// Start to usable beside the peer, pairwise, median of 7.
void print_start_to_usable(const char *shape) {
  std::vector<double> ours, peer, ratios;
  for (int i = 0; i < 7; i++) {
    ours.push_back(start_to_usable());
    peer.push_back(peer_link_show());
    ratios.push_back(ours.back() / peer.back());
  }
  std::printf("%-10s start to usable %8.1f ms, ip -d -j link show %7.1f ms, ratio %.2f\n", shape,
              bench::median(ours), bench::median(peer), bench::median(ratios));
}

// The longest gap between ticks of a 10 ms timer while what() runs in the main loop, and
// until done() says so: ms.
double longest_stall(const std::function<void()> &what, const std::function<bool()> &done) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, longest = 0;
  QTimer ticks;
  ticks.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticks, &QTimer::timeout, [&] {
    longest = std::max(longest, clock.elapsed() - last);
    last = clock.elapsed();
  });
  ticks.start(10);
  QTimer::singleShot(50, what);
  while (clock.elapsed() < 100 || !done())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return double(longest);
}

// The main window's Refresh with 500 bridges: the model read again and the list rewritten.
void print_stall_of_a_read() {
  br_refresh();
  pontil_construct_main_window();
  pontil_construct_bridge_list();
  std::vector<double> stalls;
  for (int i = 0; i < 7; i++)
    stalls.push_back(
        longest_stall([] { pontil_refresh_bridge_list(nullptr, nullptr); }, [] { return true; }));
  std::printf("main loop's longest stall while %d bridges are read again: %.1f ms (median of 7)\n",
              pontil_stack_count_bridges(), bench::median(stalls));
  delete ma.app;
  ma = main_app{};
  run_deferred_work();
}

// A port dialog's Apply through a scripted helper that answers after 3 s.
void print_stall_of_a_slow_helper() {
  scripted::kernel k;
  scripted::installed_kernel installed(k);
  scripted::add_bridge(k.model, 2, "br0", {{1, 11}});
  br_refresh();
  pontil_construct_main_window();
  pontil_port_preferences("eth11", "br0", &ma);
  port_config *pc = nullptr;
  for (QWidget *w : QApplication::topLevelWidgets())
    if (!pc) pc = pontil_port_config_of(w);
  k.helper.capable = false;
  k.helper.script.answers = {0, 0};
  k.helper.script.delays_ms = {3000};
  if (!pc || !scripted::script_the_helper()) {
    std::printf("Apply on a slow helper: cannot be measured\n");
    return;
  }
  setenv("PONTIL_HELPER", "/scripted/helper", 1);
  QElapsedTimer clock;
  clock.start();
  const double stall = longest_stall(
      [pc] {
        property_box_changed(pc->property_box);
        pontil_port_preferences_apply(pc->property_box, -1, pc);
      },
      [] { return !pontil_changes_under_way(); });
  std::printf("main loop's longest stall while Apply waits %.1f s on a slow helper: %.1f ms\n",
              double(clock.elapsed()) / 1e3, stall);
  property_box_destroy(pc->property_box);
  br_helper_stop();
  unsetenv("PONTIL_HELPER");
  delete ma.app;
  ma = main_app{};
  k.model.bridges.clear();
  br_refresh();
  run_deferred_work();
}

}  // namespace

int main(int argc, char **argv) {
  if (const int status = sandbox::enter_bridge_case_for_main()) return status;
  if (!build_shape("sb", n_bridges, n_ports)) {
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

  if (!print_painted_window(500, 2) || !print_painted_window(1, 1000)) return 1;
  // Each painted window's shape has a namespace of its own; the start figures follow in the
  // last one.
  br_sys.ioctl = br_real_system_calls.ioctl;
  while (pontil_stack_window_count() > 0) delete pontil_stack_window_nth(0)->window;
  delete ma.app;
  ma = main_app{};
  run_deferred_work();
  std::printf("on %s:\n", qPrintable(QGuiApplication::platformName()));
  print_start_to_usable("32 x 32");
  struct shape {
    const char *name, *prefix;
    int bridges, ports;
  };
  for (const shape &s : {shape{"500 x 2", "tb", 500, 2}, shape{"1 x 1000", "ob", 1, 1000}}) {
    if (!build_shape(s.prefix, s.bridges, s.ports)) {
      std::printf("cannot build %s bridges x ports\n", s.name);
      return 1;
    }
    print_start_to_usable(s.name);
    if (s.bridges == 500) print_stall_of_a_read();
    // The last one goes with the namespace: a thousand links deleted one by one take long.
    if (s.bridges == 500) remove_shape(s.prefix, s.bridges, s.ports);
  }
  print_stall_of_a_slow_helper();
  return 0;
}
