// The scripted forwarding table: the bridge ioctl's entries, and rtnetlink's dump of the table
// and answer for one address, with the requests as the kernel saw them.
#pragma once

#include <linux/if_bridge.h>
#include <linux/neighbour.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace scripted {

// One RTM_GETNEIGH request, a dump or one address, as the kernel saw it.
struct neigh_request {
  uint16_t type;
  uint16_t flags;
  ndmsg header;
  std::map<unsigned, std::vector<unsigned char>> attributes;
};

struct forwarding_table {
  std::vector<__fdb_entry> entries;              // what BRCTL_GET_FDB_ENTRIES reads
  std::vector<std::vector<unsigned char>> dump;  // the datagrams that answer a dump request
  std::vector<unsigned char> entry;              // the answer to one address asked; none: ENOENT
  std::vector<neigh_request> neigh_requests;
  int interrupted_dumps = 0;  // the next dumps have every message marked NLM_F_DUMP_INTR
  int strict_checks = 0;              // NETLINK_GET_STRICT_CHK asked on
  bool strict_check_missing = false;  // a kernel older than strict checking
};

// One forwarding entry as the kernel writes it; the address is 02:00:00:00:00:tail.
struct neighbour {
  uint8_t tail;
  int ifindex;
  int master;  // NDA_MASTER, none where 0
  uint16_t state;
  uint32_t updated;  // ndm_updated, in 1/100 s
  uint8_t family = AF_BRIDGE;
  size_t address_size = 6;
};

std::vector<unsigned char> neigh_message(const neighbour &n);
// One datagram of a dump: its messages back to back.
std::vector<unsigned char> dump_part(const std::vector<neighbour> &entries);
// The end of a dump, with the dump's own result.
std::vector<unsigned char> dump_done(int result);
// The datagram with every message marked as the kernel marks a dump whose table changed
// while it was dumped.
std::vector<unsigned char> interrupted(std::vector<unsigned char> part);

// Records an RTM_GETNEIGH request and queues its answer on the netlink socket.
void answer_neighbour_request(const unsigned char *buffer, size_t size);

}  // namespace scripted
