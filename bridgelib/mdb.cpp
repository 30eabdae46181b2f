// The multicast views' reads: a bridge's group table by an RTM_GETMDB dump, its elected
// queriers from its link's IFLA_BR_MCAST_QUERIER_STATE, and the kernel's MDB notices.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "attribute_walk.h"
#include "diagnosis.h"
#include "failure.h"
#include "route_socket.h"
#include "rtnetlink.h"
#include "system_calls.h"

namespace {

// The walked function is a template argument, so a parse names its taker at compile time and the
// void pointer that libmnl hands on is free to carry the record.
template <class Record>
using taker = br_attribute_taker<Record>;

// The attributes inside attribute that follow a fixed part of offset bytes, which the kernel
// puts there without a header of its own (nla_put_nohdr).
template <class Record, taker<Record> take>
void parse_after(const nlattr *attribute, size_t offset, Record *record) {
  // Offsets count from the start of the payload, fixed part included. With a 4-byte fixed part and
  // one u32 attribute (4 bytes of header, 4 of value) the payload is 12 bytes: done starts at 4,
  // moves to 12, and the loop ends.
  const auto *at = static_cast<const unsigned char *>(mnl_attr_get_payload(attribute));
  const size_t length = mnl_attr_get_payload_len(attribute);
  // The test adds to done rather than subtracting from length, so a payload shorter than the fixed
  // part ends the loop at once instead of wrapping around. It also keeps the header read below
  // inside the payload.
  for (size_t done = MNL_ALIGN(offset); done + sizeof(nlattr) <= length;) {
    const auto *inner = reinterpret_cast<const nlattr *>(at + done);
    // This refuses an attribute that claims less than its own header or more than what is left.
    // Without it a length of 0 would leave done where it is and the loop would never end.
    if (!mnl_attr_ok(inner, int(length - done))) break;
    take(inner, record);
    // nla_len leaves out the padding: a u8 attribute says 5 but takes up 8 bytes.
    done += MNL_ALIGN(inner->nla_len);
  }
}

// The check is of size alone: an empty payload passes, and one that is not empty must have room
// for at least one attribute header.
bool is_nest(const nlattr *attribute) { return mnl_attr_validate(attribute, MNL_TYPE_NESTED) == 0; }

// An address attribute as text: 4 bytes IPv4, 16 IPv6; "" for any other length.
std::string address_text(const nlattr *attribute) {
  char text[INET6_ADDRSTRLEN] = "";
  const uint16_t length = mnl_attr_get_payload_len(attribute);
  const int family = length == 4 ? AF_INET : length == 16 ? AF_INET6 : AF_UNSPEC;
  // An unknown length is turned away before inet_ntop is called, so the payload is read only when
  // it has exactly the size that the family needs.
  if (family == AF_UNSPEC || !inet_ntop(family, mnl_attr_get_payload(attribute), text, sizeof text))
    return "";
  return text;
}

// The group of an entry as br_mdb_entry holds it: addr.proto tells which member is meant;
// any other protocol is a layer 2 entry, kept by its hardware address.
std::string group_text(const br_mdb_entry &entry) {
  char text[INET6_ADDRSTRLEN] = "";
  // proto is kept in network byte order, so the constants are converted before they are compared.
  if (entry.addr.proto == htons(ETH_P_IP))
    inet_ntop(AF_INET, &entry.addr.u.ip4, text, sizeof text);
  else if (entry.addr.proto == htons(ETH_P_IPV6))
    inet_ntop(AF_INET6, &entry.addr.u.ip6, text, sizeof text);
  else {
    const unsigned char *mac = entry.addr.u.mac_addr;
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
  }
  return text;
}

// The attributes that follow the struct br_mdb_entry inside MDBA_MDB_ENTRY_INFO.
void take_entry_attribute(const nlattr *attribute, br_mdb_group *group) {
  // A value of the wrong size is passed over, and the group keeps the starting value that
  // take_entry_info gave it.
  switch (mnl_attr_get_type(attribute)) {
    case MDBA_MDB_EATTR_TIMER:
      if (mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
        group->timer = mnl_attr_get_u32(attribute);
      break;
    case MDBA_MDB_EATTR_SOURCE:
      group->source = address_text(attribute);
      break;
  }
}

// MDBA_MDB_ENTRY_INFO is no ordinary nest: the struct br_mdb_entry comes first, then the
// entry's attributes.
void take_entry_info(const nlattr *info, br_mdb_table *table) {
  const size_t length = mnl_attr_get_payload_len(info);
  // The fixed part must be there in full before it is copied; a shorter info yields no group at
  // all.
  if (length < sizeof(br_mdb_entry)) return;
  br_mdb_entry entry;
  std::memcpy(&entry, mnl_attr_get_payload(info), sizeof entry);
  // The last two values stand for an entry whose optional attributes are absent;
  // take_entry_attribute replaces them where the kernel sends any.
  br_mdb_group group = {
      group_text(entry), int(entry.ifindex), entry.vid, entry.state == MDB_PERMANENT, 0, ""};
  parse_after<br_mdb_group, take_entry_attribute>(info, sizeof entry, &group);
  // One record is added per info, so an entry with two infos, such as one group on two ports,
  // gives two records that differ in their port.
  table->groups.push_back(std::move(group));
}

void take_entry(const nlattr *attribute, br_mdb_table *table) {
  if (mnl_attr_get_type(attribute) == MDBA_MDB_ENTRY_INFO) take_entry_info(attribute, table);
}

// The group table lies three levels deep: MDBA_MDB holds MDBA_MDB_ENTRY nests, and each of these
// holds MDBA_MDB_ENTRY_INFO. Each level has its own taker, which passes by the types it does not
// know.
void take_entries(const nlattr *attribute, br_mdb_table *table) {
  if (mnl_attr_get_type(attribute) == MDBA_MDB_ENTRY && is_nest(attribute))
    parse_nested<br_mdb_table, take_entry>(attribute, table);
}

void take_router_attribute(const nlattr *attribute, br_mdb_router *router) {
  switch (mnl_attr_get_type(attribute)) {
    case MDBA_ROUTER_PATTR_TIMER:
      if (mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
        router->timer = mnl_attr_get_u32(attribute);
      break;
    case MDBA_ROUTER_PATTR_TYPE:
      if (mnl_attr_validate(attribute, MNL_TYPE_U8) == 0) router->type = mnl_attr_get_u8(attribute);
      break;
    case MDBA_ROUTER_PATTR_VID:
      if (mnl_attr_validate(attribute, MNL_TYPE_U16) == 0)
        router->vlan = mnl_attr_get_u16(attribute);
      break;
  }
}

// MDBA_ROUTER_PORT, like the entry info, starts with the port's index as a bare u32; the
// router attributes follow it.
void take_router(const nlattr *attribute, br_mdb_table *table) {
  if (mnl_attr_get_type(attribute) != MDBA_ROUTER_PORT) return;
  const size_t length = mnl_attr_get_payload_len(attribute);
  if (length < sizeof(uint32_t)) return;
  uint32_t ifindex;
  std::memcpy(&ifindex, mnl_attr_get_payload(attribute), sizeof ifindex);
  // These starting values remain wherever the kernel leaves an attribute out or sends it in
  // another size.
  br_mdb_router router = {int(ifindex), 0, -1, 0};
  parse_after<br_mdb_router, take_router_attribute>(attribute, sizeof ifindex, &router);
  table->routers.push_back(router);
}

void take_mdb_attribute(const nlattr *attribute, br_mdb_table *table) {
  if (!is_nest(attribute)) return;
  if (mnl_attr_get_type(attribute) == MDBA_MDB)
    parse_nested<br_mdb_table, take_entries>(attribute, table);
  else if (mnl_attr_get_type(attribute) == MDBA_ROUTER)
    parse_nested<br_mdb_table, take_router>(attribute, table);
}

// What the message callback needs, carried through its single void pointer. The table belongs to
// the caller of br_read_mdb.
struct mdb_reading {
  int bridge_ifindex;
  br_mdb_table *table;
};

// The dump's messages are of type RTM_GETMDB, one or more for each bridge of the namespace.
int take_mdb_message(const nlmsghdr *message, void *data) {
  const auto *reading = static_cast<const mdb_reading *>(data);
  // nlmsg_len counts the netlink header too, so both sizes are summed before the fixed header is
  // copied out.
  if (message->nlmsg_type != RTM_GETMDB ||
      message->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(br_port_msg)))
    return MNL_CB_OK;
  br_port_msg header;
  std::memcpy(&header, mnl_nlmsg_get_payload(message), sizeof header);
  // The request names no bridge, so the dump brings the tables of others as well; they are dropped
  // here. Several messages of the wanted bridge add to the same table.
  if (int(header.ifindex) != reading->bridge_ifindex) return MNL_CB_OK;
  mnl_attr_parse(message, sizeof(br_port_msg), visit<br_mdb_table, take_mdb_attribute>,
                 reading->table);
  return MNL_CB_OK;
}

void take_querier_attribute(const nlattr *attribute, br_multicast_state *state) {
  const uint16_t type = mnl_attr_get_type(attribute);
  // One comparison picks the family because the kernel numbers every IPv6 attribute after all the
  // IPv4 ones. An attribute added to the switch must keep to that order.
  const bool ipv6 = type >= BRIDGE_QUERIER_IPV6_ADDRESS;
  br_querier &querier = ipv6 ? state->mld : state->igmp;
  switch (type) {
    case BRIDGE_QUERIER_IP_ADDRESS:
    case BRIDGE_QUERIER_IPV6_ADDRESS:
      querier.address = address_text(attribute);
      // An address of unexpected length comes back as "", and so counts as no querier.
      querier.present = !querier.address.empty();
      break;
    case BRIDGE_QUERIER_IP_PORT:
    case BRIDGE_QUERIER_IPV6_PORT:
      if (mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
        querier.port_ifindex = int(mnl_attr_get_u32(attribute));
      break;
    case BRIDGE_QUERIER_IP_OTHER_TIMER:
    case BRIDGE_QUERIER_IPV6_OTHER_TIMER:
      if (mnl_attr_validate(attribute, MNL_TYPE_U64) == 0)
        querier.timer = mnl_attr_get_u64(attribute);
      break;
  }
}

void take_bridge_data(const nlattr *attribute, br_multicast_state *state) {
  switch (mnl_attr_get_type(attribute)) {
    case IFLA_BR_MCAST_SNOOPING:
      if (mnl_attr_validate(attribute, MNL_TYPE_U8) == 0)
        state->snooping = mnl_attr_get_u8(attribute);
      break;
    case IFLA_BR_MCAST_QUERIER:
      if (mnl_attr_validate(attribute, MNL_TYPE_U8) == 0)
        state->querier_enabled = mnl_attr_get_u8(attribute);
      break;
    case IFLA_BR_MCAST_MEMBERSHIP_INTVL:
      if (mnl_attr_validate(attribute, MNL_TYPE_U64) == 0)
        state->membership_interval = mnl_attr_get_u64(attribute);
      break;
    case IFLA_BR_MCAST_QUERIER_STATE:
      // Absent while snooping is off: the kernel tells no querier then.
      if (is_nest(attribute))
        parse_nested<br_multicast_state, take_querier_attribute>(attribute, state);
      break;
  }
}

void take_link_info(const nlattr *attribute, br_multicast_state *state) {
  if (mnl_attr_get_type(attribute) == IFLA_INFO_DATA && is_nest(attribute))
    parse_nested<br_multicast_state, take_bridge_data>(attribute, state);
}

// The way down is IFLA_LINKINFO, then IFLA_INFO_DATA, then the bridge's own attributes, where the
// querier state is one more nest.
void take_link_attribute(const nlattr *attribute, br_multicast_state *state) {
  if (mnl_attr_get_type(attribute) == IFLA_LINKINFO && is_nest(attribute))
    parse_nested<br_multicast_state, take_link_info>(attribute, state);
}

struct state_reading {
  int bridge_ifindex;
  br_multicast_state *state;
  // Tells a bridge that the dump did not list from one that was listed without multicast
  // attributes; the state alone would look the same for both.
  bool found;
};

int take_state_message(const nlmsghdr *message, void *data) {
  auto *reading = static_cast<state_reading *>(data);
  if (message->nlmsg_type != RTM_NEWLINK ||
      message->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ifinfomsg)))
    return MNL_CB_OK;
  ifinfomsg header;
  std::memcpy(&header, mnl_nlmsg_get_payload(message), sizeof header);
  if (header.ifi_index != reading->bridge_ifindex) return MNL_CB_OK;
  reading->found = true;
  mnl_attr_parse(message, sizeof(ifinfomsg), visit<br_multicast_state, take_link_attribute>,
                 reading->state);
  return MNL_CB_OK;
}

// A dump that the kernel still marked interrupted after every attempt is no answer: its part
// would pass for the whole (EAGAIN).
int dump_on_own_socket(nlmsghdr *request, const br_dump_reader &reader) {
  const int fd = br_open_route_socket();
  if (fd < 0) return errno;
  bool interrupted = false;
  const int result = br_rtnetlink_dump(fd, request, &reader, &interrupted);
  br_sys.close(fd);
  // A real failure takes precedence over the interruption mark. The value is a positive errno
  // number, or 0.
  return result != 0 ? result : interrupted ? EAGAIN : 0;
}

// Empties the table for a fresh attempt at the dump. The takers append, so without this a repeated
// dump would list the groups of the broken attempt again.
void start_mdb_reading(void *data) {
  br_mdb_table *table = static_cast<mdb_reading *>(data)->table;
  table->groups.clear();
  table->routers.clear();
}

}  // namespace

// Returns 0 or what br_fail makes of the error. A bridge that no message names is no error here:
// the table is then empty.
int br_read_mdb(int bridge_ifindex, br_mdb_table *table) {
  *table = {};
  alignas(nlmsghdr) char buffer[128] = {};
  nlmsghdr *request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_GETMDB;
  auto *header =
      static_cast<br_port_msg *>(mnl_nlmsg_put_extra_header(request, sizeof(br_port_msg)));
  // The header's interface index stays 0, as libmnl zeroes the extra header; take_mdb_message does
  // the choosing.
  header->family = AF_BRIDGE;
  mdb_reading reading = {bridge_ifindex, table};
  const int result = dump_on_own_socket(request, {take_mdb_message, start_mdb_reading, &reading});
  return result == 0 ? 0 : br_fail(result);
}

int br_read_multicast_state(int bridge_ifindex, br_multicast_state *state) {
  *state = {};
  alignas(nlmsghdr) char buffer[256] = {};
  nlmsghdr *request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_GETLINK;
  auto *link = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  // Strict checking makes the kernel list the bridges alone.
  nlattr *info = mnl_attr_nest_start(request, IFLA_LINKINFO);
  mnl_attr_put_strz(request, IFLA_INFO_KIND, "bridge");
  // Closing the nest writes its final length, so the kind has to be put in before this.
  mnl_attr_nest_end(request, info);
  state_reading reading = {bridge_ifindex, state, false};
  int result = dump_on_own_socket(request, {take_state_message, nullptr, &reading});
  // Only a dump that succeeded can show that the bridge is missing; an earlier error is kept as it
  // is.
  if (result == 0 && !reading.found) result = ENODEV;
  return result == 0 ? 0 : br_fail(result);
}

// The caller owns the descriptor returned and gives it back through br_close_mdb_notices. On
// failure the result is -1 with errno set.
int br_open_mdb_notices(void) {
  const int fd = br_open_route_socket();
  if (fd < 0) return -1;
  // RTNLGRP_MDB is above the 32 groups that a bind's mask can name.
  const int group = RTNLGRP_MDB;
  if (br_sys.setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    // close may overwrite errno, so the reason for the failure is saved across it.
    const int failure = errno;
    br_sys.close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

void br_close_mdb_notices(int fd) { br_sys.close(fd); }

// Reads notices until a receive fails, and tells whether the bridge's multicast view has to be
// read again. The notices' contents are not applied; only their bridge index counts.
bool br_take_mdb_notices(int fd, int bridge_ifindex) {
  // A notice tells one group or router port; the largest, a group with its sources, stays
  // far below a page.
  alignas(nlmsghdr) unsigned char buffer[8192];
  bool concerned = false;
  for (;;) {
    const ssize_t got = br_receive_from_kernel(fd, buffer, sizeof buffer);
    // ENOBUFS means that the kernel dropped notices for want of room. Any of them may have been
    // about this bridge, so the answer is true even if none was seen.
    if (got < 0) return concerned || errno == ENOBUFS;
    // The length is capped at the buffer's size: were 9000 reported, only 8192 bytes would be
    // walked, and mnl_nlmsg_ok stops at a message that runs past them.
    int length = int(size_t(got) < sizeof buffer ? size_t(got) : sizeof buffer);
    for (auto *message = reinterpret_cast<const nlmsghdr *>(buffer); mnl_nlmsg_ok(message, length);
         message = mnl_nlmsg_next(message, &length)) {
      if ((message->nlmsg_type != RTM_NEWMDB && message->nlmsg_type != RTM_DELMDB) ||
          message->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(br_port_msg)))
        continue;
      br_port_msg header;
      std::memcpy(&header, mnl_nlmsg_get_payload(message), sizeof header);
      // Once set it stays set, and the loop goes on, so that notices already queued are used up by
      // this call.
      if (int(header.ifindex) == bridge_ifindex) concerned = true;
    }
  }
}
