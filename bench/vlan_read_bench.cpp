// Benchmark of br_read_vlans on a bridge of 64 ports, each with all 4,094 VLANs as ranges and
// singles mixed, beside iproute2 reading the same (`bridge -j vlan show`, and with
// -compressvlans, which asks the same compressed dump). Needs a kernel with VLAN filtering:
// run it inside Debian's own with scripts/vm-run.
//
// Usage: vlan_read_bench [ROUNDS]   (default 10)
#include <net/if.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge_sandbox.h"
#include "figures.h"
#include "vlans.h"

namespace {

constexpr int port_count = 64;
constexpr char bridge_name[] = "vb0";

std::string port_name(int p) { return std::string("vp").append(std::to_string(p)); }

// Every port holds VLANs 1-4094; every eighth, shifted by the port, leaves untagged and the
// PVID sits elsewhere on each: 513 singles and 513 ranges a port.
void build_bridge() {
  sandbox::must(std::string("ip link add ") + bridge_name + " type bridge vlan_filtering 1");
  std::vector<std::string> links;
  for (int p = 0; p < port_count; ++p)
    for (const std::string &line :
         sandbox::veth_lines({port_name(p), std::string("q").append(port_name(p)), bridge_name}))
      links.push_back(line);
  if (sandbox::run_batch("ip", links) != 0) throw std::runtime_error("the ports could not be made");
  std::vector<std::string> vlans;
  for (int p = 0; p < port_count; ++p) {
    const std::string dev = "vlan add dev " + port_name(p) + " vid ";
    vlans.push_back(dev + "1-4094");
    for (int vid = 1 + p % 8; vid <= 4094; vid += 8)
      vlans.push_back(dev + std::to_string(vid) + " untagged");
    vlans.push_back(dev + std::to_string(100 + p) + " pvid");
  }
  if (sandbox::run_batch("bridge", vlans) != 0) throw std::runtime_error("VLANs not added");
}

double milliseconds_of(const std::function<void()> &run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The peer's whole run, its output read as a caller parsing it would.
void peer(const char *command) {
  FILE *pipe = popen(command, "r");
  if (!pipe) throw std::runtime_error(std::string("cannot run ") + command);
  char buffer[65536];
  while (fread(buffer, 1, sizeof buffer, pipe) > 0) {
  }
  if (pclose(pipe) != 0) throw std::runtime_error(std::string("failed: ") + command);
}

size_t entries_read(const br_bridge_vlans &vlans) {
  size_t entries = 0;
  for (const br_vlan_member &port : vlans.ports) entries += port.vlans.size();
  return entries;
}

}  // namespace

int main(int argc, char **argv) try {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (rounds <= 0) throw std::runtime_error("rounds: a positive count");
  if (const int status = sandbox::enter_bridge_case_for_main()) return status;
  if (sandbox::run(std::string("ip link add vt0 type bridge vlan_filtering 1 2>/dev/null")) != 0)
    return sandbox::skipped("this kernel has no VLAN filtering");
  build_bridge();
  const int ifindex = int(if_nametoindex(bridge_name));
  br_bridge_vlans vlans;
  if (br_read_vlans(ifindex, &vlans) != 0) throw std::runtime_error("br_read_vlans failed");
  if (vlans.ports.size() != port_count) throw std::runtime_error("not every port read");
  std::vector<double> ours, plain, compressed, ratio;
  // Round by round, each way once in each, so that a shared machine's pace meets all.
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(milliseconds_of([&] { br_read_vlans(ifindex, &vlans); }));
    plain.push_back(milliseconds_of([] { peer("bridge -j vlan show"); }));
    compressed.push_back(milliseconds_of([] { peer("bridge -compressvlans -j vlan show"); }));
    ratio.push_back(ours.back() / plain.back());
  }
  std::printf(
      "VLANs of %d ports, 4,094 each (%zu entries as the kernel compresses them), ms, "
      "medians of %d rounds:\n",
      port_count, entries_read(vlans), rounds);
  std::printf("  br_read_vlans                       %8.2f\n", bench::median(ours));
  std::printf("  bridge -j vlan show                 %8.2f\n", bench::median(plain));
  std::printf("  bridge -compressvlans -j vlan show  %8.2f\n", bench::median(compressed));
  std::printf("  br_read_vlans / bridge -j vlan show %8.2f\n", bench::median(ratio));
  return 0;
} catch (const std::exception &failure) {
  std::printf("vlan_read_bench: %s\n", failure.what());
  return 1;
}
