// Benchmark of the bridge dialog's MAC list on a forwarding table of 100,000 entries, beside
// iproute2 reading the same table.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bridge.h"
#include "bridgelib.h"
#include "main_window.h"
#include "property_box.h"
#include "sandbox.h"
#include "stack.h"

namespace {

constexpr int n_entries = 100000;
constexpr int n_ports = 4;
constexpr int rounds = 7;

bool build_table() {
  std::string path = "/tmp/mac_list_bench." + std::to_string(getpid());
  {
    std::ofstream links(path);
    links << "link add mb0 type bridge\n";
    for (int p = 0; p < n_ports; p++) {
      links << "link add mv" << p << " type veth peer name mw" << p << "\n";
      links << "link set mv" << p << " master mb0 up\n";
    }
  }
  if (sandbox::run("ip -batch " + path) != 0) return false;
  {
    std::ofstream fdb(path);
    char mac[18];
    for (int n = 0; n < n_entries; n++) {
      std::snprintf(mac, sizeof mac, "02:00:00:%.2x:%.2x:%.2x", (n >> 16) & 0xff, (n >> 8) & 0xff,
                    n & 0xff);
      fdb << "fdb add " << mac << " dev mv" << n % n_ports << " master static\n";
    }
  }
  int status = sandbox::run("bridge -batch " + path);
  std::remove(path.c_str());
  return status == 0;
}

struct figure {
  double wall_ms, user_ms, system_ms;
};

double cpu_ms(const timeval &tv) { return double(tv.tv_sec) * 1e3 + double(tv.tv_usec) / 1e3; }

// Median wall time, and median user and system CPU time of this process and its children:
// user time is the program's own work, system time the kernel's on its behalf.
figure median(const std::function<void()> &work) {
  std::vector<double> wall, user, system;
  for (int i = 0; i < rounds; i++) {
    rusage self0{}, children0{}, self1{}, children1{};
    getrusage(RUSAGE_SELF, &self0);
    getrusage(RUSAGE_CHILDREN, &children0);
    QElapsedTimer timer;
    timer.start();
    work();
    wall.push_back(double(timer.nsecsElapsed()) / 1e6);
    getrusage(RUSAGE_SELF, &self1);
    getrusage(RUSAGE_CHILDREN, &children1);
    user.push_back(cpu_ms(self1.ru_utime) - cpu_ms(self0.ru_utime) + cpu_ms(children1.ru_utime) -
                   cpu_ms(children0.ru_utime));
    system.push_back(cpu_ms(self1.ru_stime) - cpu_ms(self0.ru_stime) + cpu_ms(children1.ru_stime) -
                     cpu_ms(children0.ru_stime));
  }
  for (auto *v : {&wall, &user, &system}) std::sort(v->begin(), v->end());
  const size_t m = size_t(rounds) / 2;
  return {wall[m], user[m], system[m]};
}

void print(const char *what, const figure &f) {
  std::printf("  %-30s %8.1f %8.1f %8.1f\n", what, f.wall_ms, f.user_ms, f.system_ms);
}

void close_dialogs() {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (pontil_bridge_config_of(w)) property_box_destroy(w);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bridge_config *open_dialog() {
  pontil_bridge_preferences("mb0", &ma);
  QCoreApplication::processEvents();
  for (QWidget *w : QApplication::topLevelWidgets())
    if (bridge_config *bc = pontil_bridge_config_of(w)) return bc;
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  std::string reason = sandbox::probe();
  if (reason.empty()) reason = sandbox::enter_fresh_netns(true);
  if (!reason.empty()) {
    std::printf("SKIP: %s\n", reason.c_str());
    return sandbox::skip_exit_code;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (!build_table()) {
    std::printf("cannot build the forwarding table\n");
    return 1;
  }
  br_init();
  pontil_construct_main_window();

  const figure open = median([] {
    open_dialog();
    close_dialogs();
  });
  bridge_config *bc = open_dialog();
  const figure refresh = median([bc] {
    pontil_bridge_refresh_mac_list(nullptr, bc);
    QCoreApplication::processEvents();
  });
  const int rows = bc->mac_clist->model()->rowCount();
  close_dialogs();
  // The kernel's share: the same chunked reading without any list.
  const figure reading = median([] {
    static fdb_entry chunk[1024];
    bridge *br = br_find_bridge("mb0");
    for (int offset = 0, n; (n = br_read_fdb(br, chunk, offset, 1024)) > 0; offset += n) {
    }
  });
  const figure peer = median([] { sandbox::capture("bridge -j fdb show br mb0"); });

  std::printf("MAC list of %d rows (%d static entries on %d ports), median of %d runs, ms:\n", rows,
              n_entries, n_ports, rounds);
  std::printf("  %-30s %8s %8s %8s\n", "", "wall", "user", "system");
  print("open bridge dialog", open);
  print("refresh MAC list", refresh);
  print("chunked read alone", reading);
  print("bridge -j fdb show br mb0", peer);
  std::printf("  wall ratio open / peer %.2f, refresh / peer %.2f\n", open.wall_ms / peer.wall_ms,
              refresh.wall_ms / peer.wall_ms);
  return 0;
}
