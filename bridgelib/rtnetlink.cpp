// A bridge's times over rtnetlink: one RTM_GETLINK request, its answer read attribute by attribute.
#include "rtnetlink.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "failure.h"
#include "system_calls.h"

namespace {

// A bridge's link message takes a few kilobytes; a longer one is refused rather than cut.
constexpr size_t answer_size = 32768;
constexpr uint32_t request_sequence = 1;

struct link_request {
  nlmsghdr header;
  ifinfomsg link;
};

// A run of netlink attributes: each a header and its payload, padded to 4 bytes.
struct attributes {
  const unsigned char *data;
  size_t size;
};

struct time_attribute {
  unsigned type;
  uint32_t br_link_times::*field;
};

const time_attribute time_attributes[] = {
    {IFLA_BR_FORWARD_DELAY, &br_link_times::forward_delay},
    {IFLA_BR_HELLO_TIME, &br_link_times::hello_time},
    {IFLA_BR_MAX_AGE, &br_link_times::max_age},
};

// One bit per attribute the answer must hold: the times first, in the table's order.
constexpr unsigned bridge_id_found = 1u << std::size(time_attributes);
constexpr unsigned name_found = bridge_id_found << 1;
constexpr unsigned kind_found = name_found << 1;
constexpr unsigned all_found = (kind_found << 1) - 1;

// Calls visit(type, payload) for every whole attribute of the run, up to a malformed one.
template <class Visit>
void for_each_attribute(attributes run, Visit visit) {
  while (run.size >= sizeof(rtattr)) {
    rtattr header;
    std::memcpy(&header, run.data, sizeof header);
    if (header.rta_len < sizeof header || header.rta_len > run.size) return;
    // The kernel may mark nested attributes in the type's top bits.
    visit(header.rta_type & NLA_TYPE_MASK,
          attributes{run.data + RTA_LENGTH(0), size_t(header.rta_len) - RTA_LENGTH(0)});
    const size_t step = RTA_ALIGN(header.rta_len);
    if (step >= run.size) return;
    run.data += step;
    run.size -= step;
  }
}

// A string attribute holds its terminating zero.
bool is_string(attributes payload, const char *text) {
  const size_t length = std::strlen(text);
  return payload.size > length && std::memcmp(payload.data, text, length + 1) == 0;
}

void read_bridge_data(attributes data, br_link_times *times, unsigned *found) {
  for_each_attribute(data, [&](unsigned type, attributes payload) {
    for (size_t i = 0; i < std::size(time_attributes); ++i) {
      if (type != time_attributes[i].type || payload.size != sizeof(uint32_t)) continue;
      std::memcpy(&(times->*time_attributes[i].field), payload.data, sizeof(uint32_t));
      *found |= 1u << i;
    }
    if (type == IFLA_BR_BRIDGE_ID && payload.size == sizeof times->bridge_id) {
      std::memcpy(&times->bridge_id, payload.data, sizeof times->bridge_id);
      *found |= bridge_id_found;
    }
  });
}

void read_link_info(attributes info, br_link_times *times, unsigned *found) {
  for_each_attribute(info, [&](unsigned type, attributes payload) {
    if (type == IFLA_INFO_KIND && is_string(payload, "bridge")) *found |= kind_found;
    if (type == IFLA_INFO_DATA) read_bridge_data(payload, times, found);
  });
}

void read_link(attributes link, br_link_times *times, unsigned *found) {
  for_each_attribute(link, [&](unsigned type, attributes payload) {
    if (type == IFLA_IFNAME && payload.size > 0 && payload.size <= IFNAMSIZ &&
        payload.data[payload.size - 1] == '\0') {
      std::memcpy(times->ifname, payload.data, payload.size);
      *found |= name_found;
    }
    if (type == IFLA_LINKINFO) read_link_info(payload, times, found);
  });
}

int error_of(const unsigned char *answer, const nlmsghdr &header) {
  nlmsgerr error;
  if (header.nlmsg_len < NLMSG_LENGTH(sizeof error)) return EPROTO;
  std::memcpy(&error, answer + NLMSG_HDRLEN, sizeof error);
  return error.error < 0 ? -error.error : EPROTO;
}

int read_answer(const unsigned char *answer, size_t size, int ifindex, br_link_times *times) {
  nlmsghdr header;
  if (size < sizeof header) return EPROTO;
  std::memcpy(&header, answer, sizeof header);
  if (header.nlmsg_len < sizeof header || header.nlmsg_len > size ||
      header.nlmsg_seq != request_sequence)
    return EPROTO;
  if (header.nlmsg_type == NLMSG_ERROR) return error_of(answer, header);
  const size_t start = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
  if (header.nlmsg_type != RTM_NEWLINK || header.nlmsg_len < start) return EPROTO;
  ifinfomsg link;
  std::memcpy(&link, answer + NLMSG_HDRLEN, sizeof link);
  if (link.ifi_index != ifindex) return EPROTO;
  *times = {};
  unsigned found = 0;
  read_link({answer + start, header.nlmsg_len - start}, times, &found);
  return found == all_found ? 0 : EPROTO;
}

int ask(int fd, int ifindex, br_link_times *times) {
  link_request request = {};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = request_sequence;
  request.link.ifi_family = AF_UNSPEC;
  request.link.ifi_index = ifindex;
  const ssize_t sent = br_sys.send(fd, &request, sizeof request, 0);
  if (sent < 0) return errno;
  if (size_t(sent) != sizeof request) return EIO;
  // rtnetlink answers within the send, so the answer is already queued: never wait for it.
  alignas(nlmsghdr) unsigned char answer[answer_size];
  const ssize_t got = br_sys.recv(fd, answer, sizeof answer, MSG_DONTWAIT | MSG_TRUNC);
  if (got < 0) return errno;
  if (size_t(got) > sizeof answer) return EMSGSIZE;
  return read_answer(answer, size_t(got), ifindex, times);
}

}  // namespace

int br_read_link_times(int ifindex, struct br_link_times *times) {
  const int fd = br_sys.socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  const int result = ask(fd, ifindex, times);
  br_sys.close(fd);
  return result == 0 ? 0 : br_fail(result);
}
