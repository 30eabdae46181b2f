// Tests of the layer's requests and failure paths against a scripted kernel behind the seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridgelib.h"
#include "fdb_reading.h"
#include "helper_client.h"
#include "kernel_clock.h"
#include "kernel_records.h"
#include "protocol.h"
#include "rtnetlink.h"
#include "sandbox.h"
#include "system_calls.h"

namespace {

// One request as the kernel saw it.
struct request {
  unsigned long ioctl;
  std::string device;  // per-bridge requests only
  std::vector<unsigned long> words;
  std::string name_buffer;  // the 16 bytes of a name-carrying command
};

// One interface name or index lookup as the kernel saw it, on descriptor fd.
struct lookup {
  int fd;
  unsigned long ioctl;
  std::string name;  // asked by SIOCGIFINDEX
  int ifindex;       // asked by SIOCGIFNAME
};

// What rtnetlink answers for a bridge: its attributes, or an error.
struct fake_link {
  std::string name;
  std::string kind = "bridge";
  uint64_t bridge_id;
  uint32_t forward_delay;  // 1/100 s, like the other two
  uint32_t hello_time;
  uint32_t max_age;
  bool with_forward_delay = true;
  int error = 0;             // answered as NLMSG_ERROR when set
  int answered_ifindex = 0;  // 0: the one asked for
  size_t padding = 0;        // bytes of an attribute nobody reads
  uint8_t querier = 0;       // IFLA_BR_MCAST_QUERIER
};

struct fake_bridge {
  int ifindex;
  std::string name;
  std::map<int, int> ports;  // port number -> interface index
  __bridge_info raw;
  fake_link link;
};

// What the kernel answers a change message: an acknowledgement with this error (0 for
// success) and these words, the request's header echoed alone unless uncapped; and datagrams
// that answer nothing (another sequence number) queued first, or nothing at all.
struct change_answer {
  int error = 0;
  std::string words;
  bool uncapped = false;
  int strays = 0;
  bool none = false;
  size_t padding = 0;  // bytes of an attribute nobody reads
};

// One rtnetlink request as the kernel saw it.
struct link_request {
  uint16_t type;
  uint16_t flags;
  uint8_t family;
  int ifindex;
  std::string kind = {};  // a dump's filter: IFLA_LINKINFO { IFLA_INFO_KIND }
};

// One forwarding-table dump request as the kernel saw it.
struct neigh_request {
  uint16_t type;
  uint16_t flags;
  ndmsg header;
  std::map<unsigned, std::vector<unsigned char>> attributes;
};

// A scripted kernel: a few bridges, interface names, and failures to inject.
struct fake_kernel {
  int version = BRCTL_VERSION;
  std::vector<fake_bridge> bridges;
  std::map<int, std::string> names;               // every interface, bridges and ports
  std::vector<lookup> lookups;                    // on a socket, apart from the bridge requests
  int library_lookups = 0;                        // through the C library
  std::vector<link_request> link_requests;        // RTM_GETLINK, for the times and before a change
  std::vector<link_request> link_dumps;           // RTM_GETLINK dumps, filters heeded
  int link_dump_error = 0;                        // answers a link dump when set
  std::set<int> hairpin;                          // ports in hairpin mode
  std::map<int, int> listed_master;               // a port the dump lists on another master
  std::deque<std::vector<unsigned char>> queued;  // datagrams on the netlink socket
  // Datagrams from another port id, ahead of the kernel's, as one sent to the socket before
  // its connect would be.
  std::deque<std::vector<unsigned char>> forged;
  int netlink_socket_error = 0;
  int connect_error = 0;
  bool connected = false;     // the netlink socket, to the kernel
  int unconnected_sends = 0;  // requests sent on a netlink socket not connected to it
  int netlink_option_error = 0;
  int strict_checks = 0;              // NETLINK_GET_STRICT_CHK asked on
  bool strict_check_missing = false;  // a kernel older than strict checking
  std::vector<neigh_request> neigh_requests;
  std::vector<std::vector<unsigned char>> dump;  // the datagrams that answer a dump request
  std::vector<unsigned char> entry;  // the answer to one address asked; none: ENOENT
  int send_error = 0;
  int open_netlink_sockets = 0;
  std::set<int> up;                  // interfaces whose link is up
  std::vector<std::string> changes;  // every change message, as rendered_change writes it
  change_answer answer;              // what a change gets back
  std::vector<__fdb_entry> fdb;
  std::vector<request> requests;
  unsigned long fail_command = ~0ul;  // the command whose nth request fails
  int fail_nth = 0;
  int fail_errno = 0;
  int failing_allocation = 0;  // 1 for the first, 0 for none
  int allocations = 0;
  std::set<void *> live;
  std::vector<void *> released;
  int frees = 0;
  int bad_frees = 0;
  int seen[32] = {};
};

fake_kernel *kernel;

fake_bridge *bridge_named(const std::string &name) {
  for (fake_bridge &b : kernel->bridges)
    if (b.name == name) return &b;
  return nullptr;
}

int fail(int error) {
  errno = error;
  return -1;
}

int answer_system_wide(unsigned long *args) {
  switch (args[0]) {
    case BRCTL_GET_VERSION:
      return kernel->version;
    case BRCTL_GET_BRIDGES: {
      // Like the kernel: room for 2048 or more is refused, and it fills what room there is.
      if (args[2] >= 2048) return fail(ENOMEM);
      int *out = reinterpret_cast<int *>(args[1]);
      int n = 0;
      for (const fake_bridge &b : kernel->bridges)
        if (n < int(args[2])) out[n++] = b.ifindex;
      return n;
    }
    default:
      return 0;
  }
}

int answer_device(const std::string &device, unsigned long *args) {
  fake_bridge *b = bridge_named(device);
  if (!b) return fail(ENODEV);
  switch (args[0]) {
    case BRCTL_GET_BRIDGE_INFO:
      std::memcpy(reinterpret_cast<void *>(args[1]), &b->raw, sizeof b->raw);
      return 0;
    case BRCTL_GET_PORT_LIST: {
      // Like the kernel: word 2 is the room (0 for 256, at most BR_MAX_PORTS), every entry
      // of it written, and the room is the answer.
      int room = args[2] == 0 ? 256 : int(std::min(args[2], 1024ul));
      int *out = reinterpret_cast<int *>(args[1]);
      std::fill(out, out + room, 0);
      for (auto [number, ifindex] : b->ports)
        if (number < room) out[number] = ifindex;
      return room;
    }
    case BRCTL_GET_PORT_INFO: {
      __port_info info = {};
      info.port_id = uint16_t(0x8000 | args[2]);
      info.path_cost = 100;
      std::memcpy(reinterpret_cast<void *>(args[1]), &info, sizeof info);
      return 0;
    }
    case BRCTL_GET_FDB_ENTRIES: {
      // Like the kernel: at most 256 per request whatever is asked.
      size_t first = args[3], n = 0;
      auto *out = reinterpret_cast<__fdb_entry *>(args[1]);
      for (size_t i = first; i < kernel->fdb.size() && n < args[2] && n < 256; ++i)
        out[n++] = kernel->fdb[i];
      return int(n);
    }
    default:
      return 0;
  }
}

bool injected_failure(unsigned long command) {
  if (command >= 32) return false;
  int nth = ++kernel->seen[command];
  return command == kernel->fail_command && nth == kernel->fail_nth;
}

// Like the kernel: the name field is read as IFNAMSIZ bytes, the last made zero.
int answer_lookup(int fd, unsigned long op, ifreq *ifr) {
  ifr->ifr_name[IFNAMSIZ - 1] = '\0';
  const bool by_index = op == SIOCGIFNAME;
  kernel->lookups.push_back(
      {fd, op, by_index ? "" : ifr->ifr_name, by_index ? ifr->ifr_ifindex : 0});
  for (auto &[ifindex, name] : kernel->names) {
    if (by_index ? ifindex != ifr->ifr_ifindex : name != ifr->ifr_name) continue;
    std::strncpy(ifr->ifr_name, name.c_str(), IFNAMSIZ);
    ifr->ifr_ifindex = ifindex;
    return 0;
  }
  return fail(ENODEV);
}

int fake_ioctl(int fd, unsigned long op, void *argument) {
  if (op == SIOCGIFNAME || op == SIOCGIFINDEX)
    return answer_lookup(fd, op, static_cast<ifreq *>(argument));
  request r{op, "", {}, ""};
  unsigned long *args;
  if (op == SIOCDEVPRIVATE) {
    auto *ifr = static_cast<ifreq *>(argument);
    r.device = std::string(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
    args = reinterpret_cast<unsigned long *>(ifr->ifr_data);
    r.words.assign(args, args + 4);
  } else {
    args = static_cast<unsigned long *>(argument);
    r.words.assign(args, args + 3);
    if (args[0] == BRCTL_ADD_BRIDGE || args[0] == BRCTL_DEL_BRIDGE)
      r.name_buffer.assign(reinterpret_cast<const char *>(args[1]), IFNAMSIZ);
  }
  kernel->requests.push_back(r);
  if (injected_failure(args[0])) return fail(kernel->fail_errno);
  return op == SIOCDEVPRIVATE ? answer_device(r.device, args) : answer_system_wide(args);
}

char *fake_indextoname(unsigned int ifindex, char *name) {
  ++kernel->library_lookups;
  auto it = kernel->names.find(int(ifindex));
  if (it == kernel->names.end()) return nullptr;
  std::strncpy(name, it->second.c_str(), IFNAMSIZ);
  return name;
}

unsigned int fake_nametoindex(const char *name) {
  ++kernel->library_lookups;
  for (auto &[ifindex, n] : kernel->names)
    if (n == name) return unsigned(ifindex);
  return 0;
}

void *counting_calloc(size_t count, size_t size) {
  if (++kernel->allocations == kernel->failing_allocation) return nullptr;
  void *block = calloc(count, size);
  kernel->live.insert(block);
  return block;
}

// Released blocks are kept until the test ends, so a second release of one, or a walk
// through it, is counted instead of crashing.
void counting_free(void *block) {
  if (kernel->live.erase(block) == 0) {
    ++kernel->bad_frees;
    return;
  }
  ++kernel->frees;
  kernel->released.push_back(block);
}

constexpr int netlink_fd = 4;

// The helper channel's real sockets, numbered above any the scripted kernel fakes, so that
// send, recvfrom and close reach them.
std::set<int> channel_ends;

int moved_high(int fd) {
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 64);
  close(fd);
  return high;
}

int channel_socketpair(int domain, int type, int protocol, int fds[2]) {
  if (socketpair(domain, type, protocol, fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    fds[i] = moved_high(fds[i]);
    channel_ends.insert(fds[i]);
  }
  return 0;
}

bool is_channel(int fd) { return channel_ends.count(fd) != 0; }

// Appends one attribute; returns where it starts, so that a nest can be closed later.
size_t put_attribute(std::vector<unsigned char> &out, unsigned type, const void *data,
                     size_t size) {
  const size_t start = out.size();
  rtattr header = {uint16_t(RTA_LENGTH(size)), uint16_t(type)};
  out.resize(start + RTA_SPACE(size));
  std::memcpy(out.data() + start, &header, sizeof header);
  if (size) std::memcpy(out.data() + start + RTA_LENGTH(0), data, size);
  return start;
}

void put_u32(std::vector<unsigned char> &out, unsigned type, uint32_t value) {
  put_attribute(out, type, &value, sizeof value);
}

void put_string(std::vector<unsigned char> &out, unsigned type, const std::string &text) {
  put_attribute(out, type, text.c_str(), text.size() + 1);
}

// The kernel marks nests, which a reader must see through.
size_t begin_nest(std::vector<unsigned char> &out, unsigned type) {
  return put_attribute(out, type | NLA_F_NESTED, nullptr, 0);
}

void end_nest(std::vector<unsigned char> &out, size_t start) {
  uint16_t length = uint16_t(out.size() - start);
  std::memcpy(out.data() + start, &length, sizeof length);
}

std::vector<unsigned char> message(uint16_t type, const void *body, size_t size,
                                   uint32_t sequence = 1) {
  std::vector<unsigned char> out(NLMSG_SPACE(size));
  nlmsghdr header = {uint32_t(NLMSG_LENGTH(size)), type, 0, sequence, 0};
  std::memcpy(out.data(), &header, sizeof header);
  if (size) std::memcpy(out.data() + NLMSG_HDRLEN, body, size);
  return out;
}

void finish(std::vector<unsigned char> &out) {
  uint32_t length = uint32_t(out.size());
  std::memcpy(out.data(), &length, sizeof length);
}

std::vector<unsigned char> error_answer(int error, uint32_t sequence = 1) {
  nlmsgerr body = {-error, {}};
  return message(NLMSG_ERROR, &body, sizeof body, sequence);
}

// RTM_NEWLINK as the kernel sends it, with statistics before and after what is read.
std::vector<unsigned char> link_answer(int ifindex, const fake_link &l, uint32_t sequence) {
  ifinfomsg link = {};
  link.ifi_index = l.answered_ifindex ? l.answered_ifindex : ifindex;
  link.ifi_flags = kernel->up.count(ifindex) ? IFF_UP : 0;
  std::vector<unsigned char> out = message(RTM_NEWLINK, &link, sizeof link, sequence);
  put_string(out, IFLA_IFNAME, l.name);
  const std::vector<unsigned char> padding(l.padding);
  if (l.padding) put_attribute(out, IFLA_IFALIAS, padding.data(), padding.size());
  put_u32(out, IFLA_MTU, 1500);
  size_t info = begin_nest(out, IFLA_LINKINFO);
  put_string(out, IFLA_INFO_KIND, l.kind);
  size_t data = begin_nest(out, IFLA_INFO_DATA);
  if (l.with_forward_delay) put_u32(out, IFLA_BR_FORWARD_DELAY, l.forward_delay);
  put_u32(out, IFLA_BR_HELLO_TIME, l.hello_time);
  put_u32(out, IFLA_BR_MAX_AGE, l.max_age);
  put_u32(out, IFLA_BR_AGEING_TIME, 30000);
  put_attribute(out, IFLA_BR_BRIDGE_ID, &l.bridge_id, sizeof l.bridge_id);
  put_attribute(out, IFLA_BR_MCAST_QUERIER, &l.querier, sizeof l.querier);
  end_nest(out, data);
  end_nest(out, info);
  put_u32(out, IFLA_TXQLEN, 1000);
  finish(out);
  return out;
}

// Any other interface: a veth, a port of the bridge that lists it, with its slave data:
// learning on, hairpin mode as the kernel holds it.
std::vector<unsigned char> interface_answer(int ifindex, uint32_t sequence) {
  const auto named = kernel->names.find(ifindex);
  if (named == kernel->names.end()) return error_answer(ENODEV, sequence);
  ifinfomsg link = {};
  link.ifi_index = ifindex;
  link.ifi_flags = kernel->up.count(ifindex) ? IFF_UP : 0;
  std::vector<unsigned char> out = message(RTM_NEWLINK, &link, sizeof link, sequence);
  put_string(out, IFLA_IFNAME, named->second);
  int master = 0;
  for (const fake_bridge &b : kernel->bridges)
    for (auto [number, port_ifindex] : b.ports)
      if (port_ifindex == ifindex) master = b.ifindex;
  const auto elsewhere = kernel->listed_master.find(ifindex);
  if (master && elsewhere != kernel->listed_master.end()) master = elsewhere->second;
  size_t info = begin_nest(out, IFLA_LINKINFO);
  put_string(out, IFLA_INFO_KIND, "veth");
  if (master) {
    put_string(out, IFLA_INFO_SLAVE_KIND, "bridge");
    size_t data = begin_nest(out, IFLA_INFO_SLAVE_DATA);
    const uint8_t on = 1, hairpin = kernel->hairpin.count(ifindex) ? 1 : 0;
    put_attribute(out, IFLA_BRPORT_LEARNING, &on, sizeof on);
    put_attribute(out, IFLA_BRPORT_MODE, &hairpin, sizeof hairpin);
    end_nest(out, data);
  }
  end_nest(out, info);
  if (master) put_u32(out, IFLA_MASTER, uint32_t(master));
  finish(out);
  return out;
}

// A port as the bridge family tells it: its master and IFLA_PROTINFO, learning on and hairpin
// mode as the kernel holds it.
std::vector<unsigned char> bridge_family_answer(int ifindex, int master, uint32_t sequence) {
  ifinfomsg link = {};
  link.ifi_family = AF_BRIDGE;
  link.ifi_index = ifindex;
  link.ifi_flags = kernel->up.count(ifindex) ? IFF_UP : 0;
  std::vector<unsigned char> out = message(RTM_NEWLINK, &link, sizeof link, sequence);
  put_string(out, IFLA_IFNAME, kernel->names[ifindex]);
  const auto elsewhere = kernel->listed_master.find(ifindex);
  put_u32(out, IFLA_MASTER,
          uint32_t(elsewhere == kernel->listed_master.end() ? master : elsewhere->second));
  size_t protinfo = begin_nest(out, IFLA_PROTINFO);
  const uint8_t on = 1, hairpin = kernel->hairpin.count(ifindex) ? 1 : 0;
  put_attribute(out, IFLA_BRPORT_LEARNING, &on, sizeof on);
  put_attribute(out, IFLA_BRPORT_MODE, &hairpin, sizeof hairpin);
  end_nest(out, protinfo);
  finish(out);
  return out;
}

// A dump of the bridge family lists every port; one of the general family every link, or
// those of the kind asked for. Each link is a datagram, then comes the dump's end.
void queue_link_dump(const link_request &r, uint32_t sequence) {
  if (kernel->link_dump_error)
    return kernel->queued.push_back(error_answer(kernel->link_dump_error, sequence));
  for (const auto &[ifindex, name] : kernel->names) {
    const fake_bridge *bridge = nullptr;
    for (const fake_bridge &b : kernel->bridges)
      if (b.ifindex == ifindex) bridge = &b;
    if (r.family == AF_BRIDGE) {
      for (const fake_bridge &b : kernel->bridges)
        for (auto [number, port_ifindex] : b.ports)
          if (port_ifindex == ifindex)
            kernel->queued.push_back(bridge_family_answer(ifindex, b.ifindex, sequence));
    } else if (bridge) {
      kernel->queued.push_back(link_answer(ifindex, bridge->link, sequence));
    } else if (r.kind.empty()) {
      kernel->queued.push_back(interface_answer(ifindex, sequence));
    }
  }
  int result = 0;
  kernel->queued.push_back(message(NLMSG_DONE, &result, sizeof result, sequence));
}

// The kind a link dump request filters by, "" for none.
std::string dump_kind(const unsigned char *buffer, size_t size) {
  const size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
  rtattr info, kind;
  if (size < at + 2 * sizeof(rtattr)) return "";
  std::memcpy(&info, buffer + at, sizeof info);
  std::memcpy(&kind, buffer + at + RTA_LENGTH(0), sizeof kind);
  if ((info.rta_type & NLA_TYPE_MASK) != IFLA_LINKINFO || kind.rta_type != IFLA_INFO_KIND)
    return "";
  const char *text = reinterpret_cast<const char *>(buffer + at + 2 * RTA_LENGTH(0));
  return std::string(text, strnlen(text, kind.rta_len - RTA_LENGTH(0)));
}

// The kernel's acknowledgement: its header, the request's header, the words.
std::vector<unsigned char> acknowledgement(const nlmsghdr &request, const change_answer &a) {
  nlmsgerr body = {-a.error, request};
  std::vector<unsigned char> out = message(NLMSG_ERROR, &body, sizeof body, request.nlmsg_seq);
  nlmsghdr header;
  std::memcpy(&header, out.data(), sizeof header);
  header.nlmsg_flags = a.uncapped ? 0 : NLM_F_CAPPED;
  if (a.uncapped) out.resize(out.size() + NLMSG_ALIGN(request.nlmsg_len) - NLMSG_HDRLEN);
  if (!a.words.empty()) {
    header.nlmsg_flags |= NLM_F_ACK_TLVS;
    put_string(out, NLMSGERR_ATTR_MSG, a.words);
  }
  std::memcpy(out.data(), &header, sizeof header);
  const std::vector<unsigned char> padding(a.padding);
  if (a.padding) put_attribute(out, NLMSGERR_ATTR_COOKIE, padding.data(), padding.size());
  finish(out);
  return out;
}

// A change message as text: its type, the flags besides NLM_F_REQUEST, its fixed part and its
// attributes, nests in braces. Only what the layer sends has a name here.
struct attribute_names {
  std::map<unsigned, const char *> names;
  std::map<unsigned, const attribute_names *> nests;
  std::set<unsigned> strings = {};
  std::set<unsigned> addresses = {};
};

const attribute_names bridge_data_names = {{{IFLA_BR_FORWARD_DELAY, "forward_delay"},
                                            {IFLA_BR_HELLO_TIME, "hello_time"},
                                            {IFLA_BR_MAX_AGE, "max_age"},
                                            {IFLA_BR_AGEING_TIME, "ageing_time"},
                                            {IFLA_BR_STP_STATE, "stp_state"},
                                            {IFLA_BR_PRIORITY, "priority"},
                                            {IFLA_BR_GROUP_FWD_MASK, "group_fwd_mask"},
                                            {IFLA_BR_FDB_FLUSH, "fdb_flush"},
                                            {IFLA_BR_MCAST_SNOOPING, "mcast_snooping"},
                                            {IFLA_BR_MCAST_QUERIER, "mcast_querier"},
                                            {IFLA_BR_MULTI_BOOLOPT, "multi_boolopt"}},
                                           {}};
const attribute_names link_info_names = {{{IFLA_INFO_KIND, "kind"}, {IFLA_INFO_DATA, "data"}},
                                         {{IFLA_INFO_DATA, &bridge_data_names}},
                                         {IFLA_INFO_KIND}};
const attribute_names port_info_names = {{{IFLA_BRPORT_PRIORITY, "priority"},
                                          {IFLA_BRPORT_COST, "cost"},
                                          {IFLA_BRPORT_LEARNING, "learning"},
                                          {IFLA_BRPORT_UNICAST_FLOOD, "unicast_flood"},
                                          {IFLA_BRPORT_MCAST_FLOOD, "mcast_flood"},
                                          {IFLA_BRPORT_BCAST_FLOOD, "bcast_flood"},
                                          {IFLA_BRPORT_MODE, "mode"},
                                          {IFLA_BRPORT_ISOLATED, "isolated"},
                                          {IFLA_BRPORT_GUARD, "guard"},
                                          {IFLA_BRPORT_PROTECT, "protect"},
                                          {IFLA_BRPORT_NEIGH_SUPPRESS, "neigh_suppress"},
                                          {IFLA_BRPORT_FAST_LEAVE, "fast_leave"},
                                          {IFLA_BRPORT_MCAST_TO_UCAST, "mcast_to_ucast"}},
                                         {}};
const attribute_names link_attributes = {
    {{IFLA_IFNAME, "ifname"},
     {IFLA_MASTER, "master"},
     {IFLA_LINKINFO, "linkinfo"},
     {IFLA_PROTINFO, "protinfo"}},
    {{IFLA_LINKINFO, &link_info_names}, {IFLA_PROTINFO, &port_info_names}},
    {IFLA_IFNAME}};
const attribute_names neighbour_attributes = {{{NDA_LLADDR, "lladdr"}}, {}, {}, {NDA_LLADDR}};

std::string value_text(const unsigned char *data, size_t size) {
  char text[64];
  uint32_t words[2] = {};
  std::memcpy(words, data, std::min(size, sizeof words));
  if (size == 8) std::snprintf(text, sizeof text, "%u/%u", words[0], words[1]);
  if (size == 4) std::snprintf(text, sizeof text, "%u", words[0]);
  if (size == 2) std::snprintf(text, sizeof text, "%u", uint16_t(words[0]));
  if (size == 1) std::snprintf(text, sizeof text, "%u", uint8_t(words[0]));
  return size == 1 || size == 2 || size == 4 || size == 8 ? text : "?" + std::to_string(size);
}

std::string address_text(const unsigned char *data, size_t size) {
  if (size != 6) return "?" + std::to_string(size);
  char text[32];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", data[0], data[1], data[2],
                data[3], data[4], data[5]);
  return text;
}

std::string attributes_text(const unsigned char *data, size_t size, const attribute_names &names) {
  std::string text;
  while (size >= RTA_LENGTH(0)) {
    rtattr header;
    std::memcpy(&header, data, sizeof header);
    if (header.rta_len < RTA_LENGTH(0) || header.rta_len > size) return text + " malformed";
    const unsigned type = header.rta_type & NLA_TYPE_MASK;
    const auto name = names.names.find(type);
    if (!text.empty()) text += ' ';
    text += name == names.names.end() ? "attribute" + std::to_string(type) : name->second;
    const unsigned char *payload = data + RTA_LENGTH(0);
    const size_t length = header.rta_len - RTA_LENGTH(0);
    const auto nest = names.nests.find(type);
    if (nest != names.nests.end() && (header.rta_type & NLA_F_NESTED))
      text += "{" + attributes_text(payload, length, *nest->second) + "}";
    else if (names.strings.count(type))
      text += "=" + std::string(reinterpret_cast<const char *>(payload),
                                strnlen(reinterpret_cast<const char *>(payload), length));
    else if (names.addresses.count(type))
      text += "=" + address_text(payload, length);
    else if (length)
      text += "=" + value_text(payload, length);
    const size_t step = RTA_ALIGN(header.rta_len);
    if (step >= size) break;
    data += step;
    size -= step;
  }
  return text;
}

std::string rendered_change(const unsigned char *message, size_t size) {
  nlmsghdr header;
  std::memcpy(&header, message, sizeof header);
  const std::map<uint16_t, const char *> types = {{RTM_NEWLINK, "newlink"},
                                                  {RTM_SETLINK, "setlink"},
                                                  {RTM_DELLINK, "dellink"},
                                                  {RTM_NEWNEIGH, "newneigh"},
                                                  {RTM_DELNEIGH, "delneigh"}};
  std::string text = types.count(header.nlmsg_type) ? types.at(header.nlmsg_type) : "type?";
  if (!(header.nlmsg_flags & NLM_F_REQUEST)) text += " no-request";
  if (header.nlmsg_flags & NLM_F_ACK) text += " ack";
  if (header.nlmsg_flags & NLM_F_CREATE) text += " create";
  if (header.nlmsg_flags & NLM_F_EXCL) text += " excl";
  if (header.nlmsg_flags & NLM_F_REPLACE) text += " replace";
  const bool neighbour = header.nlmsg_type == RTM_NEWNEIGH || header.nlmsg_type == RTM_DELNEIGH;
  size_t start = NLMSG_HDRLEN;
  if (neighbour) {
    ndmsg entry;
    std::memcpy(&entry, message + start, sizeof entry);
    text += entry.ndm_family == AF_BRIDGE ? " family bridge" : " family?";
    text += " index " + std::to_string(entry.ndm_ifindex);
    if (entry.ndm_state == NUD_NOARP) text += " static";
    if (entry.ndm_flags == NTF_MASTER) text += " master";
    start += NLMSG_ALIGN(sizeof entry);
  } else {
    ifinfomsg link;
    std::memcpy(&link, message + start, sizeof link);
    if (link.ifi_family == AF_BRIDGE) text += " family bridge";
    text += " index " + std::to_string(link.ifi_index);
    if (link.ifi_change == IFF_UP) text += link.ifi_flags == IFF_UP ? " up" : " down";
    start += NLMSG_ALIGN(sizeof link);
  }
  const std::string attributes =
      attributes_text(message + start, std::min<size_t>(header.nlmsg_len, size) - start,
                      neighbour ? neighbour_attributes : link_attributes);
  return attributes.empty() ? text : text + " " + attributes;
}

int fake_socket(int domain, int, int) {
  if (domain != AF_NETLINK) return 3;
  if (kernel->netlink_socket_error) return fail(kernel->netlink_socket_error);
  ++kernel->open_netlink_sockets;
  return netlink_fd;
}

// The change sockets ask for extended acknowledgements, capped; the dump for strict checking.
int fake_setsockopt(int fd, int level, int name, const void *value, socklen_t size) {
  if (fd != netlink_fd || level != SOL_NETLINK || size != sizeof(int) ||
      (name != NETLINK_EXT_ACK && name != NETLINK_CAP_ACK && name != NETLINK_GET_STRICT_CHK) ||
      *static_cast<const int *>(value) != 1)
    return fail(EINVAL);
  if (name == NETLINK_GET_STRICT_CHK) {
    ++kernel->strict_checks;
    return kernel->strict_check_missing ? fail(ENOPROTOOPT) : 0;
  }
  return kernel->netlink_option_error ? fail(kernel->netlink_option_error) : 0;
}

neigh_request neigh_request_of(const unsigned char *buffer, size_t size) {
  neigh_request r;
  nlmsghdr header;
  std::memcpy(&header, buffer, sizeof header);
  std::memcpy(&r.header, buffer + NLMSG_HDRLEN, sizeof r.header);
  r.type = header.nlmsg_type;
  r.flags = header.nlmsg_flags;
  size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg));
  while (at + sizeof(rtattr) <= std::min(size_t(header.nlmsg_len), size)) {
    rtattr attribute;
    std::memcpy(&attribute, buffer + at, sizeof attribute);
    if (attribute.rta_len < sizeof attribute) break;
    r.attributes[attribute.rta_type].assign(buffer + at + RTA_LENGTH(0),
                                            buffer + at + attribute.rta_len);
    at += RTA_ALIGN(attribute.rta_len);
  }
  return r;
}

// The kernel's address alone: port id 0, no group.
int fake_connect(int fd, const sockaddr *address, socklen_t size) {
  if (fd != netlink_fd) return fail(EBADF);
  sockaddr_nl peer = {};
  std::memcpy(&peer, address, std::min<size_t>(size, sizeof peer));
  if (size != sizeof peer || peer.nl_family != AF_NETLINK || peer.nl_pid != 0 || peer.nl_groups)
    return fail(EINVAL);
  if (kernel->connect_error) return fail(kernel->connect_error);
  kernel->connected = true;
  return 0;
}

ssize_t fake_send(int fd, const void *buffer, size_t size, int flags) {
  if (is_channel(fd)) return send(fd, buffer, size, flags);
  if (fd != netlink_fd) return fail(EBADF);
  if (kernel->send_error) return fail(kernel->send_error);
  kernel->unconnected_sends += !kernel->connected;
  nlmsghdr header;
  std::memcpy(&header, buffer, sizeof header);
  if (header.nlmsg_type == RTM_GETNEIGH) {
    kernel->neigh_requests.push_back(
        neigh_request_of(static_cast<const unsigned char *>(buffer), size));
    if (header.nlmsg_flags & NLM_F_DUMP) {
      kernel->queued.insert(kernel->queued.end(), kernel->dump.begin(), kernel->dump.end());
    } else if (kernel->entry.empty()) {
      kernel->queued.push_back(error_answer(ENOENT, header.nlmsg_seq));
    } else {
      std::vector<unsigned char> answer = kernel->entry;
      std::memcpy(answer.data() + offsetof(nlmsghdr, nlmsg_seq), &header.nlmsg_seq,
                  sizeof header.nlmsg_seq);
      kernel->queued.push_back(answer);
    }
    return ssize_t(size);
  }
  ifinfomsg link;
  std::memcpy(&link, static_cast<const char *>(buffer) + NLMSG_HDRLEN, sizeof link);
  if (header.nlmsg_type == RTM_GETLINK && (header.nlmsg_flags & NLM_F_DUMP)) {
    kernel->link_dumps.push_back({header.nlmsg_type, header.nlmsg_flags, link.ifi_family,
                                  link.ifi_index,
                                  dump_kind(static_cast<const unsigned char *>(buffer), size)});
    queue_link_dump(kernel->link_dumps.back(), header.nlmsg_seq);
    return ssize_t(size);
  }
  if (header.nlmsg_type != RTM_GETLINK) {
    kernel->changes.push_back(rendered_change(static_cast<const unsigned char *>(buffer), size));
    const change_answer &a = kernel->answer;
    for (int i = 0; i < a.strays; ++i)
      kernel->queued.push_back(error_answer(EIO, header.nlmsg_seq + 1000));
    if (!a.none) kernel->queued.push_back(acknowledgement(header, a));
    return ssize_t(size);
  }
  kernel->link_requests.push_back(
      {header.nlmsg_type, header.nlmsg_flags, link.ifi_family, link.ifi_index});
  std::vector<unsigned char> answer = interface_answer(link.ifi_index, header.nlmsg_seq);
  for (const fake_bridge &b : kernel->bridges)
    if (b.ifindex == link.ifi_index)
      answer = b.link.error ? error_answer(b.link.error, header.nlmsg_seq)
                            : link_answer(b.ifindex, b.link, header.nlmsg_seq);
  kernel->queued.push_back(answer);
  return ssize_t(size);
}

constexpr uint32_t forger_port = 4242;

// Like a datagram socket: the whole answer or, cut, its true length with MSG_TRUNC, and its
// sender's address.
ssize_t fake_recvfrom(int fd, void *buffer, size_t size, int flags, sockaddr *from,
                      socklen_t *from_size) {
  if (is_channel(fd)) return recvfrom(fd, buffer, size, flags, from, from_size);
  if (fd != netlink_fd) return fail(EBADF);
  const bool forged = !kernel->forged.empty();
  std::deque<std::vector<unsigned char>> &queue = forged ? kernel->forged : kernel->queued;
  if (queue.empty()) return fail(EAGAIN);
  std::vector<unsigned char> answer = std::move(queue.front());
  queue.pop_front();
  sockaddr_nl sender = {};
  sender.nl_family = AF_NETLINK;
  sender.nl_pid = forged ? forger_port : 0;
  if (from && from_size) {
    std::memcpy(from, &sender, std::min<size_t>(*from_size, sizeof sender));
    *from_size = sizeof sender;
  }
  std::memcpy(buffer, answer.data(), std::min(size, answer.size()));
  return ssize_t((flags & MSG_TRUNC) ? answer.size() : std::min(size, answer.size()));
}

int fake_close(int fd) {
  if (is_channel(fd)) {
    channel_ends.erase(fd);
    return close(fd);
  }
  if (fd == netlink_fd) {
    --kernel->open_netlink_sockets;
    kernel->queued.clear();
    kernel->forged.clear();
    kernel->connected = false;
  }
  return 0;
}

// The scripted kernel's process holds CAP_NET_ADMIN unless a test takes it away.
bool capable = true;

int fake_capget(cap_user_header_t, cap_user_data_t data) {
  data[0] = {capable ? 1u << CAP_NET_ADMIN : 0, capable ? 1u << CAP_NET_ADMIN : 0, 0};
  data[1] = {0, 0, 0};
  return 0;
}

// A root bridge with the kernel's defaults at HZ 250: three times come in jiffies.
__bridge_info default_record(uint8_t mac_tail) {
  __bridge_info raw = {};
  unsigned char id[8] = {0x80, 0x00, 0x02, 0, 0, 0, 0, mac_tail};
  std::memcpy(&raw.bridge_id, id, 8);
  raw.designated_root = raw.bridge_id;
  raw.max_age = 2000;
  raw.hello_time = 200;
  raw.forward_delay = 3750;
  raw.bridge_max_age = 5000;
  raw.bridge_hello_time = 500;
  raw.bridge_forward_delay = 1500;
  raw.ageing_time = 30000;
  return raw;
}

class Seam : public testing::Test {
 protected:
  void SetUp() override {
    kernel = &state;
    br_sys = {fake_socket,
              fake_ioctl,
              fake_indextoname,
              fake_nametoindex,
              counting_calloc,
              counting_free,
              fake_send,
              fake_recvfrom,
              fake_close,
              fake_capget,
              br_real_system_calls.access,
              br_real_system_calls.spawn,
              fake_setsockopt,
              br_real_system_calls.bind,
              fake_connect,
              channel_socketpair,
              br_real_system_calls.poll,
              br_real_system_calls.waitpid,
              br_real_system_calls.kill,
              br_real_system_calls.readlink};
    capable = true;
    br_forget_kernel_hz();
    bridge_list = nullptr;
    br_socket_fd = 3;
  }

  void TearDown() override {
    while (bridge_list) {
      bridge *next = bridge_list->next;
      br_nuke_bridge(bridge_list);
      bridge_list = next;
    }
    EXPECT_EQ(state.bad_frees, 0);
    EXPECT_TRUE(state.live.empty()) << state.live.size() << " records never released";
    EXPECT_EQ(state.open_netlink_sockets, 0) << "a netlink socket left open";
    EXPECT_EQ(state.unconnected_sends, 0) << "a request on a socket not connected to the kernel";
    for (void *block : state.released) free(block);
    br_sys = br_real_system_calls;
    br_socket_fd = -1;
    kernel = nullptr;
  }

  // rtnetlink tells the same times, the forward delay in 1/100 s at HZ 250.
  void add_bridge(int ifindex, const std::string &name, std::map<int, int> ports = {}) {
    const __bridge_info raw = default_record(uint8_t(ifindex));
    fake_link link = {name,           "bridge",   raw.bridge_id, raw.forward_delay * 2 / 5,
                      raw.hello_time, raw.max_age};
    state.bridges.push_back({ifindex, name, ports, raw, link});
    state.names[ifindex] = name;
    for (auto [number, port_ifindex] : ports)
      state.names[port_ifindex] = "eth" + std::to_string(port_ifindex);
  }

  void fail_request(unsigned long command, int nth, int error) {
    state.fail_command = command;
    state.fail_nth = nth;
    state.fail_errno = error;
  }

  std::vector<int> list_ifindexes() {
    std::vector<int> out;
    for (bridge *b = bridge_list; b; b = b->next) out.push_back(b->ifindex);
    return out;
  }

  const request &last_request() { return state.requests.back(); }

  // The bridge br0 (interface 2) with port 3 (interface 9), in the kernel and as records, and
  // the interface eth7, on no bridge.
  void with_br0_and_port3() {
    add_bridge(2, "br0", {{3, 9}});
    state.names[7] = "eth7";
    br0.ifindex = 2;
    std::strcpy(br0.ifname, "br0");
    port3 = {nullptr, 3, 9, &br0, {}, {}};
  }

  // Nothing reached the kernel: no bridge ioctl, no link read, no change.
  bool nothing_asked() const {
    return state.requests.empty() && state.link_requests.empty() && state.changes.empty();
  }

  fake_kernel state;
  bridge br0 = {};
  port port3 = {};
};

namespace bh = bridge_helper;

bh::request frame(uint8_t kind, uint32_t bridge, uint32_t member = 0, uint32_t value = 0) {
  return {bh::protocol_version, kind, 0, {}, bridge, member, value, {}};
}

bh::request named_frame(uint8_t kind, const std::string &name) {
  bh::request r = frame(kind, 0);
  r.name_length = uint8_t(name.size());
  std::memcpy(r.name, name.data(), name.size());
  return r;
}

const unsigned char station[6] = {0x02, 0, 0, 0, 0, 0x01};

bh::request entry_frame(uint8_t kind) {
  bh::request r = frame(kind, 2, 9);
  std::memcpy(r.address, station, sizeof station);
  return r;
}

// Every command with the message it must send to rtnetlink (on br0, interface 2, with port
// 3, interface 9, and eth7, interface 7, on no bridge), and the request it must send to the
// helper instead.
struct wrapper_case {
  std::string name;
  std::function<int(bridge *, port *)> call;
  std::string message;
  bh::request frame;
};

void PrintTo(const wrapper_case &c, std::ostream *out) { *out << c.name; }

const timeval four_seconds = {4, 0};

std::string bridge_change(const std::string &data) {
  return "newlink ack index 2 linkinfo{kind=bridge data{" + data + "}}";
}

std::string port_change(const std::string &info) {
  return "setlink ack family bridge index 9 protinfo{" + info + "}";
}

struct port_flag_case {
  br_port_flag flag;
  const char *attribute;
  uint8_t kind;
};

const port_flag_case port_flags[] = {
    {BR_PORT_LEARNING, "learning", bh::set_learning},
    {BR_PORT_UNICAST_FLOOD, "unicast_flood", bh::set_unicast_flood},
    {BR_PORT_MCAST_FLOOD, "mcast_flood", bh::set_mcast_flood},
    {BR_PORT_BCAST_FLOOD, "bcast_flood", bh::set_bcast_flood},
    {BR_PORT_HAIRPIN, "mode", bh::set_hairpin},
    {BR_PORT_ISOLATED, "isolated", bh::set_isolated},
    {BR_PORT_BPDU_GUARD, "guard", bh::set_bpdu_guard},
    {BR_PORT_ROOT_BLOCK, "protect", bh::set_root_block},
    {BR_PORT_NEIGH_SUPPRESS, "neigh_suppress", bh::set_neigh_suppress},
    {BR_PORT_FAST_LEAVE, "fast_leave", bh::set_fast_leave},
    {BR_PORT_MCAST_TO_UCAST, "mcast_to_ucast", bh::set_mcast_to_ucast},
};

std::vector<wrapper_case> wrapper_cases() {
  std::vector<wrapper_case> cases = {
      {"add_interface", [](bridge *b, port *) { return br_add_interface(b, 7); },
       "newlink ack index 7 master=2", frame(bh::add_interface, 2, 7)},
      {"del_interface", [](bridge *b, port *) { return br_del_interface(b, 9); },
       "newlink ack index 9 master=0", frame(bh::del_interface, 2, 9)},
      {"forward_delay",
       [](bridge *b, port *) { return br_set_bridge_forward_delay(b, &four_seconds); },
       bridge_change("forward_delay=400"), frame(bh::set_forward_delay, 2, 0, 400)},
      {"hello_time", [](bridge *b, port *) { return br_set_bridge_hello_time(b, &four_seconds); },
       bridge_change("hello_time=400"), frame(bh::set_hello_time, 2, 0, 400)},
      {"max_age", [](bridge *b, port *) { return br_set_bridge_max_age(b, &four_seconds); },
       bridge_change("max_age=400"), frame(bh::set_max_age, 2, 0, 400)},
      {"ageing_time", [](bridge *b, port *) { return br_set_ageing_time(b, &four_seconds); },
       bridge_change("ageing_time=400"), frame(bh::set_ageing_time, 2, 0, 400)},
      {"stp_state", [](bridge *b, port *) { return br_set_stp_state(b, 1); },
       bridge_change("stp_state=1"), frame(bh::set_stp_state, 2, 0, 1)},
      // Any state but 0 is on, and goes out as 1.
      {"stp_state_2", [](bridge *b, port *) { return br_set_stp_state(b, 2); },
       bridge_change("stp_state=1"), frame(bh::set_stp_state, 2, 0, 1)},
      {"stp_state_negative", [](bridge *b, port *) { return br_set_stp_state(b, -1); },
       bridge_change("stp_state=1"), frame(bh::set_stp_state, 2, 0, 1)},
      {"stp_state_off", [](bridge *b, port *) { return br_set_stp_state(b, 0); },
       bridge_change("stp_state=0"), frame(bh::set_stp_state, 2, 0, 0)},
      {"bridge_priority", [](bridge *b, port *) { return br_set_bridge_priority(b, 0x1000); },
       bridge_change("priority=4096"), frame(bh::set_bridge_priority, 2, 0, 0x1000)},
      // Port settings go to the port's own index, for the kernel to hand to its bridge.
      {"port_priority", [](bridge *, port *p) { return br_set_port_priority(p, 40); },
       port_change("priority=40"), frame(bh::set_port_priority, 2, 9, 40)},
      {"path_cost", [](bridge *, port *p) { return br_set_path_cost(p, 250); },
       port_change("cost=250"), frame(bh::set_path_cost, 2, 9, 250)},
      {"add_bridge", [](bridge *, port *) { return br_add_bridge("abc"); },
       "newlink ack create excl index 0 ifname=abc linkinfo{kind=bridge}",
       named_frame(bh::add_bridge, "abc")},
      {"del_bridge", [](bridge *, port *) { return br_del_bridge("br0"); }, "dellink ack index 2",
       frame(bh::del_bridge, 2)},
      {"bridge_up", [](bridge *b, port *) { return br_set_link_up(b, 5); },
       "newlink ack index 2 up linkinfo{kind=bridge data{}}", frame(bh::set_bridge_up, 2, 0, 1)},
      {"bridge_down", [](bridge *b, port *) { return br_set_link_up(b, 0); },
       "newlink ack index 2 down linkinfo{kind=bridge data{}}", frame(bh::set_bridge_up, 2, 0, 0)},
      {"port_up", [](bridge *, port *p) { return br_set_port_link_up(p, 1); },
       "newlink ack index 9 up", frame(bh::set_port_up, 2, 9, 1)},
      {"port_down", [](bridge *, port *p) { return br_set_port_link_up(p, 0); },
       "newlink ack index 9 down", frame(bh::set_port_up, 2, 9, 0)},
      {"mcast_snooping_off",
       [](bridge *b, port *) { return br_set_bridge_option(b, BR_OPT_MCAST_SNOOPING, 0); },
       bridge_change("mcast_snooping=0"), frame(bh::set_mcast_snooping, 2, 0, 0)},
      {"mcast_querier_on",
       [](bridge *b, port *) { return br_set_bridge_option(b, BR_OPT_MCAST_QUERIER, 3); },
       bridge_change("mcast_querier=1"), frame(bh::set_mcast_querier, 2, 0, 1)},
      {"group_fwd_mask",
       [](bridge *b, port *) { return br_set_bridge_option(b, BR_OPT_GROUP_FWD_MASK, 0x4008); },
       bridge_change("group_fwd_mask=16392"), frame(bh::set_group_fwd_mask, 2, 0, 0x4008)},
      // struct br_boolopt_multi: the options' values, then which of them change.
      {"no_ll_learn_on",
       [](bridge *b, port *) { return br_set_bridge_option(b, BR_OPT_NO_LL_LEARN, 1); },
       bridge_change("multi_boolopt=1/1"), frame(bh::set_no_ll_learn, 2, 0, 1)},
      {"no_ll_learn_off",
       [](bridge *b, port *) { return br_set_bridge_option(b, BR_OPT_NO_LL_LEARN, 0); },
       bridge_change("multi_boolopt=0/1"), frame(bh::set_no_ll_learn, 2, 0, 0)},
      {"add_fdb_entry", [](bridge *, port *p) { return br_add_fdb_entry(p, station); },
       "newneigh ack create excl family bridge index 9 static master lladdr=02:00:00:00:00:01",
       entry_frame(bh::add_fdb_entry)},
      {"del_fdb_entry", [](bridge *, port *p) { return br_del_fdb_entry(p, station); },
       "delneigh ack family bridge index 9 static master lladdr=02:00:00:00:00:01",
       entry_frame(bh::del_fdb_entry)},
      {"flush_fdb", [](bridge *b, port *) { return br_flush_fdb(b); }, bridge_change("fdb_flush"),
       frame(bh::flush_fdb, 2)},
  };
  for (const port_flag_case &f : port_flags) {
    cases.push_back({std::string(f.attribute) + "_on",
                     [flag = f.flag](bridge *, port *p) { return br_set_port_flag(p, flag, 7); },
                     port_change(std::string(f.attribute) + "=1"), frame(f.kind, 2, 9, 1)});
    cases.push_back({std::string(f.attribute) + "_off",
                     [flag = f.flag](bridge *, port *p) { return br_set_port_flag(p, flag, 0); },
                     port_change(std::string(f.attribute) + "=0"), frame(f.kind, 2, 9, 0)});
  }
  return cases;
}

class BridgeAndPort : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    with_br0_and_port3();
  }
};

class Wrapper : public BridgeAndPort, public testing::WithParamInterface<wrapper_case> {};

// The one change message, after the reads of the links it names; no bridge ioctl.
TEST_P(Wrapper, SendsItsMessage) {
  EXPECT_EQ(GetParam().call(&br0, &port3), 0);
  EXPECT_EQ(state.changes, std::vector<std::string>{GetParam().message});
  EXPECT_TRUE(state.requests.empty());
}

TEST_P(Wrapper, ReturnsTheErrnoOfAFailedRequest) {
  state.answer.error = EPERM;
  errno = 0;
  EXPECT_EQ(GetParam().call(&br0, &port3), EPERM);
  EXPECT_EQ(errno, EPERM);
}

TEST_P(Wrapper, WithoutANetlinkSocketFailsWithItsError) {
  state.netlink_socket_error = EMFILE;
  EXPECT_EQ(GetParam().call(&br0, &port3), EMFILE);
  EXPECT_TRUE(state.changes.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Wrapper, testing::ValuesIn(wrapper_cases()),
                         [](const auto &test) { return test.param.name; });

TEST_F(Seam, PositiveKernelAnswerIsSuccess) {
  add_bridge(2, "br0", {{1, 9}});
  std::strcpy(br0.ifname, "br0");
  // The port list answers 256; a raw request passes that on.
  int indexes[256] = {};
  EXPECT_EQ(
      br_device_ioctl(&br0, BRCTL_GET_PORT_LIST, reinterpret_cast<unsigned long>(indexes), 0, 0),
      256);
  EXPECT_EQ(indexes[1], 9);
}

TEST_F(BridgeAndPort, ANewBridgeTakesFifteenBytes) {
  EXPECT_EQ(br_add_bridge("abcdefghijklmno"), 0);
  EXPECT_EQ(state.changes,
            std::vector<std::string>{"newlink ack create excl index 0 ifname=abcdefghijklmno "
                                     "linkinfo{kind=bridge}"});
}

// The kernel would act on the first 15 bytes: on another bridge than the one named.
TEST_F(BridgeAndPort, NamesOfSixteenBytesOrMoreAreRefusedWithoutARequest) {
  for (const char *name : {"abcdefghijklmnop", "0123456789abcdeXYZ"})
    for (int (*command)(const char *) : {br_add_bridge, br_del_bridge}) {
      errno = 0;
      EXPECT_EQ(command(name), EINVAL) << name;
      EXPECT_EQ(errno, EINVAL);
    }
  EXPECT_TRUE(nothing_asked());
  EXPECT_TRUE(state.lookups.empty());
}

// The bridge to delete is asked by its name on the control socket, then deleted by index.
TEST_F(BridgeAndPort, DeleteLooksTheNameUpFirst) {
  EXPECT_EQ(br_del_bridge("nosuch"), ENXIO);
  EXPECT_TRUE(state.changes.empty());
  EXPECT_EQ(br_del_bridge("br0"), 0);
  ASSERT_EQ(state.lookups.size(), 2u);
  EXPECT_EQ(state.lookups[1].name, "br0");
  EXPECT_EQ(state.changes, std::vector<std::string>{"dellink ack index 2"});
}

TEST_F(Seam, GetVersionReturnsTheRawAnswer) {
  state.version = 7;
  EXPECT_EQ(br_get_version(), 7);
  EXPECT_EQ(last_request().words, (std::vector<unsigned long>{BRCTL_GET_VERSION, 0, 0}));
  fail_request(BRCTL_GET_VERSION, 2, ENOPKG);
  EXPECT_EQ(br_get_version(), -1);
}

struct time_setter {
  const char *name;
  int (*send)(bridge *, const timeval *);
};

const time_setter time_setters[] = {
    {"forward_delay", br_set_bridge_forward_delay},
    {"hello_time", br_set_bridge_hello_time},
    {"max_age", br_set_bridge_max_age},
    {"ageing_time", br_set_ageing_time},
    {"gc_interval", br_set_gc_interval},
};

class TimeSetter : public BridgeAndPort, public testing::WithParamInterface<time_setter> {};

// A negative time would reach the kernel as a huge tick count, a longer one than it holds
// would come back as another: neither is replaced by a time that fits.
TEST_P(TimeSetter, RefusesWhatTheKernelCannotHoldWithoutARequest) {
  for (timeval tv : {timeval{-1, 0}, timeval{0, -1}, timeval{-5, 999999}, timeval{99999999, 0},
                     timeval{4294967, 300000}, timeval{5000000000, 0}}) {
    errno = 0;
    EXPECT_EQ(GetParam().send(&br0, &tv), EINVAL) << tv.tv_sec;
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(nothing_asked());
}

INSTANTIATE_TEST_SUITE_P(Table, TimeSetter, testing::ValuesIn(time_setters),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(BridgeAndPort, TheLongestTimeThatFitsIsSent) {
  const timeval longest = {4294967, 299999};
  EXPECT_EQ(br_set_ageing_time(&br0, &longest), 0);
  EXPECT_EQ(state.changes, std::vector<std::string>{bridge_change("ageing_time=429496729")});
}

// The kernel keeps no such interval, and rtnetlink has nothing to carry one.
TEST_F(BridgeAndPort, AGarbageCollectionIntervalIsRefusedAsTheKernelRefusesIt) {
  EXPECT_EQ(br_set_gc_interval(&br0, &four_seconds), EOPNOTSUPP);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_TRUE(nothing_asked());
}

// Numbers the kernel would read as others: an int goes out as an unsigned word, and a
// priority or forwarding mask keeps only 16 bits there. An index below 1 names no link.
struct number_case {
  const char *name;
  std::function<int(bridge *, port *)> call;
};

const number_case refused_numbers[] = {
    {"negative_port_priority", [](bridge *, port *p) { return br_set_port_priority(p, -1); }},
    {"port_priority_beyond_16_bits",
     [](bridge *, port *p) { return br_set_port_priority(p, 0x10000 + 40); }},
    {"most_negative_path_cost", [](bridge *, port *p) { return br_set_path_cost(p, INT_MIN); }},
    {"negative_path_cost", [](bridge *, port *p) { return br_set_path_cost(p, -1); }},
    {"negative_bridge_priority", [](bridge *b, port *) { return br_set_bridge_priority(b, -1); }},
    {"bridge_priority_beyond_16_bits",
     [](bridge *b, port *) { return br_set_bridge_priority(b, 0x10000); }},
    {"group_fwd_mask_beyond_16_bits",
     [](bridge *b, port *) { return br_set_bridge_option(b, BR_OPT_GROUP_FWD_MASK, 0x10008); }},
    {"interface_index_0", [](bridge *b, port *) { return br_add_interface(b, 0); }},
    {"negative_interface_index", [](bridge *b, port *) { return br_del_interface(b, -9); }},
    {"unknown_port_flag",
     [](bridge *, port *p) { return br_set_port_flag(p, br_port_flag(99), 1); }},
    {"unknown_bridge_option",
     [](bridge *b, port *) { return br_set_bridge_option(b, br_bridge_option(-1), 1); }},
    {"bridge_record_without_an_index",
     [](bridge *b, port *) {
       b->ifindex = 0;
       return br_set_stp_state(b, 1);
     }},
};

class RefusedNumber : public BridgeAndPort, public testing::WithParamInterface<number_case> {};

TEST_P(RefusedNumber, IsRefusedWithoutARequest) {
  errno = 0;
  EXPECT_EQ(GetParam().call(&br0, &port3), EINVAL);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(nothing_asked());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedNumber,
                         testing::ValuesIn(std::begin(refused_numbers), std::end(refused_numbers)),
                         [](const auto &test) { return std::string(test.param.name); });

// The kernel alone judges the numbers it can read as they are.
TEST_F(BridgeAndPort, EdgeNumbersAreSentAsTheyAre) {
  EXPECT_EQ(br_set_bridge_priority(&br0, 0xffff), 0);
  EXPECT_EQ(br_set_port_priority(&port3, 0xffff), 0);
  EXPECT_EQ(br_set_path_cost(&port3, INT_MAX), 0);
  EXPECT_EQ(br_set_bridge_option(&br0, BR_OPT_GROUP_FWD_MASK, 0xffff), 0);
  EXPECT_EQ(state.changes,
            (std::vector<std::string>{bridge_change("priority=65535"),
                                      port_change("priority=65535"), port_change("cost=2147483647"),
                                      bridge_change("group_fwd_mask=65535")}));
}

// What the kernel holds of a request's targets is read first; a request the bridge ioctls
// refused is refused with their answer, unsent.
struct refusal_case {
  const char *name;
  std::function<void(fake_kernel &)> arrange;
  std::function<int(bridge *, port *)> call;
  int error;
};

// A record of the link of that index on br0's behalf: a bridge or a port it names.
int on_bridge(int ifindex, int (*command)(bridge *)) {
  bridge other = {};
  other.ifindex = ifindex;
  return command(&other);
}

int on_port(bridge *b, int ifindex, int (*command)(port *)) {
  port other = {nullptr, 1, ifindex, b, {}, {}};
  return command(&other);
}

int hello_time(bridge *b) { return br_set_bridge_hello_time(b, &four_seconds); }
int learning_off(port *p) { return br_set_port_flag(p, BR_PORT_LEARNING, 0); }
int attach_port3(bridge *b) { return br_add_interface(b, 9); }

void nothing(fake_kernel &) {}

const refusal_case refusals[] = {
    {"bridge_request_to_a_veth", nothing, [](bridge *, port *) { return on_bridge(7, hello_time); },
     EOPNOTSUPP},
    {"bridge_request_to_no_link", nothing,
     [](bridge *, port *) { return on_bridge(99, hello_time); }, ENODEV},
    {"delete_a_veth", nothing, [](bridge *, port *) { return br_del_bridge("eth7"); }, EPERM},
    {"delete_no_link", nothing, [](bridge *, port *) { return br_del_bridge("nosuch"); }, ENXIO},
    {"delete_a_bridge_that_is_up", [](fake_kernel &k) { k.up.insert(2); },
     [](bridge *, port *) { return br_del_bridge("br0"); }, EBUSY},
    {"port_request_to_no_port", nothing,
     [](bridge *b, port *) { return on_port(b, 7, learning_off); }, EINVAL},
    {"port_request_to_a_port_of_another_bridge",
     [](fake_kernel &k) {
       k.bridges.push_back(k.bridges[0]);
       k.bridges.back().ifindex = 5;
       k.bridges.back().ports = {{1, 11}};
       k.names[11] = "eth11";
     },
     [](bridge *b, port *) { return on_port(b, 11, learning_off); }, EINVAL},
    {"port_request_to_no_link", nothing,
     [](bridge *b, port *) { return on_port(b, 99, learning_off); }, ENODEV},
    {"port_request_through_no_bridge", nothing,
     [](bridge *, port *) {
       bridge veth = {};
       veth.ifindex = 7;
       return on_port(&veth, 9, learning_off);
     },
     EOPNOTSUPP},
    {"attach_a_port", nothing, [](bridge *b, port *) { return br_add_interface(b, 9); }, EBUSY},
    {"attach_no_link", nothing, [](bridge *b, port *) { return br_add_interface(b, 99); }, ENODEV},
    {"attach_to_a_veth", nothing, [](bridge *, port *) { return on_bridge(7, attach_port3); },
     EOPNOTSUPP},
    {"detach_what_is_no_port", nothing, [](bridge *b, port *) { return br_del_interface(b, 7); },
     EINVAL},
    {"fdb_entry_on_no_port", nothing,
     [](bridge *b, port *) {
       port veth = {nullptr, 1, 7, b, {}, {}};
       return br_add_fdb_entry(&veth, station);
     },
     EINVAL},
    {"the_read_refused", [](fake_kernel &k) { k.bridges[0].link.error = EACCES; },
     [](bridge *b, port *) { return hello_time(b); }, EACCES},
};

class Refusal : public BridgeAndPort, public testing::WithParamInterface<refusal_case> {};

TEST_P(Refusal, IsTheBridgeIoctlsAnswerUnsent) {
  GetParam().arrange(state);
  errno = 0;
  EXPECT_EQ(GetParam().call(&br0, &port3), GetParam().error);
  EXPECT_EQ(errno, GetParam().error);
  EXPECT_TRUE(state.changes.empty());
  EXPECT_STREQ(br_failure_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, Refusal,
                         testing::ValuesIn(std::begin(refusals), std::end(refusals)),
                         [](const auto &test) { return std::string(test.param.name); });

// The kernel's answer to a change: its errno value and the words of its extended
// acknowledgement, which the caller gets escaped and bounded.
struct answer_case {
  const char *name;
  change_answer answer;
  int error;
  std::string words;
};

// GCC 12 at -O3 takes the strings of these cases for uninitialized where the list is built
// (its bug 107138).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
const std::vector<answer_case> &answer_cases() {
  static const std::vector<answer_case> cases = {
      {"success", {}, 0, ""},
      {"refusal", {ERANGE, "", false, 0, false, 0}, ERANGE, ""},
      {"refusal_with_words",
       {ELOOP, "Can not enslave a bridge to a bridge", false, 0, false, 0},
       ELOOP,
       "Can not enslave a bridge to a bridge"},
      {"words_after_the_whole_request", {ELOOP, "said", true, 0, false, 0}, ELOOP, "said"},
      {"words_with_control_bytes",
       {EINVAL, "a\x1b[2Jb\\c\xe9", false, 0, false, 0},
       EINVAL,
       "a\\x1b[2Jb\\x5cc\\xe9"},
      {"words_longer_than_a_reply",
       {EINVAL, std::string(200, 'w'), false, 0, false, 0},
       EINVAL,
       std::string(bh::text_capacity, 'w')},
      {"escape_cut_whole",
       {EINVAL, std::string(121, 'w') + "\x01", false, 0, false, 0},
       EINVAL,
       std::string(121, 'w')},
      {"words_of_a_success", {0, "a warning", false, 0, false, 0}, 0, ""},
      {"strays_before_the_answer", {EBUSY, "", false, 3, false, 0}, EBUSY, ""},
      {"only_strays", {EBUSY, "", false, 20, false, 0}, EPROTO, ""},
      {"no_answer", {0, "", false, 0, true, 0}, EPROTO, ""},
      {"a_positive_error", {-5, "", false, 0, false, 0}, EPROTO, ""},
      {"longer_than_read", {0, "", false, 0, false, 40000}, EMSGSIZE, ""},
  };
  return cases;
}
#pragma GCC diagnostic pop

class Answer : public BridgeAndPort, public testing::WithParamInterface<answer_case> {};

TEST_P(Answer, ReachesTheCaller) {
  state.answer = GetParam().answer;
  errno = EDOM;
  EXPECT_EQ(hello_time(&br0), GetParam().error);
  if (GetParam().error) {
    EXPECT_EQ(errno, GetParam().error);
  }
  EXPECT_EQ(br_failure_text(), GetParam().words);
  EXPECT_EQ(state.changes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Answer, testing::ValuesIn(answer_cases()),
                         [](const auto &test) { return std::string(test.param.name); });

// The words belong to the last change command: a success or a refusal before any request
// leaves none.
TEST_F(BridgeAndPort, WordsLastUntilTheNextChangeCommand) {
  state.answer = {ELOOP, "first", false, 0, false, 0};
  EXPECT_EQ(hello_time(&br0), ELOOP);
  EXPECT_EQ(br_refresh(), 0);
  EXPECT_STREQ(br_failure_text(), "first");
  state.answer = {};
  EXPECT_EQ(hello_time(&br0), 0);
  EXPECT_STREQ(br_failure_text(), "");
  state.answer = {ELOOP, "second", false, 0, false, 0};
  EXPECT_EQ(hello_time(&br0), ELOOP);
  const timeval negative = {-1, 0};
  EXPECT_EQ(br_set_bridge_max_age(&br0, &negative), EINVAL);
  EXPECT_STREQ(br_failure_text(), "");
}

TEST_F(BridgeAndPort, TheChangeSocketAsksForCappedExtendedAcknowledgements) {
  state.netlink_option_error = ENOPROTOOPT;
  EXPECT_EQ(hello_time(&br0), ENOPROTOOPT);
  EXPECT_TRUE(state.changes.empty());
}

TEST_F(Seam, InitWithoutBridgesGivesAnEmptyList) {
  EXPECT_EQ(br_init(), 0);
  EXPECT_EQ(br_socket_fd, 3);
  EXPECT_EQ(bridge_list, nullptr);
}

TEST_F(Seam, InitWhenTheSocketCannotBeOpened) {
  br_sys.socket = [](int, int, int) { return fail(EMFILE); };
  EXPECT_EQ(br_init(), EMFILE);
  EXPECT_EQ(br_socket_fd, -1);
  EXPECT_TRUE(state.requests.empty());
}

TEST_F(Seam, InitStopsAtAWrongOrFailedVersion) {
  add_bridge(5, "br0");
  state.version = 2;
  EXPECT_EQ(br_init(), 12345);
  fail_request(BRCTL_GET_VERSION, 2, ENOPKG);
  EXPECT_EQ(br_init(), 12345);
  EXPECT_EQ(bridge_list, nullptr);
  EXPECT_EQ(state.requests.size(), 2u) << "nothing but the version is asked";
}

TEST_F(Seam, ListRunsInReverseKernelOrder) {
  add_bridge(5, "br5");
  add_bridge(7, "br7");
  EXPECT_EQ(br_init(), 0);
  EXPECT_EQ(list_ifindexes(), (std::vector<int>{7, 5}));
  EXPECT_STREQ(bridge_list->ifname, "br7");
}

// How many bridges the kernel has, the room each bridge list request offered, and how
// many bridges the model then holds.
struct growth_case {
  const char *name;
  int bridges;
  std::vector<unsigned long> rooms;
  int read;
};

class BridgeListGrowth : public Seam, public testing::WithParamInterface<growth_case> {
 protected:
  std::vector<unsigned long> rooms_asked() {
    std::vector<unsigned long> rooms;
    for (const request &r : state.requests)
      if (r.ioctl == SIOCGIFBR && r.words[0] == BRCTL_GET_BRIDGES) rooms.push_back(r.words[2]);
    return rooms;
  }
};

TEST_P(BridgeListGrowth, AsksAgainWithMoreRoomUntilTheAnswerIsNotFull) {
  const growth_case &c = GetParam();
  for (int i = 0; i < c.bridges; ++i) add_bridge(100 + i, "br" + std::to_string(i));
  EXPECT_EQ(br_init(), 0);
  EXPECT_EQ(rooms_asked(), c.rooms);
  std::vector<int> got = list_ifindexes();
  ASSERT_EQ(int(got.size()), c.read);
  for (int i = 0; i < c.read; ++i) ASSERT_EQ(got[size_t(i)], 100 + c.read - 1 - i) << i;
}

const std::vector<unsigned long> every_room = {32, 64, 128, 256, 512, 1024, 2047};

INSTANTIATE_TEST_SUITE_P(
    Table, BridgeListGrowth,
    testing::Values(growth_case{"none", 0, {32}, 0}, growth_case{"room_to_spare", 31, {32}, 31},
                    growth_case{"exactly_full", 32, {32, 64}, 32},
                    growth_case{"forty", 40, {32, 64}, 40},
                    growth_case{"just_over_a_thousand", 1025, every_room, 1025},
                    // At the most room the kernel takes, a full answer is all there is to read.
                    growth_case{"as_many_as_one_request_tells", 2047, every_room, 2047},
                    growth_case{"more_than_one_request_tells", 2100, every_room, 2047}),
    [](const auto &test) { return std::string(test.param.name); });

TEST_F(Seam, PortsRunInAscendingNumberAndFillTheTable) {
  add_bridge(5, "br0", {{3, 13}, {1, 11}, {2, 12}, {258, 268}, {1023, 1033}});
  EXPECT_EQ(br_init(), 0);
  ASSERT_NE(bridge_list, nullptr);
  for (const request &r : state.requests)
    if (r.ioctl == SIOCDEVPRIVATE && r.words[0] == BRCTL_GET_PORT_LIST) {
      EXPECT_EQ(r.words[2], 1024u) << "room for every port number the kernel gives";
    }
  std::vector<int> numbers;
  for (port *p = bridge_list->first_port; p; p = p->next) {
    numbers.push_back(p->index);
    EXPECT_EQ(p->parent, bridge_list);
    EXPECT_EQ(p->ifindex, 10 + p->index);
    EXPECT_EQ(p->info.port_id, 0x8000 | p->index);
    EXPECT_EQ(bridge_list->ports[p->index], p);
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 258, 1023}));
  std::set<int> drawn(numbers.begin(), numbers.end());
  for (int n = 0; n < 1024; ++n)
    if (!drawn.count(n)) {
      EXPECT_EQ(bridge_list->ports[n], nullptr) << n;
    }
}

// Every way a build can fail, each leaving an empty list with every record released once.
struct failure_case {
  const char *name;
  unsigned long command;  // ~0 for none
  int nth;
  int error;
  int failing_allocation;
  int nameless_ifindex;  // 0 for none
  int result;
};

class BuildFailure : public Seam, public testing::WithParamInterface<failure_case> {};

TEST_P(BuildFailure, EmptiesTheListAndReleasesEachRecordOnce) {
  const failure_case &c = GetParam();
  add_bridge(5, "br5", {{1, 11}, {2, 12}});
  add_bridge(7, "br7", {{1, 21}, {2, 22}, {4, 24}});
  fail_request(c.command, c.nth, c.error);
  state.failing_allocation = c.failing_allocation;
  state.names.erase(c.nameless_ifindex);
  EXPECT_EQ(br_init(), c.result);
  EXPECT_EQ(bridge_list, nullptr);
  EXPECT_EQ(state.bad_frees, 0);
  EXPECT_TRUE(state.live.empty());
}

// Allocations run the bridge index list, bridge 5, its ports 2 and 1, bridge 7, its ports
// 4, 2, 1.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildFailure,
    testing::Values(failure_case{"bridge_list_request", BRCTL_GET_BRIDGES, 1, EOPNOTSUPP, 0, 0,
                                 EOPNOTSUPP},
                    failure_case{"bridge_index_list", ~0ul, 0, 0, 1, 0, ENOMEM},
                    failure_case{"first_bridge_status", BRCTL_GET_BRIDGE_INFO, 1, EIO, 0, 0, 1},
                    failure_case{"second_bridge_status", BRCTL_GET_BRIDGE_INFO, 2, EIO, 0, 0, 1},
                    failure_case{"second_bridge_name", ~0ul, 0, 0, 0, 7, 1},
                    failure_case{"second_port_list", BRCTL_GET_PORT_LIST, 2, EPERM, 0, 0, EPERM},
                    failure_case{"third_port_status", BRCTL_GET_PORT_INFO, 3, ENODEV, 0, 0, ENODEV},
                    failure_case{"last_port_status", BRCTL_GET_PORT_INFO, 5, EIO, 0, 0, EIO},
                    failure_case{"first_bridge_record", ~0ul, 0, 0, 2, 0, ENOMEM},
                    failure_case{"second_bridge_record", ~0ul, 0, 0, 5, 0, ENOMEM},
                    failure_case{"a_port_record", ~0ul, 0, 0, 7, 0, ENOMEM}),
    [](const auto &test) { return std::string(test.param.name); });

// A list that must grow fails like any other build: nothing read, nothing kept.
TEST_F(Seam, GrowingTheBridgeListFailsLikeAnyBuild) {
  struct failure {
    const char *name;
    int failing_allocation;
    int failing_request;  // the nth bridge list request fails with EIO; 0 for none
    int result;
  };
  const failure failures[] = {
      {"first list", 1, 0, ENOMEM},
      {"grown list", 2, 0, ENOMEM},
      {"request with more room", 0, 2, EIO},
  };
  for (int i = 0; i < 40; ++i) add_bridge(100 + i, "br" + std::to_string(i));
  for (const failure &f : failures) {
    SCOPED_TRACE(f.name);
    state.allocations = 0;
    std::fill(std::begin(state.seen), std::end(state.seen), 0);
    state.failing_allocation = f.failing_allocation;
    fail_request(BRCTL_GET_BRIDGES, f.failing_request, EIO);
    errno = 0;
    EXPECT_EQ(br_make_bridge_list(), f.result);
    EXPECT_EQ(errno, f.result);
    EXPECT_EQ(bridge_list, nullptr);
    EXPECT_TRUE(state.live.empty()) << "the index list is released";
    EXPECT_EQ(state.bad_frees, 0);
  }
}

TEST_F(Seam, RefreshReleasesTheOldListAndReadsANewOne) {
  add_bridge(5, "br5", {{1, 11}});
  ASSERT_EQ(br_init(), 0);
  add_bridge(7, "br7");
  state.frees = 0;
  EXPECT_EQ(br_refresh(), 0);
  EXPECT_EQ(list_ifindexes(), (std::vector<int>{7, 5}));
  EXPECT_EQ(state.frees, 3) << "the old bridge and port, and the new index list";
  EXPECT_EQ(state.live.size(), 3u);
}

// Each record's settings as a line: its interface index, whether it was read, up or down, and
// what the fake kernel tells of it (a bridge's querier, a port's learning and hairpin mode).
std::vector<std::string> settings_lines() {
  std::vector<std::string> lines;
  const auto state = [](bool read, bool up) {
    return std::string(read ? up ? " up" : " down" : " unread");
  };
  for (const bridge *b = bridge_list; b; b = b->next) {
    const br_link_settings &s = b->settings;
    lines.push_back(std::to_string(b->ifindex) + state(s.read, s.up) + " querier " +
                    std::to_string(s.options[BR_OPT_MCAST_QUERIER]));
    for (const port *p = b->first_port; p; p = p->next) {
      const br_port_settings &f = p->settings;
      lines.push_back(std::to_string(p->ifindex) + state(f.read, f.up) + " learning " +
                      std::to_string(f.flags[BR_PORT_LEARNING]) + " hairpin " +
                      std::to_string(f.flags[BR_PORT_HAIRPIN]));
    }
  }
  return lines;
}

// Bridges 2 (ports 9 and 10) and 5 (port 11), and eth7 on no bridge.
class Settings : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    add_bridge(2, "br0", {{1, 9}, {2, 10}});
    add_bridge(5, "br5", {{1, 11}});
    state.names[7] = "eth7";
  }
};

// The bridges' own links, then the ports as the bridge family lists them.
TEST_F(Settings, TwoStrictLinkDumpsReadThemForEveryRecord) {
  state.up = {2, 10};
  state.hairpin = {10};
  state.bridges[1].link.querier = 1;
  ASSERT_EQ(br_init(), 0);
  ASSERT_EQ(state.link_dumps.size(), 2u);
  for (const link_request &dump : state.link_dumps) {
    EXPECT_EQ(dump.flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(dump.ifindex, 0);
  }
  EXPECT_EQ(state.link_dumps[0].family, AF_UNSPEC);
  EXPECT_EQ(state.link_dumps[0].kind, "bridge");
  EXPECT_EQ(state.link_dumps[1].family, AF_BRIDGE);
  EXPECT_EQ(state.link_dumps[1].kind, "");
  EXPECT_EQ(state.strict_checks, 2);
  EXPECT_EQ(settings_lines(),
            (std::vector<std::string>{"5 down querier 1", "11 down learning 1 hairpin 0",
                                      "2 up querier 0", "9 down learning 1 hairpin 0",
                                      "10 up learning 1 hairpin 1"}));
}

// The model's port list and the dump disagree when the port moved between the two reads.
TEST_F(Settings, APortListedOnAnotherBridgeTakesNothing) {
  state.listed_master[9] = 5;
  ASSERT_EQ(br_init(), 0);
  EXPECT_EQ(settings_lines(),
            (std::vector<std::string>{"5 down querier 0", "11 down learning 1 hairpin 0",
                                      "2 down querier 0", "9 unread learning 0 hairpin 0",
                                      "10 down learning 1 hairpin 0"}));
}

// Without them the spanning tree is known all the same.
TEST_F(Settings, AFailedDumpLeavesThemUnreadAndTheBuildWhole) {
  state.up = {2};
  state.link_dump_error = EOPNOTSUPP;
  errno = 0;
  ASSERT_EQ(br_init(), 0);
  EXPECT_EQ(errno, 0) << "the build's errno";
  EXPECT_EQ(list_ifindexes(), (std::vector<int>{5, 2}));
  EXPECT_EQ(settings_lines(),
            (std::vector<std::string>{"5 unread querier 0", "11 unread learning 0 hairpin 0",
                                      "2 unread querier 0", "9 unread learning 0 hairpin 0",
                                      "10 unread learning 0 hairpin 0"}));
  EXPECT_EQ(br_read_link_settings(), EOPNOTSUPP);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(Settings, ANewReadStartsEveryRecordAfresh) {
  state.up = {2};
  ASSERT_EQ(br_init(), 0);
  state.link_dump_error = EIO;
  EXPECT_EQ(br_read_link_settings(), EIO);
  EXPECT_FALSE(br_find_bridge("br0")->settings.read);
  state.link_dump_error = 0;
  EXPECT_EQ(br_read_link_settings(), 0);
  EXPECT_TRUE(br_find_bridge("br0")->settings.up);
}

TEST_F(Seam, FailedStatusReadLeavesInfoButTakesTheNewName) {
  add_bridge(5, "br5", {{1, 11}});
  ASSERT_EQ(br_init(), 0);
  bridge *b = bridge_list;
  bridge_info before = b->info;
  state.names[5] = state.bridges[0].name = "renamed";
  fail_request(BRCTL_GET_BRIDGE_INFO, 2, EIO);
  EXPECT_EQ(br_read_info(b), 1);
  EXPECT_STREQ(b->ifname, "renamed");
  EXPECT_EQ(std::memcmp(&b->info, &before, sizeof before), 0);
  port_info port_before = b->first_port->info;
  fail_request(BRCTL_GET_PORT_INFO, 2, ENODEV);
  EXPECT_EQ(br_read_port_info(b->first_port), ENODEV);
  EXPECT_EQ(std::memcmp(&b->first_port->info, &port_before, sizeof port_before), 0);
}

TEST_F(Seam, FindBridgeIsExactAndCaseSensitive) {
  add_bridge(5, "br0");
  add_bridge(7, "br1");
  ASSERT_EQ(br_init(), 0);
  EXPECT_EQ(br_find_bridge("br0")->ifindex, 5);
  EXPECT_EQ(br_find_bridge("br1")->ifindex, 7);
  EXPECT_EQ(br_find_bridge("BR0"), nullptr);
  EXPECT_EQ(br_find_bridge("br"), nullptr);
}

TEST_F(Seam, FindPortComparesWholeInterfaceIndexes) {
  add_bridge(5, "br0", {{1, 200}, {2, 300}, {3, 44}});
  state.names[300 + 256] = "unattached";
  ASSERT_EQ(br_init(), 0);
  EXPECT_EQ(br_find_port(bridge_list, "eth200")->index, 1);
  EXPECT_EQ(br_find_port(bridge_list, "eth300")->index, 2);
  EXPECT_EQ(br_find_port(bridge_list, "unattached"), nullptr);
  EXPECT_EQ(br_find_port(bridge_list, "nosuch"), nullptr);
}

// What br_interface_index answers for a name, with the control socket open or not yet.
struct index_case {
  const char *name;
  const char *interface;
  bool with_socket;
  int index;
  int error;   // errno of a 0 answer
  bool asked;  // whether the kernel (or the C library) was asked at all
};

const index_case index_cases[] = {
    {"known", "eth9", true, 9, 0, true},
    {"fifteen_bytes", "abcdefghijklmno", true, 15, 0, true},
    {"none_of_that_name", "nosuch", true, 0, ENODEV, true},
    {"empty", "", true, 0, ENODEV, true},
    // The kernel would answer for abcdefghijklmno, which the name is not.
    {"sixteen_bytes", "abcdefghijklmnoX", true, 0, EINVAL, false},
    {"longer", "abcdefghijklmnoXYZ", true, 0, EINVAL, false},
    {"known_before_the_socket", "eth9", false, 9, 0, true},
    {"none_before_the_socket", "nosuch", false, 0, 0, true},
    {"sixteen_bytes_before_the_socket", "abcdefghijklmnoX", false, 0, EINVAL, false},
};

class InterfaceIndex : public Seam, public testing::WithParamInterface<index_case> {};

TEST_P(InterfaceIndex, AnswersOnTheControlSocket) {
  const index_case &c = GetParam();
  state.names = {{9, "eth9"}, {15, "abcdefghijklmno"}};
  if (!c.with_socket) br_socket_fd = -1;
  errno = EDOM;
  EXPECT_EQ(br_interface_index(c.interface), c.index);
  if (c.error) {
    EXPECT_EQ(errno, c.error);
  }
  const bool kernel_asked = !state.lookups.empty();
  const bool library_asked = state.library_lookups > 0;
  EXPECT_EQ(kernel_asked || library_asked, c.asked);
  EXPECT_EQ(library_asked, c.asked && !c.with_socket) << "the C library only without a socket";
  if (kernel_asked) {
    ASSERT_EQ(state.lookups.size(), 1u);
    EXPECT_EQ(state.lookups[0].fd, 3);
    EXPECT_EQ(state.lookups[0].ioctl, static_cast<unsigned long>(SIOCGIFINDEX));
    EXPECT_EQ(state.lookups[0].name, c.interface);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, InterfaceIndex,
                         testing::ValuesIn(std::begin(index_cases), std::end(index_cases)),
                         [](const auto &test) { return std::string(test.param.name); });

// The model turns names and indexes into each other through the same pair, on the socket
// its requests go to.
TEST_F(Seam, TheModelAsksNamesAndIndexesOnTheControlSocket) {
  add_bridge(5, "br0", {{1, 200}});
  ASSERT_EQ(br_init(), 0);
  EXPECT_STREQ(bridge_list->ifname, "br0");
  ASSERT_EQ(state.lookups.size(), 1u);
  EXPECT_EQ(state.lookups[0].ioctl, static_cast<unsigned long>(SIOCGIFNAME));
  EXPECT_EQ(state.lookups[0].ifindex, 5);
  EXPECT_EQ(br_find_port(bridge_list, "eth200"), bridge_list->first_port);
  ASSERT_EQ(state.lookups.size(), 2u);
  EXPECT_EQ(state.lookups[1].ioctl, static_cast<unsigned long>(SIOCGIFINDEX));
  EXPECT_EQ(state.lookups[1].name, "eth200");
  for (const lookup &l : state.lookups) EXPECT_EQ(l.fd, 3);
  EXPECT_EQ(state.library_lookups, 0);
  char name[IFNAMSIZ];
  EXPECT_STREQ(br_interface_name(200, name), "eth200");
  errno = EDOM;
  EXPECT_EQ(br_interface_name(201, name), nullptr);
  EXPECT_EQ(errno, ENODEV);
}

class Fdb : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    add_bridge(5, "br0");
    std::strcpy(br0.ifname, "br0");
    br0.ifindex = 5;
  }

  void fill(int count) {
    for (int i = 0; i < count; ++i) {
      __fdb_entry e = {};
      e.mac_addr[4] = uint8_t(i >> 8);
      e.mac_addr[5] = uint8_t(i);
      e.port_no = uint8_t(i % 3 + 1);
      state.fdb.push_back(e);
    }
  }
};

TEST_F(Fdb, EmptyTableLeavesTheArrayUntouched) {
  fdb_entry entries[4];
  std::memset(entries, 0x5a, sizeof entries);
  EXPECT_EQ(br_read_fdb(&br0, entries, 0, 4), 0);
  EXPECT_EQ(last_request().words,
            (std::vector<unsigned long>{BRCTL_GET_FDB_ENTRIES, last_request().words[1], 4, 0}));
  for (const fdb_entry &e : entries) EXPECT_EQ(e.port_no, 0x5a5a5a5a);
}

TEST_F(Fdb, FailureIsANegativeErrnoAndLeavesTheArray) {
  fill(10);
  fail_request(BRCTL_GET_FDB_ENTRIES, 1, EPERM);
  fdb_entry entries[4];
  std::memset(entries, 0x5a, sizeof entries);
  EXPECT_EQ(br_read_fdb(&br0, entries, 0, 4), -EPERM);
  for (const fdb_entry &e : entries) EXPECT_EQ(e.port_no, 0x5a5a5a5a);
}

TEST_F(Fdb, NegativeCountIsRefusedWithoutARequest) {
  fdb_entry entry;
  EXPECT_EQ(br_read_fdb(&br0, &entry, 0, -1), -EINVAL);
  EXPECT_TRUE(state.requests.empty());
}

TEST_F(Fdb, LargeCountsAreAskedInChunksTheStackHolds) {
  fill(2000);
  std::vector<fdb_entry> entries(5000);
  EXPECT_EQ(br_read_fdb(&br0, entries.data(), 0, 5000), 256);
  EXPECT_EQ(last_request().words[2], 1024u);
}

TEST_F(Fdb, ChunkLoopReadsTheWholeTableInOrder) {
  fill(1500);
  std::vector<fdb_entry> entries(1500);
  std::vector<int> answers;
  int offset = 0, n;
  while ((n = br_read_fdb(&br0, entries.data() + offset, offset, 1024)) > 0) {
    answers.push_back(n);
    offset += n;
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(offset, 1500);
  EXPECT_EQ(answers, (std::vector<int>{256, 256, 256, 256, 256, 220}));
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(entries[size_t(i)].mac_addr[5], uint8_t(i)) << i;
}

// One forwarding entry of a dump as the kernel writes it; the address is 02:00:00:00:00:tail.
struct fake_neigh {
  uint8_t tail;
  int ifindex;
  int master;  // NDA_MASTER, none where 0
  uint16_t state;
  uint32_t updated;  // ndm_updated, in 1/100 s
  uint8_t family = AF_BRIDGE;
  size_t address_size = 6;
};

std::vector<unsigned char> neigh_message(const fake_neigh &n) {
  ndmsg header = {};
  header.ndm_family = n.family;
  header.ndm_ifindex = n.ifindex;
  header.ndm_state = n.state;
  std::vector<unsigned char> out = message(RTM_NEWNEIGH, &header, sizeof header);
  const unsigned char address[8] = {0x02, 0, 0, 0, 0, n.tail, 0, 0};
  put_attribute(out, NDA_LLADDR, address, n.address_size);
  if (n.master) put_u32(out, NDA_MASTER, uint32_t(n.master));
  put_u32(out, NDA_FLAGS_EXT, 0);
  const nda_cacheinfo cache = {0, 7, n.updated, 0};
  put_attribute(out, NDA_CACHEINFO, &cache, sizeof cache);
  finish(out);
  return out;
}

// One datagram of a dump: its messages back to back.
std::vector<unsigned char> dump_part(const std::vector<fake_neigh> &entries) {
  std::vector<unsigned char> part;
  for (const fake_neigh &n : entries) {
    std::vector<unsigned char> m = neigh_message(n);
    part.insert(part.end(), m.begin(), m.end());
  }
  return part;
}

// The end of a dump, with the dump's own result.
std::vector<unsigned char> dump_done(int result) {
  return message(NLMSG_DONE, &result, sizeof result);
}

// Adding a static entry asks the table for its address first, strictly checked: the answer
// decides whether the entry may take an existing one's place.
struct entry_case {
  const char *name;
  uint16_t state;  // of the entry the table holds; 0 for none
  const char *flags;
};

const entry_case entry_cases[] = {
    {"none", 0, "create excl"},
    {"learnt", NUD_REACHABLE, "create replace"},
    {"learnt_past_its_time", NUD_STALE, "create replace"},
    {"static", NUD_NOARP, "create excl"},
    {"local", NUD_PERMANENT, "create excl"},
};

class FdbEntry : public BridgeAndPort, public testing::WithParamInterface<entry_case> {};

TEST_P(FdbEntry, AStaticEntryTakesOnlyALearntOnesPlace) {
  if (GetParam().state) state.entry = neigh_message({1, 7, 2, GetParam().state, 0});
  EXPECT_EQ(br_add_fdb_entry(&port3, station), 0);
  EXPECT_EQ(state.changes, std::vector<std::string>{std::string("newneigh ack ") +
                                                    GetParam().flags +
                                                    " family bridge index 9 static master "
                                                    "lladdr=02:00:00:00:00:01"});
  ASSERT_EQ(state.neigh_requests.size(), 1u);
  const neigh_request &r = state.neigh_requests[0];
  EXPECT_EQ(r.flags, NLM_F_REQUEST);
  EXPECT_EQ(r.header.ndm_family, AF_BRIDGE);
  EXPECT_EQ(r.header.ndm_ifindex, 0);
  EXPECT_EQ(r.header.ndm_state, 0);
  EXPECT_EQ(r.header.ndm_flags, 0);
  const uint32_t bridge = 2;
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&bridge);
  EXPECT_EQ(r.attributes, (std::map<unsigned, std::vector<unsigned char>>{
                              {NDA_MASTER, {b, b + sizeof bridge}},
                              {NDA_LLADDR, {station, station + sizeof station}}}));
}

TEST_P(FdbEntry, OneEntryIsReadAsTheTableHoldsIt) {
  if (GetParam().state) state.entry = neigh_message({1, 7, 2, GetParam().state, 0});
  fdb_entry_facts facts = {};
  errno = 0;
  const int result = br_read_fdb_entry(&br0, station, &facts);
  EXPECT_EQ(errno, result);
  if (!GetParam().state) {
    EXPECT_EQ(result, ENOENT);
    return;
  }
  ASSERT_EQ(result, 0);
  EXPECT_EQ(facts.ifindex, 7);
  EXPECT_EQ(facts.is_local, GetParam().state == NUD_PERMANENT);
  EXPECT_EQ(facts.is_static, GetParam().state == NUD_NOARP);
  EXPECT_TRUE(state.changes.empty());
  EXPECT_EQ(state.open_netlink_sockets, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, FdbEntry, testing::ValuesIn(entry_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// An answer about another address, or no entry of a bridge, is no answer: the change is
// refused unsent.
TEST_F(BridgeAndPort, AnEntryAnswerThatDoesNotFitRefusesTheChange) {
  const std::vector<unsigned char> answers[] = {
      neigh_message({5, 7, 2, NUD_REACHABLE, 0}),
      neigh_message({1, 7, 2, NUD_REACHABLE, 0, AF_INET}),
      neigh_message({1, 7, 2, NUD_REACHABLE, 0, AF_BRIDGE, 8}),
      message(RTM_NEWLINK, nullptr, 0),
  };
  for (const std::vector<unsigned char> &answer : answers) {
    state.entry = answer;
    EXPECT_EQ(br_add_fdb_entry(&port3, station), EPROTO);
    fdb_entry_facts facts;
    EXPECT_EQ(br_read_fdb_entry(&br0, station, &facts), EPROTO);
  }
  EXPECT_TRUE(state.changes.empty());
}

class FdbDump : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    add_bridge(5, "br0", {{1, 11}, {2, 12}, {300, 13}});
    std::strcpy(br0.ifname, "br0");
    br0.ifindex = 5;
    ASSERT_EQ(br_read_fdb_ports(&br0, &ports), 0);
  }

  int read(std::vector<fdb_entry> *table) { return br_read_fdb_by_dump(&br0, ports, table); }

  fdb_ports ports;
};

TEST_F(FdbDump, PortNumbersComeFromTheKernelsPortList) {
  EXPECT_EQ(ports, (fdb_ports{{11, 1}, {12, 2}, {13, 300}}));
  EXPECT_EQ(last_request().words[0], static_cast<unsigned long>(BRCTL_GET_PORT_LIST));
}

TEST_F(FdbDump, AsksOneStrictlyCheckedDumpOfTheBridge) {
  state.dump = {dump_done(0)};
  std::vector<fdb_entry> table;
  ASSERT_EQ(read(&table), 0);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(state.strict_checks, 1);
  ASSERT_EQ(state.neigh_requests.size(), 1u);
  const neigh_request &r = state.neigh_requests[0];
  EXPECT_EQ(r.type, RTM_GETNEIGH);
  EXPECT_EQ(r.flags, NLM_F_REQUEST | NLM_F_DUMP);
  EXPECT_EQ(r.header.ndm_family, AF_BRIDGE);
  // Strict checking refuses a request with any other header field set.
  EXPECT_EQ(r.header.ndm_ifindex, 0);
  EXPECT_EQ(r.header.ndm_state, 0);
  EXPECT_EQ(r.header.ndm_flags, 0);
  EXPECT_EQ(r.header.ndm_type, 0);
  const uint32_t master = 5;
  const std::vector<unsigned char> master_bytes(
      reinterpret_cast<const unsigned char *>(&master),
      reinterpret_cast<const unsigned char *>(&master + 1));
  EXPECT_EQ(r.attributes,
            (std::map<unsigned, std::vector<unsigned char>>{{NDA_MASTER, master_bytes}}));
}

TEST_F(FdbDump, EntriesBecomeTheIoctlsRecordsAndTheRestIsLeftOut) {
  state.dump = {
      dump_part({
          {1, 11, 5, NUD_NOARP, 500},      // static: no timer, as the ioctl gives it
          {2, 13, 5, NUD_PERMANENT, 600},  // local, on port 300
          {3, 12, 5, NUD_REACHABLE, 150},  // learnt, 1.50 s ago
          {4, 12, 5, NUD_STALE, 30100},    // past its ageing time, not yet collected
          {5, 11, 6, NUD_NOARP, 0},        // another bridge's, from a kernel that did not filter
          {6, 11, 0, NUD_PERMANENT, 0},    // the interface's own address list (no master)
          {7, 5, 5, NUD_PERMANENT, 0},     // the bridge's own address, on no port
          {8, 99, 5, NUD_NOARP, 0},        // an interface that is no port of the bridge
      }),
      dump_part({
          {9, 11, 5, NUD_NOARP, 0, AF_INET},        // not a bridge entry
          {10, 11, 5, NUD_NOARP, 0, AF_BRIDGE, 8},  // not an Ethernet address
          {11, 12, 5, NUD_REACHABLE, 1},
      }),
      dump_done(0)};
  std::vector<fdb_entry> table(1);
  ASSERT_EQ(read(&table), 0);
  ASSERT_EQ(table.size(), 5u) << "appended to what the table held";
  struct expected {
    uint8_t tail;
    int port_no;
    unsigned is_local;
    timeval timer;
  };
  const expected entries[] = {
      {1, 1, 0, {0, 0}}, {2, 300, 1, {0, 0}}, {3, 2, 0, {1, 500000}}, {11, 2, 0, {0, 10000}}};
  for (size_t i = 0; i < std::size(entries); ++i) {
    const fdb_entry &e = table[i + 1];
    SCOPED_TRACE(i);
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, entries[i].tail};
    EXPECT_EQ(std::memcmp(e.mac_addr, mac, 6), 0);
    EXPECT_EQ(e.port_no, entries[i].port_no);
    EXPECT_EQ(e.is_local, entries[i].is_local);
    EXPECT_EQ(e.ageing_timer_value.tv_sec, entries[i].timer.tv_sec);
    EXPECT_EQ(e.ageing_timer_value.tv_usec, entries[i].timer.tv_usec);
  }
}

TEST_F(FdbDump, AKernelWithoutStrictCheckingIsAskedAlike) {
  state.strict_check_missing = true;
  state.dump = {dump_part({{1, 11, 5, NUD_NOARP, 0}, {2, 11, 6, NUD_NOARP, 0}}), dump_done(0)};
  std::vector<fdb_entry> table;
  ASSERT_EQ(read(&table), 0);
  EXPECT_EQ(state.neigh_requests.size(), 1u);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].mac_addr[5], 1);
}

struct dump_failure {
  const char *name;
  std::function<void(fake_kernel &)> break_it;
  int result;
  size_t kept;  // entries read before the failure
};

std::vector<unsigned char> with_sequence(std::vector<unsigned char> part, uint32_t sequence) {
  std::memcpy(part.data() + offsetof(nlmsghdr, nlmsg_seq), &sequence, sizeof sequence);
  return part;
}

const dump_failure dump_failures[] = {
    {"no_socket", [](fake_kernel &k) { k.netlink_socket_error = EMFILE; }, EMFILE, 0},
    {"send_fails", [](fake_kernel &k) { k.send_error = ENOBUFS; }, ENOBUFS, 0},
    {"refused", [](fake_kernel &k) { k.dump = {error_answer(EINVAL)}; }, EINVAL, 0},
    {"dump_fails_midway",
     [](fake_kernel &k) {
       k.dump = {dump_part({{1, 11, 5, NUD_NOARP, 0}}), dump_done(-ENODEV)};
     },
     ENODEV, 1},
    {"ends_without_done",
     [](fake_kernel &k) {
       k.dump = {dump_part({{1, 11, 5, NUD_NOARP, 0}})};
     },
     EAGAIN, 1},
    {"another_sequence",
     [](fake_kernel &k) {
       k.dump = {with_sequence(dump_part({{1, 11, 5, NUD_NOARP, 0}}), 9)};
     },
     EPROTO, 0},
    {"part_longer_than_read",
     [](fake_kernel &k) {
       std::vector<fake_neigh> many(600, {1, 11, 5, NUD_NOARP, 0});
       k.dump = {dump_part(many), dump_done(0)};
     },
     EMSGSIZE, 0},
    {"done_cut_short", [](fake_kernel &k) { k.dump = {message(NLMSG_DONE, nullptr, 0)}; }, EPROTO,
     0},
};

class FdbDumpFailure : public FdbDump, public testing::WithParamInterface<dump_failure> {};

TEST_P(FdbDumpFailure, IsItsErrnoValueWithTheEntriesBeforeIt) {
  state.dump = {dump_done(0)};
  GetParam().break_it(state);
  std::vector<fdb_entry> table;
  errno = 0;
  EXPECT_EQ(read(&table), GetParam().result);
  EXPECT_EQ(errno, GetParam().result);
  EXPECT_EQ(table.size(), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Table, FdbDumpFailure, testing::ValuesIn(dump_failures),
                         [](const auto &test) { return std::string(test.param.name); });

// The whole table: the ioctl's chunks for a small one, one dump for a large one.
class FdbTable : public Fdb {
 protected:
  void with_ports(int count) {
    for (int number = 1; number <= count; ++number) state.bridges[0].ports[number] = 100 + number;
  }

  std::vector<unsigned long> fdb_offsets() {
    std::vector<unsigned long> offsets;
    for (const request &r : state.requests)
      if (r.words[0] == BRCTL_GET_FDB_ENTRIES) offsets.push_back(r.words[3]);
    return offsets;
  }
};

TEST_F(FdbTable, ASmallTableIsReadByChunksAlone) {
  fill(100);
  std::vector<fdb_entry> table;
  ASSERT_EQ(br_read_fdb_table(&br0, &table), 0);
  ASSERT_EQ(table.size(), 100u);
  for (size_t i = 0; i < 100; ++i) ASSERT_EQ(table[i].mac_addr[5], uint8_t(i));
  EXPECT_EQ(fdb_offsets(), (std::vector<unsigned long>{0, 100}));
  EXPECT_EQ(state.requests.size(), 2u) << "no port list, no probe";
  EXPECT_TRUE(state.neigh_requests.empty());
}

TEST_F(FdbTable, ATableShorterThanTheThresholdIsReadOnByChunks) {
  with_ports(1);
  fill(1000);
  std::vector<fdb_entry> table;
  ASSERT_EQ(br_read_fdb_table(&br0, &table), 0);
  ASSERT_EQ(table.size(), 1000u);
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(table[i].mac_addr[5], uint8_t(i)) << i;
  EXPECT_EQ(fdb_offsets(), (std::vector<unsigned long>{0, 60000, 256, 512, 768, 1000}));
  EXPECT_TRUE(state.neigh_requests.empty());
}

TEST_F(FdbTable, ALongerTableIsDumped) {
  with_ports(1);
  fill(60001);
  state.dump = {dump_part({{7, 101, 5, NUD_NOARP, 0}}), dump_done(0)};
  std::vector<fdb_entry> table;
  ASSERT_EQ(br_read_fdb_table(&br0, &table), 0);
  EXPECT_EQ(fdb_offsets(), (std::vector<unsigned long>{0, 60000}));
  EXPECT_EQ(state.neigh_requests.size(), 1u);
  ASSERT_EQ(table.size(), 1u) << "the dump's entries alone";
  EXPECT_EQ(table[0].mac_addr[5], 7);
  EXPECT_EQ(table[0].port_no, 1);
}

// The dump walks the table once more for each port: the more ports, the later it pays.
struct threshold_case {
  int ports;
  unsigned long probed;
};

class DumpThreshold : public FdbTable, public testing::WithParamInterface<threshold_case> {};

TEST_P(DumpThreshold, GrowsWithEachDoublingOfThePorts) {
  with_ports(GetParam().ports);
  fill(300);
  std::vector<fdb_entry> table;
  ASSERT_EQ(br_read_fdb_table(&br0, &table), 0);
  ASSERT_GE(fdb_offsets().size(), 2u);
  EXPECT_EQ(fdb_offsets()[1], GetParam().probed);
}

INSTANTIATE_TEST_SUITE_P(Table, DumpThreshold,
                         testing::Values(threshold_case{1, 60000}, threshold_case{2, 85000},
                                         threshold_case{3, 85000}, threshold_case{4, 110000},
                                         threshold_case{64, 210000}));

struct table_failure_case {
  const char *name;
  int nth;  // the failing GET_FDB_ENTRIES request: 1 the first chunk, 2 the probe
};

class TableFailure : public FdbTable, public testing::WithParamInterface<table_failure_case> {};

TEST_P(TableFailure, EndsTheReadingWithItsErrnoValue) {
  with_ports(1);
  fill(600);
  fail_request(BRCTL_GET_FDB_ENTRIES, GetParam().nth, EIO);
  std::vector<fdb_entry> table;
  EXPECT_EQ(br_read_fdb_table(&br0, &table), EIO);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(fdb_offsets().size(), size_t(GetParam().nth)) << "nothing asked after it";
}

INSTANTIATE_TEST_SUITE_P(Table, TableFailure,
                         testing::Values(table_failure_case{"first_chunk", 1},
                                         table_failure_case{"probe", 2}),
                         [](const auto &test) { return std::string(test.param.name); });

// rtnetlink's answer for one link, read as the kernel lays it out.
class LinkTimes : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    add_bridge(5, "br0");
  }
};

TEST_F(LinkTimes, AsksForTheOneLinkAndReadsItsBridgeAttributes) {
  br_link_times times;
  std::memset(&times, 0x5a, sizeof times);
  ASSERT_EQ(br_read_link_times(5, &times), 0);
  ASSERT_EQ(state.link_requests.size(), 1u);
  const link_request &r = state.link_requests[0];
  EXPECT_EQ(r.type, RTM_GETLINK);
  EXPECT_EQ(r.flags, NLM_F_REQUEST) << "one link, not a dump";
  EXPECT_EQ(r.family, AF_UNSPEC);
  EXPECT_EQ(r.ifindex, 5);
  EXPECT_STREQ(times.ifname, "br0");
  EXPECT_EQ(times.bridge_id, state.bridges[0].raw.bridge_id);
  EXPECT_EQ(times.forward_delay, 1500u);
  EXPECT_EQ(times.hello_time, 200u);
  EXPECT_EQ(times.max_age, 2000u);
}

struct link_failure {
  const char *name;
  std::function<void(fake_kernel &, fake_link &)> break_it;
  int result;
};

const link_failure link_failures[] = {
    {"no_socket", [](fake_kernel &k, fake_link &) { k.netlink_socket_error = EAFNOSUPPORT; },
     EAFNOSUPPORT},
    {"error_answer", [](fake_kernel &, fake_link &l) { l.error = ENODEV; }, ENODEV},
    {"not_a_bridge", [](fake_kernel &, fake_link &l) { l.kind = "veth"; }, EPROTO},
    {"a_bridge_port", [](fake_kernel &, fake_link &l) { l.kind = "bridge_slave"; }, EPROTO},
    {"no_forward_delay", [](fake_kernel &, fake_link &l) { l.with_forward_delay = false; }, EPROTO},
    {"name_beyond_ifnamsiz", [](fake_kernel &, fake_link &l) { l.name = "0123456789abcdef"; },
     EPROTO},
    {"another_link", [](fake_kernel &, fake_link &l) { l.answered_ifindex = 6; }, EPROTO},
    {"longer_than_read", [](fake_kernel &, fake_link &l) { l.padding = 40000; }, EMSGSIZE},
};

class LinkFailure : public LinkTimes, public testing::WithParamInterface<link_failure> {};

TEST_P(LinkFailure, IsReported) {
  GetParam().break_it(state, state.bridges[0].link);
  br_link_times times;
  EXPECT_EQ(br_read_link_times(5, &times), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Table, LinkFailure,
                         testing::ValuesIn(std::begin(link_failures), std::end(link_failures)),
                         [](const auto &test) { return std::string(test.param.name); });

// The three jiffy fields come out in true time when the kernel's rate can be learnt.
class KernelClock : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    add_bridge(5, "br0");
  }

  // As seen by a bridge that is not the root: in-force times are the root's.
  void make_non_root(fake_bridge &b, uint32_t delay_jiffies, uint32_t delay_hundredths) {
    unsigned char root[8] = {0x10, 0x00, 0x02, 9, 9, 9, 9, 9};
    std::memcpy(&b.raw.designated_root, root, 8);
    b.raw.forward_delay = delay_jiffies;
    b.link.forward_delay = delay_hundredths;
    b.raw.max_age = b.link.max_age = 1200;
    b.raw.hello_time = b.link.hello_time = 100;
  }

  static long hundredths(const timeval &tv) { return long(__tv_to_jiffies(&tv)); }

  static void expect_seconds(const timeval &tv, time_t sec) {
    EXPECT_EQ(tv.tv_sec, sec);
    EXPECT_EQ(tv.tv_usec, 0);
  }

  // Nothing of the raw ticks shows as a time; the others are as the kernel gave them.
  static void expect_rate_unknown(const bridge_info &info) {
    EXPECT_TRUE(info.kernel_hz_unknown);
    EXPECT_FALSE(br_time_known(&info, &info.forward_delay));
    EXPECT_FALSE(br_time_known(&info, &info.bridge_max_age));
    EXPECT_FALSE(br_time_known(&info, &info.bridge_hello_time));
    EXPECT_TRUE(br_time_known(&info, &info.bridge_forward_delay));
    EXPECT_TRUE(br_time_known(&info, &info.max_age));
    expect_seconds(info.forward_delay, 0);
    expect_seconds(info.bridge_max_age, 0);
    expect_seconds(info.bridge_hello_time, 0);
    expect_seconds(info.max_age, 12);
    expect_seconds(info.hello_time, 1);
    expect_seconds(info.bridge_forward_delay, 15);
    expect_seconds(info.ageing_time, 300);
  }
};

TEST_F(KernelClock, OwnRootBridgeGivesTheRateWithoutNetlink) {
  state.netlink_socket_error = EACCES;
  ASSERT_EQ(br_init(), 0);
  const bridge_info &info = bridge_list->info;
  EXPECT_FALSE(info.kernel_hz_unknown);
  expect_seconds(info.forward_delay, 15);
  expect_seconds(info.bridge_forward_delay, 15);
  expect_seconds(info.bridge_max_age, 20);
  expect_seconds(info.bridge_hello_time, 2);
  expect_seconds(info.max_age, 20);
  expect_seconds(info.ageing_time, 300);
}

// A bridge whose root sets the forward delay in force; its own times are the defaults, 5000
// and 500 jiffies at HZ 250, whatever rate the case's pair tells.
struct non_root_case {
  const char *name;
  uint32_t delay_jiffies;
  uint32_t delay_hundredths;
  long max_age_hundredths;
  long hello_time_hundredths;
};

class NonRootBridge : public KernelClock, public testing::WithParamInterface<non_root_case> {};

TEST_P(NonRootBridge, TakesTheRateFromNetlink) {
  const non_root_case &c = GetParam();
  make_non_root(state.bridges[0], c.delay_jiffies, c.delay_hundredths);
  ASSERT_EQ(br_init(), 0);
  const bridge_info &info = bridge_list->info;
  EXPECT_FALSE(info.kernel_hz_unknown);
  EXPECT_EQ(hundredths(info.forward_delay), long(c.delay_hundredths));
  EXPECT_EQ(hundredths(info.bridge_max_age), c.max_age_hundredths);
  EXPECT_EQ(hundredths(info.bridge_hello_time), c.hello_time_hundredths);
  expect_seconds(info.max_age, 12);
  expect_seconds(info.hello_time, 1);
  ASSERT_EQ(state.link_requests.size(), 1u);
  EXPECT_EQ(state.link_requests[0].ifindex, 5);
}

INSTANTIATE_TEST_SUITE_P(Table, NonRootBridge,
                         testing::Values(
                             // HZ 249 explains this pair as well as 250 does.
                             non_root_case{"root_delay_two_seconds_hz250", 500, 200, 2000, 200},
                             non_root_case{"root_delay_four_seconds_hz250", 1000, 400, 2000, 200},
                             non_root_case{"root_delay_two_seconds_hz100", 200, 200, 5000, 500},
                             non_root_case{"root_delay_two_seconds_hz300", 600, 199, 1666, 166},
                             non_root_case{"root_delay_two_seconds_hz1000", 2000, 200, 500, 50}),
                         [](const auto &test) { return std::string(test.param.name); });

struct unlearnt_case {
  const char *name;
  std::function<void(fake_kernel &, fake_bridge &)> change;
};

const unlearnt_case unlearnt_cases[] = {
    {"no_netlink", [](fake_kernel &k, fake_bridge &) { k.netlink_socket_error = EACCES; }},
    {"netlink_error", [](fake_kernel &, fake_bridge &b) { b.link.error = ENODEV; }},
    // Another namespace's link of that index, or the same bridge changed between requests.
    {"another_name", [](fake_kernel &, fake_bridge &b) { b.link.name = "br1"; }},
    {"another_bridge_id", [](fake_kernel &, fake_bridge &b) { b.link.bridge_id ^= 1; }},
    {"another_hello_time", [](fake_kernel &, fake_bridge &b) { b.link.hello_time = 200; }},
    {"another_max_age", [](fake_kernel &, fake_bridge &b) { b.link.max_age = 2000; }},
    // A pair of zeros, or of a few jiffies, explains several rates.
    {"zero_forward_delay",
     [](fake_kernel &, fake_bridge &b) { b.raw.forward_delay = b.link.forward_delay = 0; }},
    {"one_jiffy",
     [](fake_kernel &, fake_bridge &b) {
       b.raw.forward_delay = 1;
       b.link.forward_delay = 0;
     }},
    {"no_kernel_rate",
     [](fake_kernel &, fake_bridge &b) {
       b.raw.forward_delay = 36;
       b.link.forward_delay = 150;
     }},
};

class UnlearntRate : public KernelClock, public testing::WithParamInterface<unlearnt_case> {};

TEST_P(UnlearntRate, LeavesTheJiffyTimesUnknown) {
  make_non_root(state.bridges[0], 1000, 400);
  GetParam().change(state, state.bridges[0]);
  ASSERT_EQ(br_init(), 0);
  expect_rate_unknown(bridge_list->info);
}

INSTANTIATE_TEST_SUITE_P(Table, UnlearntRate,
                         testing::ValuesIn(std::begin(unlearnt_cases), std::end(unlearnt_cases)),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(KernelClock, OwnRootRecordAndNetlinkMustAgree) {
  state.bridges[0].link.forward_delay = 1000;
  ASSERT_EQ(br_init(), 0);
  EXPECT_TRUE(bridge_list->info.kernel_hz_unknown);
}

TEST_F(KernelClock, UnknownRateIsLearntAtALaterRead) {
  make_non_root(state.bridges[0], 1000, 400);
  state.netlink_socket_error = EACCES;
  ASSERT_EQ(br_init(), 0);
  EXPECT_TRUE(bridge_list->info.kernel_hz_unknown);
  state.netlink_socket_error = 0;
  ASSERT_EQ(br_refresh(), 0);
  EXPECT_FALSE(bridge_list->info.kernel_hz_unknown);
  expect_seconds(bridge_list->info.forward_delay, 4);
  expect_seconds(bridge_list->info.bridge_max_age, 20);
}

TEST_F(KernelClock, RateOnceFoundServesBridgesThatCannotTellIt) {
  add_bridge(7, "br7");
  make_non_root(state.bridges[1], 1000, 400);
  state.bridges[1].link.error = ENODEV;
  ASSERT_EQ(br_init(), 0);
  ASSERT_STREQ(bridge_list->ifname, "br7");
  EXPECT_FALSE(bridge_list->info.kernel_hz_unknown);
  expect_seconds(bridge_list->info.forward_delay, 4);
  expect_seconds(bridge_list->info.bridge_hello_time, 2);
  EXPECT_EQ(state.link_requests.size(), 1u) << "asked until the rate is known";
}

// A scripted helper: a child on the far end of the channel that greets (or not), copies
// every request frame to a pipe for the test, and answers each with the next scripted errno
// and the script's words, or dies without answering (dies), or answers another kind
// (garbage). It exits when the script runs out.
constexpr int dies = -1;
constexpr int garbage = -2;

struct helper_script {
  bool greets = true;
  bool gone_before_first_request = false;
  std::vector<int> answers;
  std::string words;
};

helper_script script;
int spawns = 0;
std::vector<pid_t> spawned;
int frames_pipe[2] = {-1, -1};

[[noreturn]] void play_helper(int channel) {
  unsigned char frame[bh::reply_size];
  if (!script.greets) _exit(1);
  bh::encode(bh::reply{bh::protocol_version, bh::greeting, 0, 0, {}}, frame);
  if (write(channel, frame, sizeof frame) != sizeof frame) _exit(2);
  for (int answer : script.answers) {
    unsigned char got[bh::request_size];
    if (!sandbox::read_exactly(channel, got, sizeof got)) _exit(3);
    if (write(frames_pipe[1], got, sizeof got) != sizeof got) _exit(4);
    if (answer == dies) _exit(5);
    const uint8_t kind = answer == garbage ? uint8_t(got[1] + 1) : got[1];
    bh::reply r{bh::protocol_version,
                kind,
                uint16_t(answer == garbage ? 0 : answer),
                uint8_t(script.words.size()),
                {}};
    std::memcpy(r.text, script.words.data(), script.words.size());
    bh::encode(r, frame);
    if (write(channel, frame, sizeof frame) != sizeof frame) _exit(6);
  }
  _exit(0);
}

pid_t scripted_spawn(const char *, int channel) {
  ++spawns;
  pid_t pid = fork();
  if (pid == 0) play_helper(channel);
  if (pid > 0) spawned.push_back(pid);
  // Reaped here, so the client meets a closed channel and only waitpid's ECHILD.
  if (pid > 0 && script.gone_before_first_request) waitpid(pid, nullptr, 0);
  return pid;
}

int helper_present(const char *, int) { return 0; }
int helper_absent(const char *, int) { return fail(ENOENT); }

class HelperRoute : public Seam {
 protected:
  void SetUp() override {
    Seam::SetUp();
    with_br0_and_port3();
    capable = false;
    br_sys.access = helper_present;
    br_sys.spawn = scripted_spawn;
    script = {};
    spawns = 0;
    spawned.clear();
    ASSERT_EQ(pipe2(frames_pipe, O_CLOEXEC | O_NONBLOCK), 0);
    setenv("PONTIL_HELPER", "/scripted/helper", 1);
  }

  void TearDown() override {
    br_helper_stop();
    for (pid_t pid : spawned) EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "not reaped";
    close(frames_pipe[0]);
    close(frames_pipe[1]);
    unsetenv("PONTIL_HELPER");
    Seam::TearDown();
  }

  // The request frames the scripted helpers have read so far.
  std::vector<bh::request> frames() {
    std::vector<bh::request> got;
    unsigned char frame[bh::request_size];
    while (read(frames_pipe[0], frame, sizeof frame) == ssize_t(sizeof frame))
      got.push_back(bh::decode_request(frame));
    return got;
  }
};

class HelperWrapper : public HelperRoute, public testing::WithParamInterface<wrapper_case> {};

// Each command reaches the helper as its request, and nothing reaches the kernel; the
// helper's errno value is the command's result.
TEST_P(HelperWrapper, SendsItsRequestToTheHelper) {
  script.answers = {EBUSY};
  errno = 0;
  EXPECT_EQ(GetParam().call(&br0, &port3), EBUSY);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_TRUE(state.requests.empty());
  EXPECT_TRUE(state.changes.empty());
  const auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  unsigned char got[bh::request_size], expected[bh::request_size];
  bh::encode(sent[0], got);
  bh::encode(GetParam().frame, expected);
  EXPECT_EQ(std::vector<unsigned char>(got, got + sizeof got),
            std::vector<unsigned char>(expected, expected + sizeof expected));
}

TEST_P(HelperWrapper, SucceedsWhenTheHelperDoes) {
  script.answers = {0};
  EXPECT_EQ(GetParam().call(&br0, &port3), 0);
  EXPECT_EQ(frames().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, HelperWrapper, testing::ValuesIn(wrapper_cases()),
                         [](const auto &test) { return test.param.name; });

TEST_F(HelperRoute, WithTheCapabilityTheRequestGoesToTheKernel) {
  capable = true;
  EXPECT_EQ(br_add_bridge("abc"), 0);
  EXPECT_EQ(spawns, 0);
  EXPECT_EQ(state.changes.size(), 1u);
}

TEST_F(HelperRoute, WithoutAHelperTheRequestGoesToTheKernel) {
  br_sys.access = helper_absent;
  state.answer.error = EPERM;
  EXPECT_EQ(br_add_bridge("abc"), EPERM);
  EXPECT_EQ(spawns, 0);
  EXPECT_EQ(state.changes.size(), 1u);
}

TEST_F(HelperRoute, AnEmptyHelperVariableMeansNoHelper) {
  setenv("PONTIL_HELPER", "", 1);
  EXPECT_EQ(br_add_bridge("abc"), 0);
  EXPECT_EQ(spawns, 0);
  EXPECT_EQ(state.changes.size(), 1u);
}

TEST_F(HelperRoute, WithoutTheVariableTheHelperIsBesideTheProgram) {
  unsetenv("PONTIL_HELPER");
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string dir(exe);
  dir.erase(dir.rfind('/') + 1);
  EXPECT_EQ(br_helper_path(), dir + PONTIL_HELPER_FROM_BINDIR);
  EXPECT_STREQ(PONTIL_HELPER_FROM_BINDIR, "../libexec/pontil-bridge-helper");
}

// A helper that exits before its greeting (one started without the capability or without a
// system log) is no helper.
TEST_F(HelperRoute, AHelperThatDoesNotGreetIsPassedBy) {
  script.greets = false;
  state.answer.error = EPERM;
  EXPECT_EQ(br_add_bridge("abc"), EPERM);
  EXPECT_EQ(spawns, 1);
  EXPECT_EQ(state.changes.size(), 1u);
  EXPECT_EQ(br_helper_pid(), -1);
}

TEST_F(HelperRoute, OneHelperServesEveryRequest) {
  script.answers = {0, 0, EEXIST};
  EXPECT_EQ(br_add_bridge("abc"), 0);
  EXPECT_EQ(br_set_stp_state(&br0, 1), 0);
  EXPECT_EQ(br_add_bridge("abc"), EEXIST);
  EXPECT_EQ(spawns, 1);
  EXPECT_EQ(frames().size(), 3u);
}

// The helper's words come with its answer, as the kernel's do on the other route.
TEST_F(HelperRoute, TheHelpersWordsReachTheCaller) {
  script.answers = {EPERM, 0};
  script.words = "the system log is not available";
  EXPECT_EQ(br_set_stp_state(&br0, 1), EPERM);
  EXPECT_STREQ(br_failure_text(), "the system log is not available");
  EXPECT_EQ(br_set_stp_state(&br0, 1), 0);
  EXPECT_STREQ(br_failure_text(), "");
}

// Words the protocol does not allow (a terminal's escape) end the helper like any broken reply.
TEST_F(HelperRoute, AReplyWithUnprintableWordsEndsTheHelper) {
  script.answers = {EINVAL};
  script.words = "a\x1b[2J";
  EXPECT_EQ(br_set_stp_state(&br0, 1), EPROTO);
  EXPECT_STREQ(br_failure_text(), "");
  EXPECT_EQ(br_helper_pid(), -1);
}

// The request fails with the channel's error, never goes to the kernel instead, and the
// next request starts a new helper.
TEST_F(HelperRoute, AHelperThatDiesFailsThatRequestOnly) {
  script.answers = {dies};
  errno = 0;
  EXPECT_EQ(br_set_path_cost(&port3, 7), EPIPE);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(br_helper_pid(), -1);
  script.answers = {0};
  EXPECT_EQ(br_set_path_cost(&port3, 7), 0);
  EXPECT_EQ(spawns, 2);
  EXPECT_EQ(frames().size(), 2u);
  EXPECT_TRUE(state.changes.empty());
}

// Writing to a closed channel is EPIPE, not a SIGPIPE that would end the program.
TEST_F(HelperRoute, AHelperGoneBeforeTheRequestIsAnErrorNotASignal) {
  script.gone_before_first_request = true;
  EXPECT_EQ(br_add_bridge("abc"), EPIPE);
  EXPECT_TRUE(state.changes.empty());
}

TEST_F(HelperRoute, AReplyToAnotherRequestEndsTheHelper) {
  script.answers = {garbage};
  EXPECT_EQ(br_set_stp_state(&br0, 0), EPROTO);
  EXPECT_EQ(br_helper_pid(), -1);
}

// The channel as the client waits on it and ends the helper: waits that time out after the
// greeting, the timeouts asked, the helper's exits withheld, the signals sent.
struct channel_script {
  bool silent_after_greeting = false;
  bool never_exits = false;
  int polls = 0;
  std::vector<int> timeouts;
  std::vector<std::pair<pid_t, int>> signals;
};

channel_script channel;

int scripted_poll(pollfd *fds, nfds_t count, int timeout_ms) {
  channel.timeouts.push_back(timeout_ms);
  if (channel.silent_after_greeting && ++channel.polls > 1) return 0;
  return poll(fds, count, timeout_ms);
}

pid_t scripted_waitpid(pid_t pid, int *status, int options) {
  if (channel.never_exits && (options & WNOHANG) && channel.signals.empty()) return 0;
  return waitpid(pid, status, options);
}

int recorded_kill(pid_t pid, int signal) {
  channel.signals.emplace_back(pid, signal);
  return kill(pid, signal);
}

class HelperChannel : public HelperRoute {
 protected:
  void SetUp() override {
    HelperRoute::SetUp();
    channel = {};
    br_sys.poll = scripted_poll;
    br_sys.waitpid = scripted_waitpid;
    br_sys.kill = recorded_kill;
  }
};

// A helper that never answers fails the request after a bounded wait, is ended, and the
// request never goes to the kernel instead; the next request starts a new helper.
TEST_F(HelperChannel, AHelperThatNeverAnswersFailsTheRequestInBoundedTime) {
  script.answers = {0};
  channel.silent_after_greeting = true;
  EXPECT_EQ(br_set_stp_state(&br0, 1), ETIMEDOUT);
  EXPECT_EQ(br_helper_pid(), -1);
  EXPECT_TRUE(state.changes.empty());
  ASSERT_FALSE(channel.timeouts.empty());
  for (int timeout : channel.timeouts) EXPECT_GT(timeout, 0) << "a wait without end";
  channel.silent_after_greeting = false;
  script.answers = {0};
  EXPECT_EQ(br_set_stp_state(&br0, 1), 0);
  EXPECT_EQ(spawns, 2);
}

// A helper still running when its channel is closed is killed and reaped, not left behind.
TEST_F(HelperChannel, AHelperThatDoesNotEndWithItsChannelIsKilled) {
  script.answers = {0};
  channel.never_exits = true;
  EXPECT_EQ(br_set_stp_state(&br0, 1), 0);
  const pid_t pid = br_helper_pid();
  br_helper_stop();
  EXPECT_EQ(channel.signals, (std::vector<std::pair<pid_t, int>>{{pid, SIGKILL}}));
  EXPECT_EQ(br_helper_pid(), -1);
}

// A helper that ends with its channel is reaped without a signal.
TEST_F(HelperChannel, AHelperThatEndsWithItsChannelIsNotSignalled) {
  script.answers = {0};
  EXPECT_EQ(br_set_stp_state(&br0, 1), 0);
  br_helper_stop();
  EXPECT_TRUE(channel.signals.empty());
}

// The layer's three rtnetlink exchanges with the kernel on br0 (interface 2) with port 3
// (interface 9), each outcome as text; and datagrams of another sender, each of which would
// change that outcome if the layer believed it.
struct exchange_case {
  const char *name;
  std::function<void(fake_kernel &)> arrange;
  std::function<std::string(bridge *)> outcome;
  std::function<std::deque<std::vector<unsigned char>>(const fake_kernel &)> forgeries;
  std::string truth;
};

std::string link_times_outcome(bridge *b) {
  br_link_times times = {};
  const int result = br_read_link_times(b->ifindex, &times);
  return std::to_string(result) + " hello time " + std::to_string(times.hello_time);
}

std::string dump_outcome(bridge *b) {
  fdb_ports ports;
  if (const int failed = br_read_fdb_ports(b, &ports)) return "ports " + std::to_string(failed);
  std::vector<fdb_entry> table;
  const int result = br_read_fdb_by_dump(b, ports, &table);
  return std::to_string(result) + " entries " + std::to_string(table.size());
}

const exchange_case exchanges[] = {
    {"link_times", [](fake_kernel &) {}, link_times_outcome,
     [](const fake_kernel &k) {
       fake_link forged = k.bridges[0].link;
       forged.hello_time = 9999;
       return std::deque<std::vector<unsigned char>>{link_answer(2, forged, 1)};
     },
     "0 hello time 200"},
    {"fdb_dump", [](fake_kernel &k) { k.dump = {dump_done(0)}; }, dump_outcome,
     [](const fake_kernel &) {
       return std::deque<std::vector<unsigned char>>{dump_part({{1, 9, 2, NUD_NOARP, 0}}),
                                                     dump_done(0)};
     },
     "0 entries 0"},
    // The bridge as it is, then an acknowledgement of the change that the kernel refuses.
    {"change", [](fake_kernel &k) { k.answer.error = EPERM; },
     [](bridge *b) { return std::to_string(br_set_bridge_hello_time(b, &four_seconds)); },
     [](const fake_kernel &k) {
       return std::deque<std::vector<unsigned char>>{link_answer(2, k.bridges[0].link, 1),
                                                     error_answer(0, 2)};
     },
     std::to_string(EPERM)},
};

void PrintTo(const exchange_case &c, std::ostream *out) { *out << c.name; }

class KernelExchange : public BridgeAndPort, public testing::WithParamInterface<exchange_case> {
 protected:
  void SetUp() override {
    BridgeAndPort::SetUp();
    GetParam().arrange(state);
  }
};

// Its socket is connected to the kernel's address (the only one fake_connect takes) before
// the request.
TEST_P(KernelExchange, AsksOnASocketConnectedToTheKernel) {
  EXPECT_EQ(GetParam().outcome(&br0), GetParam().truth);
  EXPECT_EQ(state.unconnected_sends, 0);
}

TEST_P(KernelExchange, FailsWithARefusedConnectUnsent) {
  state.connect_error = ENOBUFS;
  errno = 0;
  EXPECT_EQ(std::stoi(GetParam().outcome(&br0)), ENOBUFS);
  EXPECT_EQ(errno, ENOBUFS);
  EXPECT_TRUE(state.link_requests.empty() && state.neigh_requests.empty() && state.changes.empty());
}

// What another sender queued before the connect is never believed.
TEST_P(KernelExchange, BelievesOnlyTheKernelsDatagrams) {
  state.forged = GetParam().forgeries(state);
  EXPECT_EQ(GetParam().outcome(&br0), GetParam().truth);
}

INSTANTIATE_TEST_SUITE_P(Table, KernelExchange, testing::ValuesIn(exchanges),
                         [](const auto &test) { return std::string(test.param.name); });

// Every way a call of the layer can fail, with the errno value it must answer: refused by
// the kernel, by the helper, by a broken channel to it, or by the layer before any request.
struct failing_call {
  std::string name;
  std::function<void(fake_kernel &)> arrange;
  std::function<int(bridge *, port *)> call;
  int result;
};

void PrintTo(const failing_call &c, std::ostream *out) { *out << c.name; }

std::function<void(fake_kernel &)> kernel_refuses(unsigned long command, int error) {
  return [=](fake_kernel &k) {
    capable = true;
    k.fail_command = command;
    k.fail_nth = 1;
    k.fail_errno = error;
  };
}

void kernel_refuses_the_change(fake_kernel &k) {
  capable = true;
  k.answer.error = EPERM;
}

std::function<void(fake_kernel &)> helper_answers(int answer) {
  return [=](fake_kernel &) { script.answers = {answer}; };
}

void without_netlink(fake_kernel &k) {
  capable = true;
  k.netlink_socket_error = EMFILE;
}

void in_the_kernel(fake_kernel &) { capable = true; }

const timeval negative_time = {-1, 0};

std::vector<failing_call> failing_calls() {
  std::vector<failing_call> calls;
  for (const wrapper_case &w : wrapper_cases()) {
    calls.push_back({w.name + "_refused_by_the_kernel", kernel_refuses_the_change, w.call, EPERM});
    calls.push_back({w.name + "_without_netlink", without_netlink, w.call, EMFILE});
    calls.push_back({w.name + "_refused_by_the_helper", helper_answers(EBUSY), w.call, EBUSY});
    calls.push_back({w.name + "_helper_died", helper_answers(dies), w.call, EPIPE});
  }
  for (const number_case &n : refused_numbers)
    calls.push_back({n.name, in_the_kernel, n.call, EINVAL});
  for (const time_setter &t : time_setters)
    calls.push_back({std::string("negative_") + t.name, in_the_kernel,
                     [send = t.send](bridge *b, port *) { return send(b, &negative_time); },
                     EINVAL});
  const std::vector<failing_call> others = {
      // Refused before either route: no helper is started, no request made.
      {"add_bridge_sixteen_bytes", [](fake_kernel &) {},
       [](bridge *, port *) { return br_add_bridge("abcdefghijklmnop"); }, EINVAL},
      {"del_bridge_sixteen_bytes", in_the_kernel,
       [](bridge *, port *) { return br_del_bridge("abcdefghijklmnop"); }, EINVAL},
      {"del_bridge_of_no_name", [](fake_kernel &) {},
       [](bridge *, port *) { return br_del_bridge("nosuch"); }, ENXIO},
      {"gc_interval", [](fake_kernel &) {},
       [](bridge *b, port *) { return br_set_gc_interval(b, &four_seconds); }, EOPNOTSUPP},
      {"helper_answers_another_request", helper_answers(garbage),
       [](bridge *b, port *) { return br_set_stp_state(b, 0); }, EPROTO},
      {"helper_gone_before_the_request",
       [](fake_kernel &) { script.gone_before_first_request = true; },
       [](bridge *, port *) { return br_add_bridge("abc"); }, EPIPE},
      {"bridge_request_to_a_veth", in_the_kernel,
       [](bridge *, port *) { return on_bridge(7, hello_time); }, EOPNOTSUPP},
      {"init_without_a_socket",
       [](fake_kernel &) { br_sys.socket = [](int, int, int) { return fail(EMFILE); }; },
       [](bridge *, port *) { return br_init(); }, EMFILE},
      {"refresh_bridge_list_refused", kernel_refuses(BRCTL_GET_BRIDGES, EOPNOTSUPP),
       [](bridge *, port *) { return br_refresh(); }, EOPNOTSUPP},
      // Allocations run the bridge index list, the bridge br0, its port.
      {"refresh_index_list_out_of_memory", [](fake_kernel &k) { k.failing_allocation = 1; },
       [](bridge *, port *) { return br_refresh(); }, ENOMEM},
      {"refresh_bridge_record_out_of_memory", [](fake_kernel &k) { k.failing_allocation = 2; },
       [](bridge *, port *) { return br_refresh(); }, ENOMEM},
      {"refresh_port_record_out_of_memory", [](fake_kernel &k) { k.failing_allocation = 3; },
       [](bridge *, port *) { return br_refresh(); }, ENOMEM},
      {"refresh_port_status_refused", kernel_refuses(BRCTL_GET_PORT_INFO, ENODEV),
       [](bridge *, port *) { return br_refresh(); }, ENODEV},
      {"port_list_refused", kernel_refuses(BRCTL_GET_PORT_LIST, EPERM),
       [](bridge *b, port *) { return br_make_port_list(b); }, EPERM},
      {"port_list_port_status_refused", kernel_refuses(BRCTL_GET_PORT_INFO, EIO),
       [](bridge *b, port *) { return br_make_port_list(b); }, EIO},
      {"port_status_refused", kernel_refuses(BRCTL_GET_PORT_INFO, EIO),
       [](bridge *, port *p) { return br_read_port_info(p); }, EIO},
      // br_read_fdb answers the negated value.
      {"fdb_refused", kernel_refuses(BRCTL_GET_FDB_ENTRIES, ENODEV),
       [](bridge *b, port *) {
         fdb_entry entries[4];
         return -br_read_fdb(b, entries, 0, 4);
       },
       ENODEV},
      {"fdb_negative_count", in_the_kernel,
       [](bridge *b, port *) {
         fdb_entry entries[4];
         return -br_read_fdb(b, entries, 0, -1);
       },
       EINVAL},
      {"link_times_of_no_bridge", [](fake_kernel &k) { k.bridges[0].link.kind = "veth"; },
       [](bridge *, port *) {
         br_link_times times;
         return br_read_link_times(2, &times);
       },
       EPROTO},
      {"link_times_longer_than_read", [](fake_kernel &k) { k.bridges[0].link.padding = 40000; },
       [](bridge *, port *) {
         br_link_times times;
         return br_read_link_times(2, &times);
       },
       EMSGSIZE},
  };
  calls.insert(calls.end(), others.begin(), others.end());
  return calls;
}

// The kernel route is taken where a case says so; otherwise a scripted helper answers.
class FailingCall : public HelperRoute, public testing::WithParamInterface<failing_call> {};

TEST_P(FailingCall, LeavesItsResultInErrno) {
  GetParam().arrange(state);
  errno = EDOM;  // no case's answer, so a path that leaves errno alone shows
  EXPECT_EQ(GetParam().call(&br0, &port3), GetParam().result);
  EXPECT_EQ(errno, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Table, FailingCall, testing::ValuesIn(failing_calls()),
                         [](const auto &test) { return test.param.name; });

}  // namespace
