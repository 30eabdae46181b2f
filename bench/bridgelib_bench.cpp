// Benchmark of the bridge layer's model reads beside iproute2's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge_sandbox.h"
#include "bridgelib.h"

namespace {

// The two models read: a namespace of its own for each.
struct model_size {
  int bridges, ports_per_bridge;
};
constexpr model_size small_model = {32, 32};
constexpr model_size large_model = {64, 64};

// GCC 12 at -O3 reports an overlap in a literal + std::string that cannot happen (its bug
// 105651): only here, where the names are made.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string bridge_name(int b) { return "br" + std::to_string(b); }

std::string port_name(int b, int p) { return "v" + std::to_string(b) + "x" + std::to_string(p); }

std::string peer_name(int b, int p) { return "p" + port_name(b, p).substr(1); }
#pragma GCC diagnostic pop

void run_batch(const std::string &tool, const std::vector<std::string> &lines) {
  if (sandbox::run_batch(tool, lines) != 0) throw std::runtime_error(tool + " -batch failed");
}

void build_bridges(model_size size) {
  std::vector<std::string> lines;
  for (int b = 0; b < size.bridges; ++b) {
    lines.push_back("link add " + bridge_name(b) + " type bridge");
    for (int p = 0; p < size.ports_per_bridge; ++p)
      for (const std::string &line :
           sandbox::veth_lines({port_name(b, p), peer_name(b, p), bridge_name(b)}))
        lines.push_back(line);
  }
  run_batch("ip", lines);
}

// Runs a peer command and reads all of its output, as a caller parsing it would have to.
size_t read_command(const std::string &command) {
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  char buffer[65536];
  size_t total = 0, n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) total += n;
  pclose(pipe);
  return total;
}

int count_ports() {
  int ports = 0;
  for (bridge *b = bridge_list; b; b = b->next)
    for (port *p = b->first_port; p; p = p->next) ++ports;
  return ports;
}

void model_read(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    sandbox::discard_bridge_model();
    state.ResumeTiming();
    if (br_make_bridge_list() != 0) state.SkipWithError("br_make_bridge_list failed");
  }
  state.counters["ports"] = count_ports();
}

// The part of the build that reads the bridges' options and the ports' flags.
void settings_read(benchmark::State &state) {
  for (auto _ : state)
    if (br_read_link_settings() != 0) state.SkipWithError("br_read_link_settings failed");
  state.counters["ports"] = count_ports();
}

void peer_listing(benchmark::State &state, const char *command) {
  size_t bytes = 0;
  for (auto _ : state) bytes = read_command(command);
  state.counters["bytes"] = double(bytes);
}

// Keeps each run's mean real time, to print the pairs side by side at the end.
class pair_reporter : public benchmark::ConsoleReporter {
 public:
  pair_reporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs)
      milliseconds[run.benchmark_name()] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
  }

  void print_pair(const char *what, const std::string &ours, const std::string &peer) {
    double a = milliseconds[ours], b = milliseconds[peer];
    std::printf("%s: %s %.3f ms, %s %.3f ms, ratio peer/ours %.2f\n", what, ours.c_str(), a,
                peer.c_str(), b, a > 0 ? b / a : 0.0);
  }

  std::map<std::string, double> milliseconds;
};

std::string size_text(model_size size) {
  return std::to_string(size.bridges) + " bridges x " + std::to_string(size.ports_per_bridge) +
         " ports";
}

// A fresh namespace with these bridges, and the layer's socket and model in it: 0, or the
// status the program ends with (skipped where no namespace can be had, else a failure).
int enter_namespace_with(model_size size) {
  if (const int status = sandbox::enter_bridge_case_for_main()) return status;
  build_bridges(size);
  if (br_refresh() == 0) return 0;
  std::printf("the model of %s could not be read\n", size_text(size).c_str());
  return 1;
}

// Each read of the layer and the peer that reads the same: the whole model beside iproute2's
// every link, the settings alone beside its listing of the bridges' ports with their flags.
struct model_pair {
  const char *what;
  const char *ours;
  void (*read)(benchmark::State &);
  const char *peer;
};

constexpr model_pair model_pairs[] = {
    {"model", "br_make_bridge_list", model_read, "ip -j -d link show"},
    {"settings", "br_read_link_settings", settings_read, "bridge -j -d link show"},
};

void register_model_pairs(model_size size) {
  for (const model_pair &pair : model_pairs) {
    benchmark::RegisterBenchmark((std::string(pair.ours) + ", " + size_text(size)).c_str(),
                                 pair.read)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string(pair.peer) + ", " + size_text(size)).c_str(),
                                 peer_listing, pair.peer)
        ->Unit(benchmark::kMillisecond);
  }
}

void print_model_pairs(pair_reporter &reporter, model_size size) {
  for (const model_pair &pair : model_pairs)
    reporter.print_pair((std::string(pair.what) + " of " + size_text(size)).c_str(),
                        std::string(pair.ours) + ", " + size_text(size),
                        std::string(pair.peer) + ", " + size_text(size));
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (const int status = enter_namespace_with(small_model)) return status;
  register_model_pairs(small_model);
  pair_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  benchmark::ClearRegisteredBenchmarks();
  if (enter_namespace_with(large_model) != 0) return 1;
  register_model_pairs(large_model);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n");
  print_model_pairs(reporter, small_model);
  print_model_pairs(reporter, large_model);
  return 0;
}
