// The table of change requests, and the checks of their fields.
#include "requests.h"

#include <linux/if_bridge.h>
#include <linux/if_link.h>

#include <cerrno>

namespace bridge_helper {

namespace {

// Judges a change request in steps: entry_of finds the constant table row for its kind,
// frame_fault checks the request's form against that row, and argument_error checks that its name
// or indexes and its value are in bounds. frame_fault accepts a null row and refuses the request,
// while argument_error takes the row by reference, so the form has to be checked first. Nothing
// here keeps state or asks the kernel, so a request that passes may still name an interface that
// does not exist.
constexpr range none = {0, 0};
constexpr range ticks = {0, max_ticks};
constexpr range on_off = {0, 1};
// Fits the rows of width 2: 65535 passes, while 65536 is refused instead of being cut to 0.
constexpr range sixteen_bits = {0, UINT16_MAX};
constexpr range int_value = {0, max_int_value};
constexpr range ifindex = {1, INT32_MAX};  // an int, and 0 is no interface

using enum target;
using enum message;
using form = value_form;

// The attributes' widths are those of the kernel's policies (br_policy, br_port_policy): a
// value wider than its attribute would be cut there.
constexpr kind_entry kind_table[] = {
    {add_bridge, new_bridge, create_bridge, 0, 0, none, form::none, "add bridge {b}"},
    {del_bridge, bridge, delete_bridge, 0, 0, none, form::none, "delete bridge {b}"},
    {add_interface, interface, attach, 0, 0, none, form::none, "attach {m} to {b}"},
    {del_interface, port, detach, 0, 0, none, form::none, "detach {m} from {b}"},
    {set_forward_delay, bridge, bridge_setting, IFLA_BR_FORWARD_DELAY, 4, ticks, form::time,
     "forward delay of {b} to {v}"},
    {set_hello_time, bridge, bridge_setting, IFLA_BR_HELLO_TIME, 4, ticks, form::time,
     "hello time of {b} to {v}"},
    {set_max_age, bridge, bridge_setting, IFLA_BR_MAX_AGE, 4, ticks, form::time,
     "max age of {b} to {v}"},
    {set_ageing_time, bridge, bridge_setting, IFLA_BR_AGEING_TIME, 4, ticks, form::time,
     "ageing time of {b} to {v}"},
    {set_stp_state, bridge, bridge_setting, IFLA_BR_STP_STATE, 4, on_off, form::on_off,
     "spanning tree of {b} to {v}"},
    {set_bridge_priority, bridge, bridge_setting, IFLA_BR_PRIORITY, 2, sixteen_bits, form::hex,
     "priority of {b} to {v}"},
    {set_mcast_snooping, bridge, bridge_setting, IFLA_BR_MCAST_SNOOPING, 1, on_off, form::on_off,
     "multicast snooping of {b} to {v}"},
    {set_mcast_querier, bridge, bridge_setting, IFLA_BR_MCAST_QUERIER, 1, on_off, form::on_off,
     "multicast querier of {b} to {v}"},
    {set_group_fwd_mask, bridge, bridge_setting, IFLA_BR_GROUP_FWD_MASK, 2, sixteen_bits, form::hex,
     "group forward mask of {b} to {v}"},
    {set_no_ll_learn, bridge, bridge_option, BR_BOOLOPT_NO_LL_LEARN, 0, on_off, form::on_off,
     "no link-local learning of {b} to {v}"},
    {set_bridge_up, bridge, bridge_link, 0, 0, on_off, form::up_down, "link of {b} to {v}"},
    {flush_fdb, bridge, bridge_setting, IFLA_BR_FDB_FLUSH, 0, none, form::none,
     "flush the learnt entries of {b}"},
    {set_port_priority, port, port_setting, IFLA_BRPORT_PRIORITY, 2, sixteen_bits, form::decimal,
     "priority of port {m} of {b} to {v}"},
    {set_path_cost, port, port_setting, IFLA_BRPORT_COST, 4, int_value, form::decimal,
     "path cost of port {m} of {b} to {v}"},
    {set_learning, port, port_setting, IFLA_BRPORT_LEARNING, 1, on_off, form::on_off,
     "learning of port {m} of {b} to {v}"},
    {set_unicast_flood, port, port_setting, IFLA_BRPORT_UNICAST_FLOOD, 1, on_off, form::on_off,
     "unicast flooding of port {m} of {b} to {v}"},
    {set_mcast_flood, port, port_setting, IFLA_BRPORT_MCAST_FLOOD, 1, on_off, form::on_off,
     "multicast flooding of port {m} of {b} to {v}"},
    {set_bcast_flood, port, port_setting, IFLA_BRPORT_BCAST_FLOOD, 1, on_off, form::on_off,
     "broadcast flooding of port {m} of {b} to {v}"},
    {set_hairpin, port, port_setting, IFLA_BRPORT_MODE, 1, on_off, form::on_off,
     "hairpin mode of port {m} of {b} to {v}"},
    {set_isolated, port, port_setting, IFLA_BRPORT_ISOLATED, 1, on_off, form::on_off,
     "isolation of port {m} of {b} to {v}"},
    {set_bpdu_guard, port, port_setting, IFLA_BRPORT_GUARD, 1, on_off, form::on_off,
     "BPDU guard of port {m} of {b} to {v}"},
    {set_root_block, port, port_setting, IFLA_BRPORT_PROTECT, 1, on_off, form::on_off,
     "root block of port {m} of {b} to {v}"},
    {set_neigh_suppress, port, port_setting, IFLA_BRPORT_NEIGH_SUPPRESS, 1, on_off, form::on_off,
     "neighbour suppression of port {m} of {b} to {v}"},
    {set_fast_leave, port, port_setting, IFLA_BRPORT_FAST_LEAVE, 1, on_off, form::on_off,
     "multicast fast leave of port {m} of {b} to {v}"},
    {set_mcast_to_ucast, port, port_setting, IFLA_BRPORT_MCAST_TO_UCAST, 1, on_off, form::on_off,
     "multicast to unicast of port {m} of {b} to {v}"},
    {set_port_up, port, port_link, 0, 0, on_off, form::up_down, "link of port {m} of {b} to {v}"},
    {add_fdb_entry, port, add_entry, 0, 0, none, form::none,
     "add static entry {a} on port {m} of {b}"},
    {del_fdb_entry, port, delete_entry, 0, 0, none, form::none,
     "delete static entry {a} on port {m} of {b}"},
};
// Stops the build when a kind raises last_kind without gaining a row. Only the count is compared,
// so each row must still have a kind of its own.
static_assert(sizeof kind_table / sizeof kind_table[0] == last_kind);

// Both ends are included, so {0, 0} admits just 0 and kinds without a value need no special case
// in argument_error.
bool within(uint32_t value, range r) { return value >= r.low && value <= r.high; }

bool unused(range r) { return r.low == 0 && r.high == 0; }

// Looks at the half-open span from..to; an empty span counts as zero, so a name that fills its
// field passes.
bool all_zero(const unsigned char *bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// add_interface counts too: its member is not yet a port but is still given by index.
bool names_member(const kind_entry &entry) {
  return entry.on == target::port || entry.on == target::interface;
}

// Decided by the message, because the port settings share the same target yet take no address.
bool takes_address(const kind_entry &entry) {
  return entry.sends == message::add_entry || entry.sends == message::delete_entry;
}

// The kernel's isspace(): its ctype table is Latin-1, so 0xa0 counts as space too.
bool kernel_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0; }

}  // namespace

// Searches by kind, so the order of the rows does not matter. The result points into the constant
// table and stays valid for the whole run.
const kind_entry *entry_of(uint8_t kind) {
  for (const kind_entry &entry : kind_table)
    if (entry.kind == kind) return &entry;
  return nullptr;
}

// Reports the first check that fails; the texts are literals, so the caller may keep the pointer.
fault frame_fault(const request &r, const kind_entry *entry) {
  if (r.version != protocol_version) return {EPROTONOSUPPORT, "unknown protocol version"};
  // Has to come before the checks below, which all read the entry.
  if (!entry) return {EPROTO, "unknown request kind"};
  const bool named = entry->on == target::new_bridge;
  // Where no new bridge is named the limit is 0, so any length is refused and the next check then
  // covers the whole field.
  if (r.name_length > (named ? name_capacity : 0)) return {EPROTO, "name longer than its field"};
  // For "br0" with length 3, every byte from index 3 on must be zero. The check above keeps the
  // start within the field.
  if (!all_zero(r.name, r.name_length, name_capacity)) return {EPROTO, "bytes after the name"};
  // A stray field is refused, not ignored: set_stp_state with member 7 fails here, as does
  // del_bridge with value 1. A new bridge has no index yet, so its bridge field must be 0.
  if ((named && r.bridge != 0) || (!names_member(*entry) && r.member != 0) ||
      (unused(entry->value) && r.value != 0) ||
      (!takes_address(*entry) && !all_zero(r.address, 0, address_size)))
    return {EPROTO, "a field that the request does not take"};
  return {0, nullptr};
}

bool valid_interface_name(const unsigned char *name, size_t length) {
  if (length == 0 || length > name_capacity) return false;
  // Just "." and ".." are refused; ".a" and "..." pass.
  if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'))) return false;
  // Goes by the length, not a terminator, so a NUL inside the name is refused and cannot shorten
  // it later.
  for (size_t i = 0; i < length; ++i)
    if (name[i] == '\0' || name[i] == '/' || name[i] == ':' || kernel_space(name[i])) return false;
  return true;
}

int argument_error(const request &r, const kind_entry &entry) {
  // A new bridge is judged by its name, everything else by its indexes, where 0 or a value above
  // INT32_MAX fails. The member is skipped for bridge kinds, since frame_fault has already
  // required it to be 0.
  const bool sound =
      entry.on == target::new_bridge
          ? valid_interface_name(r.name, r.name_length)
          : within(r.bridge, ifindex) && (!names_member(entry) || within(r.member, ifindex));
  // For example, set_hairpin with value 2 gives EINVAL, as its range ends at 1.
  return sound && within(r.value, entry.value) ? 0 : EINVAL;
}

}  // namespace bridge_helper
