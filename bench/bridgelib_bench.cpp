// Benchmark of the bridge layer's model and forwarding-table reads beside iproute2's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bridgelib.h"
#include "sandbox.h"

namespace {

constexpr int bridge_count = 32;
constexpr int ports_per_bridge = 32;
constexpr int fdb_entries = 100000;
const char *const fdb_bridge = "br0";

std::string bridge_name(int b) { return "br" + std::to_string(b); }

std::string port_name(int b, int p) { return "v" + std::to_string(b) + "x" + std::to_string(p); }

void run_batch(const std::string &tool, const std::vector<std::string> &lines) {
  char path[] = "/tmp/bridgelib-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("cannot make a batch file");
  close(fd);
  {
    std::ofstream out(path);
    for (const std::string &line : lines) out << line << '\n';
  }
  int status = sandbox::run(tool + " -batch " + path);
  unlink(path);
  if (status != 0) throw std::runtime_error(tool + " -batch failed");
}

void build_bridges() {
  std::vector<std::string> lines;
  for (int b = 0; b < bridge_count; ++b) {
    lines.push_back("link add " + bridge_name(b) + " type bridge");
    for (int p = 0; p < ports_per_bridge; ++p) {
      lines.push_back("link add " + port_name(b, p) + " type veth peer name p" +
                      port_name(b, p).substr(1));
      lines.push_back("link set " + port_name(b, p) + " master " + bridge_name(b));
    }
  }
  run_batch("ip", lines);
}

void fill_fdb() {
  std::vector<std::string> lines;
  for (int i = 0; i < fdb_entries; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "fdb add 02:00:00:%02x:%02x:%02x dev %s master static",
                  (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, port_name(0, i % 4).c_str());
    lines.push_back(line);
  }
  run_batch("bridge", lines);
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

void discard_model() {
  while (bridge_list) {
    bridge *next = bridge_list->next;
    br_nuke_bridge(bridge_list);
    bridge_list = next;
  }
}

void model_read(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    discard_model();
    state.ResumeTiming();
    if (br_make_bridge_list() != 0) state.SkipWithError("br_make_bridge_list failed");
  }
  state.counters["ports"] = count_ports();
}

void ip_link_show(benchmark::State &state) {
  size_t bytes = 0;
  for (auto _ : state) bytes = read_command("ip -j -d link show");
  state.counters["bytes"] = double(bytes);
}

void fdb_read(benchmark::State &state) {
  bridge *br = br_find_bridge(fdb_bridge);
  std::vector<fdb_entry> entries(fdb_entries + 1024);
  int total = 0;
  for (auto _ : state) {
    total = 0;
    int n;
    while ((n = br_read_fdb(br, entries.data() + total, total, 1024)) > 0) total += n;
    if (n < 0) state.SkipWithError("br_read_fdb failed");
  }
  state.counters["entries"] = total;
}

void bridge_fdb_show(benchmark::State &state) {
  size_t bytes = 0;
  std::string command = std::string("bridge -j fdb show br ") + fdb_bridge;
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

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  std::string failure = sandbox::enter_fresh_netns(true);
  if (!failure.empty()) {
    std::printf("skipped: no network namespace: %s\n", failure.c_str());
    return sandbox::skip_exit_code;
  }
  build_bridges();
  fill_fdb();
  if (br_init() != 0) {
    std::printf("br_init failed\n");
    return 1;
  }
  benchmark::RegisterBenchmark("br_make_bridge_list", model_read)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ip -j -d link show", ip_link_show)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("br_read_fdb chunk loop", fdb_read)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("bridge -j fdb show", bridge_fdb_show)
      ->Unit(benchmark::kMillisecond);
  pair_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.print_pair("model of 32 bridges x 32 ports", "br_make_bridge_list",
                      "ip -j -d link show");
  reporter.print_pair("forwarding table of 100000 static entries", "br_read_fdb chunk loop",
                      "bridge -j fdb show");
  return 0;
}
