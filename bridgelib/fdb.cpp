// The forwarding database reader: one kernel request per chunk, entries converted in order.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bridgelib.h"
#include "failure.h"
#include "kernel_records.h"

// A shorter answer than asked is fine: callers read on until a request yields 0.
int br_read_fdb(struct bridge *br, struct fdb_entry *fdbs, int offset, int num) {
  if (num < 0) return -br_fail(EINVAL);
  struct __fdb_entry chunk[br_fdb_chunk_entries];
  int asked = std::min(num, br_fdb_chunk_entries);
  int count =
      br_device_ioctl(br, BRCTL_GET_FDB_ENTRIES, reinterpret_cast<unsigned long>(chunk),
                      static_cast<unsigned long>(asked), static_cast<unsigned long>(offset));
  if (count < 0) return -errno;
  count = std::min(count, asked);
  for (int i = 0; i < count; ++i) __copy_fdb(&fdbs[i], &chunk[i]);
  return count;
}

void __copy_fdb(struct fdb_entry *entry, const struct __fdb_entry *raw) {
  std::memcpy(entry->mac_addr, raw->mac_addr, sizeof entry->mac_addr);
  // Ports above 255 keep their high byte in port_hi.
  entry->port_no = raw->port_no | raw->port_hi << 8;
  entry->is_local = raw->is_local & 1;
  __jiffies_to_tv(&entry->ageing_timer_value, raw->ageing_timer_value);
}
