// systemd-networkd: a .netdev and a .network file per bridge, a .network file per port.
#include <iterator>

#include "export_formats_internal.h"
#include "export_rows.h"

namespace {

// The files of a bridge's own settings.
enum bridge_part { netdev_file, bridge_network_file };
// A port's settings go into its .network file.
constexpr int port_network_file = 0;

constexpr format_words words = {"networkd", "yes", "no"};

// Times in seconds with their hundredths: networkd turns them into the kernel's 1/100 s.
// A link's ActivationPolicy= sets it up or down; networkd has no key for link-local
// learning, nor for a port's broadcast flood. Indexed by export_bridge_setting.
constexpr key_row bridge_rows[] = {
    {netdev_file, "[Bridge]", "STP", value_form::flag, 0, 1, nullptr},
    {netdev_file, "[Bridge]", "Priority", value_form::number, 1, 65535,
     "networkd reads a priority of 0 as none set"},
    {netdev_file, "[Bridge]", "ForwardDelaySec", value_form::seconds, 0, UINT32_MAX, nullptr},
    {netdev_file, "[Bridge]", "HelloTimeSec", value_form::seconds, 0, UINT32_MAX, nullptr},
    {netdev_file, "[Bridge]", "MaxAgeSec", value_form::seconds, 0, UINT32_MAX, nullptr},
    {netdev_file, "[Bridge]", "AgeingTimeSec", value_form::seconds, 0, UINT32_MAX, nullptr},
    {bridge_network_file, "[Link]", "ActivationPolicy", value_form::state, 0, 1, nullptr},
    {netdev_file, "[Bridge]", "MulticastSnooping", value_form::flag, 0, 1, nullptr},
    {netdev_file, "[Bridge]", "MulticastQuerier", value_form::flag, 0, 1, nullptr},
    {netdev_file, "[Bridge]", "GroupForwardMask", value_form::number, 0, UINT16_MAX, nullptr},
    {netdev_file, "[Bridge]", nullptr, value_form::flag, 0, 1, nullptr},
};
static_assert(std::size(bridge_rows) == export_bridge_setting_count);

// UseBPDU= and AllowPortToBeRoot= say the opposite of BPDU guard and root block. Indexed by
// export_port_setting.
constexpr key_row port_rows[] = {
    {port_network_file, "[Bridge]", "Cost", value_form::number, 1, 65535, nullptr},
    {port_network_file, "[Bridge]", "Priority", value_form::number, 0, 63, nullptr},
    {port_network_file, "[Link]", "ActivationPolicy", value_form::state, 0, 1, nullptr},
    {port_network_file, "[Bridge]", "Learning", value_form::flag, 0, 1, nullptr},
    {port_network_file, "[Bridge]", "UnicastFlood", value_form::flag, 0, 1, nullptr},
    {port_network_file, "[Bridge]", "MulticastFlood", value_form::flag, 0, 1, nullptr},
    {port_network_file, "[Bridge]", nullptr, value_form::flag, 0, 1, nullptr},
    {port_network_file, "[Bridge]", "HairPin", value_form::flag, 0, 1, nullptr},
    {port_network_file, "[Bridge]", "Isolated", value_form::flag, 0, 1, nullptr},
    {port_network_file, "[Bridge]", "UseBPDU", value_form::inverted_flag, 0, 1, nullptr},
    {port_network_file, "[Bridge]", "AllowPortToBeRoot", value_form::inverted_flag, 0, 1, nullptr},
    {port_network_file, "[Bridge]", "NeighborSuppression", value_form::flag, 0, 1, nullptr},
    {port_network_file, "[Bridge]", "FastLeave", value_form::flag, 0, 1, nullptr},
    {port_network_file, "[Bridge]", "MulticastToUnicast", value_form::flag, 0, 1, nullptr},
};
static_assert(std::size(port_rows) == export_port_setting_count);

}  // namespace

const format_tables networkd_tables = {bridge_rows, port_rows, words};

namespace {

// [Match] Name= is a list of shell patterns, each negated by a leading '!': "Name=!up"
// matches every link but one named "up". networkd has no escape that all of its versions read.
constexpr name_rule name_rules[] = {
    {"!", true, "networkd reads Name=!x as every interface but x"},
    {"*?[]", false, "networkd reads '*', '?' and '[' in Name= as patterns"},
    {"\\'\"", false, "networkd reads '\\' and quotes in Name= as escapes"},
    {"%", false, "networkd refuses '%' in a name"},
};

const char *name_refusal(const std::string &name) { return broken_name_rule(name, name_rules); }

std::string bridge_settings(const export_bridge &br, int part) {
  return key_value_sections(write_settings(br.name, bridge_rows, br.settings,
                                           export_bridge_settings, export_bridge_setting_count,
                                           part, words));
}

std::string match(const std::string &name) { return concat({"[Match]\nName=", name, "\n"}); }

export_file netdev(const export_bridge &br) {
  std::string text = concat({"[NetDev]\nName=", br.name, "\nKind=bridge\n"});
  return {concat({"10-", br.name, ".netdev"}), text.append(bridge_settings(br, netdev_file))};
}

// networkd's [BridgeFDB] adds NUD_PERMANENT entries, which the kernel takes as its own
// local ones: frames to them stop at the bridge instead of leaving by the port.
constexpr char no_static_entries[] =
    "networkd adds its entries as local ones of the bridge (permanent), never static";

// A bridge's addresses: static ones as they are, one that DHCP gave as networkd's DHCP
// client. The kernel holds a bridge's addresses without carrier too.
std::string network_section(const export_bridge &br) {
  std::string lines = unread_comments(br);
  bool fixed = false, dhcp = false;
  for (const export_address &address : br.addresses) {
    if (!address.dynamic) {
      lines.append("Address=").append(address.text).append("\n");
      fixed = true;
    } else if (!address.ipv6) {
      dhcp = true;
    } else {
      lines.append(left_out_line(br.name, concat({"address ", address.text}),
                                 "autoconfiguration or DHCPv6 gave it"));
    }
  }
  if (dhcp) lines.append("DHCP=ipv4\n");
  if (fixed) lines.append("ConfigureWithoutCarrier=yes\n");
  return lines.empty() ? "" : concat({"\n[Network]\n", lines});
}

// The bridge's own .network file lets networkd bring it up or down, and holds its addresses.
export_file bridge_network(const export_bridge &br) {
  std::string text = match(br.name);
  text.append(bridge_settings(br, bridge_network_file)).append(network_section(br));
  return {concat({"10-", br.name, ".network"}), text};
}

export_file port_network(const export_bridge &br, const export_port &p) {
  std::string text = match(p.name);
  text.append("\n[Network]\nBridge=").append(br.name).append("\n");
  text.append(
      key_value_sections(write_settings(p.name, port_rows, p.settings, export_port_settings,
                                        export_port_setting_count, port_network_file, words)));
  text.append(static_entry_comments(br, p.name, no_static_entries));
  return {concat({"20-", p.name, ".network"}), text};
}

}  // namespace

export_result write_networkd(const std::vector<export_bridge> &bridges) {
  return write_link_files(bridges, {name_refusal,
                                    [](const export_bridge &br, std::vector<export_file> *files) {
                                      files->push_back(netdev(br));
                                      files->push_back(bridge_network(br));
                                    },
                                    port_network});
}
