// Benchmark of the bridge dialog's Multicast page on a bridge of 10,000 multicast groups: the
// group table's read alone (br_read_mdb) and the page's whole re-read (queriers, groups and
// router ports read and written into its lists), beside iproute2 listing the same table.
#include <QApplication>
#include <QTreeView>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge.h"
#include "bridge_pages.h"
#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "diagnosis.h"
#include "figures.h"
#include "main_window.h"
#include "toolkit/column_list.h"

namespace {

const char *const bridge_name = "mdb0";
constexpr int n_ports = 4;
// Over the kernel's default limit, so build_bridge has to raise mcast_hash_max. Both checks in
// main compare against this count.
constexpr int n_groups = 10000;
constexpr int rounds = 7;

std::string port_name(int p) { return "md" + std::to_string(p); }

// Turns a non-zero batch status into an exception, so a half-built bridge ends the program with
// status 1 instead of being measured.
void run_batch(const std::string &tool, const std::vector<std::string> &lines) {
  if (sandbox::run_batch(tool, lines) != 0) throw std::runtime_error(tool + " -batch failed");
}

// The kernel refuses groups beyond its hash table's maximum (4,096 by default) and any group
// on a bridge that is down.
void build_bridge() {
  std::vector<std::string> lines = {std::string("link add ") + bridge_name +
                                    " type bridge mcast_hash_max 16384"};
  // The first name of each set comes from port_name, because the group lines below must name the
  // same ports.
  for (int p = 0; p < n_ports; ++p)
    for (const std::string &line :
         sandbox::veth_lines({port_name(p), "mp" + std::to_string(p), bridge_name}))
      lines.push_back(line);
  lines.push_back(std::string("link set ") + bridge_name + " up");
  run_batch("ip", lines);
  std::vector<std::string> groups;
  for (int i = 0; i < n_groups; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "mdb add dev %s port %s grp 239.1.%d.%d permanent",
                  bridge_name, port_name(i % n_ports).c_str(), i / 250, i % 250 + 1);
    groups.push_back(line);
  }
  run_batch("bridge", groups);
}

// An exception from work passes straight through, so a failed round leaves no figure.
double ms_of(const std::function<void()> &work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

bridge_config *open_dialog() {
  pontil_bridge_preferences(bridge_name, &ma);
  // The dialog is looked up among the top-level widgets, and hidden ones are passed over.
  for (QWidget *w : QApplication::topLevelWidgets())
    if (bridge_config *bc = pontil_bridge_config_of(w); bc && w->isVisible()) return bc;
  throw std::runtime_error("no bridge dialog opened");
}

}  // namespace

int main(int argc, char **argv) try {
  if (const int status = sandbox::enter_bridge_case_for_main()) return status;
  // Set before QApplication is constructed, which is when Qt picks its platform; a value already
  // in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  build_bridge();
  br_refresh();
  pontil_construct_main_window();
  bridge_config *bc = open_dialog();
  const int ifindex = br_interface_index(bridge_name);
  std::vector<double> table, page, peer, page_to_peer;
  for (int r = 0; r < rounds; ++r) {
    // A new table each round, made outside the timed call, so the count below is of this round's
    // read alone.
    br_mdb_table read;
    table.push_back(ms_of([&] {
      if (br_read_mdb(ifindex, &read) != 0) throw std::runtime_error("br_read_mdb failed");
    }));
    if (read.groups.size() < size_t(n_groups))
      throw std::runtime_error("br_read_mdb read " + std::to_string(read.groups.size()) + " groups");
    page.push_back(ms_of([bc] { pontil_bridge_refresh_multicast_state(bc); }));
    if (bc->mdb_clist->model()->rowCount() < n_groups)
      throw std::runtime_error("the page lacks groups");
    peer.push_back(ms_of([] { sandbox::capture(std::string("bridge -j mdb show dev ") + bridge_name); }));
    // Paired by round, so the last column is the median of ratios, not the ratio of medians. Pages
    // of 2, 4, 6 ms beside peers of 4, 1, 2 ms give 3, not 4 / 2 = 2.
    page_to_peer.push_back(page.back() / peer.back());
  }
  std::printf("Multicast page of a bridge with %d groups on %d ports, ms, medians of %d rounds:\n",
              n_groups, n_ports, rounds);
  std::printf("%12s  %12s  %18s  %10s\n", "br_read_mdb", "page re-read", "bridge -j mdb show",
              "page/peer");
  std::printf("%12.2f  %12.2f  %18.2f  %10.2f\n", bench::median(table), bench::median(page),
              bench::median(peer), bench::median(page_to_peer));
  return 0;
} catch (const std::runtime_error &failure) {
  std::printf("mdb_bench: %s\n", failure.what());
  return 1;
}
