// The kernel's own notices of what changed in its bridges: an rtnetlink socket that listens to
// the link and neighbour groups, and the plain records that its messages become.
// Internal to the bridge layer.
#pragma once

#include <net/if.h>
#include <sys/time.h>

#include <cstdint>

#include "bridgelib.h"

enum class br_change {
  bridge_added,    // a bridge that the model does not hold yet
  bridge_changed,  // its settings, its state or its name
  bridge_removed,
  port_attached,  // a port that the model does not hold yet
  port_changed,   // its STP state (see port_state), its settings, or its interface
  port_detached,
  fdb_entry_added,  // learnt or added, moved to another port, or changed
  fdb_entry_removed,
  // Changes went by untold: the kernel's queue for the socket overran, or a message could not
  // be read. Anything may have changed.
  lost,
};

// One change. Bridges and ports are named by interface index, never by record: the model may
// be read again before a record is used.
struct br_event {
  enum br_change change;
  int bridge_ifindex;  // the bridge concerned; 0 for lost
  // The bridge's or the port's interface; for a forwarding entry the port it is on, or the
  // bridge itself for the bridge's own addresses (which BRCTL_GET_FDB_ENTRIES leaves out).
  int ifindex;
  char ifname[IFNAMSIZ];  // where the message gives it, else ""
  int port_state;         // a port's STP state where the message tells it, else -1
  // Forwarding entries only.
  unsigned char mac_addr[6];
  uint16_t vlan;  // 0: none
  bool is_local;
  struct timeval ageing_timer_value;  // 0 for a static or local entry, as the table shows it
  // Bridges and ports: what the notice tells of the record, for br_apply_event. has_info
  // tells that the spanning tree was there whole (a bridge's general link message, any
  // port's); the bridge family's messages of a bridge itself carry none.
  bool has_info;
  struct bridge_info bridge_info;
  struct br_link_settings bridge_settings;
  int port_no;
  struct port_info port_info;
  struct br_port_settings port_settings;
};

// Opens the event source in the caller's network namespace, closing any opened before: one
// non-blocking NETLINK_ROUTE socket bound to RTNLGRP_LINK and RTNLGRP_NEIGH, with a receive
// buffer large enough for a burst. 0, or the errno value of the failed socket call, also left
// in errno.
int br_events_open(void);
void br_events_close(void);
// The socket to watch for input; -1 while none is open.
int br_events_fd(void);

using br_event_handler = void (*)(const struct br_event *event, void *data);

// Reads what the kernel has queued, without waiting, and calls seen once per change, in the
// kernel's order; whether a bridge or port was added or only changed is told against the model
// as it stands (bridge_list). Stops after at most max_messages datagrams, so that a stream
// that never ends cannot hold the caller. Returns 0 when it stopped, or the errno value of a
// socket that failed otherwise than by an overrun: then the source is closed.
int br_events_drain(br_event_handler seen, void *data, int max_messages);

// Applies the notice of a bridge or port to the record it names, in place: a record keeps its
// address while its interface exists, and one that goes takes no other with it. No request is
// made but for a new bridge, whose configured times (which rtnetlink does not tell) are asked
// with it; a known bridge's stay as they were until br_read_info. True when done, and for
// forwarding entries, which the model does not hold; false for lost and for a notice that
// does not tell enough to apply (a new bridge or port without its spanning tree): then only
// a full read, br_refresh, brings the model up to date.
bool br_apply_event(const struct br_event *event);

// What notices leave untold of a bridge they named, read once after a burst of them: its own
// spanning tree (its root, its topology change: the kernel tells none of it when a port's walk
// changes it), its configured times, and, where its identifier or root changed, its ports'
// designated values (the bridge family's dump). 0, or the errno value of the failed read (EIO
// where the bridge's own link could not be read).
int br_follow_bridge(struct bridge *br);
