// The change messages the layer sends, written as text that a test compares whole.
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "netlink.h"

namespace scripted {

namespace {

// The names of what the layer sends; anything else is written as its number.
struct attribute_names {
  // Keyed by attribute type with the flag bits masked off, the form in which attributes_text looks
  // it up.
  std::map<unsigned, const char *> names;
  // Tables for the payloads that are attribute lists themselves. An entry takes effect only where
  // the message also sets NLA_F_NESTED on that attribute; otherwise the payload is written as a
  // plain value.
  std::map<unsigned, const attribute_names *> nests;
  // Types in neither this set nor addresses are written as numbers. Both sets default to empty, so
  // a table may stop after its nests.
  std::set<unsigned> strings = {};
  std::set<unsigned> addresses = {};
};

// The innermost table comes first, since each outer table holds a pointer to the one nested in it
// and needs it declared already.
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
// The data is read with the bridge names whatever kind says, so the data of another kind of link
// would come out under bridge names.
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
// Neighbour attributes need a table of their own because NDA_ and IFLA_ types share the same small
// numbers: 2 is NDA_LLADDR here but IFLA_BROADCAST in a link message.
const attribute_names neighbour_attributes = {{{NDA_LLADDR, "lladdr"}}, {}, {}, {NDA_LLADDR}};

// A value of a size the layer never sends: "?" and its size.
std::string odd_size(size_t size) {
  std::string text = "?";
  text += std::to_string(size);
  return text;
}

// At most 8 bytes are copied into zeroed words, so a short value is not mixed with stray bytes and
// a long one cannot overrun. Eight bytes are written as two 32-bit numbers, as in the value and
// mask of multi_boolopt: 1 and 1 give "1/1". For any other size text stays unset and is not read,
// and a 3-byte value gives "?3".
std::string value_text(const unsigned char *data, size_t size) {
  char text[64];
  uint32_t words[2] = {};
  std::memcpy(words, data, std::min(size, sizeof words));
  if (size == 8) std::snprintf(text, sizeof text, "%u/%u", words[0], words[1]);
  if (size == 4) std::snprintf(text, sizeof text, "%u", words[0]);
  if (size == 2) std::snprintf(text, sizeof text, "%u", uint16_t(words[0]));
  if (size == 1) std::snprintf(text, sizeof text, "%u", uint8_t(words[0]));
  return size == 1 || size == 2 || size == 4 || size == 8 ? text : odd_size(size);
}

// The size is checked before any byte is read, since the format takes exactly six; an 8-byte
// address gives "?8".
std::string address_text(const unsigned char *data, size_t size) {
  if (size != 6) return odd_size(size);
  char text[32];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", data[0], data[1], data[2],
                data[3], data[4], data[5]);
  return text;
}

// Walks the attributes in message order and joins them with single spaces, calling itself for
// nests, so the text also shows the order in which they were sent. A 4-byte IFLA_MASTER holding 5
// has rta_len 8 and becomes "master=5". Fewer than 4 bytes left at the end cannot hold a header
// and are ignored.
std::string attributes_text(const unsigned char *data, size_t size, const attribute_names &names) {
  std::string text;
  while (size >= RTA_LENGTH(0)) {
    rtattr header;
    std::memcpy(&header, data, sizeof header);
    // A length below the 4-byte header would make the payload length wrap around, and one above
    // size would read past the buffer. The text gathered so far is kept; inside a nest only that
    // nest stops, and the outer list goes on.
    if (header.rta_len < RTA_LENGTH(0) || header.rta_len > size) return text + " malformed";
    // NLA_F_NESTED and the byte order flag share this field with the type, so without the mask a
    // nested linkinfo would not be found under IFLA_LINKINFO.
    const unsigned type = header.rta_type & NLA_TYPE_MASK;
    const auto name = names.names.find(type);
    if (!text.empty()) text += ' ';
    if (name == names.names.end()) {
      text += "attribute";
      text += std::to_string(type);
    } else {
      text += name->second;
    }
    const unsigned char *payload = data + RTA_LENGTH(0);
    const size_t length = header.rta_len - RTA_LENGTH(0);
    const auto nest = names.nests.find(type);
    // Appended piece by piece, here and in odd_size: GCC 12 at -O3 takes "=" + a temporary
    // string for an overlapping copy (its bug 105329).
    if (nest != names.nests.end() && (header.rta_type & NLA_F_NESTED)) {
      text += '{';
      // The nested walk gets only this attribute's payload, so a bad length inside it cannot reach
      // the attributes that follow. An empty nest gives "{}".
      text += attributes_text(payload, length, *nest->second);
      text += '}';
    } else if (names.strings.count(type)) {
      text += '=';
      // strnlen ends at the terminating zero or at the end of the payload, so a name sent without
      // its zero is read no further than its attribute.
      text.append(reinterpret_cast<const char *>(payload),
                  strnlen(reinterpret_cast<const char *>(payload), length));
    } else if (names.addresses.count(type)) {
      text += '=';
      text += address_text(payload, length);
    } else if (length) {
      // Reached only with a payload; an attribute without one is written as its bare name, with no
      // "=".
      text += '=';
      text += value_text(payload, length);
    }
    // rta_len leaves out the padding, but the next header starts on a 4-byte boundary: the name
    // "br10" with its zero has rta_len 9 and takes a step of 12.
    const size_t step = RTA_ALIGN(header.rta_len);
    // The last attribute may come without its padding, so that step can exceed size; subtracting
    // it would wrap the unsigned size and send the loop past the end.
    if (step >= size) break;
    data += step;
    size -= step;
  }
  return text;
}

}  // namespace

// Writes the type, the flags, the family, the index, the state and then the attributes, in that
// fixed order. A RTM_SETLINK with request and ack flags that brings up index 4 and has no
// attributes gives "setlink ack index 4 up". The message must hold at least its netlink header and
// the fixed header after it, as both are copied without a check.
std::string rendered_change(const unsigned char *message, size_t size) {
  nlmsghdr header;
  std::memcpy(&header, message, sizeof header);
  const std::map<uint16_t, const char *> types = {{RTM_NEWLINK, "newlink"},
                                                  {RTM_SETLINK, "setlink"},
                                                  {RTM_DELLINK, "dellink"},
                                                  {RTM_NEWNEIGH, "newneigh"},
                                                  {RTM_DELNEIGH, "delneigh"}};
  // A type outside the table is still rendered, and its body is read as a link message.
  std::string text = types.count(header.nlmsg_type) ? types.at(header.nlmsg_type) : "type?";
  // Only a missing request flag is written, which keeps the usual text short.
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
    // An exact comparison: a state with further bits set is not called static, and no other state
    // is written. The master flag below is compared the same way.
    if (entry.ndm_state == NUD_NOARP) text += " static";
    if (entry.ndm_flags == NTF_MASTER) text += " master";
    start += NLMSG_ALIGN(sizeof entry);
  } else {
    ifinfomsg link;
    std::memcpy(&link, message + start, sizeof link);
    if (link.ifi_family == AF_BRIDGE) text += " family bridge";
    text += " index " + std::to_string(link.ifi_index);
    // ifi_change says which flags the message alters, so up or down appears only when IFF_UP alone
    // is altered. With ifi_change 0 the text says neither, whatever ifi_flags holds.
    if (link.ifi_change == IFF_UP) text += link.ifi_flags == IFF_UP ? " up" : " down";
    start += NLMSG_ALIGN(sizeof link);
  }
  // Attributes end at the shorter of the stated length and the buffer. They start at byte 28 for a
  // neighbour (16 + 12) and at byte 32 for a link (16 + 16), and both lengths must reach that far
  // because the subtraction is unsigned.
  const std::string attributes =
      attributes_text(message + start, std::min<size_t>(header.nlmsg_len, size) - start,
                      neighbour ? neighbour_attributes : link_attributes);
  return attributes.empty() ? text : text + " " + attributes;
}

}  // namespace scripted
