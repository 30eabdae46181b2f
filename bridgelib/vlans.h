// A VLAN-aware bridge's VLANs as the kernel holds them: the bridge's filtering, default PVID
// and protocol, and every port's VLANs and the bridge's own, read when asked
// (br_read_vlans), apart from the model.
#pragma once

#include <net/if.h>

#include <cstdint>
#include <vector>

// One VLAN, or a run of consecutive VLANs with the same flags, as the kernel reports them
// (first == last for a single VLAN). The PVID is always a single VLAN: no other has its flag.
struct br_vlan_range {
  uint16_t first;
  uint16_t last;
  bool pvid;      // untagged frames in are given this VLAN
  bool untagged;  // frames out on this VLAN leave untagged
};

// A port's VLANs, or the bridge's own (the bridge as a port of itself), ascending.
struct br_vlan_member {
  int ifindex;
  char ifname[IFNAMSIZ];
  std::vector<br_vlan_range> vlans;
};

struct br_bridge_vlans {
  bool filtering;         // IFLA_BR_VLAN_FILTERING
  uint16_t default_pvid;  // IFLA_BR_VLAN_DEFAULT_PVID: a new port's PVID, 0 for none
  uint16_t protocol;      // IFLA_BR_VLAN_PROTOCOL, host order: ETH_P_8021Q or ETH_P_8021AD
  br_vlan_member bridge;
  std::vector<br_vlan_member> ports;  // in the kernel's order of its links
};

// Reads the VLANs of the bridge of that interface index, in two link dumps: 0; EOPNOTSUPP
// where the kernel has no VLAN filtering; ENODEV where no bridge has that index; else the
// errno value of the failed dump. The result is also left in errno.
int br_read_vlans(int bridge_ifindex, br_bridge_vlans *vlans);
