// A bridge's own addresses and the static entries of its forwarding table, read by rtnetlink
// dumps that need no privilege: what keeps a host reachable and what a user added by hand.
#pragma once

#include <cstdint>
#include <vector>

// One address of an interface.
struct br_address {
  int family;                 // AF_INET or AF_INET6
  unsigned char address[16];  // the first 4 bytes for AF_INET
  int prefix_length;
  // IFA_F_PERMANENT: an address without lifetime, as set by hand; one that DHCP or IPv6
  // autoconfiguration gave has a lifetime instead.
  bool permanent;
  // RT_SCOPE_LINK: for IPv6, the fe80::/64 address that the kernel makes itself.
  bool link_scope;
};

// The addresses of interface ifindex, in the kernel's order, appended to addresses: 0, or
// the errno value of the failed dump (EAGAIN for one that the kernel still marked
// interrupted after every attempt, whose part would pass for the whole).
int br_read_addresses(int ifindex, std::vector<br_address> *addresses);

// One static entry of a bridge's forwarding table: added by hand, neither learnt nor one of
// the addresses of the bridge's own links (the kernel's "permanent" ones).
struct br_static_entry {
  int ifindex;  // the port it forwards to
  unsigned char mac[6];
  uint16_t vlan;  // 0 where none
};

// The static entries of the bridge of interface bridge_ifindex, in the kernel's order,
// appended to entries: 0, or the errno value of the failed dump (EAGAIN as above).
int br_read_static_entries(int bridge_ifindex, std::vector<br_static_entry> *entries);
