// What the kernel tells of a bridge beyond its settings, read for the views that show why a
// network misbehaves: the multicast group table (MDB) with its router ports, the queriers the
// bridge has elected, and the links' statistics. Every read needs no privilege.
#pragma once

#include <linux/if_bridge.h>
#include <linux/if_link.h>

#include <cstdint>
#include <string>
#include <vector>

// One entry of a bridge's multicast group table. Timers are in the kernel's clock ticks,
// 1/100 s (USER_HZ), as br_timer_value reports them: the time left, 0 for a permanent entry.
struct br_mdb_group {
  std::string group;   // the IPv4 or IPv6 group, or the hardware address of a layer 2 entry
  int port_ifindex;    // the port; the bridge's own for a group that the bridge's host joined
  uint16_t vlan;       // 0 where the entry has none
  bool permanent;      // MDB_PERMANENT: added by hand, never expires
  uint32_t timer;
  std::string source;  // the source of a source-specific (S,G) entry; "" for any source
};

// A port that the bridge treats as leading to a multicast router: it gets every group.
struct br_mdb_router {
  int port_ifindex;
  uint32_t timer;  // 1/100 s left; 0 for a permanent one
  int type;        // enum of if_bridge.h: MDB_RTR_TYPE_*; -1 where the kernel did not tell
  uint16_t vlan;
};

struct br_mdb_table {
  std::vector<br_mdb_group> groups;
  std::vector<br_mdb_router> routers;
};

// The group table of the bridge of that index, by one RTM_GETMDB dump (the kernel dumps every
// bridge's; it refuses to filter by index): 0, or the errno value of the failed dump (EAGAIN
// where the table changed during every reading the dump was given).
int br_read_mdb(int bridge_ifindex, br_mdb_table *table);

// The querier that a bridge has elected for one protocol.
struct br_querier {
  bool present;         // the kernel told an address: the bridge queries, or another does
  std::string address;  // 0.0.0.0 or :: while the bridge queries without an address of its own
  int port_ifindex;     // the port of another querier; 0 where the bridge itself queries
  uint64_t timer;       // 1/100 s until another querier counts as gone; 0 where none
};

struct br_multicast_state {
  bool snooping;
  bool querier_enabled;          // the bridge's own querier option
  uint64_t membership_interval;  // 1/100 s: how long a group stays after its last report
  br_querier igmp, mld;
};

// The multicast state of the bridge of that index, from its link attributes: 0, ENODEV where
// no bridge has that index, or the errno value of the failed dump.
int br_read_multicast_state(int bridge_ifindex, br_multicast_state *state);

// A socket that the kernel's MDB notices (RTNLGRP_MDB: groups and router ports come and go)
// arrive on, without waiting: its descriptor, or -1 with errno.
int br_open_mdb_notices(void);
void br_close_mdb_notices(int fd);
// Takes every notice queued on fd: true where one told of the bridge of that index, or where
// the kernel dropped notices (ENOBUFS) so that any of them might have.
bool br_take_mdb_notices(int fd, int bridge_ifindex);

// What the kernel counts of one link: its 64-bit statistics (IFLA_STATS_LINK_64) and, for a
// bridge's port, the spanning tree's (BRIDGE_XSTATS_STP). The kernel counts from the link's
// creation and never resets them.
struct br_link_statistics {
  int ifindex;
  bool has_traffic;
  rtnl_link_stats64 traffic;
  bool has_stp;  // the link is a bridge's port
  bridge_stp_xstats stp;  // transition_blk and _fwd: entries into blocking and forwarding
};

// The statistics of every link of the namespace, by one RTM_GETSTATS dump: 0, or the errno
// value of the failed dump.
int br_read_link_statistics(std::vector<br_link_statistics> *links);
