// Test support: what iproute2 and sysfs say the kernel holds, to compare the layer with.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kernel_view {

// A parsed JSON value; missing members and items read as null.
struct json {
  enum kind_type { null, boolean, number, string, array, object };
  kind_type kind = null;
  std::string text;  // a string's value or a number's digits
  bool flag = false;
  std::vector<json> items;
  std::vector<std::pair<std::string, json>> members;

  const json &operator[](const std::string &key) const;
  const json &operator[](size_t index) const;
  long integer() const;  // also reads "0x8001" strings
};

// Throws std::runtime_error on malformed input.
json parse_json(const std::string &text);

// `ip -j -d link show ARGS`, parsed.
json ip_links(const std::string &args);

// `bridge -j -d link show ARGS`, parsed: the bridges' ports.
json bridge_links(const std::string &args);

// The port flags, each as `bridge -d -j link show` names it and `bridge link set` takes it,
// in the order of the bridge layer's br_port_flag.
constexpr const char *port_flag_words[] = {
    "learning", "flood",      "mcast_flood",    "bcast_flood", "hairpin",          "isolated",
    "guard",    "root_block", "neigh_suppress", "fastleave",   "mcast_to_unicast",
};

// `bridge -j fdb show br BRIDGE`, parsed.
json bridge_fdb(const std::string &bridge);

// The first line of /sys/class/net/PATH ("br0/bridge/stp_state"), "" where there is none.
std::string sysfs(const std::string &path);

// The number there, decimal or with 0x in hex; throws where there is no number.
long sysfs_number(const std::string &path);

bool sysfs_exists(const std::string &path);

}  // namespace kernel_view
