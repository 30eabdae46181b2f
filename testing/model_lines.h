// Test support: the bridge model as text, one line per record with every value the views
// show but the running timers, so that two models compare line by line; and the request that
// starts a full read of it.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bridgelib.h"

namespace model_text {

inline std::string id(const bridge_id &i) {
  char text[32];
  std::snprintf(text, sizeof text, "%02x%02x.%02x%02x%02x%02x%02x%02x", i.prio[0], i.prio[1],
                i.addr[0], i.addr[1], i.addr[2], i.addr[3], i.addr[4], i.addr[5]);
  return text;
}

inline std::string hundredths(const timeval &tv) {
  std::string text(1, ' ');
  text += std::to_string(__tv_to_jiffies(&tv));
  return text;
}

inline std::string bridge_line(const bridge *b) {
  const bridge_info &i = b->info;
  return "bridge " + std::to_string(b->ifindex) + " " + b->ifname + " " + id(i.bridge_id) +
         " root " + id(i.designated_root) + " port " + std::to_string(i.root_port) + " cost " +
         std::to_string(i.root_path_cost) + " stp " + std::to_string(i.stp_enabled) + " tc " +
         std::to_string(i.topology_change) + std::to_string(i.topology_change_detected) +
         " times" + hundredths(i.max_age) + hundredths(i.hello_time) +
         hundredths(i.forward_delay) + hundredths(i.bridge_max_age) +
         hundredths(i.bridge_hello_time) + hundredths(i.bridge_forward_delay) +
         hundredths(i.ageing_time) + " settings " + std::to_string(b->settings.read) +
         std::to_string(b->settings.up);
}

// A port out of its place (not in its bridge's slot of its number, or of another parent)
// says so in its line.
inline std::string port_line(const bridge *b, const port *p) {
  const port_info &q = p->info;
  const bool placed = p->parent == b && b->ports[p->index] == p;
  return std::string(placed ? "  port " : "  misplaced port ") + std::to_string(p->ifindex) +
         " #" + std::to_string(p->index) + " state " + std::to_string(q.state) + " id " +
         std::to_string(q.port_id) + " cost " + std::to_string(q.path_cost) + " designated " +
         id(q.designated_root) + " " + id(q.designated_bridge) + " " +
         std::to_string(q.designated_port) + " settings " + std::to_string(p->settings.read) +
         std::to_string(p->settings.up) + std::to_string(p->settings.flags[BR_PORT_HAIRPIN]);
}

inline std::vector<std::string> model_lines() {
  std::vector<std::string> lines;
  for (const bridge *b = bridge_list; b; b = b->next) {
    lines.push_back(bridge_line(b));
    for (const port *p = b->first_port; p; p = p->next) lines.push_back(port_line(b, p));
  }
  return lines;
}

// Whether a message sent is the dump of the bridges' links (the general family's; the ports'
// is the bridge family's) with which every full read of the model starts.
inline bool starts_a_full_read(const void *buffer, size_t size) {
  nlmsghdr header = {};
  ifinfomsg link = {};
  if (size < NLMSG_LENGTH(sizeof link)) return false;
  std::memcpy(&header, buffer, sizeof header);
  std::memcpy(&link, static_cast<const char *>(buffer) + NLMSG_HDRLEN, sizeof link);
  return header.nlmsg_type == RTM_GETLINK && (header.nlmsg_flags & NLM_F_DUMP) &&
         link.ifi_family == AF_UNSPEC;
}

}  // namespace model_text
