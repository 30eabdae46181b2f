// rtnetlink in the bridge layer: a bridge's times asked of the kernel, dumps, and the readers
// of the link and neighbour messages that answers, dumps and the kernel's change notices are
// made of.
// Internal to the bridge layer.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sys/time.h>

#include <cstdint>

#include "bridgelib.h"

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

struct br_link_message;
// Asks for the link of that interface index, in the general family (a port tells its STP
// values in its slave data there): 0, or the errno value of the failed request (ENODEV where
// no interface has the index), EPROTO for an answer that is no link message of that index;
// a failure's value is also left in errno.
int br_read_link(int ifindex, struct br_link_message *link);

// What one link message (RTM_NEWLINK, RTM_DELLINK) tells of an interface, as far as the
// layer reads it. An attribute of the wrong size counts as absent.
struct br_link_message {
  uint16_t type;
  uint8_t family;  // AF_BRIDGE where a bridge tells of itself or of one of its ports
  int ifindex;
  int master;                  // IFLA_MASTER: a port's bridge; 0 where there is none
  char ifname[IFNAMSIZ];       // "" where the message gives no name that fits
  bool is_bridge;              // IFLA_INFO_KIND "bridge"
  bool is_bridge_port;         // IFLA_INFO_SLAVE_KIND "bridge"
  unsigned flags;              // ifi_flags (IFF_UP ...)
  int port_state;              // IFLA_BRPORT_STATE, in IFLA_PROTINFO or the slave data; else -1
  bool has_times;              // the bridge's times and identifier below were all there
  struct br_link_times times;  // its ifname is the message's
  // The spanning tree as rtnetlink tells it: a bridge's in IFLA_INFO_DATA, a port's beside
  // its settings. has_bridge_info and has_port_info tell that every value that rtnetlink has
  // was there; bridge_max_age, bridge_hello_time, bridge_forward_delay and gc_interval are
  // not among them (see model.cpp).
  bool has_bridge_info;
  struct bridge_info bridge_info;
  bool has_port_info;
  struct port_info port_info;
  int port_no;  // IFLA_BRPORT_NO, with the port's STP values
  // What IFLA_INFO_DATA tells of a bridge: read where the message has it.
  struct br_link_settings bridge_settings;
  // What IFLA_PROTINFO or the slave data tells of a port: read where the message has either.
  struct br_port_settings port_settings;
};

// Reads a link message whose length the caller has checked (mnl_nlmsg_ok); false when it is
// no link message or too short for its header.
bool br_read_link_message(const struct nlmsghdr *message, struct br_link_message *link);

// What one neighbour message (RTM_NEWNEIGH, RTM_DELNEIGH) tells; for a bridge's forwarding
// entry (family AF_BRIDGE, with NDA_MASTER) the interface is the entry's port, or the
// bridge itself for its own addresses. An attribute of the wrong size counts as absent.
struct br_neigh_message {
  uint16_t type;
  uint8_t family;
  int ifindex;
  uint16_t state;  // NUD_* bits: NUD_PERMANENT for a local entry, NUD_NOARP for a static one
  int master;      // NDA_MASTER: the bridge whose table holds the entry; 0 where none
  bool has_address;
  unsigned char address[6];  // NDA_LLADDR
  uint16_t vlan;             // NDA_VLAN; 0 where none
  bool has_cacheinfo;
  uint32_t updated;  // NDA_CACHEINFO's ndm_updated: 1/100 s since the entry was last seen
};

// As br_read_link_message, for neighbour messages.
bool br_read_neigh_message(const struct nlmsghdr *message, struct br_neigh_message *neigh);

// A forwarding entry's ageing timer as BRCTL_GET_FDB_ENTRIES gives it: 0 for a static or local
// entry, else the time since the entry was last seen (0 where the message does not tell).
void br_neigh_ageing(const struct br_neigh_message *neigh, struct timeval *ageing);

// Dump requests of links, built in buffer (256 bytes): of one family (AF_UNSPEC every link,
// AF_BRIDGE the bridges' ports), and of the bridges' own links alone (by their kind, which the
// kernel heeds under strict checking).
struct nlmsghdr *br_link_dump_request(char *buffer, uint8_t family);
struct nlmsghdr *br_bridge_dump_request(char *buffer);

// How often a dump is read in all while the kernel marks it interrupted.
constexpr int br_dump_attempts = 3;

// A dump's reader: take gets every message of the answer but its control messages, as
// mnl_cb_run gives them; start, where not null, comes before each reading, so that a dump
// read again starts from nothing.
struct br_dump_reader {
  mnl_cb_t take;
  void (*start)(void *data);
  void *data;
};

// Asks the dump that request describes (its type, fixed part and filters; the flags and the
// sequence number are set here) on fd, an rtnetlink socket of the caller's, with strict
// checking, so that the kernel heeds the filters, and reads it to its end. A dump that the
// kernel marks interrupted (NLM_F_DUMP_INTR: the table changed while it was dumped, so the
// answer may hold an object twice or miss one) is read whole all the same, and asked again
// up to br_dump_attempts readings in all; interrupted tells whether the last one still was.
// 0, or the errno value of the failed request, of the kernel's refusal or of take's
// MNL_CB_ERROR.
int br_rtnetlink_dump(int fd, struct nlmsghdr *request, const struct br_dump_reader *reader,
                      bool *interrupted);
