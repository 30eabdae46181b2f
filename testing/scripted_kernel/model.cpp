/*
 * Builds the bridges that the scripted kernel reports and counts the allocations made through
 * counting_calloc and counting_free. add_bridge fills one raw record and derives the rtnetlink
 * view from it, so both routes tell the same values; port_record derives a port from its bridge on
 * each call.
 */
#include "model.h"

#include <cstdlib>
#include <cstring>

#include "scripted_kernel.h"

namespace scripted {

kernel_model::~kernel_model() {
  for (void *block : released) std::free(block);
}

__bridge_info default_record(uint8_t mac_tail) {
  __bridge_info raw = {};
  // Priority 0x8000, then the MAC address 02:00:00:00:00 with mac_tail last.
  unsigned char id[8] = {0x80, 0x00, 0x02, 0, 0, 0, 0, mac_tail};
  std::memcpy(&raw.bridge_id, id, 8);
  raw.designated_root = raw.bridge_id;
  raw.max_age = 2000;
  raw.hello_time = 200;
  raw.forward_delay = 3750;
  // In jiffies from here: 5000 / 250 is 20 s, the same as max_age's 2000 hundredths.
  raw.bridge_max_age = 5000;
  raw.bridge_hello_time = 500;
  raw.bridge_forward_delay = 1500;
  raw.ageing_time = 30000;
  return raw;
}

__port_info port_record(const kernel_bridge &b, int number) {
  __port_info info = {};
  info.designated_root = b.raw.designated_root;
  info.designated_bridge = b.raw.bridge_id;
  // Port 3 becomes 0x8003: priority in the high byte, number below.
  info.port_id = uint16_t(0x8000 | number);
  info.designated_port = info.port_id;
  info.path_cost = 100;
  if (auto state = b.port_states.find(number); state != b.port_states.end())
    info.state = state->second;
  return info;
}

void add_bridge(kernel_model &m, int ifindex, const std::string &name, std::map<int, int> ports) {
  const __bridge_info raw = default_record(uint8_t(ifindex));
  // Jiffies to hundredths: 3750 * 2 / 5 = 1500, or 15 s.
  kernel_link link = {name,           "bridge",   raw.bridge_id, raw.forward_delay * 2 / 5,
                      raw.hello_time, raw.max_age};
  m.bridges.push_back({ifindex, name, ports, raw, link});
  m.names[ifindex] = name;
  for (auto [number, port_ifindex] : ports)
    m.names[port_ifindex] = "eth" + std::to_string(port_ifindex);
}

kernel_bridge *bridge_named(kernel_model &m, const std::string &name) {
  for (kernel_bridge &b : m.bridges)
    if (b.name == name) return &b;
  return nullptr;
}

void *counting_calloc(size_t count, size_t size) {
  kernel_model &m = current().model;
  // Counted before the comparison, so 1 fails the first call and 0 matches none.
  if (++m.allocations == m.failing_allocation) return nullptr;
  void *block = std::calloc(count, size);
  m.live.insert(block);
  return block;
}

// Released blocks are kept until the model goes, so a second release of one, or a walk
// through it, is counted instead of crashing.
void counting_free(void *block) {
  kernel_model &m = current().model;
  if (m.live.erase(block) == 0) {
    ++m.bad_frees;
    return;
  }
  ++m.frees;
  m.released.push_back(block);
}

}  // namespace scripted
