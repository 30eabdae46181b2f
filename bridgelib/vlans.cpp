// A bridge's VLANs: its link's VLAN options from the general link dump, and every member's
// VLANs from the bridge family's link dump with compressed VLAN ranges.
#include "vlans.h"

#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "attribute_walk.h"
#include "failure.h"
#include "route_socket.h"
#include "rtnetlink.h"
#include "system_calls.h"

namespace {

constexpr uint32_t dump_sequence = 2;
// VLAN 0 and 4095 are reserved by 802.1Q; the kernel never reports them.
constexpr uint16_t highest_vlan = 4094;

// The bridge's link as the general dump tells it: found where it is a bridge's, and
// supported where it reports a VLAN protocol, which only a kernel with VLAN filtering does.
struct bridge_link {
  br_bridge_vlans *vlans;
  int ifindex;
  bool found;
  bool supported;
};

void take_bridge_data(const nlattr *attribute, bridge_link *link) {
  switch (mnl_attr_get_type(attribute)) {
    case IFLA_BR_VLAN_FILTERING:
      if (mnl_attr_validate(attribute, MNL_TYPE_U8) == 0)
        link->vlans->filtering = mnl_attr_get_u8(attribute) != 0;
      break;
    case IFLA_BR_VLAN_PROTOCOL:  // big-endian, as on the wire
      if (mnl_attr_validate(attribute, MNL_TYPE_U16) != 0) break;
      link->vlans->protocol = ntohs(mnl_attr_get_u16(attribute));
      link->supported = true;
      break;
    case IFLA_BR_VLAN_DEFAULT_PVID:
      if (mnl_attr_validate(attribute, MNL_TYPE_U16) == 0)
        link->vlans->default_pvid = mnl_attr_get_u16(attribute);
      break;
  }
}

void take_bridge_info(const nlattr *attribute, bridge_link *link) {
  if (mnl_attr_get_type(attribute) == IFLA_INFO_DATA)
    parse_nested<bridge_link, take_bridge_data>(attribute, link);
}

void take_bridge_attribute(const nlattr *attribute, bridge_link *link) {
  if (mnl_attr_get_type(attribute) == IFLA_LINKINFO)
    parse_nested<bridge_link, take_bridge_info>(attribute, link);
}

bool header_of(const nlmsghdr *message, ifinfomsg *header) {
  if (message->nlmsg_type != RTM_NEWLINK ||
      message->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ifinfomsg)))
    return false;
  std::memcpy(header, mnl_nlmsg_get_payload(message), sizeof *header);
  return true;
}

int take_bridge_link(const nlmsghdr *message, void *data) {
  auto *link = static_cast<bridge_link *>(data);
  ifinfomsg header;
  if (!header_of(message, &header) || header.ifi_index != link->ifindex) return MNL_CB_OK;
  link->found = true;
  mnl_attr_parse(message, sizeof(ifinfomsg), visit<bridge_link, take_bridge_attribute>, link);
  return MNL_CB_OK;
}

nlmsghdr *link_request(char *buffer, uint8_t family) {
  nlmsghdr *request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_GETLINK;
  auto *link = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  link->ifi_family = family;
  return request;
}

// The bridges' links alone (strict checking makes the kernel heed the kind), without their
// statistics.
int read_bridge_link(int fd, bridge_link *link) {
  alignas(nlmsghdr) char buffer[256] = {};
  nlmsghdr *request = link_request(buffer, AF_UNSPEC);
  mnl_attr_put_u32(request, IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  nlattr *info = mnl_attr_nest_start(request, IFLA_LINKINFO);
  mnl_attr_put_strz(request, IFLA_INFO_KIND, "bridge");
  mnl_attr_nest_end(request, info);
  // Read again where interrupted; one link's attributes are whole in its one message.
  const br_dump_reader reader = {take_bridge_link, nullptr, link};
  bool interrupted = false;
  return br_rtnetlink_dump(fd, request, &reader, &interrupted);
}

// One member's VLANs being read: a range's first entry (BRIDGE_VLAN_INFO_RANGE_BEGIN) waits
// for its last (BRIDGE_VLAN_INFO_RANGE_END) with the same flags; an entry out of that order,
// of the wrong size or outside 1..4094 counts as absent.
struct member_reading {
  br_vlan_member *member;
  bool in_range;
  br_vlan_range range;
};

void take_vlan_info(const nlattr *attribute, member_reading *reading) {
  bridge_vlan_info info;
  if (mnl_attr_get_type(attribute) != IFLA_BRIDGE_VLAN_INFO ||
      mnl_attr_validate2(attribute, MNL_TYPE_BINARY, sizeof info) != 0)
    return;
  std::memcpy(&info, mnl_attr_get_payload(attribute), sizeof info);
  if (info.vid == 0 || info.vid > highest_vlan) return;
  const br_vlan_range vlan = {info.vid, info.vid, (info.flags & BRIDGE_VLAN_INFO_PVID) != 0,
                              (info.flags & BRIDGE_VLAN_INFO_UNTAGGED) != 0};
  const bool was_in_range = reading->in_range;
  reading->in_range = false;
  if (info.flags & BRIDGE_VLAN_INFO_RANGE_BEGIN) {
    reading->in_range = true;
    reading->range = vlan;
  } else if (!(info.flags & BRIDGE_VLAN_INFO_RANGE_END)) {
    reading->member->vlans.push_back(vlan);
  } else if (was_in_range && vlan.first > reading->range.first &&
             vlan.pvid == reading->range.pvid && vlan.untagged == reading->range.untagged) {
    reading->range.last = vlan.last;
    reading->member->vlans.push_back(reading->range);
  }
}

void take_member_attribute(const nlattr *attribute, member_reading *reading) {
  switch (mnl_attr_get_type(attribute)) {
    case IFLA_IFNAME:
      if (mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) == 0 &&
          std::strlen(mnl_attr_get_str(attribute)) < sizeof reading->member->ifname)
        std::strcpy(reading->member->ifname, mnl_attr_get_str(attribute));
      break;
    case IFLA_AF_SPEC:
      parse_nested<member_reading, take_vlan_info>(attribute, reading);
      break;
  }
}

// Which link a bridge-family message tells of: its IFLA_MASTER, which the bridge reports as
// itself for its own message; 0 where it has none.
int master_of(const nlmsghdr *message) {
  int master = 0;
  mnl_attr_parse(
      message, sizeof(ifinfomsg),
      [](const nlattr *attribute, void *found) {
        if (mnl_attr_get_type(attribute) == IFLA_MASTER &&
            mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
          *static_cast<int *>(found) = int(mnl_attr_get_u32(attribute));
        return MNL_CB_OK;
      },
      &master);
  return master;
}

// The member of that index; a port's first message adds it.
br_vlan_member *member_of(br_bridge_vlans *vlans, int ifindex) {
  if (ifindex == vlans->bridge.ifindex) return &vlans->bridge;
  for (br_vlan_member &port : vlans->ports)
    if (port.ifindex == ifindex) return &port;
  br_vlan_member *port = &vlans->ports.emplace_back();
  port->ifindex = ifindex;
  return port;
}

// Every device with a bridge-family link reader answers, each bridge's ports and the bridges
// themselves: only the members of this one are kept. A port whose own driver has such a
// reader (a NIC that bridges in hardware) is told twice, by the bridge and by its driver,
// which tells no VLANs of the bridge: both messages make one member.
int take_member(const nlmsghdr *message, void *data) {
  auto *vlans = static_cast<br_bridge_vlans *>(data);
  ifinfomsg header;
  if (!header_of(message, &header) || header.ifi_family != AF_BRIDGE ||
      master_of(message) != vlans->bridge.ifindex)
    return MNL_CB_OK;
  br_vlan_member *member = member_of(vlans, header.ifi_index);
  member_reading reading = {member, false, {}};
  mnl_attr_parse(message, sizeof(ifinfomsg), visit<member_reading, take_member_attribute>,
                 &reading);
  return MNL_CB_OK;
}

// The end of the dump carries its own result, a refused request an error message: 0 or a
// negative errno value, first in either.
int end_with_result(const nlmsghdr *message, bool at_end) {
  int result = 0;
  if (mnl_nlmsg_get_payload_len(message) < sizeof result) return br_fail(EPROTO), MNL_CB_ERROR;
  std::memcpy(&result, mnl_nlmsg_get_payload(message), sizeof result);
  if (result == 0) return at_end ? MNL_CB_STOP : MNL_CB_OK;
  br_fail(result < 0 ? -result : EPROTO);
  return MNL_CB_ERROR;
}

// A part of this dump is as long as the longest link message, which the kernel reckons
// before the dump (rtnl_calcit), where that exceeds the usual 32 KiB: one port's 4,094
// single VLANs take 8 bytes each. So each part's length is asked first, without taking it.
// The kernel queues each part within the receive of the one before: none is waited for.
int receive_members(int fd, br_bridge_vlans *vlans) {
  mnl_cb_t control[NLMSG_MIN_TYPE] = {};
  control[NLMSG_ERROR] = [](const nlmsghdr *message, void *) {
    return end_with_result(message, false);
  };
  control[NLMSG_DONE] = [](const nlmsghdr *message, void *) {
    return end_with_result(message, true);
  };
  std::vector<char> part(65536);
  for (;;) {
    const ssize_t size =
        br_sys.recvfrom(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT, nullptr, nullptr);
    if (size < 0) return errno;
    if (size_t(size) > part.size()) part.resize(size_t(size));
    const ssize_t got =
        br_sys.recvfrom(fd, part.data(), part.size(), MSG_DONTWAIT, nullptr, nullptr);
    if (got < 0) return errno;
    const int result = mnl_cb_run2(part.data(), size_t(got), dump_sequence, 0, take_member, vlans,
                                   control, NLMSG_MIN_TYPE);
    if (result == MNL_CB_STOP) return 0;
    if (result == MNL_CB_ERROR) return errno;
  }
}

int read_members(int fd, br_bridge_vlans *vlans) {
  alignas(nlmsghdr) char buffer[256] = {};
  nlmsghdr *request = link_request(buffer, AF_BRIDGE);
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request->nlmsg_seq = dump_sequence;
  mnl_attr_put_u32(request, IFLA_EXT_MASK, RTEXT_FILTER_BRVLAN_COMPRESSED);
  const ssize_t sent = br_sys.send(fd, request, request->nlmsg_len, 0);
  if (sent < 0) return errno;
  if (size_t(sent) != request->nlmsg_len) return EIO;
  return receive_members(fd, vlans);
}

int read_vlans(int fd, int bridge_ifindex, br_bridge_vlans *vlans) {
  bridge_link link = {vlans, bridge_ifindex, false, false};
  if (const int failure = read_bridge_link(fd, &link)) return failure;
  if (!link.found) return ENODEV;
  if (!link.supported) return EOPNOTSUPP;
  return read_members(fd, vlans);
}

}  // namespace

int br_read_vlans(int bridge_ifindex, br_bridge_vlans *vlans) {
  *vlans = {};
  vlans->bridge.ifindex = bridge_ifindex;
  const int fd = br_open_route_socket();
  if (fd < 0) return errno;
  const int result = read_vlans(fd, bridge_ifindex, vlans);
  br_sys.close(fd);
  return result == 0 ? 0 : br_fail(result);
}
