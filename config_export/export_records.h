// What an export writes: the bridges' and ports' settings as plain records, read from the
// bridge layer's model in one place, for every format's writer to turn into its own words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A bridge's settings, in the order every format writes them. A new setting is an entry
// here, a row of export_bridge_settings, a line of the reading, and a row in each format's
// table (whose size is checked against export_bridge_setting_count).
enum export_bridge_setting {
  EXPORT_BRIDGE_STP,
  EXPORT_BRIDGE_PRIORITY,
  EXPORT_BRIDGE_FORWARD_DELAY,
  EXPORT_BRIDGE_HELLO_TIME,
  EXPORT_BRIDGE_MAX_AGE,
  EXPORT_BRIDGE_AGEING_TIME,
  EXPORT_BRIDGE_UP,
  // The multicast and forwarding options, in the order of the bridge layer's br_bridge_option.
  EXPORT_BRIDGE_MCAST_SNOOPING,
  EXPORT_BRIDGE_MCAST_QUERIER,
  EXPORT_BRIDGE_GROUP_FWD_MASK,
  EXPORT_BRIDGE_NO_LL_LEARN,
  export_bridge_setting_count
};

// A port's settings, the same way.
enum export_port_setting {
  EXPORT_PORT_PATH_COST,
  EXPORT_PORT_PRIORITY,
  EXPORT_PORT_UP,
  // The flags, in the order of the bridge layer's br_port_flag.
  EXPORT_PORT_LEARNING,
  EXPORT_PORT_UNICAST_FLOOD,
  EXPORT_PORT_MCAST_FLOOD,
  EXPORT_PORT_BCAST_FLOOD,
  EXPORT_PORT_HAIRPIN,
  EXPORT_PORT_ISOLATED,
  EXPORT_PORT_BPDU_GUARD,
  EXPORT_PORT_ROOT_BLOCK,
  EXPORT_PORT_NEIGH_SUPPRESS,
  EXPORT_PORT_FAST_LEAVE,
  EXPORT_PORT_MCAST_TO_UCAST,
  export_port_setting_count
};

// How a setting's number reads.
enum class export_kind {
  flag,        // 0 off, 1 on
  state,       // the administrative state: 0 down, 1 up
  mask,        // a bit mask, written in hexadecimal
  number,      // a plain count
  hundredths,  // a time in 1/100 s, the kernel's unit
};

// One setting as the kernel holds it, or why the model cannot tell it.
struct export_value {
  uint64_t number = 0;
  const char *unknown = nullptr;  // nullptr where number holds
};

struct export_port {
  std::string name;  // the interface's name as the kernel has it
  export_value settings[export_port_setting_count];
};

// An address of a bridge's own, as every reader writes it: "192.0.2.1/24".
struct export_address {
  std::string text;
  bool ipv6;
  bool dynamic;  // it has a lifetime: DHCP or autoconfiguration gave it
};

// A static entry of a bridge's forwarding table, added by hand.
struct export_static_entry {
  std::string port;  // the name of the port it forwards to
  std::string mac;   // "02:00:00:00:00:01"
  uint16_t vlan;     // 0 where none
};

struct export_bridge {
  std::string name;
  export_value settings[export_bridge_setting_count];
  std::vector<export_port> ports;  // ascending port number
  // The IPv6 link-local addresses that the kernel makes itself are not among them.
  std::vector<export_address> addresses;
  const char *addresses_unknown = nullptr;  // why they could not be read; nullptr where read
  std::vector<export_static_entry> static_entries;
  const char *static_entries_unknown = nullptr;
};

// What a setting is, for the words of a comment: "forward delay", a time.
struct export_setting_info {
  const char *title;
  export_kind kind;
};
extern const export_setting_info export_bridge_settings[export_bridge_setting_count];
extern const export_setting_info export_port_settings[export_port_setting_count];

// The named bridges of the model (bridge_list), in the order named and each once; all of
// them in ascending interface index without names. False, with the first name that is no
// bridge in *missing, when one is not there.
bool pontil_export_read(const std::vector<std::string> &names, std::vector<export_bridge> *out,
                        std::string *missing);

// A value as a comment shows it: "on", "up", "4096", "0x8", "4.05 s".
std::string pontil_export_value_text(const export_value &value, export_kind kind);
