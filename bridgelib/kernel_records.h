// The kernel's bridge records and their conversion into the layer's own records. The records
// are the kernel's and the three __copy_ functions the program's stable interface.
#pragma once

#include <linux/if_bridge.h>

#include "bridgelib.h"

// The kernel writes whole records, padding included: every buffer takes the full size.
static_assert(sizeof(struct __bridge_info) == 72);
static_assert(sizeof(struct __port_info) == 48);
static_assert(sizeof(struct __fdb_entry) == 16);

// Times are expected in 1/100 s ticks (see kernel_clock.h for the fields that are not).
void __copy_bridge_info(struct bridge_info *info, const struct __bridge_info *raw);
void __copy_port_info(struct port_info *info, const struct __port_info *raw);
void __copy_fdb(struct fdb_entry *entry, const struct __fdb_entry *raw);
