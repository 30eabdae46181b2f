// A bridge with a large forwarding table, for the benchmarks of the MAC list.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sandbox.h"

namespace bench {

// The bridge with ports ports of its own, up, holding entries static entries spread over
// them, named port_prefix0, port_prefix1...; false if iproute2 failed.
inline bool build_fdb_table(const std::string &bridge, const std::string &port_prefix, int ports,
                            int entries) {
  std::vector<std::string> links = {"link add " + bridge + " type bridge"};
  for (int p = 0; p < ports; p++) {
    const std::string port = port_prefix + std::to_string(p);
    for (const std::string &line : sandbox::veth_lines({port, port + "p", bridge, "", true}))
      links.push_back(line);
  }
  if (sandbox::run_batch("ip", links) != 0) return false;
  std::vector<std::string> fdb;
  char line[96];
  for (int n = 0; n < entries; n++) {
    std::snprintf(line, sizeof line, "fdb add 02:00:00:%.2x:%.2x:%.2x dev %s%d master static",
                  (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff, port_prefix.c_str(), n % ports);
    fdb.push_back(line);
  }
  return sandbox::run_batch("bridge", fdb) == 0;
}

}  // namespace bench
