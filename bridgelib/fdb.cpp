// The forwarding database reader: one kernel request per chunk, entries converted in order;
// and the whole table, by the chunks or by one dump, whichever reads a table of its size faster.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "bridgelib.h"
#include "failure.h"
#include "fdb_reading.h"
#include "kernel_records.h"

namespace {

// The kernel's BR_MAX_PORTS: the port list has room for every port number.
constexpr int port_list_room = 1024;

// The most entries the kernel answers one request with.
constexpr int kernel_chunk_entries = 256;

// The table's size from which one dump reads it faster than the ioctl's chunks: both walk
// the kernel's list from its start for every request, the dump for 425 entries a request
// against the ioctl's 256, but the dump walks the whole list once more for each port and
// builds a message per entry. Measured with 1 to 64 ports (bench/fdb_read_bench --ports N):
// the two take the same time at about 60,000 entries on one port and 25,000 more for each
// doubling of the ports, about 210,000 for 64.
int dump_threshold(size_t ports) { return 35000 + 25000 * std::bit_width(ports); }

// Appends the ioctl's chunks from offset on, until a request yields nothing: 0, or the errno
// value of the failed request.
int read_chunks(struct bridge *br, int offset, std::vector<fdb_entry> *table) {
  fdb_entry chunk[br_fdb_chunk_entries];
  int n;
  for (; (n = br_read_fdb(br, chunk, offset, br_fdb_chunk_entries)) > 0; offset += n)
    table->insert(table->end(), chunk, chunk + n);
  return -n;
}

}  // namespace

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

int br_read_fdb_ports(struct bridge *br, fdb_ports *ports) {
  int indexes[port_list_room] = {};
  if (br_device_ioctl(br, BRCTL_GET_PORT_LIST, reinterpret_cast<unsigned long>(indexes),
                      port_list_room, 0) < 0)
    return errno;
  ports->clear();
  for (int number = 0; number < port_list_room; ++number)
    if (indexes[number] != 0) (*ports)[indexes[number]] = number;
  return 0;
}

int br_read_fdb_by_ioctl(struct bridge *br, std::vector<fdb_entry> *table) {
  return read_chunks(br, 0, table);
}

// The table's size decides, and the kernel tells it nobody; the ioctl tells it cheaply enough.
// A first chunk that comes back short is the whole of a small table, with no request more.
// After a full one, a single entry asked at the offset where the dump becomes faster tells a
// longer table from a shorter one, for one walk of the kernel's list up to there: what one
// chunk asked there would cost, little beside either reading.
int br_read_fdb_table(struct bridge *br, std::vector<fdb_entry> *table) {
  br_fdb_dump_interrupted = false;
  fdb_entry first[br_fdb_chunk_entries];
  const int n = br_read_fdb(br, first, 0, br_fdb_chunk_entries);
  if (n < 0) return -n;
  if (n >= kernel_chunk_entries) {
    fdb_ports ports;
    if (const int failure = br_read_fdb_ports(br, &ports)) return failure;
    fdb_entry beyond;
    const int found = br_read_fdb(br, &beyond, dump_threshold(ports.size()), 1);
    if (found < 0) return -found;
    if (found > 0) return br_read_fdb_by_dump(br, ports, table);
  }
  table->insert(table->end(), first, first + n);
  return n == 0 ? 0 : read_chunks(br, n, table);
}

bool br_fdb_table_interrupted(void) { return br_fdb_dump_interrupted; }
