// The bridge layer's reading of VLANs against iproute2, each case in a network namespace of
// its own. Run twice: on this host, whose kernel may have no VLAN filtering, and inside
// Debian's own kernel (scripts/vm-run), which has it; each case skips on the kernel that
// cannot show it, with the reason.
#include "vlans.h"

#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bridge_sandbox.h"
#include "gtest_main.h"
#include "kernel_view.h"

namespace {

using kernel_view::json;

void sh(const std::string &command) { sandbox::must(command); }

bool kernel_takes(const std::string &command) {
  return sandbox::run(command + " 2>/dev/null") == 0;
}

int index_of(const std::string &name) { return int(if_nametoindex(name.c_str())); }

// One VLAN of a member as both sides are turned into: its number, PVID and untagged.
struct single {
  int vlan;
  bool pvid, untagged;
  bool operator==(const single &) const = default;
};

// Each member's VLANs, one by one, by name: how the layer's ranges and iproute2's entries
// (compressed or not) compare.
using members = std::map<std::string, std::vector<single>>;

// Runs of consecutive VLANs with the same flags, as text: what a failure shows.
std::string runs(const std::vector<single> &vlans) {
  std::string text;
  for (size_t i = 0; i < vlans.size();) {
    size_t end = i;
    while (end + 1 < vlans.size() && vlans[end + 1].vlan == vlans[end].vlan + 1 &&
           vlans[end + 1].pvid == vlans[i].pvid && vlans[end + 1].untagged == vlans[i].untagged)
      ++end;
    text.append(" ").append(std::to_string(vlans[i].vlan));
    if (end > i) text.append("-").append(std::to_string(vlans[end].vlan));
    if (vlans[i].pvid) text.append(" PVID");
    if (vlans[i].untagged) text.append(" Untagged");
    text.append(",");
    i = end + 1;
  }
  return text;
}

std::string shown(const members &all) {
  std::string text;
  for (const auto &[name, vlans] : all)
    text.append(name).append(":").append(runs(vlans)).append("\n");
  return text;
}

// A member without VLANs is listed by neither.
void add_member(const br_vlan_member &member, members *all) {
  if (member.vlans.empty()) return;
  std::vector<single> &vlans = (*all)[member.ifname];
  for (const br_vlan_range &r : member.vlans)
    for (int vlan = r.first; vlan <= r.last; ++vlan) vlans.push_back({vlan, r.pvid, r.untagged});
}

members as_the_layer_reads(const br_bridge_vlans &read) {
  members all;
  add_member(read.bridge, &all);
  for (const br_vlan_member &port : read.ports) add_member(port, &all);
  return all;
}

bool has_flag(const json &entry, const std::string &flag) {
  for (const json &f : entry["flags"].items)
    if (f.text == flag) return true;
  return false;
}

// `bridge -d -j vlan show`, which lists every bridge's members: those of this bridge, and
// the bridge itself, are the ones whose link has it as master or is it.
members as_iproute2_shows(const std::string &bridge) {
  std::vector<std::string> names = {bridge};
  for (const json &link : kernel_view::ip_links("master " + bridge).items)
    names.push_back(link["ifname"].text);
  members all;
  const json shown_vlans = kernel_view::parse_json(sandbox::capture("bridge -d -j vlan show"));
  for (const json &member : shown_vlans.items) {
    if (std::find(names.begin(), names.end(), member["ifname"].text) == names.end()) continue;
    std::vector<single> &vlans = all[member["ifname"].text];
    for (const json &entry : member["vlans"].items) {
      const long last = entry["vlanEnd"].kind == json::null ? entry["vlan"].integer()
                                                            : entry["vlanEnd"].integer();
      for (long vlan = entry["vlan"].integer(); vlan <= last; ++vlan)
        vlans.push_back({int(vlan), has_flag(entry, "PVID"), has_flag(entry, "Egress Untagged")});
    }
  }
  return all;
}

br_bridge_vlans read_vlans(const std::string &bridge) {
  br_bridge_vlans read;
  const int result = br_read_vlans(index_of(bridge), &read);
  EXPECT_EQ(result, 0) << std::strerror(result);
  return read;
}

void expect_as_iproute2(const std::string &bridge, const std::string &when) {
  EXPECT_EQ(shown(as_the_layer_reads(read_vlans(bridge))), shown(as_iproute2_shows(bridge)))
      << when;
}

class Vlans : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sandbox::enter_bridge_case(), ""); }
  void TearDown() override { sandbox::release_bridge_layer(); }

  // br0 filtering by VLAN (with these options) and its ports v0 and v1; skips where the
  // kernel refuses VLAN filtering.
  void make_filtering_bridge(const std::string &options = "") {
    if (!kernel_takes("ip link add br0 type bridge vlan_filtering 1 " + options))
      GTEST_SKIP() << "this kernel has no VLAN filtering";
    sandbox::make_veth({.end = "v0", .peer = "v0p", .master = "br0"});
    sandbox::make_veth({.end = "v1", .peer = "v1p", .master = "br0"});
  }
};

// A kernel without VLAN filtering reports no VLAN protocol: the layer says so, and reads
// nothing.
TEST_F(Vlans, AKernelWithoutFilteringIsNotSupported) {
  sh("ip link add br0 type bridge");
  if (kernel_takes("ip link set br0 type bridge vlan_filtering 1"))
    GTEST_SKIP() << "this kernel has VLAN filtering";
  br_bridge_vlans read;
  read.ports.resize(1);
  EXPECT_EQ(br_read_vlans(index_of("br0"), &read), EOPNOTSUPP);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_TRUE(read.ports.empty());
}

TEST_F(Vlans, AnIndexThatIsNoBridgesIsNoDevice) {
  sandbox::make_veth({.end = "v0", .peer = "v0p"});
  br_bridge_vlans read;
  EXPECT_EQ(br_read_vlans(index_of("v0"), &read), ENODEV);
}

// The bridge's options beside its VLANs, as `ip -d -j link show` gives them.
TEST_F(Vlans, BridgeOptionsAreAsIpShows) {
  struct options_case {
    const char *options;
    bool filtering;
    uint16_t protocol, default_pvid;
  };
  const options_case cases[] = {
      {"vlan_filtering 1", true, ETH_P_8021Q, 1},
      {"vlan_filtering 0 vlan_default_pvid 7", false, ETH_P_8021Q, 7},
      {"vlan_filtering 1 vlan_protocol 802.1ad vlan_default_pvid 0", true, ETH_P_8021AD, 0},
  };
  if (!kernel_takes("ip link add brv type bridge vlan_filtering 1"))
    GTEST_SKIP() << "this kernel has no VLAN filtering";
  for (const options_case &c : cases) {
    SCOPED_TRACE(c.options);
    sh(std::string("ip link add br0 type bridge ") + c.options);
    sandbox::make_veth({.end = "v0", .peer = "v0p", .master = "br0"});
    const br_bridge_vlans read = read_vlans("br0");
    const json data = kernel_view::ip_links("dev br0")[0]["linkinfo"]["info_data"];
    EXPECT_EQ(read.filtering, c.filtering);
    EXPECT_EQ(read.filtering, data["vlan_filtering"].integer() == 1);
    EXPECT_EQ(read.protocol, c.protocol);
    EXPECT_EQ(data["vlan_protocol"].text, c.protocol == ETH_P_8021AD ? "802.1ad" : "802.1Q");
    EXPECT_EQ(read.default_pvid, c.default_pvid);
    EXPECT_EQ(read.default_pvid, data["vlan_default_pvid"].integer());
    ASSERT_EQ(read.ports.size(), 1u);
    EXPECT_STREQ(read.ports[0].ifname, "v0");
    // A new port takes the default PVID, untagged; with none it has no VLAN at all.
    const std::vector<br_vlan_range> expected =
        c.default_pvid ? std::vector<br_vlan_range>{{c.default_pvid, c.default_pvid, true, true}}
                       : std::vector<br_vlan_range>{};
    ASSERT_EQ(read.ports[0].vlans.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(read.ports[0].vlans[i].first, expected[i].first);
      EXPECT_EQ(read.ports[0].vlans[i].pvid, expected[i].pvid);
    }
    expect_as_iproute2("br0", c.options);
    sh("ip link del br0 && ip link del v0");
  }
}

// Singles and ranges, on the ports and on the bridge itself, then PVID moves and untagged
// changes that split and join the kernel's ranges; each step read against iproute2.
TEST_F(Vlans, SinglesRangesPvidAndUntaggedAreAsBridgeShows) {
  make_filtering_bridge();
  if (IsSkipped()) return;
  struct step {
    const char *what;
    std::vector<std::string> commands;
  };
  const step steps[] = {
      {"singles and ranges",
       {"vlan add dev v0 vid 10", "vlan add dev v0 vid 20-30 untagged",
        "vlan add dev v0 vid 100 pvid untagged", "vlan add dev v1 vid 2-4094",
        "vlan del dev v1 vid 1"}},
      {"the bridge's own VLANs",
       {"vlan add dev br0 vid 10 self", "vlan add dev br0 vid 200-300 self untagged",
        "vlan del dev br0 vid 1 self"}},
      {"a PVID moved into a range", {"vlan add dev v0 vid 25 pvid untagged"}},
      {"a PVID moved to a tagged VLAN", {"vlan add dev v0 vid 10 pvid"}},
      {"a PVID on a port with every VLAN", {"vlan add dev v1 vid 4094 pvid"}},
      {"untagged changes", {"vlan add dev v0 vid 22", "vlan add dev v1 vid 100-200 untagged"}},
      {"a range joined again", {"vlan add dev v0 vid 20-30 untagged"}},
      {"VLANs removed", {"vlan del dev v1 vid 2-1000", "vlan del dev br0 vid 250 self"}},
  };
  for (const step &s : steps) {
    ASSERT_EQ(sandbox::run_batch("bridge", s.commands), 0) << s.what;
    expect_as_iproute2("br0", s.what);
  }
  const br_bridge_vlans read = read_vlans("br0");
  ASSERT_EQ(read.bridge.vlans.size(), 3u) << "the bridge's own: 10, 200-249, 251-300";
  EXPECT_EQ(read.bridge.vlans[1].first, 200);
  EXPECT_EQ(read.bridge.vlans[1].last, 249);
  EXPECT_TRUE(read.bridge.vlans[1].untagged);
}

// A port's 4,094 VLANs, every one a single (the flags alternate), take more than the 32 KiB
// of a usual part of the dump: they are read whole, beside another port's range.
TEST_F(Vlans, EveryVlanAsASingleIsReadWhole) {
  make_filtering_bridge();
  if (IsSkipped()) return;
  std::vector<std::string> lines = {"vlan add dev v0 vid 1-4094", "vlan add dev v1 vid 1-4094"};
  for (int vlan = 1; vlan <= 4094; vlan += 2)
    lines.push_back("vlan add dev v0 vid " + std::to_string(vlan) + " untagged");
  ASSERT_EQ(sandbox::run_batch("bridge", lines), 0);
  const br_bridge_vlans read = read_vlans("br0");
  ASSERT_EQ(read.ports.size(), 2u);
  EXPECT_EQ(read.ports[0].vlans.size(), 4094u);
  ASSERT_EQ(read.ports[1].vlans.size(), 1u);
  EXPECT_EQ(read.ports[1].vlans[0].first, 1);
  EXPECT_EQ(read.ports[1].vlans[0].last, 4094);
  expect_as_iproute2("br0", "4,094 singles");
}

// Another bridge's members are not this one's.
TEST_F(Vlans, OnlyThisBridgesMembersAreRead) {
  make_filtering_bridge();
  if (IsSkipped()) return;
  sh("ip link add br1 type bridge vlan_filtering 1");
  sandbox::make_veth({.end = "w0", .peer = "w0p", .master = "br1"});
  sh("bridge vlan add dev w0 vid 5");
  const br_bridge_vlans read = read_vlans("br1");
  ASSERT_EQ(read.ports.size(), 1u);
  EXPECT_STREQ(read.ports[0].ifname, "w0");
  EXPECT_STREQ(read.bridge.ifname, "br1");
  expect_as_iproute2("br1", "br1 beside br0");
}

}  // namespace

int main(int argc, char **argv) { return sandbox::gtest_main(argc, argv); }
