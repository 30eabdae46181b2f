// The export records, filled from the bridge layer's model: the one place that reads it.
#include "export_records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "addresses.h"
#include "bridgelib.h"

// Copies the bridge layer's model into export records and puts their values into words.
// pontil_export_read picks bridges from bridge_list, which must be filled beforehand, and
// read_bridge builds each record: settings first, then ports, addresses and static entries. What
// cannot be learnt is stored as a reason beside the value or list, so a gap does not stop the
// export. The tables are indexed by the setting enums, so their rows must keep the enums' order.
const export_setting_info export_bridge_settings[export_bridge_setting_count] = {
    {"STP", export_kind::flag},
    {"bridge priority", export_kind::number},
    {"forward delay", export_kind::hundredths},
    {"hello time", export_kind::hundredths},
    {"max age", export_kind::hundredths},
    {"ageing time", export_kind::hundredths},
    {"administrative state", export_kind::state},
    {"multicast snooping", export_kind::flag},
    {"multicast querier", export_kind::flag},
    {"group forward mask", export_kind::mask},
    {"no link-local learning", export_kind::flag},
};

// Indexed by export_port_setting. A row too many does not compile, but a missing one does: the
// last entry is then left with a null title and the kind flag.
const export_setting_info export_port_settings[export_port_setting_count] = {
    {"path cost", export_kind::number},
    {"port priority", export_kind::number},
    {"administrative state", export_kind::state},
    {"learning", export_kind::flag},
    {"unicast flood", export_kind::flag},
    {"multicast flood", export_kind::flag},
    {"broadcast flood", export_kind::flag},
    {"hairpin", export_kind::flag},
    {"isolated", export_kind::flag},
    {"BPDU guard", export_kind::flag},
    {"root block", export_kind::flag},
    {"neighbour suppression", export_kind::flag},
    {"multicast fast leave", export_kind::flag},
    {"multicast to unicast", export_kind::flag},
};

// The bridge layer's options and flags lie in the records' order from their first entry.
static_assert(EXPORT_BRIDGE_NO_LL_LEARN - EXPORT_BRIDGE_MCAST_SNOOPING ==
              BR_OPT_NO_LL_LEARN - BR_OPT_MCAST_SNOOPING);
// The copying loop in read_bridge starts at EXPORT_BRIDGE_MCAST_SNOOPING and runs
// br_bridge_option_count times, so this keeps it inside the array: 11 settings less 7 leaves 4
// options. Two entries swapped in the middle of one enum would pass both checks.
static_assert(export_bridge_setting_count - EXPORT_BRIDGE_MCAST_SNOOPING == br_bridge_option_count);
static_assert(EXPORT_PORT_MCAST_TO_UCAST - EXPORT_PORT_LEARNING ==
              BR_PORT_MCAST_TO_UCAST - BR_PORT_LEARNING);
// The same bound for the loop in read_port: 14 settings less the 3 before the flags leaves 11.
static_assert(export_port_setting_count - EXPORT_PORT_LEARNING == br_port_flag_count);

namespace {

// The kernel keeps a port's priority in the top 6 bits of its id, the port number below.
constexpr int port_priority_shift = 10;

export_value number(uint64_t n) { return {n, nullptr}; }

// An export_value keeps only the pointer to its reason, so reasons have to be strings that outlive
// the records, as these and the literals below do.
constexpr char not_read[] = "the kernel's link settings could not be read";
constexpr char not_reported[] = "the kernel does not report it";

export_value read_or_not(bool read, uint64_t n) {
  return read ? number(n) : export_value{0, not_read};
}

// The failed read is tested first, since reported says something only after a successful one. A
// flag the kernel does not report becomes unknown, not "off".
export_value reported_or_not(bool read, bool reported, uint64_t n) {
  if (!read) return {0, not_read};
  return reported ? number(n) : export_value{0, not_reported};
}

// The model's times lie on the kernel's grid of 1/100 s.
export_value time_of(const bridge_info &info, const timeval &tv) {
  // Works in whole numbers: 4 s and 50000 us give 400 + 5 = 405. A remainder below 1/100 s would
  // be dropped.
  if (!br_time_known(&info, &tv)) return {0, "the kernel's clock rate could not be learnt"};
  return number(uint64_t(tv.tv_sec) * 100 + uint64_t(tv.tv_usec) / 10000);
}

// The reference to an array keeps sizeof at 16, where a plain pointer parameter would give the
// pointer's size. strnlen stops there even if no null byte ends the name.
std::string name_of(const char (&ifname)[16]) {
  return std::string(ifname, strnlen(ifname, sizeof ifname));
}

export_port read_port(const port &p) {
  export_port out;
  char name[16] = {};
  // The model holds only the port's index, so the name is looked up now. If that fails the name
  // stays empty, which read_bridge takes as the sign to drop the port.
  if (br_interface_name(p.ifindex, name)) out.name = name_of(name);
  out.settings[EXPORT_PORT_PATH_COST] = number(uint64_t(p.info.path_cost));
  // An id of 0x8001, port 1, gives priority 32.
  out.settings[EXPORT_PORT_PRIORITY] = number(p.info.port_id >> port_priority_shift);
  const br_port_settings &settings = p.settings;
  out.settings[EXPORT_PORT_UP] = read_or_not(settings.read, settings.up);
  // Flag f lands f places after EXPORT_PORT_LEARNING, which the assertions on the two enums' order
  // make the matching setting.
  for (int f = 0; f < br_port_flag_count; ++f)
    out.settings[EXPORT_PORT_LEARNING + f] =
        reported_or_not(settings.read, settings.reported[f], settings.flags[f]);
  return out;
}

std::string address_text(const br_address &address) {
  // Room for the longer IPv6 form and its null byte; the prefix length is added to the string
  // afterwards and needs none here.
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(address.family, address.address, text, sizeof text)) return "";
  return std::string(text).append("/").append(std::to_string(address.prefix_length));
}

void read_addresses(const bridge &br, export_bridge *out) {
  std::vector<br_address> addresses;
  if (br_read_addresses(br.ifindex, &addresses) != 0) {
    // With the reason set the empty list means "not known"; without it, that there is nothing to
    // write.
    out->addresses_unknown = "the kernel's addresses could not be read";
    return;
  }
  for (const br_address &address : addresses) {
    const bool ipv6 = address.family == AF_INET6;
    // The kernel makes the bridge's fe80::/64 address again itself.
    if (ipv6 && address.link_scope) continue;
    out->addresses.push_back({address_text(address), ipv6, !address.permanent});
  }
}

std::string mac_text(const unsigned char (&mac)[6]) {
  // Six pairs of digits, five colons and the null byte make 18.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

void read_static_entries(const bridge &br, export_bridge *out) {
  std::vector<br_static_entry> entries;
  if (br_read_static_entries(br.ifindex, &entries) != 0) {
    out->static_entries_unknown = "the kernel's forwarding table could not be read";
    return;
  }
  for (const br_static_entry &entry : entries) {
    char name[16] = {};
    // An entry of a port that left the bridge since goes with it.
    if (br_interface_name(entry.ifindex, name))
      out->static_entries.push_back({name_of(name), mac_text(entry.mac), entry.vlan});
  }
}

export_bridge read_bridge(const bridge &br) {
  const bridge_info &info = br.info;
  export_bridge out;
  out.name = name_of(br.ifname);
  export_value *s = out.settings;
  s[EXPORT_BRIDGE_STP] = number(info.stp_enabled);
  // The two bytes are stored high byte first: 0x80 and 0x00 give 32768.
  s[EXPORT_BRIDGE_PRIORITY] =
      number(unsigned(info.bridge_id.prio[0]) << 8 | info.bridge_id.prio[1]);
  s[EXPORT_BRIDGE_FORWARD_DELAY] = time_of(info, info.bridge_forward_delay);
  s[EXPORT_BRIDGE_HELLO_TIME] = time_of(info, info.bridge_hello_time);
  s[EXPORT_BRIDGE_MAX_AGE] = time_of(info, info.bridge_max_age);
  s[EXPORT_BRIDGE_AGEING_TIME] = time_of(info, info.ageing_time);
  const br_link_settings &settings = br.settings;
  s[EXPORT_BRIDGE_UP] = read_or_not(settings.read, settings.up);
  for (int o = 0; o < br_bridge_option_count; ++o)
    s[EXPORT_BRIDGE_MCAST_SNOOPING + o] =
        reported_or_not(settings.read, settings.reported[o], settings.options[o]);
  // Follows the model's list without sorting, so the ascending port number promised by
  // export_bridge rests on the order of that list.
  for (const port *p = br.first_port; p; p = p->next) {
    export_port read = read_port(*p);
    // A port that left its bridge since the model was read has no name to write.
    if (!read.name.empty()) out.ports.push_back(read);
  }
  read_addresses(br, &out);
  read_static_entries(br, &out);
  return out;
}

// Sorts pointers, so bridge_list keeps its own order. The bridges still belong to the model and
// must outlive the result.
std::vector<const bridge *> every_bridge() {
  std::vector<const bridge *> all;
  for (const bridge *br = bridge_list; br; br = br->next) all.push_back(br);
  std::sort(all.begin(), all.end(),
            [](const bridge *a, const bridge *b) { return a->ifindex < b->ifindex; });
  return all;
}

}  // namespace

bool pontil_export_read(const std::vector<std::string> &names, std::vector<export_bridge> *out,
                        std::string *missing) {
  out->clear();
  if (names.empty()) {
    for (const bridge *br : every_bridge()) out->push_back(read_bridge(*br));
    return true;
  }
  for (const std::string &name : names) {
    const bridge *br = br_find_bridge(name.c_str());
    if (!br) {
      *missing = name;
      // Drops the bridges read before the missing one, so the caller never gets part of what was
      // named.
      out->clear();
      return false;
    }
    // A repeated name is skipped and the first mention sets the place: "br1 br0 br1" gives br1,
    // br0.
    const bool listed = std::any_of(out->begin(), out->end(),
                                    [&](const export_bridge &b) { return b.name == name; });
    if (!listed) out->push_back(read_bridge(*br));
  }
  return true;
}

// Looks only at number, so the caller has to check unknown first: an unknown flag would read
// "off". Hundredths are padded to two digits, which makes 405 "4.05 s" and not "4.5 s".
std::string pontil_export_value_text(const export_value &value, export_kind kind) {
  // Enough for the largest 64-bit number in each form; the longest, a time, takes 23 characters
  // and the null byte.
  char text[32];
  if (kind == export_kind::flag) return value.number ? "on" : "off";
  if (kind == export_kind::state) return value.number ? "up" : "down";
  if (kind == export_kind::mask)
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value.number));
  else if (kind == export_kind::number)
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value.number));
  else
    std::snprintf(text, sizeof text, "%llu.%02llu s",
                  static_cast<unsigned long long>(value.number / 100),
                  static_cast<unsigned long long>(value.number % 100));
  return text;
}
