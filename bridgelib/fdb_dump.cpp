// A bridge's forwarding table by one rtnetlink dump (RTM_GETNEIGH, family AF_BRIDGE), its
// entries converted into the records the ioctl gives.
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "bridgelib.h"
#include "failure.h"
#include "fdb_reading.h"
#include "route_socket.h"
#include "rtnetlink.h"
#include "system_calls.h"

namespace {

struct dump_reading {
  const struct bridge *br;
  const fdb_ports *ports;
  std::vector<fdb_entry> *table;
  size_t held;  // entries the table held before
};

// A reading again drops what the one before appended.
void start_reading(void *data) {
  auto *reading = static_cast<dump_reading *>(data);
  reading->table->resize(reading->held);
}

// The ioctl leaves out the bridge's own addresses (no port), entries past their ageing time
// that the kernel has not yet collected (NUD_STALE), and gives static entries no timer; a
// dump that the kernel did not filter also holds other bridges' entries and the interfaces'
// own address lists (no NDA_MASTER).
int take_entry(const nlmsghdr *message, void *data) {
  const auto *reading = static_cast<const dump_reading *>(data);
  br_neigh_message neighbour;
  if (message->nlmsg_type != RTM_NEWNEIGH || !br_read_neigh_message(message, &neighbour))
    return MNL_CB_OK;
  if (neighbour.family != AF_BRIDGE || !neighbour.has_address ||
      neighbour.master != reading->br->ifindex || (neighbour.state & NUD_STALE))
    return MNL_CB_OK;
  const auto port = reading->ports->find(neighbour.ifindex);
  if (port == reading->ports->end()) return MNL_CB_OK;
  fdb_entry entry = {};
  std::memcpy(entry.mac_addr, neighbour.address, sizeof entry.mac_addr);
  entry.port_no = port->second;
  entry.is_local = (neighbour.state & NUD_PERMANENT) != 0;
  br_neigh_ageing(&neighbour, &entry.ageing_timer_value);
  reading->table->push_back(entry);
  return MNL_CB_OK;
}

// Strict checking makes the kernel honour NDA_MASTER; a kernel without it ignores the
// attribute and dumps every bridge, which take_entry sorts out.
int dump(int fd, dump_reading *reading) {
  alignas(nlmsghdr) char
      buffer[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ndmsg)) + MNL_ATTR_HDRLEN + sizeof(uint32_t)] = {};
  nlmsghdr *request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_GETNEIGH;
  auto *neighbour = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ndmsg)));
  neighbour->ndm_family = AF_BRIDGE;
  mnl_attr_put_u32(request, NDA_MASTER, uint32_t(reading->br->ifindex));
  const br_dump_reader reader = {take_entry, start_reading, reading};
  return br_rtnetlink_dump(fd, request, &reader, &br_fdb_dump_interrupted);
}

}  // namespace

bool br_fdb_dump_interrupted = false;

int br_read_fdb_by_dump(struct bridge *br, const fdb_ports &ports, std::vector<fdb_entry> *table) {
  const int fd = br_open_route_socket();
  if (fd < 0) return errno;
  br_fdb_dump_interrupted = false;
  dump_reading reading = {br, &ports, table, table->size()};
  const int result = dump(fd, &reading);
  br_sys.close(fd);
  return result == 0 ? 0 : br_fail(result);
}
