// The links' statistics, read by one RTM_GETSTATS dump: the 64-bit traffic counters of every
// link and the spanning tree's counters of every bridge port.
#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "diagnosis.h"
#include "failure.h"
#include "route_socket.h"
#include "rtnetlink.h"
#include "system_calls.h"

namespace {

template <void (*take)(const nlattr *, br_link_statistics *)>
int visit(const nlattr *attribute, void *record) {
  take(attribute, static_cast<br_link_statistics *>(record));
  return MNL_CB_OK;
}

bool is_nest(const nlattr *attribute) { return mnl_attr_validate(attribute, MNL_TYPE_NESTED) == 0; }

// A kernel struct that later kernels may lengthen: at least the part this one knows.
template <class Struct>
bool read_struct(const nlattr *attribute, Struct *value) {
  if (mnl_attr_get_payload_len(attribute) < sizeof(Struct)) return false;
  std::memcpy(value, mnl_attr_get_payload(attribute), sizeof(Struct));
  return true;
}

void take_bridge_xstats(const nlattr *attribute, br_link_statistics *link) {
  if (mnl_attr_get_type(attribute) == BRIDGE_XSTATS_STP)
    link->has_stp = read_struct(attribute, &link->stp);
}

// IFLA_STATS_LINK_XSTATS_SLAVE holds what the port's master counts, one nest per kind of
// master; a bridge's is LINK_XSTATS_TYPE_BRIDGE.
void take_slave_xstats(const nlattr *attribute, br_link_statistics *link) {
  if (mnl_attr_get_type(attribute) == LINK_XSTATS_TYPE_BRIDGE && is_nest(attribute))
    mnl_attr_parse_nested(attribute, visit<take_bridge_xstats>, link);
}

void take_stats_attribute(const nlattr *attribute, br_link_statistics *link) {
  switch (mnl_attr_get_type(attribute)) {
    case IFLA_STATS_LINK_64:
      link->has_traffic = read_struct(attribute, &link->traffic);
      return;
    case IFLA_STATS_LINK_XSTATS_SLAVE:
      if (is_nest(attribute)) mnl_attr_parse_nested(attribute, visit<take_slave_xstats>, link);
      return;
  }
}

int take_stats_message(const nlmsghdr *message, void *data) {
  auto *links = static_cast<std::vector<br_link_statistics> *>(data);
  if (message->nlmsg_type != RTM_NEWSTATS ||
      message->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(if_stats_msg)))
    return MNL_CB_OK;
  if_stats_msg header;
  std::memcpy(&header, mnl_nlmsg_get_payload(message), sizeof header);
  br_link_statistics link = {};
  link.ifindex = int(header.ifindex);
  mnl_attr_parse(message, sizeof(if_stats_msg), visit<take_stats_attribute>, &link);
  links->push_back(link);
  return MNL_CB_OK;
}

}  // namespace

int br_read_link_statistics(std::vector<br_link_statistics> *links) {
  links->clear();
  alignas(nlmsghdr) char buffer[128] = {};
  nlmsghdr *request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_GETSTATS;
  auto *header =
      static_cast<if_stats_msg *>(mnl_nlmsg_put_extra_header(request, sizeof(if_stats_msg)));
  header->family = AF_UNSPEC;
  // A dump must name no interface: strict checking refuses a filter by index.
  header->filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64) |
                        IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_XSTATS_SLAVE);
  const int fd = br_open_route_socket();
  if (fd < 0) return errno;
  const br_dump_reader reader = {
      take_stats_message,
      [](void *data) { static_cast<std::vector<br_link_statistics> *>(data)->clear(); }, links};
  bool interrupted = false;
  int result = br_rtnetlink_dump(fd, request, &reader, &interrupted);
  br_sys.close(fd);
  if (result == 0 && interrupted) result = EAGAIN;  // a part would pass for the whole
  return result == 0 ? 0 : br_fail(result);
}
