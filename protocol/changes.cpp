// The change requests' rtnetlink messages: the links they name read by index, checked, changed.
#include "changes.h"

#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bridge_helper {

namespace {

// A link's answer takes a few kilobytes without its statistics; a longer one is refused
// rather than cut.
constexpr size_t answer_capacity = 32768;
// Datagrams that are no answer to the request are passed over, up to this many.
constexpr int stray_datagrams = 16;

// Builds one message in place: the header, the fixed part, then attributes and nests.
struct message_writer {
  unsigned char *out;
  size_t size;

  void append(const void *data, size_t length) {
    std::memcpy(out + size, data, length);
    size += length;
    for (; size % NLA_ALIGNTO != 0; ++size) out[size] = 0;
  }

  // Returns where the attribute starts, so that a nest can be closed there.
  size_t attribute(uint16_t type, const void *data, size_t length) {
    const size_t start = size;
    const nlattr header = {uint16_t(NLA_HDRLEN + length), type};
    append(&header, sizeof header);
    if (length) append(data, length);
    return start;
  }

  size_t begin_nest(uint16_t type) { return attribute(type | NLA_F_NESTED, nullptr, 0); }

  void end_nest(size_t start) {
    const uint16_t length = uint16_t(size - start);
    std::memcpy(out + start, &length, sizeof length);
  }

  void number(uint16_t type, uint32_t value, size_t width) {
    const uint8_t u8 = uint8_t(value);
    const uint16_t u16 = uint16_t(value);
    const void *data = width == 1   ? static_cast<const void *>(&u8)
                       : width == 2 ? static_cast<const void *>(&u16)
                                    : static_cast<const void *>(&value);
    attribute(type, width ? data : nullptr, width);
  }

  void bridge_kind() { attribute(IFLA_INFO_KIND, "bridge", sizeof "bridge"); }

  void finish() {
    const uint32_t length = uint32_t(size);
    std::memcpy(out, &length, sizeof length);
  }
};

message_writer begin_message(unsigned char *out, uint16_t type, uint16_t flags, uint32_t sequence) {
  message_writer w{out, 0};
  const nlmsghdr header = {0, type, uint16_t(NLM_F_REQUEST | flags), sequence, 0};
  w.append(&header, sizeof header);
  return w;
}

void link_header(message_writer *w, uint8_t family, uint32_t index, unsigned flags = 0,
                 unsigned change = 0) {
  ifinfomsg link = {};
  link.ifi_family = family;
  link.ifi_index = int(index);
  link.ifi_flags = flags;
  link.ifi_change = change;
  w->append(&link, sizeof link);
}

// A run of attributes, each a header and its payload, padded to 4 bytes.
struct attributes {
  const unsigned char *data;
  size_t size;
};

// Calls visit(type, payload) for every whole attribute of the run, up to a malformed one.
template <class Visit>
void for_each_attribute(attributes run, Visit visit) {
  while (run.size >= NLA_HDRLEN) {
    nlattr header;
    std::memcpy(&header, run.data, sizeof header);
    if (header.nla_len < NLA_HDRLEN || header.nla_len > run.size) return;
    // The kernel may mark nests in the type's top bits.
    visit(header.nla_type & NLA_TYPE_MASK,
          attributes{run.data + NLA_HDRLEN, size_t(header.nla_len) - NLA_HDRLEN});
    const size_t step = NLA_ALIGN(header.nla_len);
    if (step >= run.size) return;
    run.data += step;
    run.size -= step;
  }
}

// One datagram of the answer to the last message sent, checked as far as its header.
struct answer_message {
  const unsigned char *data;
  nlmsghdr header;
};

// Takes datagrams until one answers the last message: 0, or the errno value of a failure.
int next_answer(netlink_route *route, unsigned char *buffer, answer_message *answer) {
  for (int i = 0; i < stray_datagrams; ++i) {
    const long got = route->receive(route->context, buffer, answer_capacity);
    if (got < 0) return got == -EAGAIN ? EPROTO : int(-got);
    if (size_t(got) > answer_capacity) return EMSGSIZE;
    if (size_t(got) < sizeof(nlmsghdr)) continue;
    std::memcpy(&answer->header, buffer, sizeof answer->header);
    if (answer->header.nlmsg_len < sizeof(nlmsghdr) || answer->header.nlmsg_len > size_t(got) ||
        answer->header.nlmsg_seq != route->sequence)
      continue;
    answer->data = buffer;
    return 0;
  }
  return EPROTO;
}

// The errno value of an NLMSG_ERROR message, 0 for an acknowledgement.
int error_of(const answer_message &a, nlmsgerr *error) {
  if (a.header.nlmsg_len < NLMSG_LENGTH(sizeof *error)) return EPROTO;
  std::memcpy(error, a.data + NLMSG_HDRLEN, sizeof *error);
  return error->error <= 0 ? -error->error : EPROTO;
}

bool is_string(attributes payload, const char *text) {
  const size_t length = std::strlen(text);
  return payload.size > length && std::memcmp(payload.data, text, length + 1) == 0;
}

void read_link(attributes run, link_facts *facts) {
  for_each_attribute(run, [&](unsigned type, attributes payload) {
    if (type == IFLA_IFNAME && payload.size > 0 && payload.size <= IFNAMSIZ &&
        payload.data[payload.size - 1] == '\0')
      std::memcpy(facts->name, payload.data, payload.size);
    if (type == IFLA_MASTER && payload.size == sizeof facts->master)
      std::memcpy(&facts->master, payload.data, sizeof facts->master);
    if (type == IFLA_LINKINFO)
      for_each_attribute(payload, [&](unsigned info, attributes kind) {
        if (info == IFLA_INFO_KIND && is_string(kind, "bridge")) facts->bridge = true;
      });
  });
}

// Sends a request for one thing and takes its answer into buffer: 0 with *found set and *a the
// answer where the kernel told it, 0 alone where the kernel's error was absent (its "no such
// one"), or the errno value of a failure (EPROTO for an acknowledgement that tells nothing).
int ask_for_one(netlink_route *route, const unsigned char *request, size_t size, int absent,
                unsigned char *buffer, answer_message *a, bool *found) {
  if (const int failed = route->send(route->context, request, size)) return failed;
  if (const int failed = next_answer(route, buffer, a)) return failed;
  if (a->header.nlmsg_type != NLMSG_ERROR) {
    *found = true;
    return 0;
  }
  nlmsgerr error;
  const int failed = error_of(*a, &error);
  return failed == absent ? 0 : failed == 0 ? EPROTO : failed;
}

// The link of an RTM_NEWLINK answer: 0, or EPROTO for one that is none.
int link_of(const answer_message &a, link_facts *facts) {
  const size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
  if (a.header.nlmsg_type != RTM_NEWLINK || a.header.nlmsg_len < start) return EPROTO;
  ifinfomsg link;
  std::memcpy(&link, a.data + NLMSG_HDRLEN, sizeof link);
  if (facts->index != 0 && uint32_t(link.ifi_index) != facts->index) return EPROTO;
  facts->index = uint32_t(link.ifi_index);
  facts->exists = true;
  facts->up = link.ifi_flags & IFF_UP;
  read_link({a.data + start, a.header.nlmsg_len - start}, facts);
  return 0;
}

// Asks for the link of that index: 0 with its facts (exists false where no link has it), or
// the errno value of a failed read.
int read_facts(netlink_route *route, uint32_t index, link_facts *facts) {
  *facts = {};
  facts->index = index;
  unsigned char request[64];
  message_writer w = begin_message(request, RTM_GETLINK, 0, ++route->sequence);
  link_header(&w, AF_UNSPEC, index);
  w.number(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS, 4);
  w.finish();
  alignas(nlmsghdr) unsigned char buffer[answer_capacity];
  answer_message a;
  bool found = false;
  if (const int failed = ask_for_one(route, request, w.size, ENODEV, buffer, &a, &found);
      failed || !found)
    return failed;
  return link_of(a, facts);
}

// The fixed part of a neighbour message, and its forwarding entry's address.
void neighbour_header(message_writer *w, uint32_t ifindex, uint16_t state, uint8_t flags) {
  ndmsg entry = {};
  entry.ndm_family = AF_BRIDGE;
  entry.ndm_ifindex = int(ifindex);
  entry.ndm_state = state;
  entry.ndm_flags = flags;
  w->append(&entry, sizeof entry);
}

// The answer's entry, where it is one of AF_BRIDGE for that address.
int read_entry(const answer_message &a, const unsigned char *address, entry_facts *facts) {
  const size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ndmsg));
  if (a.header.nlmsg_type != RTM_NEWNEIGH || a.header.nlmsg_len < start) return EPROTO;
  ndmsg entry;
  std::memcpy(&entry, a.data + NLMSG_HDRLEN, sizeof entry);
  bool same_address = false;
  for_each_attribute({a.data + start, a.header.nlmsg_len - start},
                     [&](unsigned type, attributes payload) {
                       if (type == NDA_LLADDR && payload.size == address_size)
                         same_address = std::memcmp(payload.data, address, address_size) == 0;
                     });
  if (entry.ndm_family != AF_BRIDGE || entry.ndm_ifindex <= 0 || !same_address) return EPROTO;
  facts->exists = true;
  facts->port = uint32_t(entry.ndm_ifindex);
  facts->state = entry.ndm_state;
  return 0;
}

// The bridge the request names: a missing link or one that is no bridge is refused, and so is
// deleting one that is up.
int bridge_refusal(const link_facts &bridge, bool deleting) {
  if (!bridge.exists) return deleting ? ENXIO : ENODEV;
  if (!bridge.bridge) return deleting ? EPERM : EOPNOTSUPP;
  return deleting && bridge.up ? EBUSY : 0;
}

int member_refusal(const link_facts &member, const link_facts &bridge, target on) {
  if (!member.exists) return ENODEV;
  if (on == target::interface) return member.master != 0 ? EBUSY : 0;
  return member.master != bridge.index ? EINVAL : 0;
}

// The refusal of r, after reading the links it names.
int read_and_check(const request &r, const kind_entry &entry, netlink_route *route,
                   prepared_change *p) {
  if (entry.on == target::new_bridge) return 0;
  if (const int failed = read_facts(route, r.bridge, &p->bridge)) return failed;
  if (const int refused = bridge_refusal(p->bridge, entry.sends == message::delete_bridge))
    return refused;
  if (entry.on == target::bridge) return 0;
  if (const int failed = read_facts(route, r.member, &p->member)) return failed;
  if (const int refused = member_refusal(p->member, p->bridge, entry.on)) return refused;
  if (entry.sends != message::add_entry) return 0;
  return read_entry_facts(route, r.bridge, r.address, &p->entry);
}

// An IFLA_LINKINFO naming the kind "bridge" with an IFLA_INFO_DATA: the kernel hands it only to
// a bridge, and refuses it for any other link (EOPNOTSUPP).
void bridge_data(message_writer *w, const request &r, const kind_entry &entry) {
  const size_t info = w->begin_nest(IFLA_LINKINFO);
  w->bridge_kind();
  const size_t data = w->begin_nest(IFLA_INFO_DATA);
  if (entry.sends == message::bridge_setting) w->number(entry.attribute, r.value, entry.width);
  if (entry.sends == message::bridge_option) {
    const br_boolopt_multi option = {r.value << entry.attribute, 1u << entry.attribute};
    w->attribute(IFLA_BR_MULTI_BOOLOPT, &option, sizeof option);
  }
  w->end_nest(data);
  w->end_nest(info);
}

void neighbour(message_writer *w, const request &r) {
  neighbour_header(w, r.member, NUD_NOARP, NTF_MASTER);  // static, as `bridge fdb add ... static`
  w->attribute(NDA_LLADDR, r.address, address_size);
}

// Without NLM_F_EXCL the kernel takes any entry of the address over: only a learnt one is.
uint16_t add_entry_flags(const prepared_change &p) {
  return NLM_F_ACK | NLM_F_CREATE | (is_learnt(p.entry) ? NLM_F_REPLACE : NLM_F_EXCL);
}

size_t build_message(const request &r, const kind_entry &entry, const prepared_change &p,
                     unsigned char *out) {
  const uint32_t sequence = p.sequence;
  const unsigned up = r.value ? IFF_UP : 0;
  message_writer w{out, 0};
  switch (entry.sends) {
    case message::create_bridge: {
      w = begin_message(out, RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ECHO,
                        sequence);
      link_header(&w, AF_UNSPEC, 0);
      char name[IFNAMSIZ] = {};
      std::memcpy(name, r.name, r.name_length);
      w.attribute(IFLA_IFNAME, name, r.name_length + 1u);
      const size_t info = w.begin_nest(IFLA_LINKINFO);
      w.bridge_kind();
      w.end_nest(info);
      break;
    }
    case message::delete_bridge:
      w = begin_message(out, RTM_DELLINK, NLM_F_ACK, sequence);
      link_header(&w, AF_UNSPEC, r.bridge);
      break;
    case message::attach:
    case message::detach:
      w = begin_message(out, RTM_NEWLINK, NLM_F_ACK, sequence);
      link_header(&w, AF_UNSPEC, r.member);
      w.number(IFLA_MASTER, entry.sends == message::attach ? r.bridge : 0, 4);
      break;
    case message::bridge_setting:
    case message::bridge_option:
    case message::bridge_link:
      w = begin_message(out, RTM_NEWLINK, NLM_F_ACK, sequence);
      if (entry.sends == message::bridge_link)
        link_header(&w, AF_UNSPEC, r.bridge, up, IFF_UP);
      else
        link_header(&w, AF_UNSPEC, r.bridge);
      bridge_data(&w, r, entry);
      break;
    case message::port_setting: {
      // The kernel hands AF_BRIDGE requests to the port's master only if that master is a
      // bridge (ndo_bridge_setlink), under its lock. A PROTINFO without the nest bit would be
      // read as a port state byte.
      w = begin_message(out, RTM_SETLINK, NLM_F_ACK, sequence);
      link_header(&w, AF_BRIDGE, r.member);
      const size_t protinfo = w.begin_nest(IFLA_PROTINFO);
      w.number(entry.attribute, r.value, entry.width);
      w.end_nest(protinfo);
      break;
    }
    case message::port_link:
      w = begin_message(out, RTM_NEWLINK, NLM_F_ACK, sequence);
      link_header(&w, AF_UNSPEC, r.member, up, IFF_UP);
      break;
    case message::add_entry:
      w = begin_message(out, RTM_NEWNEIGH, add_entry_flags(p), sequence);
      neighbour(&w, r);
      break;
    case message::delete_entry:
      w = begin_message(out, RTM_DELNEIGH, NLM_F_ACK, sequence);
      neighbour(&w, r);
      break;
  }
  w.finish();
  return w.size;
}

// The kernel's words in an acknowledgement's attributes: after the request's header, which
// NETLINK_CAP_ACK leaves alone of the request, or after the whole request without it.
void read_words(const answer_message &a, const nlmsgerr &error, char *text) {
  if (!(a.header.nlmsg_flags & NLM_F_ACK_TLVS)) return;
  size_t start = NLMSG_HDRLEN + sizeof error;
  if (!(a.header.nlmsg_flags & NLM_F_CAPPED))
    start += NLMSG_ALIGN(error.msg.nlmsg_len) - NLMSG_HDRLEN;
  if (start > a.header.nlmsg_len) return;
  for_each_attribute({a.data + start, a.header.nlmsg_len - start},
                     [&](unsigned type, attributes payload) {
                       if (type == NLMSGERR_ATTR_MSG)
                         escape_text(payload.data, payload.size, text, text_capacity + 1);
                     });
}

}  // namespace

void prepare_change(const request &r, const kind_entry &entry, netlink_route *route,
                    prepared_change *p) {
  *p = {};
  p->bridge.index = r.bridge;
  p->member.index = r.member;
  p->refusal = argument_error(r, entry);
  if (p->refusal == 0) p->refusal = read_and_check(r, entry, route, p);
  if (p->refusal != 0) return;
  p->sequence = ++route->sequence;
  p->size = build_message(r, entry, *p, p->message);
}

namespace {

// A rename leaves a link the same one (an index names one link for its lifetime), but a
// bridge to be deleted must still be the one its line named: another bridge given its index
// differs from it by name alone.
bool same_link(const link_facts &was, const link_facts &now, bool by_name) {
  return was.exists == now.exists && was.bridge == now.bridge && was.master == now.master &&
         (!by_name || std::strncmp(was.name, now.name, IFNAMSIZ) == 0);
}

}  // namespace

int recheck_change(const request &r, const kind_entry &entry, netlink_route *route,
                   const prepared_change &p) {
  prepared_change now = {};
  now.bridge.index = r.bridge;
  now.member.index = r.member;
  if (const int refused = read_and_check(r, entry, route, &now)) return refused;
  const bool deleting = entry.sends == message::delete_bridge;
  if (!same_link(p.bridge, now.bridge, deleting)) return deleting ? ENXIO : ENODEV;
  if (!same_link(p.member, now.member, false)) return ENODEV;
  return is_learnt(p.entry) && now.entry.exists && !is_learnt(now.entry) ? EEXIST : 0;
}

bool is_learnt(const entry_facts &entry) {
  return entry.exists && !(entry.state & (NUD_PERMANENT | NUD_NOARP));
}

// The kernel looks the address up in the bridge's table (br_fdb_get); its strict checks take
// no state or flags in the request.
int read_entry_facts(netlink_route *route, uint32_t bridge, const unsigned char *address,
                     entry_facts *facts) {
  *facts = {};
  unsigned char request[64];
  message_writer w = begin_message(request, RTM_GETNEIGH, 0, ++route->sequence);
  neighbour_header(&w, 0, 0, 0);
  w.number(NDA_MASTER, bridge, 4);
  w.attribute(NDA_LLADDR, address, address_size);
  w.finish();
  alignas(nlmsghdr) unsigned char buffer[answer_capacity];
  answer_message a;
  bool found = false;
  if (const int failed = ask_for_one(route, request, w.size, ENOENT, buffer, &a, &found);
      failed || !found)
    return failed;
  return read_entry(a, address, facts);
}

kernel_answer make_change(const prepared_change &p, netlink_route *route, link_facts *made) {
  kernel_answer answer = {};
  link_facts echoed = {};
  route->sequence = p.sequence;
  if ((answer.error = route->send_change(route->context, p.message, p.size))) return answer;
  alignas(nlmsghdr) unsigned char buffer[answer_capacity];
  answer_message a;
  if ((answer.error = next_answer(route, buffer, &a))) return answer;
  if (a.header.nlmsg_type == RTM_NEWLINK && p.bridge.index == 0 && link_of(a, &echoed) == 0) {
    if (made) *made = echoed;
    if ((answer.error = next_answer(route, buffer, &a))) return answer;
  }
  if (a.header.nlmsg_type != NLMSG_ERROR) {
    answer.error = EPROTO;
    return answer;
  }
  nlmsgerr error;
  answer.error = error_of(a, &error);
  if (answer.error != 0 && answer.error != EPROTO) read_words(a, error, answer.text);
  return answer;
}

ssize_t receive_from_kernel(receive_call receive, int fd, void *buffer, size_t room) {
  for (;;) {
    sockaddr_nl sender = {};
    socklen_t size = sizeof sender;
    const ssize_t got = receive(fd, buffer, room, MSG_DONTWAIT | MSG_TRUNC,
                                reinterpret_cast<sockaddr *>(&sender), &size);
    if (got < 0 || (size >= sizeof sender && sender.nl_family == AF_NETLINK && sender.nl_pid == 0))
      return got;
  }
}

int discard_queued(receive_call receive, int fd) {
  const int before = errno;
  unsigned char ignored[1];
  for (;;) {
    if (receive(fd, ignored, sizeof ignored, MSG_DONTWAIT | MSG_TRUNC, nullptr, nullptr) >= 0 ||
        errno == ENOBUFS || errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    errno = before;
    return 0;
  }
}

size_t escape_text(const unsigned char *text, size_t n, char *out, size_t room) {
  if (room == 0) return 0;
  size_t at = 0;
  for (size_t i = 0; i < n && text[i] != '\0'; ++i) {
    char piece[5] = {char(text[i]), '\0'};
    if (text[i] < 0x20 || text[i] > 0x7e || text[i] == '\\')
      std::snprintf(piece, sizeof piece, "\\x%02x", text[i]);
    const size_t length = std::strlen(piece);
    if (at + length + 1 > room) break;
    std::memcpy(out + at, piece, length);
    at += length;
  }
  out[at] = '\0';
  return at;
}

}  // namespace bridge_helper
