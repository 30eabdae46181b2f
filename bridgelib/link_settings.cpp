// The settings records of the bridge model: every bridge's and port's, read by two rtnetlink
// link dumps.
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <unordered_map>

#include "bridgelib.h"
#include "failure.h"
#include "route_socket.h"
#include "rtnetlink.h"
#include "system_calls.h"

namespace {

// The model's records by interface index.
struct model_records {
  std::unordered_map<int, bridge *> bridges;
  std::unordered_map<int, port *> ports;
};

// Every record starts again from nothing: one that the dump does not reach tells nothing.
model_records clear_settings() {
  model_records records;
  for (bridge *br = bridge_list; br; br = br->next) {
    br->settings = {};
    records.bridges[br->ifindex] = br;
    for (port *p = br->first_port; p; p = p->next) {
      p->settings = {};
      records.ports[p->ifindex] = p;
    }
  }
  return records;
}

template <class Record>
Record *find(const std::unordered_map<int, Record *> &records, int ifindex) {
  const auto found = records.find(ifindex);
  return found == records.end() ? nullptr : found->second;
}

// A bridge of the model takes what its link's data tells, a port of the model what its port
// attributes tell, where it is still on the bridge that the model has it on. Every other link
// passes by.
int take_link(const nlmsghdr *message, void *data) {
  const auto *records = static_cast<const model_records *>(data);
  br_link_message link;
  if (message->nlmsg_type != RTM_NEWLINK || !br_read_link_message(message, &link)) return MNL_CB_OK;
  if (bridge *br = find(records->bridges, link.ifindex); br && link.bridge_settings.read)
    br->settings = link.bridge_settings;
  port *p = find(records->ports, link.ifindex);
  if (p && link.port_settings.read && link.master == p->parent->ifindex)
    p->settings = link.port_settings;
  return MNL_CB_OK;
}

// The bridges' own links carry their options; the bridge family's links are the ports alone,
// told without the statistics that make the general link messages long (one dump of every
// link took three times as long). Strict checking makes the kernel heed the kind: one without
// it lists every link, and take_link sorts them.
int dump_links(int fd, model_records *records) {
  alignas(nlmsghdr) char buffer[256] = {};
  nlmsghdr *bridges = br_bridge_dump_request(buffer);
  const br_dump_reader reader = {take_link, nullptr, records};
  bool interrupted = false;
  if (const int failure = br_rtnetlink_dump(fd, bridges, &reader, &interrupted)) return failure;
  return br_rtnetlink_dump(fd, br_link_dump_request(buffer, AF_BRIDGE), &reader, &interrupted);
}

}  // namespace

int br_read_link_settings(void) {
  model_records records = clear_settings();
  const int fd = br_open_route_socket();
  if (fd < 0) return errno;
  const int result = dump_links(fd, &records);
  br_sys.close(fd);
  return result == 0 ? 0 : br_fail(result);
}
