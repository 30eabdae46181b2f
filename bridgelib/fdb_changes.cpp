// The forwarding table's changes: static entries of a port, and the flush of learnt entries;
// and the one entry of an address, which tells a static entry from a learnt one as the
// ioctl's table cannot.
#include <linux/neighbour.h>

#include <cerrno>
#include <cstring>

#include "bridgelib.h"
#include "change_route.h"
#include "changes.h"
#include "failure.h"
#include "protocol.h"

namespace {

using namespace bridge_helper;

int entry_change(struct port *p, uint8_t kind, const unsigned char addr[6]) {
  request r = br_change_request(kind, p->parent->ifindex, p->ifindex);
  std::memcpy(r.address, addr, address_size);
  return br_change(r);
}

}  // namespace

int br_add_fdb_entry(struct port *p, const unsigned char addr[6]) {
  return entry_change(p, add_fdb_entry, addr);
}

int br_del_fdb_entry(struct port *p, const unsigned char addr[6]) {
  return entry_change(p, del_fdb_entry, addr);
}

int br_flush_fdb(struct bridge *br) { return br_change(br_change_request(flush_fdb, br->ifindex)); }

int br_read_fdb_entry(struct bridge *br, const unsigned char addr[6],
                      struct fdb_entry_facts *facts) {
  entry_facts entry = {};
  const int failure = br_on_own_route([&](netlink_route *route) {
    return read_entry_facts(route, uint32_t(br->ifindex), addr, &entry);
  });
  if (failure != 0) return br_fail(failure);
  if (!entry.exists) return br_fail(ENOENT);
  facts->ifindex = int(entry.port);
  facts->is_local = (entry.state & NUD_PERMANENT) != 0;
  facts->is_static = !facts->is_local && (entry.state & NUD_NOARP) != 0;
  return 0;
}
