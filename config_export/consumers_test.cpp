// Each export format read by its real consumer: ip -batch and systemd-networkd recreate the
// bridges in a fresh network namespace, NetworkManager's own parser reads its keyfiles, and
// every value they end with is compared with the kernel's original.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "export_formats.h"
#include "export_records.h"
#include "gtest_main.h"
#include "kernel_view.h"
#include "sandbox.h"

namespace {

using kernel_view::json;

struct port_setup {
  const char *name;
  int cost, priority;
  const char *flags;  // bridge_slave's words for the flags, after cost and priority
  bool up;
};

struct bridge_setup {
  const char *name;
  const char *settings;  // ip link add's words after "type bridge"
  bool up;
  std::vector<port_setup> ports;
};

constexpr char all_flags_off[] =
    "learning off flood off mcast_flood off bcast_flood off hairpin off isolated off guard off "
    "root_block off neigh_suppress off fastleave off mcast_to_unicast off";
constexpr char all_flags_on[] =
    "learning on flood on mcast_flood on bcast_flood on hairpin on isolated on guard on "
    "root_block on neigh_suppress on fastleave on mcast_to_unicast on";

// One bridge as a user sets it up, and two at the edges of what the kernel holds. With STP
// off the kernel takes any forward delay; the largest ageing time is its 32-bit count of
// 1/100 s. Times in even hundredths come back as set whatever HZ 250 makes of odd ones. The
// group forward mask at its lowest bit, none, and every bit the kernel lets a bridge forward.
const bridge_setup setup[] = {
    {"br0",
     "stp_state 1 priority 4096 forward_delay 400 hello_time 200 max_age 1200 ageing_time 30000 "
     "mcast_snooping 1 mcast_querier 0 group_fwd_mask 0x8 no_linklocal_learn 0",
     true,
     {{"v1", 100, 16, "learning off flood off hairpin on guard on", true},
      {"v2", 100, 16, "bcast_flood off isolated on mcast_to_unicast on fastleave on", false}}},
    {"e0",
     "stp_state 0 priority 0 forward_delay 0 hello_time 258 max_age 4000 ageing_time 4294967295 "
     "mcast_snooping 0 mcast_querier 1 group_fwd_mask 0 no_linklocal_learn 1",
     false,
     {{"v3", 1, 0, all_flags_off, true}}},
    {"e1",
     "stp_state 1 priority 65535 forward_delay 2998 hello_time 1000 max_age 600 ageing_time 0 "
     "mcast_snooping 1 mcast_querier 1 group_fwd_mask 0xfff8 no_linklocal_learn 1",
     true,
     {{"v4", 65535, 63, all_flags_on, false}}},
};

// What a format cannot write of the setup: the link, the key iproute2 shows it under, and
// the start of the comment line that must stand in its place.
struct left_out {
  std::string link, key, comment;
};

// A setting a format has no word for, on every bridge or every port: its iproute2 key and
// its title in the comment.
struct no_setting {
  bool of_port;
  const char *key, *title;
};

std::vector<left_out> everywhere(const std::vector<no_setting> &settings) {
  std::vector<left_out> left;
  for (const no_setting &n : settings)
    for (const bridge_setup &b : setup) {
      if (!n.of_port) left.push_back({b.name, n.key, "# " + std::string(b.name) + ": " + n.title});
      for (const port_setup &p : b.ports)
        if (n.of_port) left.push_back({p.name, n.key, "# " + std::string(p.name) + ": " + n.title});
    }
  return left;
}

std::vector<left_out> joined(std::vector<left_out> a, const std::vector<left_out> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<left_out> networkd_left_out = joined(
    {
        // networkd reads Priority=0 as none set.
        {"e0", "priority", "# e0: bridge priority 0 left out"},
    },
    everywhere({{false, "no_linklocal_learn", "no link-local learning"},
                {true, "bcast_flood", "broadcast flood"}}));

// NetworkManager takes whole seconds, forward delay 2 to 30 s, ageing up to 1000000 s, and
// has no port flag but hairpin.
const std::vector<left_out> nm_left_out = joined(
    {
        {"e0", "forward_delay", "# e0: forward delay 0.00 s left out"},
        {"e0", "hello_time", "# e0: hello time 2.58 s left out"},
        {"e0", "ageing_time", "# e0: ageing time 42949672.94 s left out"},
        {"e1", "forward_delay", "# e1: forward delay 29.98 s left out"},
    },
    everywhere({{false, "no_linklocal_learn", "no link-local learning"},
                {true, "learning", "learning"},
                {true, "flood", "unicast flood"},
                {true, "mcast_flood", "multicast flood"},
                {true, "bcast_flood", "broadcast flood"},
                {true, "isolated", "isolated"},
                {true, "guard", "BPDU guard"},
                {true, "root_block", "root block"},
                {true, "neigh_suppress", "neighbour suppression"},
                {true, "fastleave", "multicast fast leave"},
                {true, "mcast_to_unicast", "multicast to unicast"}}));

const char *const bridge_keys[] = {
    "stp_state",   "priority",       "forward_delay", "hello_time",     "max_age",
    "ageing_time", "mcast_snooping", "mcast_querier", "group_fwd_mask", "no_linklocal_learn"};
// And every flag of kernel_view::port_flag_words.
const char *const port_keys[] = {"master", "cost", "priority"};

// Every value that the setup sets, as the kernel of one namespace holds it: "br0 priority"
// to "4096". run_prefix runs a command in that namespace.
using settings = std::map<std::string, std::string>;

std::string text_of(const json &value) {
  if (value.kind == json::boolean) return value.flag ? "true" : "false";
  return value.kind == json::string ? value.text : value.text.empty() ? "(none)" : value.text;
}

// The administrative state in a link's flags: "up" or "down".
std::string state_of(const json &link) {
  for (const json &flag : link["flags"].items)
    if (flag.text == "UP") return "up";
  return "down";
}

settings kernel_settings(const std::string &run_prefix) {
  settings held;
  for (const bridge_setup &b : setup) {
    const json links =
        kernel_view::parse_json(sandbox::capture(run_prefix + "ip -d -j link show dev " + b.name));
    const json &data = links[0]["linkinfo"]["info_data"];
    for (const char *key : bridge_keys) held[std::string(b.name) + " " + key] = text_of(data[key]);
    held[std::string(b.name) + " up"] = state_of(links[0]);
    const json ports =
        kernel_view::parse_json(sandbox::capture(run_prefix + "bridge -d -j link show"));
    for (const port_setup &p : b.ports)
      for (const json &port : ports.items)
        if (port["ifname"].text == p.name) {
          for (const char *key : port_keys)
            held[std::string(p.name) + " " + key] = text_of(port[key]);
          for (const char *key : kernel_view::port_flag_words)
            held[std::string(p.name) + " " + key] = text_of(port[key]);
          held[std::string(p.name) + " up"] = state_of(port);
        }
  }
  return held;
}

void make_links(const std::string &run_prefix, bool with_bridges) {
  for (const bridge_setup &b : setup) {
    if (with_bridges)
      sandbox::must(run_prefix + "ip link add " + b.name + (b.up ? " up" : "") + " type bridge " +
                    b.settings);
    for (const port_setup &p : b.ports) {
      sandbox::must(run_prefix + "ip link add " + p.name + " type veth peer name " + p.name + "p");
      if (!with_bridges) continue;
      sandbox::must(run_prefix + "ip link set " + p.name + " master " + b.name);
      sandbox::must(run_prefix + "ip link set " + p.name + (p.up ? " up" : "") +
                    " type bridge_slave cost " + std::to_string(p.cost) + " priority " +
                    std::to_string(p.priority) + " " + p.flags);
    }
  }
}

std::string join(const export_result &result) { return pontil_export_text(result); }

// Whether a line of text starts with start and says "left out".
bool has_comment(const std::string &text, const std::string &start) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(start, 0) == 0 && line.find(" left out") != std::string::npos) return true;
  return false;
}

// Every setting equal in both, but those left out, which the text must name instead.
void expect_same_but(const settings &original, const settings &copy,
                     const std::vector<left_out> &left, const std::string &text) {
  std::set<std::string> skipped;
  for (const left_out &l : left) {
    skipped.insert(l.link + " " + l.key);
    EXPECT_TRUE(has_comment(text, l.comment)) << l.comment << " in\n" << text;
  }
  for (const auto &[key, value] : original) {
    if (skipped.count(key)) continue;
    const auto found = copy.find(key);
    EXPECT_TRUE(found != copy.end() && found->second == value)
        << key << ": " << value << " in the original, "
        << (found == copy.end() ? "nothing" : found->second) << " in the copy";
  }
}

std::string temporary_dir() {
  char dir[] = "/tmp/pontil-export-test-XXXXXX";
  if (!mkdtemp(dir)) return "";
  return dir;
}

// What the cases of every reader share: the case's bridges read for the export, which is
// saved into a directory of the case's own, and the namespace of a reader's copy.
class ExportCase : public testing::Test {
 protected:
  // Once the case has made its links.
  void read_bridges() {
    ASSERT_EQ(br_refresh(), 0);
    std::string missing;
    ASSERT_TRUE(pontil_export_read({}, &bridges_, &missing));
    dir_ = temporary_dir();
    ASSERT_FALSE(dir_.empty());
  }

  void TearDown() override {
    if (!dir_.empty()) sandbox::run("rm -rf '" + dir_ + "'");
    sandbox::release_bridge_layer();
  }

  export_result saved(export_format format) {
    const export_result result = pontil_export_write(format, bridges_);
    std::string failed;
    EXPECT_EQ(pontil_export_save(dir_, result, false, &failed), 0) << failed;
    return result;
  }

  // What runs a command in the copy's namespace, held by copy, its loopback up.
  static std::string copy_prefix(const sandbox::netns_holder &copy) {
    EXPECT_GT(copy.pid(), 0);
    const std::string prefix = "nsenter -t " + std::to_string(copy.pid()) + " -n ";
    sandbox::must(prefix + "ip link set lo up");
    return prefix;
  }

  std::vector<export_bridge> bridges_;
  std::string dir_;
};

class ExportConsumers : public ExportCase {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox::enter_bridge_case(), "");
    make_links("", true);
    ASSERT_NO_FATAL_FAILURE(read_bridges());
    original_ = kernel_settings("");
    ASSERT_EQ(original_.size(),
              std::size(setup) * (std::size(bridge_keys) + 1) +
                  4 * (std::size(port_keys) + std::size(kernel_view::port_flag_words) + 1));
  }

  // The same veths, without bridges, in a namespace of their own, held by copy.
  static std::string fresh_copy(const sandbox::netns_holder &copy) {
    const std::string prefix = copy_prefix(copy);
    make_links(prefix, false);
    return prefix;
  }

  settings original_;
};

TEST_F(ExportConsumers, IpBatchRecreatesEveryValue) {
  const export_result result = saved(export_format::ip);
  ASSERT_EQ(result.files.size(), 1u);
  sandbox::netns_holder copy;
  const std::string prefix = fresh_copy(copy);
  ASSERT_EQ(sandbox::run(prefix + "ip -batch " + dir_ + "/" + result.files[0].name), 0)
      << result.files[0].text;
  expect_same_but(original_, kernel_settings(prefix), {}, join(result));
}

TEST_F(ExportConsumers, NetworkdRecreatesEveryValueItCanWrite) {
  if (access("/lib/systemd/systemd-networkd", X_OK) != 0)
    GTEST_SKIP() << "systemd-networkd is not installed";
  const export_result result = saved(export_format::networkd);
  sandbox::netns_holder copy;
  const std::string prefix = fresh_copy(copy);
  std::string ports;
  for (const bridge_setup &b : setup)
    for (const port_setup &p : b.ports) ports.append(" ").append(p.name);
  const int status = sandbox::run(prefix + PONTIL_RUN_NETWORKD + " " + dir_ + ports);
  ASSERT_EQ(status, 0) << "networkd did not configure every port:\n"
                       << sandbox::capture("cat " + dir_ + "/networkd.log");
  expect_same_but(original_, kernel_settings(prefix), networkd_left_out, join(result));
}

// A keyfile as NetworkManager writes it back: "section key" to its value.
std::map<std::string, std::string> keyfile_values(const std::string &text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string section;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']')
      section = line.substr(1, line.size() - 2);
    else if (line.find('=') != std::string::npos)
      values[section + " " + line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  return values;
}

// A keyfile's string as its reader takes it: "\\" is a backslash, "\s" a space.
std::string keyfile_unescaped(const std::string &text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      plain += text[i];
      continue;
    }
    const char next = text[++i];
    plain += next == 's' ? ' ' : next;
  }
  return plain;
}

// NetworkManager leaves out of a keyfile what holds its own default (nm-settings-dbus(5)).
const std::map<std::string, std::string> nm_defaults = {
    {"bridge stp", "true"},
    {"bridge priority", "32768"},
    {"bridge forward-delay", "15"},
    {"bridge hello-time", "2"},
    {"bridge max-age", "20"},
    {"bridge ageing-time", "300"},
    {"bridge-port path-cost", "100"},
    {"bridge-port priority", "32"},
    {"connection autoconnect", "true"},
    {"bridge multicast-snooping", "true"},
    {"bridge multicast-querier", "false"},
    {"bridge group-forward-mask", "0"},
    {"bridge-port hairpin-mode", "false"},
};

std::string nm_value(const std::map<std::string, std::string> &values, const std::string &key) {
  const auto found = values.find(key);
  if (found != values.end()) return found->second;
  const auto fallback = nm_defaults.find(key);
  return fallback == nm_defaults.end() ? "(none)" : fallback->second;
}

std::string seconds_as_hundredths(const std::string &seconds) {
  return std::to_string(std::stol(seconds) * 100);
}

std::string as_hex(const std::string &decimal) {
  char text[24];
  std::snprintf(text, sizeof text, "%#lx", std::stoul(decimal));  // as iproute2: 0 as "0"
  return text;
}

std::string as_digit(const std::string &boolean) { return boolean == "true" ? "1" : "0"; }

// What NetworkManager holds of one keyfile, in iproute2's keys and units.
void add_nm_settings(const std::map<std::string, std::string> &values, settings *held) {
  const std::string name = nm_value(values, "connection interface-name");
  // A link that is down is not activated, which would set it up.
  (*held)[name + " up"] = nm_value(values, "connection autoconnect") == "true" ? "up" : "down";
  if (nm_value(values, "connection type") == "bridge") {
    (*held)[name + " stp_state"] = as_digit(nm_value(values, "bridge stp"));
    (*held)[name + " mcast_snooping"] = as_digit(nm_value(values, "bridge multicast-snooping"));
    (*held)[name + " mcast_querier"] = as_digit(nm_value(values, "bridge multicast-querier"));
    (*held)[name + " group_fwd_mask"] = as_hex(nm_value(values, "bridge group-forward-mask"));
    (*held)[name + " priority"] = nm_value(values, "bridge priority");
    for (const char *key : {"forward-delay", "hello-time", "max-age", "ageing-time"}) {
      std::string ip_key = key;
      std::replace(ip_key.begin(), ip_key.end(), '-', '_');
      (*held)[name + " " + ip_key] =
          seconds_as_hundredths(nm_value(values, std::string("bridge ") + key));
    }
    return;
  }
  if (nm_value(values, "connection slave-type") == "bridge")
    (*held)[name + " master"] = nm_value(values, "connection master");
  (*held)[name + " cost"] = nm_value(values, "bridge-port path-cost");
  (*held)[name + " priority"] = nm_value(values, "bridge-port priority");
  (*held)[name + " hairpin"] = nm_value(values, "bridge-port hairpin-mode");
}

TEST_F(ExportConsumers, NetworkManagerReadsEveryValueItCanTake) {
  if (!*PONTIL_NM_KEYFILE_READ)
    GTEST_SKIP() << "built without libnm, NetworkManager's keyfile parser";
  const export_result result = saved(export_format::nm);
  ASSERT_EQ(result.files.size(), 7u);
  settings read;
  for (const export_file &file : result.files) {
    SCOPED_TRACE(file.name);
    // Reads the keyfile, checks the connection whole, and writes it back as it holds it.
    const std::string answer = sandbox::capture(std::string(PONTIL_NM_KEYFILE_READ) + " '" + dir_ +
                                                "/" + file.name + "' 2>&1");
    ASSERT_EQ(answer.find("Error"), std::string::npos) << answer << "\nfrom\n" << file.text;
    const auto values = keyfile_values(answer);
    EXPECT_EQ(nm_value(values, "connection uuid"), keyfile_values(file.text)["connection uuid"]);
    add_nm_settings(values, &read);
  }
  expect_same_but(original_, read, nm_left_out, join(result));
}

// Names that a reader would misread if written as they are: a negated pattern and patterns
// for networkd ("!up" matches every link but "up"), a line joined to the next and quotes for
// ip -batch, and a keyfile's escapes ("\s" a space). The bridge "!up" is down, so that a file
// matching every link would take them down; "keep" is in no bridge and stays up.
struct hostile_bridge {
  const char *name, *port;
  bool up;
};
const hostile_bridge hostile[] = {
    {"!up", "v1", false}, {"x\\", "\\s", true},  {"\"q", "'p", true},
    {"a#b", "p!1", true}, {"b[1]", "p;1", true},
};
constexpr char bystander[] = "keep";

// A word as the shell reads it back.
std::string sh(const std::string &word) {
  std::string quoted = "'";
  for (const char c : word) quoted.append(c == '\'' ? "'\\''" : std::string(1, c));
  return quoted.append("'");
}

class HostileNames : public ExportCase {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox::enter_bridge_case(), "");
    make_ports("");
    for (const hostile_bridge &b : hostile) {
      sandbox::must("ip link add name " + sh(b.name) + (b.up ? " up" : "") + " type bridge");
      sandbox::must("ip link set " + sh(b.port) + " master " + sh(b.name));
    }
    ASSERT_NO_FATAL_FAILURE(read_bridges());
    ASSERT_EQ(bridges_.size(), std::size(hostile));
  }

  static void make_ports(const std::string &run_prefix) {
    for (const hostile_bridge &b : hostile)
      sandbox::must(run_prefix + "ip link add " + sh(b.port) + " up type veth peer name " +
                    sh(std::string(b.port) + "p"));
    sandbox::must(run_prefix + "ip link add " + bystander + " up type veth peer name keepp");
  }

  // The export saved, and the bridges it took: those that no note leaves out.
  std::vector<hostile_bridge> saved_taking(export_format format, export_result *result) {
    *result = saved(format);
    std::vector<hostile_bridge> taken;
    const std::string all = pontil_export_text(*result);
    for (const hostile_bridge &b : hostile)
      if (all.find("# left out: bridge '" + std::string(b.name) + "'") == std::string::npos)
        taken.push_back(b);
    return taken;
  }

  // The ports and the bystander in the copy's namespace, held by copy.
  static std::string fresh_copy(const sandbox::netns_holder &copy) {
    const std::string prefix = copy_prefix(copy);
    make_ports(prefix);
    return prefix;
  }
};

// Each link of the copy by its name: its master ("" for none) and whether it is up.
std::map<std::string, std::pair<std::string, std::string>> links_of(const std::string &prefix) {
  std::map<std::string, std::pair<std::string, std::string>> links;
  for (const json &link :
       kernel_view::parse_json(sandbox::capture(prefix + "ip -j link show")).items)
    links[link["ifname"].text] = {link["master"].text, state_of(link)};
  return links;
}

// The copy holds exactly the bridges taken, each with its port, and the bystander up.
void expect_taken_exactly(const std::string &prefix, const std::vector<hostile_bridge> &taken) {
  const auto links = links_of(prefix);
  for (const hostile_bridge &b : hostile) {
    const bool was_taken = std::any_of(taken.begin(), taken.end(), [&](const hostile_bridge &t) {
      return std::string(t.name) == b.name;
    });
    SCOPED_TRACE(b.name);
    EXPECT_EQ(links.count(b.name), was_taken ? 1u : 0u);
    const auto port = links.find(b.port);
    ASSERT_NE(port, links.end());
    EXPECT_EQ(port->second.first, was_taken ? b.name : "");
  }
  const auto keep = links.find(bystander);
  ASSERT_NE(keep, links.end());
  EXPECT_EQ(keep->second, (std::pair<std::string, std::string>{"", "up"}));
}

TEST_F(HostileNames, IpBatchMakesEachNameItTakesAsItIs) {
  export_result result;
  const std::vector<hostile_bridge> taken = saved_taking(export_format::ip, &result);
  EXPECT_EQ(taken.size(), std::size(hostile) - 1) << pontil_export_text(result);
  sandbox::netns_holder copy;
  const std::string prefix = fresh_copy(copy);
  ASSERT_EQ(sandbox::run(prefix + "ip -batch " + dir_ + "/bridges.ip"), 0) << result.files[0].text;
  expect_taken_exactly(prefix, taken);
}

TEST_F(HostileNames, NetworkdMatchesOnlyTheLinksNamed) {
  if (access("/lib/systemd/systemd-networkd", X_OK) != 0)
    GTEST_SKIP() << "systemd-networkd is not installed";
  export_result result;
  const std::vector<hostile_bridge> taken = saved_taking(export_format::networkd, &result);
  EXPECT_EQ(taken.size(), 1u) << pontil_export_text(result);
  sandbox::netns_holder copy;
  const std::string prefix = fresh_copy(copy);
  std::string ports;
  for (const hostile_bridge &b : taken) ports.append(" ").append(sh(b.port));
  ASSERT_EQ(sandbox::run(prefix + PONTIL_RUN_NETWORKD + " " + dir_ + ports), 0)
      << sandbox::capture("cat " + dir_ + "/networkd.log") << pontil_export_text(result);
  expect_taken_exactly(prefix, taken);
}

TEST_F(HostileNames, NetworkManagerReadsEachNameAsItIs) {
  if (!*PONTIL_NM_KEYFILE_READ)
    GTEST_SKIP() << "built without libnm, NetworkManager's keyfile parser";
  export_result result;
  const std::vector<hostile_bridge> taken = saved_taking(export_format::nm, &result);
  ASSERT_EQ(taken.size(), std::size(hostile)) << pontil_export_text(result);
  // Each link's name as the reader took it, with its master's.
  std::set<std::pair<std::string, std::string>> read, expected;
  for (const hostile_bridge &b : hostile) {
    expected.insert({b.name, "(none)"});
    expected.insert({b.port, b.name});
  }
  for (const export_file &file : result.files) {
    SCOPED_TRACE(file.name);
    const std::string answer = sandbox::capture(std::string(PONTIL_NM_KEYFILE_READ) + " " +
                                                sh(dir_ + "/" + file.name) + " 2>&1");
    ASSERT_EQ(answer.find("Error"), std::string::npos) << answer << "\nfrom\n" << file.text;
    // The reader's own writing escapes again: read it back as a keyfile reader would.
    const auto values = keyfile_values(answer);
    read.insert({keyfile_unescaped(nm_value(values, "connection interface-name")),
                 keyfile_unescaped(nm_value(values, "connection master"))});
  }
  EXPECT_EQ(read, expected);
}

// A bridge's addresses and its forwarding table's static entries, beside what must not be
// written as either: addresses with a lifetime, as DHCP and autoconfiguration give them,
// the kernel's own IPv6 link-local address, a dynamic entry and a local (permanent) one.
class AddressesAndEntries : public ExportCase {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox::enter_bridge_case(), "");
    make_links("");
    for (const char *address : {"192.0.2.1/24", "198.51.100.7/25", "2001:db8::1/64 nodad",
                                "203.0.113.5/24 valid_lft 3600 preferred_lft 3600",
                                "2001:db8:1::5/64 nodad valid_lft 3600 preferred_lft 3600"})
      sandbox::must(std::string("ip address add ") + address + " dev br0");
    for (const char *entry :
         {"02:00:00:00:00:01 dev v1 master static", "02:00:00:00:00:02 dev v1 master static",
          "02:00:00:00:00:03 dev v1 master dynamic", "02:00:00:00:00:04 dev v1 master permanent"})
      sandbox::must(std::string("bridge fdb add ") + entry);
    ASSERT_NO_FATAL_FAILURE(read_bridges());
    ASSERT_EQ(static_addresses(""), expected_addresses);
    ASSERT_EQ(static_entries(""), expected_entries);
  }

  // The bridge, up with a port with carrier; without it in a copy, that the export makes it.
  static void make_links(const std::string &run_prefix, bool with_bridge = true) {
    sandbox::must(run_prefix + "ip link add v1 up type veth peer name v1p");
    sandbox::must(run_prefix + "ip link set v1p up");
    if (!with_bridge) return;
    sandbox::must(run_prefix + "ip link add br0 up type bridge");
    sandbox::must(run_prefix + "ip link set v1 master br0");
  }

  // The port but not the bridge, in the copy's namespace, held by copy.
  static std::string fresh_copy(const sandbox::netns_holder &copy) {
    const std::string prefix = copy_prefix(copy);
    make_links(prefix, false);
    return prefix;
  }

  // The addresses of br0 without lifetime, but the kernel's own link-local one.
  static std::set<std::string> static_addresses(const std::string &run_prefix) {
    std::set<std::string> addresses;
    const json links =
        kernel_view::parse_json(sandbox::capture(run_prefix + "ip -j address show dev br0"));
    for (const json &address : links[0]["addr_info"].items)
      if (address["scope"].text != "link" && address["valid_life_time"].text == "4294967295")
        addresses.insert(address["local"].text + "/" + address["prefixlen"].text);
    return addresses;
  }

  // br0's static entries: "02:00:00:00:00:01 v1".
  static std::set<std::string> static_entries(const std::string &run_prefix) {
    std::set<std::string> entries;
    const json table =
        kernel_view::parse_json(sandbox::capture(run_prefix + "bridge -j fdb show br br0"));
    for (const json &entry : table.items)
      if (entry["state"].text == "static")
        entries.insert(entry["mac"].text + " " + entry["ifname"].text);
    return entries;
  }

  const std::set<std::string> expected_addresses = {"192.0.2.1/24", "198.51.100.7/25",
                                                    "2001:db8::1/64"};
  const std::set<std::string> expected_entries = {"02:00:00:00:00:01 v1", "02:00:00:00:00:02 v1"};
};

TEST_F(AddressesAndEntries, IpAndBridgeBatchesRecreateThem) {
  const export_result result = saved(export_format::ip);
  const std::string all = join(result);
  for (const char *comment : {"# br0: address 203.0.113.5/24", "# br0: address 2001:db8:1::5/64"})
    EXPECT_TRUE(has_comment(all, comment)) << all;
  sandbox::netns_holder copy;
  const std::string prefix = fresh_copy(copy);
  const std::vector<std::string> commands =
      pontil_export_install_commands(export_format::ip, dir_, result);
  ASSERT_EQ(commands.size(), 2u) << all;
  for (const std::string &command : commands)
    ASSERT_EQ(sandbox::run(prefix + command), 0) << command << "\n" << all;
  EXPECT_EQ(static_addresses(prefix), expected_addresses) << all;
  EXPECT_EQ(static_entries(prefix), expected_entries) << all;
}

TEST_F(AddressesAndEntries, NetworkdTakesTheAddressesAndNamesTheEntries) {
  if (access("/lib/systemd/systemd-networkd", X_OK) != 0)
    GTEST_SKIP() << "systemd-networkd is not installed";
  const export_result result = saved(export_format::networkd);
  const std::string all = join(result);
  EXPECT_NE(all.find("\nDHCP=ipv4\n"), std::string::npos) << all;
  EXPECT_TRUE(has_comment(all, "# br0: address 2001:db8:1::5/64")) << all;
  for (const char *entry :
       {"# v1: static entry 02:00:00:00:00:01", "# v1: static entry 02:00:00:00:00:02"})
    EXPECT_TRUE(has_comment(all, entry)) << all;
  sandbox::netns_holder copy;
  const std::string prefix = fresh_copy(copy);
  ASSERT_EQ(sandbox::run(prefix + PONTIL_RUN_NETWORKD + " " + dir_ + " v1"), 0)
      << sandbox::capture("cat " + dir_ + "/networkd.log");
  EXPECT_EQ(static_addresses(prefix), expected_addresses) << all;
  EXPECT_EQ(static_entries(prefix), std::set<std::string>{}) << all;
}

TEST_F(AddressesAndEntries, NetworkManagerReadsTheAddressesAndItsDhcp) {
  if (!*PONTIL_NM_KEYFILE_READ)
    GTEST_SKIP() << "built without libnm, NetworkManager's keyfile parser";
  const export_result result = saved(export_format::nm);
  ASSERT_EQ(result.files.size(), 2u);
  EXPECT_TRUE(has_comment(result.files[1].text, "# v1: static entry 02:00:00:00:00:01"))
      << result.files[1].text;
  EXPECT_TRUE(has_comment(result.files[0].text, "# br0: address 2001:db8:1::5/64"))
      << result.files[0].text;
  const std::string answer = sandbox::capture(std::string(PONTIL_NM_KEYFILE_READ) + " '" + dir_ +
                                              "/" + result.files[0].name + "' 2>&1");
  ASSERT_EQ(answer.find("Error"), std::string::npos) << answer;
  const auto values = keyfile_values(answer);
  EXPECT_EQ(nm_value(values, "ipv4 method"), "auto") << answer;
  EXPECT_EQ(nm_value(values, "ipv6 method"), "manual") << answer;
  std::set<std::string> read;
  for (const char *key :
       {"ipv4 address1", "ipv4 address2", "ipv4 address3", "ipv6 address1", "ipv6 address2"})
    if (values.count(key)) read.insert(values.at(key));
  EXPECT_EQ(read, expected_addresses) << answer;
}

}  // namespace

int main(int argc, char **argv) { return sandbox::gtest_main(argc, argv); }
