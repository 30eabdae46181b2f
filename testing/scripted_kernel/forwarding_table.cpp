/*
 * Builds the rtnetlink messages of a forwarding table and answers neighbour requests with them. A
 * test composes datagrams with neigh_message, dump_part and dump_done and stores them in the
 * kernel's fdb; answer_neighbour_request later records the request and queues the stored
 * datagrams, or an error, on the netlink socket. The stored data is copied, never consumed, so the
 * same script answers repeated requests.
 */
#include "forwarding_table.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "scripted_kernel.h"

namespace scripted {

std::vector<unsigned char> neigh_message(const neighbour &n) {
  ndmsg header = {};
  header.ndm_family = n.family;
  header.ndm_ifindex = n.ifindex;
  header.ndm_state = n.state;
  std::vector<unsigned char> out = message(RTM_NEWNEIGH, &header, sizeof header);
  // The array has two bytes beyond a MAC address so that address_size can also give a wrong
  // length, up to 8.
  const unsigned char address[8] = {0x02, 0, 0, 0, 0, n.tail, 0, 0};
  put_attribute(out, NDA_LLADDR, address, n.address_size);
  if (n.master) put_u32(out, NDA_MASTER, uint32_t(n.master));
  put_u32(out, NDA_FLAGS_EXT, 0);
  const nda_cacheinfo cache = {0, 7, n.updated, 0};
  put_attribute(out, NDA_CACHEINFO, &cache, sizeof cache);
  finish(out);
  return out;
}

std::vector<unsigned char> dump_part(const std::vector<neighbour> &entries) {
  std::vector<unsigned char> part;
  for (const neighbour &n : entries) {
    std::vector<unsigned char> m = neigh_message(n);
    // Nothing is added between messages, so each must already fill a multiple of four bytes for
    // aligned steps, as in interrupted, to reach the next header.
    part.insert(part.end(), m.begin(), m.end());
  }
  return part;
}

std::vector<unsigned char> dump_done(int result) {
  return message(NLMSG_DONE, &result, sizeof result);
}

namespace {

// The buffer must hold at least the netlink header and the ndmsg. Structures are copied out with
// memcpy because the bytes need not be aligned for them.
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
    // A length below the attribute's own header is malformed, and a zero would keep the loop in
    // place forever.
    if (attribute.rta_len < sizeof attribute) break;
    r.attributes[attribute.rta_type].assign(buffer + at + RTA_LENGTH(0),
                                            buffer + at + attribute.rta_len);
    // Lengths exclude padding: an rta_len of 10 is 4 bytes of header and 6 of address, and the
    // next attribute starts 12 bytes on.
    at += RTA_ALIGN(attribute.rta_len);
  }
  return r;
}

}  // namespace

// Works on its own copy, so the stored dump stays unmarked for later requests.
std::vector<unsigned char> interrupted(std::vector<unsigned char> part) {
  for (size_t at = 0; at + sizeof(nlmsghdr) <= part.size();) {
    nlmsghdr header;
    std::memcpy(&header, part.data() + at, sizeof header);
    header.nlmsg_flags |= NLM_F_DUMP_INTR;
    std::memcpy(part.data() + at, &header, sizeof header);
    if (header.nlmsg_len < sizeof header) break;
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return part;
}

void answer_neighbour_request(const unsigned char *buffer, size_t size) {
  kernel &k = current();
  nlmsghdr header;
  std::memcpy(&header, buffer, sizeof header);
  k.fdb.neigh_requests.push_back(neigh_request_of(buffer, size));
  std::deque<datagram> &queued = k.netlink.queued;
  if (header.nlmsg_flags & NLM_F_DUMP) {
    const bool interrupts = k.fdb.interrupted_dumps > 0;
    // Subtracts one per dump request, not per datagram, and stops at 0: with 1 set, the first dump
    // is marked throughout and the second comes unmarked.
    k.fdb.interrupted_dumps -= interrupts;
    for (const std::vector<unsigned char> &part : k.fdb.dump)
      queued.push_back({interrupts ? interrupted(part) : part});
  } else if (k.fdb.entry.empty()) {
    queued.push_back({error_answer(ENOENT, header.nlmsg_seq)});
  } else {
    std::vector<unsigned char> answer = k.fdb.entry;
    // The stored entry cannot know the request's sequence number, by which a netlink reader
    // matches answers, so it is written into the copy. Dump parts go out with the numbers they
    // were stored with.
    std::memcpy(answer.data() + offsetof(nlmsghdr, nlmsg_seq), &header.nlmsg_seq,
                sizeof header.nlmsg_seq);
    queued.push_back({answer});
  }
}

}  // namespace scripted
