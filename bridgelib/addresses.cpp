// A bridge's addresses by an RTM_GETADDR dump and its static forwarding entries by an
// RTM_GETNEIGH dump, both filtered by the kernel where strict checking lets it.
#include "addresses.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "failure.h"
#include "route_socket.h"
#include "rtnetlink.h"
#include "system_calls.h"

namespace {

struct address_reading {
  int ifindex;
  std::vector<br_address> *addresses;
  size_t kept;  // what addresses held before: a dump read again starts from there
};

struct address_attributes {
  const nlattr *local = nullptr;    // IFA_LOCAL: IPv4's own address, IFA_ADDRESS its peer's
  const nlattr *address = nullptr;  // IFA_ADDRESS: IPv6's own address
  const nlattr *flags = nullptr;    // IFA_FLAGS: all the flags, ifa_flags only the low 8
};

int take_address_attribute(const nlattr *attribute, void *data) {
  auto *found = static_cast<address_attributes *>(data);
  const uint16_t type = mnl_attr_get_type(attribute);
  if (type == IFA_LOCAL) found->local = attribute;
  if (type == IFA_ADDRESS) found->address = attribute;
  if (type == IFA_FLAGS && mnl_attr_validate(attribute, MNL_TYPE_U32) == 0)
    found->flags = attribute;
  return MNL_CB_OK;
}

size_t address_size(uint8_t family) {
  if (family == AF_INET) return 4;
  return family == AF_INET6 ? 16 : 0;
}

int take_address(const nlmsghdr *message, void *data) {
  const auto *reading = static_cast<const address_reading *>(data);
  if (message->nlmsg_type != RTM_NEWADDR ||
      message->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ifaddrmsg)))
    return MNL_CB_OK;
  ifaddrmsg header;
  std::memcpy(&header, mnl_nlmsg_get_payload(message), sizeof header);
  // A kernel without strict checking dumps every interface's.
  if (int(header.ifa_index) != reading->ifindex) return MNL_CB_OK;
  const size_t size = address_size(header.ifa_family);
  address_attributes found;
  mnl_attr_parse(message, sizeof(ifaddrmsg), take_address_attribute, &found);
  const nlattr *own = found.local ? found.local : found.address;
  if (size == 0 || !own || mnl_attr_get_payload_len(own) != size) return MNL_CB_OK;
  br_address address = {};
  address.family = header.ifa_family;
  std::memcpy(address.address, mnl_attr_get_payload(own), size);
  address.prefix_length = header.ifa_prefixlen;
  const uint32_t flags = found.flags ? mnl_attr_get_u32(found.flags) : header.ifa_flags;
  address.permanent = (flags & IFA_F_PERMANENT) != 0;
  address.link_scope = header.ifa_scope == RT_SCOPE_LINK;
  reading->addresses->push_back(address);
  return MNL_CB_OK;
}

struct entry_reading {
  int bridge_ifindex;
  std::vector<br_static_entry> *entries;
  size_t kept;  // what entries held before: a dump read again starts from there
};

// NUD_NOARP alone is static; NUD_PERMANENT is an address of the bridge's own links.
int take_entry(const nlmsghdr *message, void *data) {
  const auto *reading = static_cast<const entry_reading *>(data);
  br_neigh_message neigh;
  if (!br_read_neigh_message(message, &neigh) || neigh.type != RTM_NEWNEIGH) return MNL_CB_OK;
  const bool is_static = (neigh.state & NUD_NOARP) && !(neigh.state & NUD_PERMANENT);
  if (neigh.master != reading->bridge_ifindex || neigh.ifindex == reading->bridge_ifindex ||
      !neigh.has_address || !is_static)
    return MNL_CB_OK;
  br_static_entry entry = {};
  entry.ifindex = neigh.ifindex;
  std::memcpy(entry.mac, neigh.address, sizeof entry.mac);
  entry.vlan = neigh.vlan;
  reading->entries->push_back(entry);
  return MNL_CB_OK;
}

void start_addresses(void *data) {
  auto *reading = static_cast<address_reading *>(data);
  reading->addresses->resize(reading->kept);
}

void start_entries(void *data) {
  auto *reading = static_cast<entry_reading *>(data);
  reading->entries->resize(reading->kept);
}

// A table that still changed while it was read after every attempt is no answer: its part
// would pass for the whole (EAGAIN).
int dump_whole(int fd, nlmsghdr *request, const br_dump_reader &reader) {
  bool interrupted = false;
  const int result = br_rtnetlink_dump(fd, request, &reader, &interrupted);
  return result != 0 ? result : interrupted ? EAGAIN : 0;
}

// Runs dump on a socket of its own: 0, or the errno value, also left in errno.
template <class Dump>
int on_route_socket(Dump dump) {
  const int fd = br_open_route_socket();
  if (fd < 0) return errno;
  const int result = dump(fd);
  br_sys.close(fd);
  return result == 0 ? 0 : br_fail(result);
}

}  // namespace

int br_read_addresses(int ifindex, std::vector<br_address> *addresses) {
  address_reading reading = {ifindex, addresses, addresses->size()};
  return on_route_socket([&](int fd) {
    alignas(nlmsghdr) char buffer[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ifaddrmsg))] = {};
    nlmsghdr *request = mnl_nlmsg_put_header(buffer);
    request->nlmsg_type = RTM_GETADDR;
    auto *address =
        static_cast<ifaddrmsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
    address->ifa_family = AF_UNSPEC;
    address->ifa_index = uint32_t(ifindex);
    return dump_whole(fd, request, {take_address, start_addresses, &reading});
  });
}

int br_read_static_entries(int bridge_ifindex, std::vector<br_static_entry> *entries) {
  entry_reading reading = {bridge_ifindex, entries, entries->size()};
  return on_route_socket([&](int fd) {
    alignas(nlmsghdr) char buffer[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ndmsg)) + MNL_ATTR_HDRLEN +
                                  sizeof(uint32_t)] = {};
    nlmsghdr *request = mnl_nlmsg_put_header(buffer);
    request->nlmsg_type = RTM_GETNEIGH;
    auto *neighbour = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ndmsg)));
    neighbour->ndm_family = AF_BRIDGE;
    mnl_attr_put_u32(request, NDA_MASTER, uint32_t(bridge_ifindex));
    return dump_whole(fd, request, {take_entry, start_entries, &reading});
  });
}
