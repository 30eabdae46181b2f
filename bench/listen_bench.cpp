// Benchmark of following the kernel's notices beside the one-second poll, on a bridge of 1,000
// ports: how soon an LED shows a port's new state, what a stack window costs while nothing
// changes (also while another process holds the kernel's rtnl lock), and a burst of 1,000
// changes, with the CPU it costs. iproute2's own listener, bridge monitor, is the peer for the
// latency, also while another process holds rtnl.
#include <fcntl.h>
#include <linux/if_bridge.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractGraphicsShapeItem>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "figures.h"
#include "kernel_events.h"
#include "main_window.h"
#include "model_lines.h"
#include "notifier.h"
#include "stack.h"
#include "system_calls.h"
#include "toolkit/fd_watch.h"

extern char **environ;

namespace {

constexpr int n_ports = 1000;
constexpr int n_changes = 100;
constexpr int n_bursts = 5;
constexpr int idle_seconds = 5;
constexpr int held_entries = 300000;
constexpr int change_limit_ms = 3000;

const char bridge_name[] = "lb";
const char watched_port[] = "lp0";

std::string port_name(int i) { return "lp" + std::to_string(i); }

// ---- counting through the bridge layer's seam ----

// A full read of the model asks the bridge list (the bridge ioctls) or dumps the bridges'
// links (rtnetlink's general family; the ports' dump is the bridge family's); either counts.
long bridge_requests = 0, rebuilds = 0;

int counting_ioctl(int fd, unsigned long request, void *argument) {
  if (request == SIOCGIFBR || request == SIOCDEVPRIVATE) {
    ++bridge_requests;
    if (request == SIOCGIFBR && static_cast<unsigned long *>(argument)[0] == BRCTL_GET_BRIDGES)
      ++rebuilds;
  }
  return br_real_system_calls.ioctl(fd, request, argument);
}

ssize_t counting_send(int fd, const void *buffer, size_t size, int flags) {
  if (model_text::starts_a_full_read(buffer, size))
    ++rebuilds;
  return br_real_system_calls.send(fd, buffer, size, flags);
}

QString fill_color(QGraphicsItem *item) {
  return dynamic_cast<QAbstractGraphicsShapeItem *>(item)->brush().color().name();
}

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double cpu_ms() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// ---- the bridge and the load ----

// Nothing sends on the ports: without IPv6 no peer solicits routers or reports multicast
// listeners, so the bridge learns nothing and its table stays as it is.
bool build_bridge() {
  if (sandbox::run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 "
                   "net.ipv6.conf.default.disable_ipv6=1") != 0)
    return false;
  std::vector<std::string> lines = {std::string("link add ") + bridge_name + " type bridge"};
  for (int i = 0; i < n_ports; i++)
    for (const std::string &line :
         sandbox::veth_lines({port_name(i), "lq" + std::to_string(i), bridge_name, "", true}))
      lines.push_back(line);
  lines.push_back(std::string("link set ") + bridge_name + " up");
  return sandbox::run_batch("ip", lines) == 0;
}

// A bridge of many static entries in a namespace of its own, and a process that reads its
// table with the bridge ioctl over and over: each request holds rtnl while it walks the table.
class rtnl_holder {
 public:
  bool build() {
    if (ns_.pid() < 0) return false;
    const std::string file = "/tmp/listen_bench_fdb." + std::to_string(getpid());
    {
      std::ofstream out(file);
      char line[80];
      for (int n = 0; n < held_entries; n++) {
        std::snprintf(line, sizeof line, "fdb add 02:01:%.2x:%.2x:%.2x:00 dev hv master static\n",
                      (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
        out << line;
      }
    }
    const int status = ns_.run(
        "sh -c 'ip link add hb type bridge && ip link add hv type veth peer name hw && "
        "ip link set hv master hb && ip link set hv up && ip link set hw up && "
        "ip link set hb up && bridge -batch " +
        file + "'");
    std::remove(file.c_str());
    return status == 0;
  }

  void start() {
    reader_ = fork();
    if (reader_ != 0) return;
    const std::string path = "/proc/" + std::to_string(ns_.pid()) + "/ns/net";
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0 || sandbox::restart_bridge_layer() != 0) _exit(1);
    bridge *br = br_find_bridge("hb");
    if (!br) _exit(1);
    static fdb_entry chunk[br_fdb_chunk_entries];
    for (;;)
      for (int offset = 0, n; (n = br_read_fdb(br, chunk, offset, br_fdb_chunk_entries)) > 0;)
        offset += n;
  }

  void stop() {
    if (reader_ <= 0) return;
    kill(reader_, SIGKILL);
    waitpid(reader_, nullptr, 0);
    reader_ = -1;
  }

  ~rtnl_holder() { stop(); }

 private:
  sandbox::netns_holder ns_;
  pid_t reader_ = -1;
};

// ---- a program started and ended by pid ----

pid_t spawn(const std::vector<std::string> &words, int in_fd, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  std::vector<char *> argv;
  for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void end(pid_t pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  waitpid(pid, nullptr, 0);
}

// ---- idle cost, each case in a process of its own ----

struct idle_figures {
  double cpu_ms_per_s = 0, bridge_requests_per_s = 0, longest_stall_ms = 0;
  double syscalls_per_s = 0, ioctls_per_s = 0;
};

// The main loop runs for ms; with probe, a timer every 100 ms finds the longest time the loop
// could not answer.
double run_loop_for(int ms, bool probe) {
  QEventLoop loop;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  double last = now_ms(), longest = 0;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    const double t = now_ms();
    longest = std::max(longest, t - last - 100);
    last = t;
  });
  if (probe) timer.start(100);
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  return probe ? std::max(longest, now_ms() - last - 100) : 0;
}

void stack_window_on_the_bridge() {
  pontil_construct_main_window();
  pontil_construct_bridge_list();
  pontil_stack_build_window(&ma);
}

// Runs the main loop until fd has input.
void run_loop_until_input(int fd) {
  QEventLoop loop;
  QSocketNotifier *watch = fd_watch_new(
      fd, [](void *data) { static_cast<QEventLoop *>(data)->quit(); }, &loop);
  loop.exec();
  fd_watch_destroy(watch);
}

// The child: a stack window on the bridge, listening or polling. Once settled it says it is
// ready; told to go, it reports its CPU time and bridge requests over idle_seconds, then the
// main loop's longest stall over as long, and runs on (for strace) until told to stop.
[[noreturn]] void idle_child(int argc, char **argv, bool listening, int ready, int go, int report) {
  QApplication app(argc, argv);
  br_sys.ioctl = counting_ioctl;
  br_sys.send = counting_send;
  stack_window_on_the_bridge();
  if (listening && !pontil_listen_to_kernel()) _exit(1);
  run_loop_for(2000, false);
  char byte = 0;
  if (write(ready, &byte, 1) != 1 || read(go, &byte, 1) != 1) _exit(1);
  // A window may run late where the loop is stuck in a request: the time is as it ran.
  const double cpu0 = cpu_ms(), start = now_ms();
  const long requests0 = bridge_requests;
  idle_figures f;
  run_loop_for(idle_seconds * 1000, false);
  const double seconds = (now_ms() - start) / 1000;
  f.cpu_ms_per_s = (cpu_ms() - cpu0) / seconds;
  f.bridge_requests_per_s = double(bridge_requests - requests0) / seconds;
  f.longest_stall_ms = run_loop_for(idle_seconds * 1000, true);
  if (write(report, &f, sizeof f) != sizeof f) _exit(1);
  run_loop_until_input(go);
  _exit(0);
}

// strace's summary: calls of every system call, and of ioctl.
void read_strace_summary(const std::string &path, idle_figures *f) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    const double calls = std::atof(w[3].c_str()) / idle_seconds;
    if (w.back() == "total") f->syscalls_per_s = calls;
    if (w.back() == "ioctl") f->ioctls_per_s = calls;
  }
}

bool measure_idle(int argc, char **argv, bool listening, rtnl_holder *load, idle_figures *f) {
  int ready[2], go[2], report[2];
  if (pipe2(ready, O_CLOEXEC) || pipe2(go, O_CLOEXEC) || pipe2(report, O_CLOEXEC)) return false;
  const pid_t child = fork();
  if (child == 0) idle_child(argc, argv, listening, ready[1], go[0], report[1]);
  char byte = 0;
  bool ok = child > 0 && read(ready[0], &byte, 1) == 1;
  if (ok && load) load->start();
  ok = ok && write(go[1], &byte, 1) == 1;
  if (ok) {
    ok = read(report[0], f, sizeof *f) == sizeof *f;
    const std::string summary = "/tmp/listen_bench_strace." + std::to_string(getpid());
    const pid_t tracer =
        spawn({"strace", "-c", "-f", "-o", summary, "-p", std::to_string(child)}, -1, -1);
    sleep(idle_seconds);
    end(tracer, SIGINT);
    read_strace_summary(summary, f);
    std::remove(summary.c_str());
    ok = write(go[1], &byte, 1) == 1 && ok;
  }
  if (load) load->stop();
  int status = -1;
  if (child > 0) waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1], report[0], report[1]}) close(fd);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- latency and bursts, in this process ----

stack_window_port *watched_drawing(stack_window *sw) {
  for (int i = 0; i < sw->n_bridges; i++)
    for (int j = 0; j < sw->bridges[i]->n_ports; j++)
      if (std::strcmp(sw->bridges[i]->ports[j]->name, watched_port) == 0)
        return sw->bridges[i]->ports[j];
  return nullptr;
}

// Runs the main loop until done, waking for every event, at most limit_ms; the time it took.
double loop_until(const std::function<bool()> &done, int limit_ms) {
  const double start = now_ms();
  QTimer wake;
  wake.start(1);
  while (!done() && now_ms() - start < limit_ms)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  return now_ms() - start;
}

struct latency {
  double median_ms = 0, p90_ms = 0, max_ms = 0;
  int missed = 0;
};

latency summary_of(std::vector<double> times, int missed) {
  latency l;
  l.missed = missed;
  if (times.empty()) return l;
  l.median_ms = bench::median(times);
  std::sort(times.begin(), times.end());
  l.p90_ms = times[std::min(times.size() - 1, times.size() * 9 / 10)];
  l.max_ms = times.back();
  return l;
}

// A pause between changes, spread evenly over a second: a polled change then falls anywhere
// in the tick after the one that showed the change before it.
int pause_ms(int i) { return (i * 397) % 1000; }

// Changes go to one ip process that reads them from a pipe, as lines of ip -batch; each is
// timed from the moment its line is written.
class ip_commands {
 public:
  ip_commands() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    pid_ = spawn({"ip", "-force", "-batch", "-"}, ends[0], -1);
    close(ends[0]);
    in_ = ends[1];
  }
  ~ip_commands() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool send(const std::string &line) {
    const std::string text = line + "\n";
    return in_ >= 0 && write(in_, text.data(), text.size()) == ssize_t(text.size());
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

std::string state_line(const std::string &port, int state) {
  return "link set dev " + port + " type bridge_slave state " + std::to_string(state);
}

// The watched port between learning and forwarding, as the LED shows it.
latency led_latency(stack_window *sw) {
  ip_commands ip;
  std::vector<double> times;
  int missed = 0;
  for (int i = 0; i < n_changes; i++) {
    loop_until([] { return false; }, pause_ms(i));
    const int state = i % 2 ? BR_STATE_FORWARDING : BR_STATE_LEARNING;
    const QString color = pontil_stack_led_color(state);
    const double start = now_ms();
    if (!ip.send(state_line(watched_port, state))) return {};
    loop_until([&] { return fill_color(watched_drawing(sw)->led) == color; }, change_limit_ms);
    if (fill_color(watched_drawing(sw)->led) == color)
      times.push_back(now_ms() - start);
    else
      missed++;
  }
  return summary_of(times, missed);
}

// The same changes, each until bridge monitor link prints the port's new state.
latency monitor_latency() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t monitor = spawn({"bridge", "monitor", "link"}, -1, out[1]);
  close(out[1]);
  usleep(300000);
  ip_commands ip;
  std::vector<double> times;
  int missed = 0;
  std::string seen;
  for (int i = 0; i < n_changes; i++) {
    usleep(useconds_t(pause_ms(i)) * 1000);
    const int state = i % 2 ? BR_STATE_FORWARDING : BR_STATE_LEARNING;
    // "12: lp0@lq0: <...> master lb state learning priority 32 cost 2"
    const std::string wanted = std::string(": ") + watched_port + "@";
    const std::string word = std::string("state ") + br_get_state_name(state) + " ";
    seen.clear();
    const double start = now_ms();
    if (!ip.send(state_line(watched_port, state))) break;
    bool found = false;
    while (!found && now_ms() - start < change_limit_ms) {
      pollfd p = {out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, size_t(n));
      for (size_t at = 0, eol; (eol = seen.find('\n', at)) != std::string::npos; at = eol + 1) {
        const std::string line = seen.substr(at, eol - at);
        if (line.find(wanted) != std::string::npos && line.find(word) != std::string::npos)
          found = true;
      }
    }
    if (found)
      times.push_back(now_ms() - start);
    else
      missed++;
  }
  end(monitor, SIGTERM);
  close(out[0]);
  return summary_of(times, missed);
}

bool all_leds_show(stack_window *sw, int state) {
  const QString color = pontil_stack_led_color(state);
  for (int i = 0; i < sw->n_bridges; i++)
    for (int j = 0; j < sw->bridges[i]->n_ports; j++)
      if (fill_color(sw->bridges[i]->ports[j]->led) != color) return false;
  return true;
}

bool model_shows(int state) {
  const bridge *br = br_find_bridge(bridge_name);
  if (!br) return false;
  for (const port *p = br->first_port; p; p = p->next)
    if (p->info.state != state) return false;
  return true;
}

struct burst_figures {
  double to_picture_ms = 0, to_settled_ms = 0, changes_ms = 0;
  double rebuilds = 0, records = 0;
  double cpu_ms = 0;  // this process's, from the first change until settled
  int missed = 0;
};

long records_seen = 0;

void count_records(void *, const br_event *, int count) { records_seen += count; }

// 1,000 state changes by one ip -batch: from its last change (ip's end) until every LED is
// right, and until the model's re-read after it is done as well.
burst_figures burst(stack_window *sw) {
  std::vector<double> picture, settled, changes, reads, records, cpu;
  int missed = 0;
  for (int round = 0; round < n_bursts; round++) {
    const int state = round % 2 ? BR_STATE_FORWARDING : BR_STATE_LEARNING;
    const std::string file = "/tmp/listen_bench_burst." + std::to_string(getpid());
    {
      std::ofstream out(file);
      for (int i = 0; i < n_ports; i++) out << state_line(port_name(i), state) << "\n";
    }
    loop_until([] { return false; }, 300);
    rebuilds = 0;
    records_seen = 0;
    const double start = now_ms(), cpu_start = cpu_ms();
    const pid_t ip = spawn({"ip", "-batch", file}, -1, -1);
    double last_change = 0;
    loop_until(
        [&] {
          if (waitpid(ip, nullptr, WNOHANG) != ip) return false;
          last_change = now_ms();
          return true;
        },
        10000);
    std::remove(file.c_str());
    loop_until([&] { return all_leds_show(sw, state); }, 10000);
    const double right = now_ms();
    // Settled: the model shows it too and no re-read has come for 100 ms.
    long reads_then = -1;
    double quiet_since = now_ms();
    loop_until(
        [&] {
          if (rebuilds != reads_then) {
            reads_then = rebuilds;
            quiet_since = now_ms();
          }
          return model_shows(state) && now_ms() - quiet_since > 100;
        },
        10000);
    const double cpu_used = cpu_ms() - cpu_start;
    if (!all_leds_show(sw, state) || last_change == 0) {
      missed++;
      continue;
    }
    changes.push_back(last_change - start);
    picture.push_back(right - last_change);
    settled.push_back(quiet_since - last_change);
    reads.push_back(double(rebuilds));
    records.push_back(double(records_seen));
    cpu.push_back(cpu_used);
  }
  burst_figures f;
  f.missed = missed;
  if (picture.empty()) return f;
  f.changes_ms = bench::median(changes);
  f.to_picture_ms = bench::median(picture);
  f.to_settled_ms = std::max(0.0, bench::median(settled));
  f.rebuilds = bench::median(reads);
  f.records = bench::median(records);
  f.cpu_ms = bench::median(cpu);
  return f;
}

void print_latency(const char *what, const latency &l) {
  std::printf("  %-44s %9.2f ms median %9.2f ms p90 %9.2f ms max", what, l.median_ms, l.p90_ms,
              l.max_ms);
  if (l.missed)
    std::printf("   (%d of %d not seen in %d ms)", l.missed, n_changes, change_limit_ms);
  std::printf("\n");
}

void print_idle(const char *what, const idle_figures &f) {
  std::printf(
      "  %-36s %8.2f ms CPU/s %8.0f bridge requests/s %8.0f syscalls/s %8.0f ioctl/s "
      "%9.1f ms longest stall\n",
      what, f.cpu_ms_per_s, f.bridge_requests_per_s, f.syscalls_per_s, f.ioctls_per_s,
      f.longest_stall_ms);
}

}  // namespace

int main(int argc, char **argv) {
  if (const int status = sandbox::enter_bridge_case_for_main()) return status;
  if (!build_bridge() || sandbox::restart_bridge_layer() != 0) {
    std::printf("cannot build a bridge of %d ports\n", n_ports);
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  rtnl_holder load;
  if (!load.build()) {
    std::printf("cannot build the table of %d entries in another namespace\n", held_entries);
    return 1;
  }
  std::printf("bridge %s of %d ports, forwarding; stack window, Qt offscreen\n\n", bridge_name,
              n_ports);

  // Idle first, each case in a child of its own forked before this process starts Qt.
  struct idle_case {
    const char *name;
    bool listening;
    bool held;
    idle_figures f;
  } idle_cases[] = {
      {"kernel notices, quiet", true, false, {}},
      {"one-second poll, quiet", false, false, {}},
      {"kernel notices, rtnl held elsewhere", true, true, {}},
      {"one-second poll, rtnl held elsewhere", false, true, {}},
  };
  for (idle_case &c : idle_cases)
    if (!measure_idle(argc, argv, c.listening, c.held ? &load : nullptr, &c.f)) {
      std::printf("the idle case \"%s\" could not be measured\n", c.name);
      return 1;
    }

  QApplication app(argc, argv);
  br_sys.ioctl = counting_ioctl;
  br_sys.send = counting_send;
  stack_window_on_the_bridge();
  stack_window *sw = pontil_stack_window_nth(0);
  pontil_subscribe_changes(count_records, nullptr);
  if (!sw || !watched_drawing(sw)) {
    std::printf("no stack window shows %s\n", watched_port);
    return 1;
  }

  if (!pontil_listen_to_kernel()) return 1;
  const latency told = led_latency(sw);
  const burst_figures told_burst = burst(sw);
  load.start();
  const latency told_held = led_latency(sw);
  const latency peer_held = monitor_latency();
  load.stop();
  pontil_stop_listening();
  loop_until([] { return false; }, 100);
  const latency polled = led_latency(sw);
  const burst_figures polled_burst = burst(sw);
  const latency peer = monitor_latency();

  std::printf("port state change to LED colour set, %d changes (ip -batch on a pipe):\n",
              n_changes);
  print_latency("kernel notices", told);
  print_latency("one-second poll", polled);
  print_latency("peer: bridge monitor link prints it", peer);
  std::printf("the same with rtnl held elsewhere (another namespace's table read, see below):\n");
  print_latency("kernel notices", told_held);
  print_latency("peer: bridge monitor link prints it", peer_held);
  std::printf(
      "\nstack window on %d ports, nothing changing, %d s each for CPU and bridge requests "
      "(seam), stalls (100 ms probe) and system calls (strace -c -f):\n",
      n_ports, idle_seconds);
  for (const idle_case &c : idle_cases) print_idle(c.name, c.f);
  std::printf(
      "  (rtnl held: another namespace's %d static entries read with "
      "BRCTL_GET_FDB_ENTRIES over and over)\n",
      held_entries);
  std::printf("\nburst of %d state changes by one ip -batch, median of %d:\n", n_ports, n_bursts);
  std::printf(
      "  %-20s %9.1f ms changes %9.1f ms last change to picture right %9.1f ms to "
      "settled %6.0f re-reads %6.0f records %9.1f ms CPU\n",
      "kernel notices", told_burst.changes_ms, told_burst.to_picture_ms, told_burst.to_settled_ms,
      told_burst.rebuilds, told_burst.records, told_burst.cpu_ms);
  std::printf("  %-20s %9.1f ms changes %9.1f ms last change to picture right\n", "one-second poll",
              polled_burst.changes_ms, polled_burst.to_picture_ms);
  const bool missed = told.missed || polled.missed || told_burst.missed || polled_burst.missed ||
                      told_held.missed || peer_held.missed;
  if (missed) std::printf("some changes were not seen in time: see above\n");
  return missed ? 1 : 0;
}
