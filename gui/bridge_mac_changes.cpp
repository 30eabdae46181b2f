// The bridge dialog's MAC list following the kernel: its forwarding-table records applied to
// the rows the list holds, without reading the table again.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bridge.h"
#include "bridge_pages.h"
#include "bridgelib.h"
#include "kernel_events.h"
#include "notifier.h"

#include "toolkit/check_log.h"

namespace {

// The list keeps its rows in the order of the port numbers' texts ("10" before "2"), each
// port's rows in the order they came: a new row goes after the last one of its port.
std::vector<fdb_entry>::iterator place_of(std::vector<fdb_entry> &entries, int port_no) {
  const std::string text = std::to_string(port_no);
  return std::upper_bound(
      entries.begin(), entries.end(), text,
      [](const std::string &t, const fdb_entry &f) { return t < std::to_string(f.port_no); });
}

void remove_address(std::vector<fdb_entry> &entries, const unsigned char *mac_addr) {
  std::erase_if(entries, [mac_addr](const fdb_entry &f) {
    return std::memcmp(f.mac_addr, mac_addr, sizeof f.mac_addr) == 0;
  });
}

const port *port_with_ifindex(const bridge *br, int ifindex) {
  for (const port *p = br->first_port; p; p = p->next)
    if (p->ifindex == ifindex) return p;
  return nullptr;
}

// A learnt entry that moves comes as a new one on its new port, with no word of the old one;
// an address is on one port at a time, as no VLAN is told.
void add_entry(std::vector<fdb_entry> &entries, const br_event &e, int port_no) {
  remove_address(entries, e.mac_addr);
  fdb_entry entry = {};
  std::memcpy(entry.mac_addr, e.mac_addr, sizeof entry.mac_addr);
  entry.port_no = port_no;
  entry.is_local = e.is_local;
  entry.ageing_timer_value = e.ageing_timer_value;
  entries.insert(place_of(entries, port_no), entry);
}

// Whether the rows can take the record; they hold no VLAN, and the table leaves out the
// bridge's own addresses.
bool take_change(std::vector<fdb_entry> &entries, const bridge *br, const br_event &e) {
  if (e.ifindex == br->ifindex) return true;
  if (e.vlan != 0) return false;
  if (e.change == br_change::fdb_entry_removed) {
    remove_address(entries, e.mac_addr);
    return true;
  }
  const port *p = port_with_ifindex(br, e.ifindex);
  if (!p) return false;
  add_entry(entries, e, p->index);
  return true;
}

bool is_entry_of(const br_event &e, const bridge *br) {
  return (e.change == br_change::fdb_entry_added || e.change == br_change::fdb_entry_removed) &&
         e.bridge_ifindex == br->ifindex;
}

}  // namespace

void pontil_bridge_take_mac_changes(bridge_config *bc, const br_event *events, int count) {
  pontil_return_if_fail(bc != NULL);
  const bridge *br = br_find_bridge(bc->bridge_name);
  // A dialog whose bridge is gone keeps its last rows; one whose list is stale reads it whole.
  if (!br || bc->mac_list_stale) return;
  const br_event *end = events + count;
  if (std::none_of(events, end, [br](const br_event &e) { return is_entry_of(e, br); })) return;
  pontil_bridge_edit_mac_entries(bc, [&](std::vector<fdb_entry> &entries) {
    for (const br_event *e = events; e != end && !bc->mac_list_stale; ++e)
      if (is_entry_of(*e, br) && !take_change(entries, br, *e)) bc->mac_list_stale = true;
  });
  if (bc->mac_list_stale) pontil_kernel_changed();
}
