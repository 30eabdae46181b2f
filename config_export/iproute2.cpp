// iproute2: an ip -batch file that makes every bridge, gives it its addresses, attaches its
// ports and sets them, and a bridge -batch file of the static entries of their tables.
#include <iterator>

#include "export_formats_internal.h"
#include "export_rows.h"

namespace {

constexpr int batch_file = 0;

constexpr format_words words = {"ip", "on", "off"};

// The words of the line that makes a bridge, and of the one that sets a port; the
// administrative state stands before them, as a word of its own.
constexpr char bridge_line[] = "type bridge";
constexpr char port_line[] = "type bridge_slave";
constexpr char state_word[] = "state";

// Times in the kernel's 1/100 s. Indexed by export_bridge_setting.
constexpr key_row bridge_rows[] = {
    {batch_file, bridge_line, "stp_state", value_form::number, 0, 1, nullptr},
    {batch_file, bridge_line, "priority", value_form::number, 0, 65535, nullptr},
    {batch_file, bridge_line, "forward_delay", value_form::hundredths, 0, UINT32_MAX, nullptr},
    {batch_file, bridge_line, "hello_time", value_form::hundredths, 0, UINT32_MAX, nullptr},
    {batch_file, bridge_line, "max_age", value_form::hundredths, 0, UINT32_MAX, nullptr},
    {batch_file, bridge_line, "ageing_time", value_form::hundredths, 0, UINT32_MAX, nullptr},
    {batch_file, state_word, "", value_form::state, 0, 1, nullptr},
    {batch_file, bridge_line, "mcast_snooping", value_form::number, 0, 1, nullptr},
    {batch_file, bridge_line, "mcast_querier", value_form::number, 0, 1, nullptr},
    {batch_file, bridge_line, "group_fwd_mask", value_form::hex, 0, UINT16_MAX, nullptr},
    {batch_file, bridge_line, "no_linklocal_learn", value_form::number, 0, 1, nullptr},
};
static_assert(std::size(bridge_rows) == export_bridge_setting_count);

// Indexed by export_port_setting.
constexpr key_row port_rows[] = {
    {batch_file, port_line, "cost", value_form::number, 1, 65535, nullptr},
    {batch_file, port_line, "priority", value_form::number, 0, 63, nullptr},
    {batch_file, state_word, "", value_form::state, 0, 1, nullptr},
    {batch_file, port_line, "learning", value_form::flag, 0, 1, nullptr},
    {batch_file, port_line, "flood", value_form::flag, 0, 1, nullptr},
    {batch_file, port_line, "mcast_flood", value_form::flag, 0, 1, nullptr},
    {batch_file, port_line, "bcast_flood", value_form::flag, 0, 1, nullptr},
    {batch_file, port_line, "hairpin", value_form::flag, 0, 1, nullptr},
    {batch_file, port_line, "isolated", value_form::flag, 0, 1, nullptr},
    {batch_file, port_line, "guard", value_form::flag, 0, 1, nullptr},
    {batch_file, port_line, "root_block", value_form::flag, 0, 1, nullptr},
    {batch_file, port_line, "neigh_suppress", value_form::flag, 0, 1, nullptr},
    {batch_file, port_line, "fastleave", value_form::flag, 0, 1, nullptr},
    {batch_file, port_line, "mcast_to_unicast", value_form::flag, 0, 1, nullptr},
};
static_assert(std::size(port_rows) == export_port_setting_count);

}  // namespace

const format_tables iproute2_tables = {bridge_rows, port_rows, words};

namespace {

// ip -batch ends a line at '#', wherever it stands, joins a line that ends in '\' to the
// next, and reads a word that starts with a quote up to the same quote, with no escapes.
constexpr name_rule name_rules[] = {
    {"#", false, "ip -batch ends a line at '#'"},
};

// A name that holds a backslash or starts with a quote is written quoted.
bool needs_quotes(const std::string &name) {
  return name.find('\\') != std::string::npos || name[0] == '"' || name[0] == '\'';
}

const char *name_refusal(const std::string &name) {
  if (const char *why = broken_name_rule(name, name_rules)) return why;
  if (needs_quotes(name) && name.find_first_of('"') != std::string::npos &&
      name.find_first_of('\'') != std::string::npos)
    return "ip -batch cannot quote a name that holds both quotes";
  return nullptr;
}

// The name as ip -batch reads it back.
std::string batch_word(const std::string &name) {
  if (!needs_quotes(name)) return name;
  const char quote = name.find('"') == std::string::npos ? '"' : '\'';
  return concat({std::string_view(&quote, 1), name, std::string_view(&quote, 1)});
}

// An address that DHCP or autoconfiguration gave is the client's to ask for again.
std::string address_lines(const export_bridge &br) {
  std::string text;
  for (const export_address &address : br.addresses) {
    if (address.dynamic)
      text.append(left_out_line(br.name, concat({"address ", address.text}),
                                "DHCP or autoconfiguration gave it, which ip cannot ask"));
    else
      text.append(concat({"address add ", address.text, " dev ", batch_word(br.name), "\n"}));
  }
  return text;
}

// The static entries of the bridge's ports that ip -batch attached: bridge -batch lines,
// after them. The same reader reads them as ip -batch does.
std::string fdb_lines(const export_bridge &br) {
  std::string text;
  for (const export_static_entry &entry : br.static_entries) {
    if (name_refusal(entry.port)) continue;
    text.append(concat({"fdb add ", entry.mac, " dev ", batch_word(entry.port), " master static"}));
    if (entry.vlan) text.append(" vlan ").append(std::to_string(entry.vlan));
    text.append("\n");
  }
  return text;
}

std::string bridge_lines(const export_bridge &br) {
  const std::vector<written_setting> settings =
      write_settings(br.name, bridge_rows, br.settings, export_bridge_settings,
                     export_bridge_setting_count, batch_file, words);
  std::string text = comment_lines(settings);
  text.append("link add name ")
      .append(batch_word(br.name))
      .append(section_words(settings, state_word));
  text.append(" ").append(bridge_line).append(section_words(settings, bridge_line)).append("\n");
  return text.append(unread_comments(br)).append(address_lines(br));
}

// The port is attached first: the kernel takes a port's settings only from its master.
std::string port_lines(const export_bridge &br, const export_port &p) {
  const std::vector<written_setting> settings =
      write_settings(p.name, port_rows, p.settings, export_port_settings, export_port_setting_count,
                     batch_file, words);
  std::string text = comment_lines(settings);
  text.append("link set dev ").append(batch_word(p.name)).append(" master ");
  text.append(batch_word(br.name)).append("\n");
  const std::string state = section_words(settings, state_word);
  const std::string port_words = section_words(settings, port_line);
  if (state.empty() && port_words.empty()) return text;
  text.append("link set dev ").append(batch_word(p.name)).append(state);
  if (!port_words.empty()) text.append(" ").append(port_line).append(port_words);
  return text.append("\n");
}

}  // namespace

export_result write_iproute2(const std::vector<export_bridge> &bridges) {
  std::string text, entries;
  for (const export_bridge &br : bridges) {
    if (const char *why = name_refusal(br.name)) {
      text.append(left_out_note("bridge", br.name, why)).append("\n");
      continue;
    }
    text.append(bridge_lines(br));
    entries.append(fdb_lines(br));
    for (const export_port &p : br.ports) {
      const char *why = name_refusal(p.name);
      text.append(why ? concat({left_out_note("port", p.name, why), "\n"}) : port_lines(br, p));
    }
  }
  export_result result;
  if (!text.empty()) result.files.push_back({"bridges.ip", text});
  if (!entries.empty()) result.files.push_back({"static-entries.bridge", entries});
  return result;
}
