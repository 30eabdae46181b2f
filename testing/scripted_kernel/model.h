// The bridges, ports and interfaces the scripted kernel holds, and the allocations of the
// layer's records, counted so that a leak or a second release shows.
#pragma once

#include <linux/if_bridge.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace scripted {

// What rtnetlink answers for a bridge: its attributes, or an error.
struct kernel_link {
  std::string name;
  std::string kind = "bridge";
  uint64_t bridge_id;
  uint32_t forward_delay;  // 1/100 s, like the other two
  uint32_t hello_time;
  uint32_t max_age;
  bool with_forward_delay = true;
  int error = 0;             // answered as NLMSG_ERROR when set
  int answered_ifindex = 0;  // 0: the one asked for
  size_t padding = 0;        // bytes of an attribute nobody reads
  uint8_t querier = 0;       // IFLA_BR_MCAST_QUERIER
};

struct kernel_bridge {
  int ifindex;
  std::string name;
  std::map<int, int> ports;  // port number -> interface index
  __bridge_info raw;         // what BRCTL_GET_BRIDGE_INFO answers
  kernel_link link;
  std::map<int, uint8_t> port_states = {};  // port number -> STP state; none: disabled
};

struct kernel_model {
  std::vector<kernel_bridge> bridges;
  std::map<int, std::string> names;  // every interface, bridges and ports
  std::set<int> up;                  // interfaces whose link is up
  std::set<int> hairpin;             // ports in hairpin mode
  std::map<int, int> listed_master;  // a port the link dump lists on another master
  int failing_allocation = 0;        // 1 for the first, 0 for none
  int allocations = 0;
  std::set<void *> live;
  std::vector<void *> released;  // kept until the model goes, so a walk through one is safe
  int frees = 0;
  int bad_frees = 0;  // releases of what is not live

  kernel_model() = default;
  kernel_model(const kernel_model &) = delete;
  kernel_model &operator=(const kernel_model &) = delete;
  ~kernel_model();
};

// What the kernel tells of port number of bridge b, by BRCTL_GET_PORT_INFO and by rtnetlink:
// priority 0x80, path cost 100, the state scripted, the bridge its own root.
__port_info port_record(const kernel_bridge &b, int number);

// A root bridge with the kernel's defaults at HZ 250: three times come in jiffies.
__bridge_info default_record(uint8_t mac_tail);

// A root bridge of the defaults with these ports, each interface named eth<index>; rtnetlink
// tells the same times, the forward delay in 1/100 s at HZ 250.
void add_bridge(kernel_model &m, int ifindex, const std::string &name,
                std::map<int, int> ports = {});

kernel_bridge *bridge_named(kernel_model &m, const std::string &name);

void *counting_calloc(size_t count, size_t size);
void counting_free(void *block);

}  // namespace scripted
