/*
 * Stands in for the kernel's end of a netlink socket: scripted_send reads a request, records it
 * and queues the complete answer, and scripted_recvfrom hands out one datagram for each call. The
 * messages are built in byte vectors by the put, nest and finish functions, from the bridges and
 * names in current().model. All netlink sockets share one descriptor and one netlink_socket state,
 * which scripted_close empties for the next user. Descriptors of the helper's channel are passed
 * on to the real calls.
 */
#include "netlink.h"

#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "scripted_kernel.h"

namespace scripted {

ssize_t deliver(const datagram &d, void *buffer, size_t size, int flags, sockaddr *from,
                socklen_t *from_size) {
  // An error uses up the datagram's turn and leaves the buffer and the address untouched.
  if (d.error) return fail(d.error);
  sockaddr_nl sender = {};
  sender.nl_family = AF_NETLINK;
  sender.nl_pid = d.sender;
  if (from && from_size) {
    // As with the real call, the address is cut to the room given while from_size reports the full
    // size.
    std::memcpy(from, &sender, std::min<size_t>(*from_size, sizeof sender));
    *from_size = sizeof sender;
  }
  std::memcpy(buffer, d.bytes.data(), std::min(size, d.bytes.size()));
  // A datagram of 100 bytes read into 40 copies 40, and returns 100 with MSG_TRUNC or 40 without.
  return ssize_t((flags & MSG_TRUNC) ? d.bytes.size() : std::min(size, d.bytes.size()));
}

// Appends a header and its payload, padded with zeros to four bytes. The result is an offset and
// not a pointer, because a later resize may move the buffer.
size_t put_attribute(std::vector<unsigned char> &out, unsigned type, const void *data,
                     size_t size) {
  const size_t start = out.size();
  // The length in the header leaves out the padding: for 5 bytes of data it is 9, while RTA_SPACE
  // adds 12 to the buffer.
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
  // One more than the text's size, so that the terminating NUL is part of the payload.
  put_attribute(out, type, text.c_str(), text.size() + 1);
}

size_t begin_nest(std::vector<unsigned char> &out, unsigned type) {
  // A bare header of length 4 until end_nest writes the real one.
  return put_attribute(out, type | NLA_F_NESTED, nullptr, 0);
}

void end_nest(std::vector<unsigned char> &out, size_t start) {
  // Counts from the nest's own header to the end of the buffer, so a nest must be closed before
  // its next sibling is appended. The length is the first field of rtattr, hence the copy to start
  // itself.
  uint16_t length = uint16_t(out.size() - start);
  std::memcpy(out.data() + start, &length, sizeof length);
}

std::vector<unsigned char> message(uint16_t type, const void *body, size_t size,
                                   uint32_t sequence) {
  std::vector<unsigned char> out(NLMSG_SPACE(size));
  // This length covers the body alone. It is already right for a message without attributes; one
  // that gets more appended needs finish.
  nlmsghdr header = {uint32_t(NLMSG_LENGTH(size)), type, 0, sequence, 0};
  std::memcpy(out.data(), &header, sizeof header);
  if (size) std::memcpy(out.data() + NLMSG_HDRLEN, body, size);
  return out;
}

void finish(std::vector<unsigned char> &out) {
  // nlmsg_len is the first field of the header, so four bytes at the front replace it.
  uint32_t length = uint32_t(out.size());
  std::memcpy(out.data(), &length, sizeof length);
}

std::vector<unsigned char> error_answer(int error, uint32_t sequence) {
  // The kernel reports errors as negative errno values; the echoed request header stays zero here.
  nlmsgerr body = {-error, {}};
  return message(NLMSG_ERROR, &body, sizeof body, sequence);
}

namespace {

template <class Number>
void put_number(std::vector<unsigned char> &out, unsigned type, Number value) {
  // The template argument sets the payload's width. Callers name it where the record's field is of
  // another size, as a reader may check the attribute's length.
  put_attribute(out, type, &value, sizeof value);
}

const kernel_bridge *bridge_of(int ifindex) {
  // The pointer leads into the model's vector, so it holds until a bridge is added or removed.
  for (const kernel_bridge &b : current().model.bridges)
    if (b.ifindex == ifindex) return &b;
  return nullptr;
}

// The spanning tree of a bridge as br_fill_info writes it, from the ioctl's record: the times
// in force in 1/100 s, the timers in 64 bits.
void put_bridge_stp(std::vector<unsigned char> &out, const kernel_bridge &b) {
  const __bridge_info &raw = b.raw;
  put_attribute(out, IFLA_BR_ROOT_ID, &raw.designated_root, 8);
  put_u32(out, IFLA_BR_ROOT_PATH_COST, raw.root_path_cost);
  put_number<uint8_t>(out, IFLA_BR_TOPOLOGY_CHANGE, raw.topology_change);
  put_number<uint8_t>(out, IFLA_BR_TOPOLOGY_CHANGE_DETECTED, raw.topology_change_detected);
  put_number<uint16_t>(out, IFLA_BR_ROOT_PORT, raw.root_port);
  put_u32(out, IFLA_BR_STP_STATE, raw.stp_enabled);
  put_number<uint64_t>(out, IFLA_BR_HELLO_TIMER, raw.hello_timer_value);
  put_number<uint64_t>(out, IFLA_BR_TCN_TIMER, raw.tcn_timer_value);
  put_number<uint64_t>(out, IFLA_BR_TOPOLOGY_CHANGE_TIMER, raw.topology_change_timer_value);
  put_number<uint64_t>(out, IFLA_BR_GC_TIMER, raw.gc_timer_value);
}

// A port's attributes as br_port_fill_attrs writes them: its spanning tree, learning on,
// hairpin mode as the kernel holds it.
void put_port_attributes(std::vector<unsigned char> &out, const kernel_bridge &b, int number,
                         int ifindex) {
  const __port_info info = port_record(b, number);
  put_number<uint8_t>(out, IFLA_BRPORT_STATE, info.state);
  // The priority is the high byte of the port id: 0x8003 gives 0x80.
  put_number<uint16_t>(out, IFLA_BRPORT_PRIORITY, uint16_t(info.port_id >> 8));
  put_u32(out, IFLA_BRPORT_COST, info.path_cost);
  put_number<uint8_t>(out, IFLA_BRPORT_MODE, current().model.hairpin.count(ifindex) ? 1 : 0);
  put_number<uint8_t>(out, IFLA_BRPORT_LEARNING, 1);
  put_attribute(out, IFLA_BRPORT_ROOT_ID, &info.designated_root, 8);
  put_attribute(out, IFLA_BRPORT_BRIDGE_ID, &info.designated_bridge, 8);
  put_number<uint16_t>(out, IFLA_BRPORT_DESIGNATED_PORT, info.designated_port);
  put_number<uint16_t>(out, IFLA_BRPORT_DESIGNATED_COST, uint16_t(info.designated_cost));
  put_number<uint16_t>(out, IFLA_BRPORT_ID, info.port_id);
  put_number<uint16_t>(out, IFLA_BRPORT_NO, uint16_t(number));
  put_number<uint8_t>(out, IFLA_BRPORT_TOPOLOGY_CHANGE_ACK, info.top_change_ack);
  put_number<uint8_t>(out, IFLA_BRPORT_CONFIG_PENDING, info.config_pending);
  put_number<uint64_t>(out, IFLA_BRPORT_MESSAGE_AGE_TIMER, info.message_age_timer_value);
  put_number<uint64_t>(out, IFLA_BRPORT_FORWARD_DELAY_TIMER, info.forward_delay_timer_value);
  put_number<uint64_t>(out, IFLA_BRPORT_HOLD_TIMER, info.hold_timer_value);
}

// The bridge that lists the interface as a port, and its number there.
const kernel_bridge *master_of(int ifindex, int *number) {
  for (const kernel_bridge &b : current().model.bridges)
    for (auto [n, port_ifindex] : b.ports)
      if (port_ifindex == ifindex) {
        *number = n;
        return &b;
      }
  return nullptr;
}

}  // namespace

std::vector<unsigned char> link_answer(int ifindex, const kernel_link &l, uint32_t sequence) {
  ifinfomsg link = {};
  // An answered_ifindex makes the reply name another interface than the one asked for. The flags,
  // the ageing time and the spanning tree still come from the index asked for.
  link.ifi_index = l.answered_ifindex ? l.answered_ifindex : ifindex;
  link.ifi_flags = current().model.up.count(ifindex) ? IFF_UP : 0;
  std::vector<unsigned char> out = message(RTM_NEWLINK, &link, sizeof link, sequence);
  put_string(out, IFLA_IFNAME, l.name);
  const std::vector<unsigned char> padding(l.padding);
  // Placed ahead of IFLA_LINKINFO, so a reader has to step over it, and a large padding makes the
  // datagram outgrow a small buffer.
  if (l.padding) put_attribute(out, IFLA_IFALIAS, padding.data(), padding.size());
  put_u32(out, IFLA_MTU, 1500);
  size_t info = begin_nest(out, IFLA_LINKINFO);
  put_string(out, IFLA_INFO_KIND, l.kind);
  size_t data = begin_nest(out, IFLA_INFO_DATA);
  if (l.with_forward_delay) put_u32(out, IFLA_BR_FORWARD_DELAY, l.forward_delay);
  put_u32(out, IFLA_BR_HELLO_TIME, l.hello_time);
  put_u32(out, IFLA_BR_MAX_AGE, l.max_age);
  const kernel_bridge *b = bridge_of(ifindex);
  // Without a scripted bridge of this index, the answer falls back to the default of 300 s in
  // hundredths.
  put_u32(out, IFLA_BR_AGEING_TIME, b ? b->raw.ageing_time : 30000);
  put_attribute(out, IFLA_BR_BRIDGE_ID, &l.bridge_id, sizeof l.bridge_id);
  put_attribute(out, IFLA_BR_MCAST_QUERIER, &l.querier, sizeof l.querier);
  // Leaving out the forward delay leaves out the spanning tree as well.
  if (b && l.with_forward_delay) put_bridge_stp(out, *b);
  // Both nests are closed before IFLA_TXQLEN follows, or their lengths would take it in.
  end_nest(out, data);
  end_nest(out, info);
  put_u32(out, IFLA_TXQLEN, 1000);
  finish(out);
  return out;
}

namespace {

// Any other interface: a veth, a port of the bridge that lists it, with its slave data:
// learning on, hairpin mode as the kernel holds it.
std::vector<unsigned char> interface_answer(int ifindex, uint32_t sequence) {
  const kernel_model &m = current().model;
  const auto named = m.names.find(ifindex);
  // An index without a name does not exist for the scripted kernel.
  if (named == m.names.end()) return error_answer(ENODEV, sequence);
  ifinfomsg link = {};
  link.ifi_index = ifindex;
  link.ifi_flags = m.up.count(ifindex) ? IFF_UP : 0;
  std::vector<unsigned char> out = message(RTM_NEWLINK, &link, sizeof link, sequence);
  put_string(out, IFLA_IFNAME, named->second);
  int number = 0;
  const kernel_bridge *bridge = master_of(ifindex, &number);
  int master = bridge ? bridge->ifindex : 0;
  const auto elsewhere = m.listed_master.find(ifindex);
  // The override counts just for an interface that a bridge lists. An override of 0 makes it look
  // like no port at all: both the slave data and IFLA_MASTER are then left out.
  if (master && elsewhere != m.listed_master.end()) master = elsewhere->second;
  size_t info = begin_nest(out, IFLA_LINKINFO);
  put_string(out, IFLA_INFO_KIND, "veth");
  if (master) {
    put_string(out, IFLA_INFO_SLAVE_KIND, "bridge");
    size_t data = begin_nest(out, IFLA_INFO_SLAVE_DATA);
    // The data stay those of the bridge that really lists the port, even when another master is
    // reported.
    put_port_attributes(out, *bridge, number, ifindex);
    end_nest(out, data);
  }
  end_nest(out, info);
  if (master) put_u32(out, IFLA_MASTER, uint32_t(master));
  finish(out);
  return out;
}

}  // namespace

std::vector<unsigned char> port_link_message(const kernel_bridge &b, int number, uint16_t type,
                                             uint32_t sequence) {
  const kernel_model &m = current().model;
  // The number must be a port of b, and its interface must have a name: at throws otherwise, here
  // and for the name below.
  const int ifindex = b.ports.at(number);
  ifinfomsg link = {};
  link.ifi_family = AF_BRIDGE;
  link.ifi_index = ifindex;
  link.ifi_flags = m.up.count(ifindex) ? IFF_UP : 0;
  std::vector<unsigned char> out = message(type, &link, sizeof link, sequence);
  put_string(out, IFLA_IFNAME, m.names.at(ifindex));
  const auto elsewhere = m.listed_master.find(ifindex);
  // The port's attributes below still come from b when the master told here is another.
  put_u32(out, IFLA_MASTER,
          uint32_t(elsewhere == m.listed_master.end() ? b.ifindex : elsewhere->second));
  size_t protinfo = begin_nest(out, IFLA_PROTINFO);
  put_port_attributes(out, b, number, ifindex);
  end_nest(out, protinfo);
  finish(out);
  return out;
}

namespace {

// A dump of the bridge family lists every port; one of the general family every link, or
// those of the kind asked for. Each link is a datagram, then comes the dump's end.
void queue_link_dump(const link_request &r, uint32_t sequence) {
  kernel &k = current();
  std::deque<datagram> &queued = k.netlink.queued;
  // Answers to earlier requests may still wait in the queue; the index keeps them from being
  // marked as interrupted.
  const size_t first = queued.size();
  // The error is the whole answer: no links and no NLMSG_DONE follow it.
  if (k.netlink.link_dump_error)
    return queued.push_back({error_answer(k.netlink.link_dump_error, sequence)});
  // The map is ordered, so links come by ascending interface index.
  for (const auto &[ifindex, name] : k.model.names) {
    const kernel_bridge *bridge = nullptr;
    for (const kernel_bridge &b : k.model.bridges)
      if (b.ifindex == ifindex) bridge = &b;
    // In this family the bridges themselves are not listed, and an interface that two bridges list
    // appears once for each.
    if (r.family == AF_BRIDGE) {
      for (const kernel_bridge &b : k.model.bridges)
        for (auto [number, port_ifindex] : b.ports)
          if (port_ifindex == ifindex)
            queued.push_back({port_link_message(b, number, RTM_NEWLINK, sequence)});
    } else if (bridge) {
      queued.push_back({link_answer(ifindex, bridge->link, sequence)});
    } else if (r.kind.empty()) {
      // Interfaces that are no bridges are left out as soon as the request names a kind.
      queued.push_back({interface_answer(ifindex, sequence)});
    }
  }
  int result = 0;
  queued.push_back({message(NLMSG_DONE, &result, sizeof result, sequence)});
  if (k.netlink.interrupted_link_dumps > 0) {
    // Each interrupted dump uses up one, so with a count of 1 a repeated dump comes through
    // unmarked.
    --k.netlink.interrupted_link_dumps;
    // The range includes the closing NLMSG_DONE.
    for (size_t i = first; i < queued.size(); ++i) queued[i].bytes = interrupted(queued[i].bytes);
  }
}

// The kind a link dump request filters by, "" for none.
std::string dump_kind(const unsigned char *buffer, size_t size) {
  // 16 bytes of netlink header and 16 of ifinfomsg: the attributes begin at 32.
  const size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
  rtattr info, kind;
  // Both attribute headers must fit, 40 bytes in all, before they are copied out; a plain dump
  // request is shorter and has no filter.
  if (size < at + 2 * sizeof(rtattr)) return "";
  std::memcpy(&info, buffer + at, sizeof info);
  std::memcpy(&kind, buffer + at + RTA_LENGTH(0), sizeof kind);
  // The mask removes the nested flag, which a sender may set or leave out.
  if ((info.rta_type & NLA_TYPE_MASK) != IFLA_LINKINFO || kind.rta_type != IFLA_INFO_KIND)
    return "";
  const char *text = reinterpret_cast<const char *>(buffer + at + 2 * RTA_LENGTH(0));
  // For "bridge" rta_len is 11, which leaves 7 bytes of payload; strnlen stops at the NUL and
  // gives 6.
  return std::string(text, strnlen(text, kind.rta_len - RTA_LENGTH(0)));
}

// The kernel's acknowledgement: its header, the request's header, the words.
std::vector<unsigned char> acknowledgement(const nlmsghdr &request, const change_answer &a) {
  // The request's header is echoed in either case; capping concerns what came after it.
  nlmsgerr body = {-a.error, request};
  std::vector<unsigned char> out = message(NLMSG_ERROR, &body, sizeof body, request.nlmsg_seq);
  nlmsghdr header;
  std::memcpy(&header, out.data(), sizeof header);
  header.nlmsg_flags = a.uncapped ? 0 : NLM_F_CAPPED;
  // Makes room for the rest of the request, as zeros: one of 60 bytes adds 44. A reader must skip
  // this room to find the words.
  if (a.uncapped) out.resize(out.size() + NLMSG_ALIGN(request.nlmsg_len) - NLMSG_HDRLEN);
  if (!a.words.empty()) {
    // The flag tells the reader that attributes follow the echo.
    header.nlmsg_flags |= NLM_F_ACK_TLVS;
    put_string(out, NLMSGERR_ATTR_MSG, a.words);
  }
  // The header copy still holds the length from message, so it goes back before finish writes the
  // final one.
  std::memcpy(out.data(), &header, sizeof header);
  const std::vector<unsigned char> padding(a.padding);
  if (a.padding) put_attribute(out, NLMSGERR_ATTR_COOKIE, padding.data(), padding.size());
  finish(out);
  return out;
}

}  // namespace

int scripted_socket(int domain, int, int) {
  // Sockets of other families share control_fd and are not counted in open_sockets.
  if (domain != AF_NETLINK) return control_fd;
  netlink_socket &n = current().netlink;
  if (n.socket_error) return fail(n.socket_error);
  ++n.open_sockets;
  return netlink_fd;
}

// The change sockets ask for extended acknowledgements, capped; the dump for strict checking.
int scripted_setsockopt(int fd, int level, int name, const void *value, socklen_t size) {
  // Of all options, the three named are accepted, and those just with the int value 1, so a wrong
  // call shows as EINVAL.
  if (fd != netlink_fd || level != SOL_NETLINK || size != sizeof(int) ||
      (name != NETLINK_EXT_ACK && name != NETLINK_CAP_ACK && name != NETLINK_GET_STRICT_CHK) ||
      *static_cast<const int *>(value) != 1)
    return fail(EINVAL);
  kernel &k = current();
  if (name == NETLINK_GET_STRICT_CHK) {
    ++k.fdb.strict_checks;
    // ENOPROTOOPT is the answer of a kernel that does not know the option.
    return k.fdb.strict_check_missing ? fail(ENOPROTOOPT) : 0;
  }
  return k.netlink.option_error ? fail(k.netlink.option_error) : 0;
}

int scripted_bind(int fd, const sockaddr *, socklen_t) {
  if (fd != netlink_fd) return fail(EBADF);
  const int error = current().netlink.bind_error;
  return error ? fail(error) : 0;
}

// The kernel's address alone: port id 0, no group.
int scripted_connect(int fd, const sockaddr *address, socklen_t size) {
  if (fd != netlink_fd) return fail(EBADF);
  sockaddr_nl peer = {};
  // Copies no more than the caller's size, so that a short address can be refused below without
  // reading past it.
  std::memcpy(&peer, address, std::min<size_t>(size, sizeof peer));
  if (size != sizeof peer || peer.nl_family != AF_NETLINK || peer.nl_pid != 0 || peer.nl_groups)
    return fail(EINVAL);
  netlink_socket &n = current().netlink;
  if (n.connect_error) return fail(n.connect_error);
  n.connected = true;
  return 0;
}

// Sorts a request by type and queues its answer at once. Kernel errors such as ENODEV travel in
// the queued message, while the send itself reports the full size.
ssize_t scripted_send(int fd, const void *buffer, size_t size, int flags) {
  if (is_channel(fd)) return send(fd, buffer, size, flags);
  if (fd != netlink_fd) return fail(EBADF);
  kernel &k = current();
  netlink_socket &n = k.netlink;
  // A refused send leaves no trace: it is neither recorded nor answered.
  if (n.send_error) return fail(n.send_error);
  // Adds 1 for a request sent before scripted_connect succeeded on the open socket.
  n.unconnected_sends += !n.connected;
  nlmsghdr header;
  std::memcpy(&header, buffer, sizeof header);
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  // Handled before the fixed part is read, since the code below takes that part for an ifinfomsg.
  if (header.nlmsg_type == RTM_GETNEIGH) {
    answer_neighbour_request(bytes, size);
    return ssize_t(size);
  }
  // The scripted bridges hold no multicast groups and count no traffic: those dumps end empty.
  if ((header.nlmsg_type == RTM_GETMDB || header.nlmsg_type == RTM_GETSTATS) &&
      (header.nlmsg_flags & NLM_F_DUMP)) {
    const int result = 0;
    n.queued.push_back({message(NLMSG_DONE, &result, sizeof result, header.nlmsg_seq)});
    return ssize_t(size);
  }
  ifinfomsg link;
  std::memcpy(&link, bytes + NLMSG_HDRLEN, sizeof link);
  if (header.nlmsg_type == RTM_GETLINK && (header.nlmsg_flags & NLM_F_DUMP)) {
    // Recorded before it is answered, as queue_link_dump reads the family and the kind from the
    // record.
    n.link_dumps.push_back({header.nlmsg_type, header.nlmsg_flags, link.ifi_family, link.ifi_index,
                            dump_kind(bytes, size)});
    queue_link_dump(n.link_dumps.back(), header.nlmsg_seq);
    return ssize_t(size);
  }
  // Whatever has not been handled above and is no link read counts as a change: it is kept as text
  // for the test and leaves the model as it was.
  if (header.nlmsg_type != RTM_GETLINK) {
    n.changes.push_back(rendered_change(bytes, size));
    const change_answer &a = n.answer;
    // The strays go in first, with a sequence number 1000 higher: for request 7 they carry 1007,
    // so the client must pass over them to reach its own answer.
    for (int i = 0; i < a.strays; ++i)
      n.queued.push_back({error_answer(EIO, header.nlmsg_seq + 1000)});
    // With none set, strays may still be queued, but a client that waits for its answer runs into
    // EAGAIN.
    if (!a.none) n.queued.push_back({acknowledgement(header, a)});
    return ssize_t(size);
  }
  n.link_requests.push_back(
      {header.nlmsg_type, header.nlmsg_flags, link.ifi_family, link.ifi_index});
  // The answer for an ordinary interface, or ENODEV, stands unless a bridge with this index
  // replaces it below.
  std::vector<unsigned char> answer = interface_answer(link.ifi_index, header.nlmsg_seq);
  for (const kernel_bridge &b : k.model.bridges)
    if (b.ifindex == link.ifi_index)
      answer = b.link.error ? error_answer(b.link.error, header.nlmsg_seq)
                            : link_answer(b.ifindex, b.link, header.nlmsg_seq);
  n.queued.push_back({answer});
  return ssize_t(size);
}

// What another sender queued is read before the kernel's answers.
ssize_t scripted_recvfrom(int fd, void *buffer, size_t size, int flags, sockaddr *from,
                          socklen_t *from_size) {
  if (is_channel(fd)) return recvfrom(fd, buffer, size, flags, from, from_size);
  if (fd != netlink_fd) return fail(EBADF);
  netlink_socket &n = current().netlink;
  datagram next;
  if (!n.forged.empty()) {
    // The port id forger_port is what tells this datagram from the kernel's, whose sender is 0.
    next = {std::move(n.forged.front()), 0, forger_port};
    n.forged.pop_front();
  } else if (!n.queued.empty()) {
    next = std::move(n.queued.front());
    n.queued.pop_front();
  } else {
    // An empty queue behaves like a socket that does not block, so a test cannot hang here.
    return fail(EAGAIN);
  }
  return deliver(next, buffer, size, flags, from, from_size);
}

int scripted_close(int fd) {
  if (is_channel(fd)) return close_channel(fd);
  if (fd == netlink_fd) {
    netlink_socket &n = current().netlink;
    --n.open_sockets;
    // The next socket gets the same descriptor, and would otherwise read the answers left by this
    // one and count as connected.
    n.queued.clear();
    n.forged.clear();
    n.connected = false;
  }
  // Other descriptors, control_fd among them, are not real, so closing them just succeeds.
  return 0;
}

}  // namespace scripted
