// The bridge layer on a kernel with VLAN filtering, bonding and multiple spanning trees, run
// inside Debian's own kernel (scripts/vm-run), each case in a network namespace of its own
// with iproute2 there as the oracle. A case whose feature the kernel lacks is skipped with
// the reason.
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bridge_sandbox.h"
#include "bridgelib.h"
#include "change_route.h"
#include "changes.h"
#include "gtest_main.h"
#include "helper_client.h"
#include "kernel_view.h"
#include "privilege.h"

namespace {

using kernel_view::json;

std::string capable_helper;

void sh(const std::string &command) { sandbox::must(command); }

bool kernel_takes(const std::string &command) {
  return sandbox::run(command + " 2>/dev/null") == 0;
}

int index_of(const std::string &name) { return int(if_nametoindex(name.c_str())); }

// One link message, which asks for an acknowledgement, and the kernel's answer over libmnl:
// 0 when acknowledged, else the errno value; each record before the acknowledgement goes to
// on_record.
int ask_kernel(const std::function<void(nlmsghdr *)> &build, mnl_cb_t on_record, void *data) {
  mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl) return errno;
  int result = mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0 ? errno : 0;
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr *h = mnl_nlmsg_put_header(buffer.data());
  h->nlmsg_seq = 1;
  build(h);
  if (result == 0 && mnl_socket_sendto(nl, h, h->nlmsg_len) < 0) result = errno;
  for (int run = MNL_CB_OK; result == 0 && run > MNL_CB_STOP;) {
    const ssize_t got = mnl_socket_recvfrom(nl, buffer.data(), buffer.size());
    run = got < 0 ? MNL_CB_ERROR
                  : mnl_cb_run(buffer.data(), size_t(got), 1, mnl_socket_get_portid(nl), on_record,
                               data);
    if (run == MNL_CB_ERROR) result = errno;
  }
  mnl_socket_close(nl);
  return result;
}

void link_header(nlmsghdr *h, uint16_t type, uint16_t flags, int ifindex) {
  h->nlmsg_type = type;
  h->nlmsg_flags = NLM_F_REQUEST | flags;
  auto *link = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = ifindex;
}

// BR_BOOLOPT_MST_ENABLE through IFLA_BR_MULTI_BOOLOPT: iproute2 6.1 has no word for it.
int set_mst(const std::string &bridge, bool on) {
  return ask_kernel(
      [&](nlmsghdr *h) {
        link_header(h, RTM_NEWLINK, NLM_F_ACK, index_of(bridge));
        nlattr *info = mnl_attr_nest_start(h, IFLA_LINKINFO);
        mnl_attr_put_strz(h, IFLA_INFO_KIND, "bridge");
        nlattr *data = mnl_attr_nest_start(h, IFLA_INFO_DATA);
        const br_boolopt_multi options = {on ? 1u << BR_BOOLOPT_MST_ENABLE : 0,
                                          1u << BR_BOOLOPT_MST_ENABLE};
        mnl_attr_put(h, IFLA_BR_MULTI_BOOLOPT, sizeof options, &options);
        mnl_attr_nest_end(h, data);
        mnl_attr_nest_end(h, info);
      },
      nullptr, nullptr);
}

int boolopts_in_data(const nlattr *a, void *options) {
  if (mnl_attr_get_type(a) == IFLA_BR_MULTI_BOOLOPT &&
      mnl_attr_validate2(a, MNL_TYPE_BINARY, sizeof(br_boolopt_multi)) == 0) {
    br_boolopt_multi reported;
    std::memcpy(&reported, mnl_attr_get_payload(a), sizeof reported);
    *static_cast<long *>(options) = reported.optval;
  }
  return MNL_CB_OK;
}

int boolopts_in_info(const nlattr *a, void *options) {
  if (mnl_attr_get_type(a) == IFLA_INFO_DATA) mnl_attr_parse_nested(a, boolopts_in_data, options);
  return MNL_CB_OK;
}

int boolopts_in_link(const nlattr *a, void *options) {
  if (mnl_attr_get_type(a) == IFLA_LINKINFO) mnl_attr_parse_nested(a, boolopts_in_info, options);
  return MNL_CB_OK;
}

int boolopts_of_record(const nlmsghdr *h, void *options) {
  return mnl_attr_parse(h, sizeof(ifinfomsg), boolopts_in_link, options);
}

// The bridge's boolean options as its link record reports them; -1 where it reports none.
long reported_boolopts(const std::string &bridge) {
  long options = -1;
  const int failed =
      ask_kernel([&](nlmsghdr *h) { link_header(h, RTM_GETLINK, NLM_F_ACK, index_of(bridge)); },
                 boolopts_of_record, &options);
  return failed ? -1 : options;
}

class VmKernel : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sandbox::enter_bridge_case(), ""); }
  void TearDown() override { sandbox::release_bridge_layer(); }
};

// iproute2 sets and reads VLAN filtering and the bridge's own VLANs; the layer, which reads
// whether the kernel has VLAN filtering from what it reports, says so for both bridges. On a
// kernel that refuses VLAN filtering (EOPNOTSUPP) the layer says that.
TEST_F(VmKernel, BridgeFiltersByVlanAsTheLayerReads) {
  sh("ip link add brp type bridge");
  if (!kernel_takes("ip link add brv type bridge vlan_filtering 1")) {
    ASSERT_EQ(sandbox::restart_bridge_layer(), 0);
    ASSERT_NE(br_find_bridge("brp"), nullptr);
    EXPECT_FALSE(br_find_bridge("brp")->settings.vlan_filtering_supported);
    GTEST_SKIP() << "this kernel has no VLAN filtering, as the bridge layer says";
  }
  sh("bridge vlan add dev brv vid 10 self");
  EXPECT_EQ(
      kernel_view::ip_links("dev brv")[0]["linkinfo"]["info_data"]["vlan_filtering"].integer(), 1);
  const json vlans = kernel_view::parse_json(sandbox::capture("bridge -j vlan show dev brv"));
  bool has_10 = false;
  for (const json &v : vlans[0]["vlans"].items) has_10 = has_10 || v["vlan"].integer() == 10;
  EXPECT_TRUE(has_10) << "bridge vlan show lists no VLAN 10 on brv";

  ASSERT_EQ(sandbox::restart_bridge_layer(), 0);
  const bridge *filtering = br_find_bridge("brv"), *plain = br_find_bridge("brp");
  ASSERT_NE(filtering, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(filtering->settings.vlan_filtering_supported);
  EXPECT_TRUE(filtering->settings.vlan_filtering);
  EXPECT_TRUE(plain->settings.vlan_filtering_supported);
  EXPECT_FALSE(plain->settings.vlan_filtering);
}

TEST_F(VmKernel, BondTakesAVethAsItsPort) {
  if (!kernel_takes("ip link add bond0 type bond")) GTEST_SKIP() << "this kernel has no bonding";
  sandbox::make_veth({.end = "v0", .peer = "v0p", .master = "bond0"});
  const json link = kernel_view::ip_links("dev v0")[0];
  EXPECT_EQ(link["master"].text, "bond0");
  EXPECT_EQ(link["linkinfo"]["info_slave_kind"].text, "bond");
}

// MST goes on and off on a bridge that filters by VLAN, and its link record says so.
TEST_F(VmKernel, MultipleSpanningTreesGoOnAndOffThroughNetlink) {
  if (!kernel_takes("ip link add brv type bridge vlan_filtering 1"))
    GTEST_SKIP() << "this kernel has no VLAN filtering, and so no MST";
  constexpr long mst = 1L << BR_BOOLOPT_MST_ENABLE;
  const long before = reported_boolopts("brv");
  ASSERT_NE(before, -1) << "the bridge's record has no IFLA_BR_MULTI_BOOLOPT";
  if (before & mst) FAIL() << "a new bridge has MST on";
  const int on = set_mst("brv", true);
  // A kernel from before MST (5.18) refuses the option it does not know.
  if (on == EINVAL || on == EOPNOTSUPP)
    GTEST_SKIP() << "this kernel has no MST: " << std::strerror(on);
  ASSERT_EQ(on, 0) << std::strerror(on);
  EXPECT_EQ(reported_boolopts("brv") & mst, mst);
  ASSERT_EQ(set_mst("brv", false), 0);
  EXPECT_EQ(reported_boolopts("brv") & mst, 0);
}

// A port request on a port that left its bridge for a bond after the request's check and
// before its request: refused, the port as it was. The move comes between the request's
// first reading of the kernel (prepare_change) and the second one after its log line
// (recheck_change), as the helper makes them; iproute2 shows what the kernel holds.
struct port_request {
  const char *name;
  uint8_t kind;
  uint32_t value;  // unlike what the port holds
};

const port_request port_requests[] = {
    {"path_cost", bridge_helper::set_path_cost, 250},
    {"port_priority", bridge_helper::set_port_priority, 40},
    {"learning", bridge_helper::set_learning, 0},
    {"hairpin", bridge_helper::set_hairpin, 1},
    // The kernel takes IFF_UP on any link, master or none; only the second reading of the
    // port's master, right before the request, refuses it.
    {"port_down", bridge_helper::set_port_up, 0},
};

class PortMovedIntoABond : public VmKernel, public testing::WithParamInterface<port_request> {};

std::string port_as_the_kernel_holds(const std::string &name) {
  return sandbox::capture("ip -d -j link show dev " + name) +
         sandbox::capture("bridge -d -j link show");
}

TEST_P(PortMovedIntoABond, BetweenItsCheckAndItsRequestIsRefused) {
  const port_request &c = GetParam();
  if (!kernel_takes("ip link add bond0 up type bond")) GTEST_SKIP() << "this kernel has no bonding";
  sh("ip link add br0 up type bridge");
  sandbox::make_veth({.end = "v0", .peer = "v0p", .master = "br0", .up = true});
  const bridge_helper::request r =
      br_change_request(c.kind, index_of("br0"), index_of("v0"), c.value);
  const bridge_helper::kind_entry *entry = bridge_helper::entry_of(r.kind);
  ASSERT_NE(entry, nullptr);

  std::string held;
  bridge_helper::kernel_answer answer = {};
  const int checked = br_on_own_route([&](bridge_helper::netlink_route *route) {
    bridge_helper::prepared_change p;
    bridge_helper::prepare_change(r, *entry, route, &p);
    if (p.refusal != 0) return p.refusal;
    sh("ip link set v0 nomaster && ip link set v0 down && ip link set v0 master bond0");
    held = port_as_the_kernel_holds("v0");
    answer.error = bridge_helper::recheck_change(r, *entry, route, p);
    if (answer.error == 0) answer = bridge_helper::make_change(p, route);
    return 0;
  });
  ASSERT_EQ(checked, 0) << "refused before the move: " << std::strerror(checked);
  EXPECT_NE(answer.error, 0) << "the request was made on a bond's port";
  EXPECT_EQ(port_as_the_kernel_holds("v0"), held);
  EXPECT_EQ(kernel_view::ip_links("dev v0")[0]["master"].text, "bond0");
}

INSTANTIATE_TEST_SUITE_P(Requests, PortMovedIntoABond, testing::ValuesIn(port_requests),
                         [](const testing::TestParamInfo<port_request> &request) {
                           return std::string(request.param.name);
                         });

// The same through the helper, for a caller whose model still shows the port on its bridge:
// the helper refuses it (EINVAL, no port of that bridge) and logs the refusal.
TEST_F(VmKernel, TheHelperRefusesARequestForABridgePortNowInABond) {
  if (!kernel_takes("ip link add bond0 up type bond")) GTEST_SKIP() << "this kernel has no bonding";
  sh("ip link add br0 up type bridge");
  sandbox::make_veth({.end = "v0", .peer = "v0p", .master = "br0", .up = true});
  const int br0 = index_of("br0"), v0 = index_of("v0");
  sh("ip link set v0 nomaster && ip link set v0 down && ip link set v0 master bond0");
  const std::string held = port_as_the_kernel_holds("v0");
  const std::string got = sandbox::in_test_child([&] {
    int listener = -1;
    std::string why = sandbox::private_dev_log(&listener);
    if (why.empty()) why = sandbox::become_user(true);
    if (!why.empty()) return why;
    setenv("PONTIL_HELPER", capable_helper.c_str(), 1);
    sandbox::log_reader log(listener);
    if (sandbox::restart_bridge_layer() != 0) return std::string("no bridge layer");
    struct bridge looked_up = {};
    looked_up.ifindex = br0;
    struct port stale = {};
    stale.ifindex = v0;
    stale.parent = &looked_up;
    std::string results = "path cost " + std::to_string(br_set_path_cost(&stale, 250)) +
                          ", learning " +
                          std::to_string(br_set_port_flag(&stale, BR_PORT_LEARNING, 0));
    br_helper_stop();
    log.stop();
    int refusals = 0;
    for (const std::string &line : log.lines())
      refusals += line.find("(index " + std::to_string(v0) + ")") != std::string::npos &&
                  line.find("refused: " + std::string(std::strerror(EINVAL))) != std::string::npos;
    return results + ", refusals logged " + std::to_string(refusals);
  });
  EXPECT_EQ(got, "path cost " + std::to_string(EINVAL) + ", learning " + std::to_string(EINVAL) +
                     ", refusals logged 2");
  EXPECT_EQ(port_as_the_kernel_holds("v0"), held);
}

}  // namespace

int main(int argc, char **argv) {
  const sandbox::helper_copy capable(HELPER_BINARY);
  capable_helper = capable.path;
  return sandbox::gtest_main(argc, argv, capable.why);
}
