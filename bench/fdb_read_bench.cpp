// Benchmark of a bridge's forwarding-table reads at 10,000, 100,000 and 300,000 entries: the
// ioctl's chunks, one rtnetlink dump and br_read_fdb_table, which picks one of them by the
// table's size, beside iproute2 reading the same table.
//
// Usage: fdb_read_bench [--ports N] [--rounds N] [--sizes N,N,...]
// (defaults 4 ports, 5 rounds and the three sizes); other port counts and sizes show where
// the dump overtakes the ioctl.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "fdb_reading.h"
#include "figures.h"

namespace {

const char *const bridge_name = "fb0";

struct options {
  int ports = 4;
  int rounds = 5;
  std::vector<int> sizes = {10000, 100000, 300000};
};

int positive(const char *text) {
  char *end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > 10000000)
    throw std::runtime_error(std::string("not a count: ") + text);
  return int(value);
}

options options_of(int argc, char **argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 == argc) throw std::runtime_error("no value after " + name);
    const char *value = argv[++i];
    if (name == "--ports") {
      o.ports = positive(value);
    } else if (name == "--rounds") {
      o.rounds = positive(value);
    } else if (name == "--sizes") {
      o.sizes.clear();
      std::istringstream list(value);
      for (std::string size; std::getline(list, size, ',');) {
        o.sizes.push_back(positive(size.c_str()));
        if (o.sizes.size() > 1 && o.sizes.back() <= o.sizes.end()[-2])
          throw std::runtime_error("sizes grow: the table is filled up to each in turn");
      }
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return o;
}

std::string port_name(int p) { return "fv" + std::to_string(p); }

void run_batch(const std::string &tool, const std::vector<std::string> &lines) {
  if (sandbox::run_batch(tool, lines) != 0) throw std::runtime_error(tool + " -batch failed");
}

void build_bridge(int ports) {
  std::vector<std::string> lines = {std::string("link add ") + bridge_name + " type bridge"};
  for (int p = 0; p < ports; ++p)
    for (const std::string &line :
         sandbox::veth_lines({port_name(p), "fw" + std::to_string(p), bridge_name}))
      lines.push_back(line);
  run_batch("ip", lines);
}

// Static entries from number first up to last, spread over the ports in turn.
void add_entries(int first, int last, int ports) {
  std::vector<std::string> lines;
  for (int i = first; i < last; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "fdb add 02:00:00:%02x:%02x:%02x dev %s master static",
                  (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, port_name(i % ports).c_str());
    lines.push_back(line);
  }
  run_batch("bridge", lines);
}

double ms_of(const std::function<void()> &work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

using reader = std::function<int(bridge *, std::vector<fdb_entry> *)>;

struct way {
  const char *name;
  reader read;  // null for the peer
};

const way ways[] = {
    {"ioctl chunks", br_read_fdb_by_ioctl},
    {"one dump",
     [](bridge *br, std::vector<fdb_entry> *table) {
       fdb_ports ports;
       if (const int failure = br_read_fdb_ports(br, &ports)) return failure;
       return br_read_fdb_by_dump(br, ports, table);
     }},
    {"br_read_fdb_table", br_read_fdb_table},
    {"bridge -j fdb show", nullptr},
};
constexpr size_t n_ways = std::size(ways);
constexpr size_t peer = n_ways - 1;

// Times one way; a reader must give the whole table.
double time_way(const way &w, bridge *br, size_t entries) {
  if (!w.read)
    return ms_of([] { sandbox::capture(std::string("bridge -j fdb show br ") + bridge_name); });
  std::vector<fdb_entry> table;
  table.reserve(entries);
  int failure = 0;
  const double ms = ms_of([&] { failure = w.read(br, &table); });
  if (failure != 0) throw std::runtime_error(std::string(w.name) + ": " + std::strerror(failure));
  if (table.size() != entries)
    throw std::runtime_error(std::string(w.name) + " read " + std::to_string(table.size()) +
                             " entries of " + std::to_string(entries));
  return ms;
}

// Round by round, every way once in each, so that the kernel's changing pace on a shared
// machine meets all of them; ratios are the medians of each round's own.
void measure(bridge *br, size_t entries, int rounds) {
  std::vector<double> ms[n_ways], dump_to_ioctl, table_to_peer;
  for (int r = 0; r < rounds; ++r) {
    double round[n_ways];
    for (size_t w = 0; w < n_ways; ++w) ms[w].push_back(round[w] = time_way(ways[w], br, entries));
    dump_to_ioctl.push_back(round[1] / round[0]);
    table_to_peer.push_back(round[2] / round[peer]);
  }
  std::printf("%8zu", entries);
  for (size_t w = 0; w < n_ways; ++w)
    std::printf("  %*.2f", int(std::strlen(ways[w].name)), bench::median(ms[w]));
  std::printf("  %10.2f  %10.2f\n", bench::median(dump_to_ioctl), bench::median(table_to_peer));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) try {
  const options o = options_of(argc, argv);
  if (const int status = sandbox::enter_bridge_case_for_main()) return status;
  build_bridge(o.ports);
  std::printf(
      "Forwarding table of a bridge with %d port%s (static entries and the ports' own), "
      "ms, medians of %d rounds:\n",
      o.ports, o.ports == 1 ? "" : "s", o.rounds);
  std::printf("%8s", "entries");
  for (const way &w : ways) std::printf("  %s", w.name);
  std::printf("  %10s  %10s\n", "dump/ioctl", "table/peer");
  int added = 0;
  for (int size : o.sizes) {
    add_entries(added, size, o.ports);
    added = size;
    if (br_refresh() != 0) throw std::runtime_error("the bridge model could not be read");
    bridge *br = br_find_bridge(bridge_name);
    if (!br) throw std::runtime_error(std::string(bridge_name) + " is not in the model");
    measure(br, size_t(size + o.ports), o.rounds);
  }
  return 0;
} catch (const std::runtime_error &failure) {
  std::printf("fdb_read_bench: %s\n", failure.what());
  return 1;
}
