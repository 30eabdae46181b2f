// A bridge's whole forwarding table by either of the kernel's interfaces.
// Internal to the bridge layer.
#pragma once

#include <unordered_map>
#include <vector>

#include "bridgelib.h"

// A bridge's ports as the kernel lists them: the port number of each interface index.
using fdb_ports = std::unordered_map<int, int>;

// The kernel's port list of br: 0, or the errno value of the failed request.
int br_read_fdb_ports(struct bridge *br, fdb_ports *ports);

// The two readers of br_read_fdb_table. Each appends br's whole table to table: 0, or the
// errno value of the failed request, with the entries read before it kept. Both give the same
// entries, the ioctl in the kernel's order, the dump port by port, each port's in that order.
// The ioctl's chunks, until one yields nothing.
int br_read_fdb_by_ioctl(struct bridge *br, std::vector<fdb_entry> *table);
// One rtnetlink dump, its entries numbered by ports; read again while interrupted, and
// br_fdb_dump_interrupted set where it stayed so.
int br_read_fdb_by_dump(struct bridge *br, const fdb_ports &ports, std::vector<fdb_entry> *table);
extern bool br_fdb_dump_interrupted;
