// What a change request may ask: one table entry per request kind, and the checks of every
// field. Compiled into pontil-bridge-helper and into the bridge layer, so that both routes
// judge a request alike. Internal to both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol.h"

namespace bridge_helper {

// What a request acts on, and so what is checked in the kernel before it is made.
enum class target {
  new_bridge,  // a name for a bridge to be made: the kernel decides whether it is free
  bridge,      // an existing bridge
  port,        // a port of that bridge
  interface,   // an interface that is no port of any bridge, to be attached to that bridge
};

// The rtnetlink message that makes a change of the kind.
enum class message {
  create_bridge,   // RTM_NEWLINK by name, kind "bridge", NLM_F_CREATE | NLM_F_EXCL
  delete_bridge,   // RTM_DELLINK on the bridge's index
  attach,          // RTM_NEWLINK on the interface's index: IFLA_MASTER the bridge's index
  detach,          // the same with IFLA_MASTER 0
  bridge_setting,  // RTM_NEWLINK on the bridge's index: kind "bridge", IFLA_INFO_DATA {setting}
  bridge_option,   // the same with IFLA_BR_MULTI_BOOLOPT for one boolean option
  bridge_link,     // the same with an empty IFLA_INFO_DATA, and IFF_UP in the link's flags
  port_setting,    // RTM_SETLINK, family AF_BRIDGE, on the port's index: IFLA_PROTINFO {setting}
  port_link,       // RTM_NEWLINK on the port's index: IFF_UP in the link's flags
  add_entry,       // RTM_NEWNEIGH, family AF_BRIDGE, on the port's index: static, NTF_MASTER
  delete_entry,    // RTM_DELNEIGH, the same
};

// How the value reads in the log.
enum class value_form { none, time, on_off, up_down, hex, decimal };

// Inclusive range of the value; {0, 0} for a kind without one.
struct range {
  uint32_t low, high;
};

struct kind_entry {
  uint8_t kind;
  target on;
  message sends;
  uint16_t attribute;  // IFLA_BR_*, IFLA_BRPORT_* or BR_BOOLOPT_*, of a setting
  uint8_t width;       // bytes of the attribute's value; 0 for a flag without one
  range value;
  value_form form;
  const char *words;  // {b} the bridge, {m} the port or interface, {v} the value, {a} the address
};

// The entry for kind, or nullptr for a kind that is no change request.
const kind_entry *entry_of(uint8_t kind);

// A request's form, with entry_of(r.kind): 0 when sound, else the errno value of the reply
// that ends the session, with why it was refused. A sound request has an entry.
struct fault {
  int error;
  const char *why;
};
fault frame_fault(const request &r, const kind_entry *entry);

// The kernel's rule for interface names (dev_valid_name): 1 to 15 bytes, not "." or "..",
// no '/', ':', NUL or byte that the kernel's isspace() takes for white space.
bool valid_interface_name(const unsigned char *name, size_t length);

// 0 when the name, the indexes and the value are within the bounds of entry, r's kind, else
// EINVAL.
int argument_error(const request &r, const kind_entry &entry);

}  // namespace bridge_helper
