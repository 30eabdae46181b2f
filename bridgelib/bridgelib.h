// The bridge access layer: the only code that talks to the kernel's bridging.
//
// Its stable interface is everything above the "Local helpers" heading: the records and their
// fields, br_socket_fd, bridge_list and the br_ and __ functions.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <vector>

// An STP bridge identifier: priority (most significant byte first), then the MAC address.
struct bridge_id {
  unsigned char prio[2];
  unsigned char addr[6];
};

// A bridge's spanning-tree status, converted from the kernel's record.
struct bridge_info {
  struct bridge_id designated_root;
  struct bridge_id bridge_id;
  int root_path_cost;
  struct timeval max_age;
  struct timeval hello_time;
  struct timeval forward_delay;
  struct timeval bridge_max_age;
  struct timeval bridge_hello_time;
  struct timeval bridge_forward_delay;
  unsigned int topology_change : 1;
  unsigned int topology_change_detected : 1;
  int root_port;
  unsigned int stp_enabled : 1;
  struct timeval ageing_time;
  struct timeval gc_interval;
  struct timeval hello_timer_value;
  struct timeval tcn_timer_value;
  struct timeval topology_change_timer_value;
  struct timeval gc_timer_value;
  // The kernel's tick rate could not be learnt: bridge_max_age and bridge_hello_time, which
  // only its bridge ioctl reports, in those ticks, are 0 and tell nothing.
  unsigned int kernel_hz_unknown : 1;
};

// A port's spanning-tree status, converted from the kernel's record.
struct port_info {
  struct bridge_id designated_root;
  struct bridge_id designated_bridge;
  uint16_t port_id;
  uint16_t designated_port;
  int path_cost;
  int designated_cost;
  int state;
  unsigned int top_change_ack : 1;
  unsigned int config_pending : 1;
  struct timeval message_age_timer_value;
  struct timeval forward_delay_timer_value;
  struct timeval hold_timer_value;
};

// A port's flags, each on or off: learning, flooding of unknown unicast, multicast and
// broadcast, hairpin mode, isolation, BPDU guard, root block, neighbour suppression,
// multicast fast leave, multicast to unicast.
enum br_port_flag {
  BR_PORT_LEARNING,
  BR_PORT_UNICAST_FLOOD,
  BR_PORT_MCAST_FLOOD,
  BR_PORT_BCAST_FLOOD,
  BR_PORT_HAIRPIN,
  BR_PORT_ISOLATED,
  BR_PORT_BPDU_GUARD,
  BR_PORT_ROOT_BLOCK,
  BR_PORT_NEIGH_SUPPRESS,
  BR_PORT_FAST_LEAVE,
  BR_PORT_MCAST_TO_UCAST,
};
constexpr int br_port_flag_count = BR_PORT_MCAST_TO_UCAST + 1;

// A bridge's multicast and forwarding options: multicast snooping and querier (on or off),
// the mask of link-local groups it forwards (16 bits), and no learning from link-local
// sources (on or off).
enum br_bridge_option {
  BR_OPT_MCAST_SNOOPING,
  BR_OPT_MCAST_QUERIER,
  BR_OPT_GROUP_FWD_MASK,
  BR_OPT_NO_LL_LEARN,
};
constexpr int br_bridge_option_count = BR_OPT_NO_LL_LEARN + 1;

// What rtnetlink reports of a bridge's link beside its spanning tree, read with the model
// (br_read_link_settings). While read is false nothing else here tells anything.
struct br_link_settings {
  bool read;
  bool up;  // administratively up (IFF_UP)
  // By br_bridge_option: 0 or 1 for the on-off options, the mask itself for
  // BR_OPT_GROUP_FWD_MASK; reported tells which ones the kernel reported at all (one built
  // without multicast snooping reports neither snooping nor querier).
  uint32_t options[br_bridge_option_count];
  bool reported[br_bridge_option_count];
  // Whether the kernel has VLAN filtering. Every kernel reports IFLA_BR_VLAN_FILTERING, 0
  // where it has none; only one built with it reports the VLAN protocol and default PVID.
  bool vlan_filtering_supported;
  bool vlan_filtering;  // IFLA_BR_VLAN_FILTERING
};

// What rtnetlink reports of a port's link beside its spanning tree, read with the model.
struct br_port_settings {
  bool read;
  bool up;                            // administratively up (IFF_UP)
  bool flags[br_port_flag_count];     // by br_port_flag
  bool reported[br_port_flag_count];  // which ones the kernel reported at all
};

struct port;

struct bridge {
  struct bridge *next;
  int ifindex;
  char ifname[16];
  struct port *first_port;   // ascending port number
  struct port *ports[1024];  // by port number: the kernel numbers ports below BR_MAX_PORTS
  struct bridge_info info;
  struct br_link_settings settings;
};

struct port {
  struct port *next;
  int index;  // port number on the bridge
  int ifindex;
  struct bridge *parent;
  struct port_info info;
  struct br_port_settings settings;
};

// One converted forwarding-database entry.
struct fdb_entry {
  unsigned char mac_addr[6];
  int port_no;
  unsigned int is_local : 1;
  struct timeval ageing_timer_value;
};

// Control channel.
extern int br_socket_fd;

// Model: newest kernel bridge (highest interface index) first, each bridge's ports in
// ascending number. It is read by rtnetlink dumps and kept current in place by the kernel's
// notices (br_apply_event), keyed by interface index; br_refresh reads it whole again into
// the same records. A record keeps its address while its interface exists and goes, alone,
// when its interface goes or leaves its bridge; nothing tells a holder of its pointer. So a
// view may hold across a turn of the main loop an interface index or name, and look the record
// up again (br_find_bridge, br_find_port) when it next needs it; it may not hold a pointer
// into the model, since the record may be gone by then. Within one handler, up to the next
// br_refresh, br_make_bridge_list, br_make_port_list or applied notice, a pointer found is
// good.
extern struct bridge *bridge_list;

// Whether a dump of the last full read (br_init, br_refresh) was still interrupted after it
// was read again: the kernel's links changed while they were read, every time, so the model
// holds all that the kernel gave but may miss a bridge or port, as iproute2 warns "Dump was
// interrupted and may be inconsistent." The notices that follow mend it.
bool br_bridge_list_interrupted(void);

// The full read (br_init, br_refresh: br_make_bridge_list): 0; the errno value of a failed
// dump, with the model as it was; ENOMEM where a record could not be had, which is missing
// alone. br_make_port_list reads br's ports alone, from the bridge family's dump. A record
// read again alone: br_read_info by the bridge's own link and the ioctl's configured times (0,
// or 1 on failure); br_read_port_info by the port's own link (0, or the errno value; EINVAL
// where the link is no port of that number on that bridge).
int br_init(void);
int br_refresh(void);
int br_make_bridge_list(void);
int br_make_port_list(struct bridge *br);
int br_read_info(struct bridge *br);
int br_read_port_info(struct port *p);
void br_nuke_bridge(struct bridge *b);
struct bridge *br_find_bridge(const char *name);
struct port *br_find_port(struct bridge *br, const char *name);
const char *br_get_state_name(int state);

// Failures. Where a result is an errno value, the same value is left in errno when the call
// returns, whichever way it failed: refused by the kernel, by the helper (or its channel
// broke), or refused here before any request. A caller reads either and never sets errno
// again: a failure can go straight to the system's error text. br_read_fdb returns the
// negated value. The results that are no errno values (-1 from br_get_version, 12345 from
// br_init, and 1 from br_read_info, which the builds pass on, when a bridge cannot be read)
// leave errno as the failed step set it.

// Forwarding database: entries copied, or a negative errno value on failure.
int br_read_fdb(struct bridge *br, struct fdb_entry *fdbs, int offset, int num);

// Commands: 0, or the errno value of the failed request. Every change goes over rtnetlink and
// names its targets by interface index (a bridge is made by name, and deleted by the index its
// name has when asked); a process without CAP_NET_ADMIN sends it through
// pontil-bridge-helper, which logs it. Refused with EINVAL before any request: a name of
// IFNAMSIZ bytes or more, an interface index below 1, a time that __tv_fits_ticks does not
// accept, a negative value, a bridge or port priority or group forwarding mask above 0xffff.
// Any STP state, link state, flag or on-off option but 0 is on. Refused as the kernel's bridge
// ioctls refused them, before the change is asked: a target that is no bridge (EOPNOTSUPP;
// EPERM to delete it), no port of that bridge (EINVAL) or no link at all (ENODEV; ENXIO to
// delete it), deleting a bridge that is up (EBUSY), attaching an interface that has a master
// already (EBUSY). br_set_gc_interval answers EOPNOTSUPP: the kernel keeps no such interval.
int br_get_version(void);
int br_add_bridge(const char *brname);
int br_del_bridge(const char *brname);
int br_add_interface(struct bridge *br, int ifindex);
int br_del_interface(struct bridge *br, int ifindex);
int br_set_bridge_forward_delay(struct bridge *br, const struct timeval *tv);
int br_set_bridge_hello_time(struct bridge *br, const struct timeval *tv);
int br_set_bridge_max_age(struct bridge *br, const struct timeval *tv);
int br_set_ageing_time(struct bridge *br, const struct timeval *tv);
int br_set_gc_interval(struct bridge *br, const struct timeval *tv);
int br_set_stp_state(struct bridge *br, int stp_state);
int br_set_bridge_priority(struct bridge *br, int bridge_priority);
int br_set_port_priority(struct port *p, int port_priority);
int br_set_path_cost(struct port *p, int path_cost);

// Link state (IFF_UP) of a bridge, or of a port of one: the ports of a bridge that is down
// stay "disabled", and a bridge must be down to be deleted.
int br_set_link_up(struct bridge *br, int up);
int br_set_port_link_up(struct port *p, int up);

// A port's flags (enum br_port_flag), each on or off.
int br_set_port_flag(struct port *p, enum br_port_flag flag, int on);

// A bridge's multicast and forwarding options (enum br_bridge_option); the kernel refuses the
// bits of the group forwarding mask that it keeps for itself (EINVAL).
int br_set_bridge_option(struct bridge *br, enum br_bridge_option option, unsigned int value);

// Static forwarding entries: addr, a hardware address, forwarded to port p (its bridge as
// p->parent). Adding an address that the bridge has learnt, on any port, makes that entry the
// static one on p; adding one that the table holds as static or local is EEXIST. Deleting an
// address that port p does not hold is ENOENT.
int br_add_fdb_entry(struct port *p, const unsigned char addr[6]);
int br_del_fdb_entry(struct port *p, const unsigned char addr[6]);
// Removes the entries that the bridge learnt; static and local ones stay.
int br_flush_fdb(struct bridge *br);

// Raw requests: the system call's own result.
int br_ioctl(unsigned long arg0, unsigned long arg1, unsigned long arg2);
int br_device_ioctl(struct bridge *br, unsigned long arg0, unsigned long arg1, unsigned long arg2,
                    unsigned long arg3);

// Kernel ticks of 1/100 s of a time that fits (__tv_fits_ticks), in 64-bit arithmetic.
uint32_t __tv_to_jiffies(const struct timeval *tv);
void __jiffies_to_tv(struct timeval *tv, uint32_t jiffies);

// Local helpers.

// The words that came with the last change command's failure: the kernel's own (its extended
// acknowledgement, "Can not enslave a bridge to a bridge") or the helper's ("the system log
// is not available"), printable ASCII with any other byte as \xHH; "" when there were none,
// and after a change command that succeeded.
const char *br_failure_text(void);

// Changes that never wait on pontil-bridge-helper, for a program with a main loop. Its change
// commands run inside br_async_run: a request that goes to the helper is sent, and the commands
// are cut short there by br_change_pending, thrown out of the change function, so they must
// hold nothing that only their end would release. Once br_async_fd has input and
// br_async_input says the reply is in (or br_async_expire failed it), the caller runs the same
// commands again from their start: each request already answered gets its answer at once, in
// order, without going out again, and the next one goes out. A request that differs from the
// one answered in its place, with every later answer, goes out anew. Changes made straight
// (with the capability, or with no helper) are answered at once and recorded the same way.
struct br_change_pending {};
// Runs the commands: true when they reached their end (the run's answers are then dropped),
// false when a request is out and the caller must wait on br_async_fd.
bool br_async_run(const std::function<void()> &commands);
// The descriptor to watch for input while a request is out, or -1.
int br_async_fd(void);
// Reads what the helper sent: true once the request that was out is answered or failed.
bool br_async_input(void);
// The helper did not answer in time: it is ended and the request that was out fails with
// ETIMEDOUT; the next request starts a new helper.
void br_async_expire(void);
// How long a request may be out before the caller expires it.
constexpr int br_async_reply_timeout_ms = 10000;

// What the forwarding table of a bridge holds of one address.
struct fdb_entry_facts {
  int ifindex;  // the port's interface; the bridge's own for an address of the bridge itself
  unsigned int is_local : 1;
  unsigned int is_static : 1;
};
// The entry of addr in the table of br, read without privilege: 0 with its facts, ENOENT where
// the table holds none, or the errno value of the failed read.
int br_read_fdb_entry(struct bridge *br, const unsigned char addr[6], struct fdb_entry_facts *facts);

// Whether a time of info tells anything: not one of the three in the kernel's own ticks
// while their rate is unknown (kernel_hz_unknown).
bool br_time_known(const struct bridge_info *info, const struct timeval *time);

// Interface names and indexes, turned into each other on the control socket, in its network
// namespace (if_indextoname and if_nametoindex open a socket of their own for every call);
// before br_init has opened it, through the C library. Every name and index the program
// turns into the other goes through these two.
// The name of interface ifindex into name (IFNAMSIZ bytes), or NULL, with errno set, when no
// interface has that index.
char *br_interface_name(int ifindex, char *name);
// The index of the interface of that name, or 0 when there is none (errno ENODEV) and for a
// name of IFNAMSIZ bytes or more (errno EINVAL), which is never asked: the kernel would look
// up its first IFNAMSIZ - 1 bytes, another interface's name.
int br_interface_index(const char *name);
// Whether the interface of that name is a loopback (IFF_LOOPBACK), asked where
// br_interface_index asks; false where there is no such interface.
bool br_interface_is_loopback(const char *name);

// The most entries br_read_fdb reads in one call, and so the array a reader needs; the kernel
// itself answers at most 256 entries per request.
constexpr int br_fdb_chunk_entries = 1024;

// The whole forwarding table of br appended to table, by whichever of the kernel's interfaces
// reads a table of its size faster: 0, or the errno value of the failed request, with the
// entries read before it kept. The ports' entries may come port by port or mixed, each port's
// in the kernel's order.
int br_read_fdb_table(struct bridge *br, std::vector<fdb_entry> *table);
// Whether the table that the last br_read_fdb_table read changed while it was read, every
// time it was asked: its entries are then all that the kernel gave, but may hold an address
// twice or miss one, and a view says so (as iproute2 warns "Dump was interrupted and may be
// inconsistent."). False for a table read whole, and for one read by the ioctl's chunks,
// which cannot tell.
bool br_fdb_table_interrupted(void);

// The settings records of every bridge and port on bridge_list alone, read by two rtnetlink
// link dumps however many there are (the bridges' links, then the ports as the bridge family
// lists them), which need no privilege: 0, or the errno value of the failed dump. Every record
// starts again from nothing, and one that the dumps did not reach keeps read false. The full
// read (br_make_bridge_list) takes them from its own dumps.
int br_read_link_settings(void);

// Whether the kernel can hold a time: not negative, and at most UINT32_MAX / 10 ticks, which
// a kernel at its fastest rate, HZ 1000, still reports back in its 32-bit jiffy fields.
bool __tv_fits_ticks(const struct timeval *tv);
