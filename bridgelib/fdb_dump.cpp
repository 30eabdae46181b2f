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

// The kernel fills each part of a dump up to the largest receive asked so far, but never
// beyond SKB_WITH_OVERHEAD(32768): a bigger buffer would change nothing.
constexpr size_t part_size = 32768;
constexpr unsigned request_sequence = 1;

struct dump_reading {
  const struct bridge *br;
  const fdb_ports *ports;
  std::vector<fdb_entry> *table;
};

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

// The end of a dump carries the dump's own result, a refused request an error message: 0, or
// a negative errno value, first in either.
int end_with_result(const nlmsghdr *message) {
  int result = 0;
  if (mnl_nlmsg_get_payload_len(message) < sizeof result) {
    errno = EPROTO;
    return MNL_CB_ERROR;
  }
  std::memcpy(&result, mnl_nlmsg_get_payload(message), sizeof result);
  if (result == 0) return MNL_CB_STOP;
  errno = result < 0 ? -result : EPROTO;
  return MNL_CB_ERROR;
}

int dump_done(const nlmsghdr *message, void *) { return end_with_result(message); }

// Only a failure answers a dump request with an error message.
int dump_refused(const nlmsghdr *message, void *) {
  return end_with_result(message) == MNL_CB_STOP ? MNL_CB_OK : MNL_CB_ERROR;
}

int send_request(int fd, int bridge_ifindex) {
  alignas(nlmsghdr) char
      buffer[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ndmsg)) + MNL_ATTR_HDRLEN + sizeof(uint32_t)] = {};
  nlmsghdr *request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_GETNEIGH;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request->nlmsg_seq = request_sequence;
  auto *neighbour = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ndmsg)));
  neighbour->ndm_family = AF_BRIDGE;
  mnl_attr_put_u32(request, NDA_MASTER, uint32_t(bridge_ifindex));
  const ssize_t sent = br_sys.send(fd, request, request->nlmsg_len, 0);
  if (sent < 0) return errno;
  return size_t(sent) == request->nlmsg_len ? 0 : EIO;
}

// The kernel queues the next part of the dump inside the receive that takes the one before,
// so every part is there when asked for: waiting could only hang on a broken dump.
int receive_parts(int fd, dump_reading *reading) {
  // Control messages without a handler here are passed over.
  mnl_cb_t control[NLMSG_MIN_TYPE] = {};
  control[NLMSG_ERROR] = dump_refused;
  control[NLMSG_DONE] = dump_done;
  alignas(nlmsghdr) char part[part_size];
  for (;;) {
    const ssize_t got = br_receive_from_kernel(fd, part, sizeof part);
    if (got < 0) return errno;
    if (size_t(got) > sizeof part) return EMSGSIZE;
    // Port id 0 checks no port id: the kernel bound the socket at its connect without
    // telling its number. The sequence number ties the messages to this dump.
    const int result = mnl_cb_run2(part, size_t(got), request_sequence, 0, take_entry, reading,
                                   control, NLMSG_MIN_TYPE);
    if (result == MNL_CB_STOP) return 0;
    if (result == MNL_CB_ERROR) return errno;
  }
}

int dump(int fd, dump_reading *reading) {
  // Strict checking makes the kernel honour NDA_MASTER; a kernel without it ignores the
  // attribute and dumps every bridge, which take_entry sorts out.
  const int strict = 1;
  br_sys.setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict, sizeof strict);
  if (const int failure = send_request(fd, reading->br->ifindex)) return failure;
  return receive_parts(fd, reading);
}

}  // namespace

int br_read_fdb_by_dump(struct bridge *br, const fdb_ports &ports, std::vector<fdb_entry> *table) {
  const int fd = br_open_route_socket();
  if (fd < 0) return errno;
  dump_reading reading = {br, &ports, table};
  const int result = dump(fd, &reading);
  br_sys.close(fd);
  return result == 0 ? 0 : br_fail(result);
}
