// A bridge's times as rtnetlink reports them, always from the caller's own network namespace.
// Local helpers of the layer, free to rename.
#pragma once

#include <net/if.h>

#include <cstdint>

// What RTM_GETLINK tells of one bridge. The times are those in force, in 1/100 s, converted
// by the kernel from the same variables that BRCTL_GET_BRIDGE_INFO reports.
struct br_link_times {
  char ifname[IFNAMSIZ];
  uint64_t bridge_id;  // struct ifla_bridge_id: the bytes as __bridge_info holds them
  uint32_t forward_delay;
  uint32_t hello_time;
  uint32_t max_age;
};

// Asks for the link of that interface index: 0, the errno value of a failed request, or
// EPROTO when the answer is not a bridge's with all of these attributes; a failure's value is
// also left in errno.
int br_read_link_times(int ifindex, struct br_link_times *times);
