// NetworkManager: one keyfile per bridge and one per port, every value written, since
// NetworkManager's defaults are not the kernel's (STP on, path cost 100).
#include <cstdio>
#include <iterator>

#include "export_formats_internal.h"
#include "export_rows.h"

namespace {

// The [connection] section is written first, with the keys of the connection itself; the
// settings' own sections follow it.
enum keyfile_part { connection_part, settings_part };
constexpr char connection_section[] = "[connection]";

constexpr format_words words = {"NetworkManager", "true", "false"};

// NetworkManager takes its bridge times in whole seconds, within these bounds, and reads a
// value beyond them as its own default. Indexed by export_bridge_setting.
constexpr key_row bridge_rows[] = {
    {settings_part, "[bridge]", "stp", value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge]", "priority", value_form::number, 0, 65535, nullptr},
    {settings_part, "[bridge]", "forward-delay", value_form::whole_seconds, 200, 3000, nullptr},
    {settings_part, "[bridge]", "hello-time", value_form::whole_seconds, 100, 1000, nullptr},
    {settings_part, "[bridge]", "max-age", value_form::whole_seconds, 600, 4000, nullptr},
    {settings_part, "[bridge]", "ageing-time", value_form::whole_seconds, 0, 100000000, nullptr},
    {connection_part, connection_section, "autoconnect", value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge]", "multicast-snooping", value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge]", "multicast-querier", value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge]", "group-forward-mask", value_form::number, 0, UINT16_MAX, nullptr},
    {settings_part, "[bridge]", nullptr, value_form::flag, 0, 1, nullptr},
};
static_assert(std::size(bridge_rows) == export_bridge_setting_count);

// NetworkManager has no port flag but hairpin. Indexed by export_port_setting.
constexpr key_row port_rows[] = {
    {settings_part, "[bridge-port]", "path-cost", value_form::number, 0, 65535, nullptr},
    {settings_part, "[bridge-port]", "priority", value_form::number, 0, 63, nullptr},
    {connection_part, connection_section, "autoconnect", value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge-port]", nullptr, value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge-port]", nullptr, value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge-port]", nullptr, value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge-port]", nullptr, value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge-port]", "hairpin-mode", value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge-port]", nullptr, value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge-port]", nullptr, value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge-port]", nullptr, value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge-port]", nullptr, value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge-port]", nullptr, value_form::flag, 0, 1, nullptr},
    {settings_part, "[bridge-port]", nullptr, value_form::flag, 0, 1, nullptr},
};
static_assert(std::size(port_rows) == export_port_setting_count);

}  // namespace

const format_tables network_manager_tables = {bridge_rows, port_rows, words};

namespace {

const char *name_refusal(const std::string &name) { return broken_name_rule(name, {}); }

// A keyfile's strings take a backslash as an escape ("\s" a space): doubled, it is itself.
std::string keyfile_string(const std::string &text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\') escaped += c;
    escaped += c;
  }
  return escaped;
}

// A connection's identity, the same at every export of the same name: 128 bits of two
// hashes of it, as a UUID of version 8 (made by its own rule).
std::string uuid_of(const std::string &id) {
  std::string seed = "pontil ";
  seed.append(id);
  uint64_t halves[2] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL};
  for (uint64_t &h : halves) {
    for (const char c : seed) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    // FNV-1a barely stirs its last bytes: names that differ at the end would look alike.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
  }
  halves[0] = (halves[0] & ~0xf000ULL) | 0x8000ULL;
  halves[1] = (halves[1] & ~(3ULL << 62)) | (2ULL << 62);
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(halves[0] >> 32),
                static_cast<unsigned long long>(halves[0] >> 16 & 0xffff),
                static_cast<unsigned long long>(halves[0] & 0xffff),
                static_cast<unsigned long long>(halves[1] >> 48),
                static_cast<unsigned long long>(halves[1] & 0xffffffffffffULL));
  return text;
}

std::string connection(const std::string &id, const char *type, const std::string &ifname) {
  std::string text = concat({connection_section, "\nid=", keyfile_string(id)});
  text.append("\nuuid=").append(uuid_of(id)).append("\ntype=").append(type);
  return text.append("\ninterface-name=").append(keyfile_string(ifname)).append("\n");
}

constexpr char no_static_entries[] = "NetworkManager has no setting for it";

// One family's section: its static addresses, an address that DHCP gave as NetworkManager's
// own DHCP client for IPv4. Without addresses NetworkManager would ask DHCP, and IPv6 is
// left to the kernel's own link-local address and autoconfiguration.
std::string ip_section(const export_bridge &br, bool ipv6) {
  std::string addresses, comments;
  bool dhcp = false;
  int count = 0;
  for (const export_address &address : br.addresses) {
    if (address.ipv6 != ipv6) continue;
    if (!address.dynamic)
      addresses.append(concat({"address", std::to_string(++count), "=", address.text, "\n"}));
    else if (!ipv6)
      dhcp = true;
    else
      comments.append(left_out_line(br.name, concat({"address ", address.text}),
                                    "autoconfiguration or DHCPv6 gave it"));
  }
  const char *method = dhcp ? "auto" : count ? "manual" : ipv6 ? "ignore" : "disabled";
  if (!dhcp && !count && !ipv6 && !br.addresses_unknown)
    comments.append(concat({"# ", printable(br.name), " has no IPv4 address\n"}));
  return concat({ipv6 ? "\n[ipv6]\n" : "\n[ipv4]\n", comments, "method=", method, "\n", addresses});
}

// The rest of a keyfile after its connection's own lines: the settings that go into
// [connection], then the settings' sections.
std::string settings_text(const std::string &name, const key_row *rows, const export_value *values,
                          const export_setting_info *infos, int count) {
  std::string text = section_lines(
      write_settings(name, rows, values, infos, count, connection_part, words), connection_section);
  return text.append(
      key_value_sections(write_settings(name, rows, values, infos, count, settings_part, words)));
}

export_file bridge_keyfile(const export_bridge &br) {
  const std::string id = concat({"bridge-", br.name});
  std::string text = connection(id, "bridge", br.name);
  text.append(settings_text(br.name, bridge_rows, br.settings, export_bridge_settings,
                            export_bridge_setting_count));
  text.append(ip_section(br, false)).append(ip_section(br, true)).append(unread_comments(br));
  return {concat({id, ".nmconnection"}), text};
}

export_file port_keyfile(const export_bridge &br, const export_port &p) {
  const std::string id = concat({"bridge-", br.name, "-port-", p.name});
  std::string text = connection(id, "ethernet", p.name);
  text.append("master=").append(keyfile_string(br.name)).append("\nslave-type=bridge\n");
  text.append(settings_text(p.name, port_rows, p.settings, export_port_settings,
                            export_port_setting_count));
  text.append(static_entry_comments(br, p.name, no_static_entries));
  return {concat({id, ".nmconnection"}), text};
}

}  // namespace

export_result write_network_manager(const std::vector<export_bridge> &bridges) {
  return write_link_files(bridges, {name_refusal,
                                    [](const export_bridge &br, std::vector<export_file> *files) {
                                      files->push_back(bridge_keyfile(br));
                                    },
                                    port_keyfile});
}
