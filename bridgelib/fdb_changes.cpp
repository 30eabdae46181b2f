// The forwarding table's changes: static entries of a port, and the flush of learnt entries.
#include <cstring>

#include "bridgelib.h"
#include "change_route.h"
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
