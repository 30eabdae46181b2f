// rtnetlink messages with libmnl: the link request for a bridge's times, and the readers of
// link and neighbour messages shared by answers and change notices.
#include "rtnetlink.h"

#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "attribute_walk.h"
#include "bridgelib.h"
#include "change_route.h"
#include "failure.h"
#include "requests.h"
#include "route_socket.h"
#include "system_calls.h"

namespace {

// A bridge's link message takes a few kilobytes; a longer one is refused rather than cut.
constexpr size_t answer_size = 32768;
constexpr uint32_t request_sequence = 1;
// The kernel fills each part of a dump up to the largest receive asked so far, but never
// beyond SKB_WITH_OVERHEAD(32768): a bigger buffer would change nothing.
constexpr size_t dump_part_size = 32768;

bool is_u32(const nlattr *attribute) { return mnl_attr_validate(attribute, MNL_TYPE_U32) == 0; }

bool is_string(const nlattr *attribute, const char *text) {
  return mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) == 0 &&
         std::strcmp(mnl_attr_get_str(attribute), text) == 0;
}

// Which port flag each IFLA_BRPORT_* attribute tells, and which bridge option each IFLA_BR_*
// attribute or bit of IFLA_BR_MULTI_BOOLOPT does (-1: none), taken from the attributes that
// the change requests set, so that what is read is what is set.
struct setting_attributes {
  int port_flag[IFLA_BRPORT_MAX + 1];
  int bridge_option[IFLA_BR_MAX + 1];
  uint8_t option_width[IFLA_BR_MAX + 1];  // bytes of the option's value
  int boolopt_option[32];                 // by BR_BOOLOPT_* bit
};

setting_attributes find_setting_attributes() {
  using namespace bridge_helper;
  setting_attributes a = {};
  std::fill(std::begin(a.port_flag), std::end(a.port_flag), -1);
  std::fill(std::begin(a.bridge_option), std::end(a.bridge_option), -1);
  std::fill(std::begin(a.boolopt_option), std::end(a.boolopt_option), -1);
  for (int flag = 0; flag < br_port_flag_count; ++flag)
    a.port_flag[entry_of(br_port_flag_kind(br_port_flag(flag)))->attribute] = flag;
  for (int option = 0; option < br_bridge_option_count; ++option) {
    const kind_entry *entry = entry_of(br_bridge_option_kind(br_bridge_option(option)));
    if (entry->sends == message::bridge_option) {
      a.boolopt_option[entry->attribute] = option;
    } else {
      a.bridge_option[entry->attribute] = option;
      a.option_width[entry->attribute] = entry->width;
    }
  }
  return a;
}

const setting_attributes &setting_attribute_table() {
  static const setting_attributes table = find_setting_attributes();
  return table;
}

// The value of an unsigned attribute of exactly width bytes.
bool read_unsigned(const nlattr *attribute, size_t width, uint32_t *value) {
  if (mnl_attr_get_payload_len(attribute) != width) return false;
  switch (width) {
    case 1:
      *value = mnl_attr_get_u8(attribute);
      return true;
    case 2:
      *value = mnl_attr_get_u16(attribute);
      return true;
    case 4:
      *value = mnl_attr_get_u32(attribute);
      return true;
  }
  return false;
}

// Times and timers come in clock_t ticks (USER_HZ, 1/100 s), as the ioctls give most.
void hundredths_to_tv(struct timeval *tv, uint64_t hundredths) {
  __jiffies_to_tv(tv, uint32_t(std::min<uint64_t>(hundredths, UINT32_MAX)));
}

void copy_bridge_id(struct bridge_id *id, const void *payload) {
  std::memcpy(id, payload, sizeof *id);
}

// One STP value: its attribute, the exact size of its payload (a bridge id's 8 bytes, else an
// unsigned number), and where it goes.
struct stp_attribute {
  uint16_t type;
  uint8_t width;
  void (*take)(br_link_message *link, uint64_t value, const void *payload);
};

// What IFLA_INFO_DATA tells of the bridge_info record. The times in force (forward delay,
// hello time, max age) are what the ioctl calls forward_delay, hello_time and max_age.
constexpr stp_attribute bridge_stp_attributes[] = {
    {IFLA_BR_ROOT_ID, 8,
     [](br_link_message *l, uint64_t, const void *p) {
       copy_bridge_id(&l->bridge_info.designated_root, p);
     }},
    {IFLA_BR_BRIDGE_ID, 8,
     [](br_link_message *l, uint64_t, const void *p) {
       copy_bridge_id(&l->bridge_info.bridge_id, p);
     }},
    {IFLA_BR_ROOT_PATH_COST, 4,
     [](br_link_message *l, uint64_t v, const void *) { l->bridge_info.root_path_cost = int(v); }},
    {IFLA_BR_MAX_AGE, 4,
     [](br_link_message *l, uint64_t v, const void *) {
       hundredths_to_tv(&l->bridge_info.max_age, v);
     }},
    {IFLA_BR_HELLO_TIME, 4,
     [](br_link_message *l, uint64_t v, const void *) {
       hundredths_to_tv(&l->bridge_info.hello_time, v);
     }},
    {IFLA_BR_FORWARD_DELAY, 4,
     [](br_link_message *l, uint64_t v, const void *) {
       hundredths_to_tv(&l->bridge_info.forward_delay, v);
     }},
    {IFLA_BR_TOPOLOGY_CHANGE, 1,
     [](br_link_message *l, uint64_t v, const void *) { l->bridge_info.topology_change = v & 1; }},
    {IFLA_BR_TOPOLOGY_CHANGE_DETECTED, 1,
     [](br_link_message *l, uint64_t v, const void *) {
       l->bridge_info.topology_change_detected = v & 1;
     }},
    {IFLA_BR_ROOT_PORT, 2,
     [](br_link_message *l, uint64_t v, const void *) { l->bridge_info.root_port = int(v); }},
    // The kernel's stp_enabled: 0 none, 1 its own, 2 a daemon's; the ioctl tells "not 0".
    {IFLA_BR_STP_STATE, 4,
     [](br_link_message *l, uint64_t v, const void *) { l->bridge_info.stp_enabled = v != 0; }},
    {IFLA_BR_AGEING_TIME, 4,
     [](br_link_message *l, uint64_t v, const void *) {
       hundredths_to_tv(&l->bridge_info.ageing_time, v);
     }},
    {IFLA_BR_HELLO_TIMER, 8,
     [](br_link_message *l, uint64_t v, const void *) {
       hundredths_to_tv(&l->bridge_info.hello_timer_value, v);
     }},
    {IFLA_BR_TCN_TIMER, 8,
     [](br_link_message *l, uint64_t v, const void *) {
       hundredths_to_tv(&l->bridge_info.tcn_timer_value, v);
     }},
    {IFLA_BR_TOPOLOGY_CHANGE_TIMER, 8,
     [](br_link_message *l, uint64_t v, const void *) {
       hundredths_to_tv(&l->bridge_info.topology_change_timer_value, v);
     }},
    {IFLA_BR_GC_TIMER, 8,
     [](br_link_message *l, uint64_t v, const void *) {
       hundredths_to_tv(&l->bridge_info.gc_timer_value, v);
     }},
};

// What a port's attributes tell of its port_info record, and its number.
constexpr stp_attribute port_stp_attributes[] = {
    {IFLA_BRPORT_ROOT_ID, 8,
     [](br_link_message *l, uint64_t, const void *p) {
       copy_bridge_id(&l->port_info.designated_root, p);
     }},
    {IFLA_BRPORT_BRIDGE_ID, 8,
     [](br_link_message *l, uint64_t, const void *p) {
       copy_bridge_id(&l->port_info.designated_bridge, p);
     }},
    {IFLA_BRPORT_ID, 2,
     [](br_link_message *l, uint64_t v, const void *) { l->port_info.port_id = uint16_t(v); }},
    {IFLA_BRPORT_DESIGNATED_PORT, 2,
     [](br_link_message *l, uint64_t v, const void *) {
       l->port_info.designated_port = uint16_t(v);
     }},
    {IFLA_BRPORT_COST, 4,
     [](br_link_message *l, uint64_t v, const void *) { l->port_info.path_cost = int(v); }},
    // The kernel holds the designated cost in 32 bits but puts only its low 16 here; a root
    // path cost over several hops can exceed them.
    {IFLA_BRPORT_DESIGNATED_COST, 2,
     [](br_link_message *l, uint64_t v, const void *) { l->port_info.designated_cost = int(v); }},
    {IFLA_BRPORT_STATE, 1,
     [](br_link_message *l, uint64_t v, const void *) { l->port_info.state = int(v); }},
    {IFLA_BRPORT_TOPOLOGY_CHANGE_ACK, 1,
     [](br_link_message *l, uint64_t v, const void *) { l->port_info.top_change_ack = v & 1; }},
    {IFLA_BRPORT_CONFIG_PENDING, 1,
     [](br_link_message *l, uint64_t v, const void *) { l->port_info.config_pending = v & 1; }},
    {IFLA_BRPORT_MESSAGE_AGE_TIMER, 8,
     [](br_link_message *l, uint64_t v, const void *) {
       hundredths_to_tv(&l->port_info.message_age_timer_value, v);
     }},
    {IFLA_BRPORT_FORWARD_DELAY_TIMER, 8,
     [](br_link_message *l, uint64_t v, const void *) {
       hundredths_to_tv(&l->port_info.forward_delay_timer_value, v);
     }},
    {IFLA_BRPORT_HOLD_TIMER, 8,
     [](br_link_message *l, uint64_t v, const void *) {
       hundredths_to_tv(&l->port_info.hold_timer_value, v);
     }},
    {IFLA_BRPORT_NO, 2,
     [](br_link_message *l, uint64_t v, const void *) { l->port_no = int(v); }},
};

template <size_t count>
constexpr uint32_t all_found(const stp_attribute (&)[count]) {
  static_assert(count < 32);
  return (1u << count) - 1;
}

// Marks in found which entry of the table the attribute was.
template <size_t count>
void take_stp_attribute(const stp_attribute (&table)[count], const nlattr *attribute,
                        br_link_message *link, uint32_t *found) {
  const uint16_t type = mnl_attr_get_type(attribute);
  for (size_t i = 0; i < count; ++i) {
    const stp_attribute &a = table[i];
    if (a.type != type || mnl_attr_get_payload_len(attribute) != a.width) continue;
    uint64_t value = 0;
    switch (a.width) {
      case 1:
        value = mnl_attr_get_u8(attribute);
        break;
      case 2:
        value = mnl_attr_get_u16(attribute);
        break;
      case 4:
        value = mnl_attr_get_u32(attribute);
        break;
      case 8:
        value = mnl_attr_get_u64(attribute);
        break;
    }
    a.take(link, value, mnl_attr_get_payload(attribute));
    *found |= 1u << i;
  }
}

// The port data being read, and which of its STP values it held.
struct port_data {
  br_link_message *link;
  uint32_t found;
};

// The port attributes: IFLA_PROTINFO of a bridge's own message, or a port's slave data.
void take_port_attribute(const nlattr *attribute, port_data *data) {
  br_link_message *link = data->link;
  take_stp_attribute(port_stp_attributes, attribute, link, &data->found);
  const uint16_t type = mnl_attr_get_type(attribute);
  if (mnl_attr_validate(attribute, MNL_TYPE_U8) != 0 || type > IFLA_BRPORT_MAX) return;
  if (type == IFLA_BRPORT_STATE) link->port_state = mnl_attr_get_u8(attribute);
  const int flag = setting_attribute_table().port_flag[type];
  if (flag < 0) return;
  link->port_settings.flags[flag] = mnl_attr_get_u8(attribute) != 0;
  link->port_settings.reported[flag] = true;
}

void read_port_attributes(const nlattr *nest, br_link_message *link) {
  link->port_settings.read = true;
  port_data data = {link, 0};
  parse_nested<port_data, take_port_attribute>(nest, &data);
  link->has_port_info = data.found == all_found(port_stp_attributes);
}

void take_boolopts(const nlattr *attribute, br_link_settings *settings) {
  br_boolopt_multi options;
  if (mnl_attr_get_payload_len(attribute) != sizeof options) return;
  std::memcpy(&options, mnl_attr_get_payload(attribute), sizeof options);
  const setting_attributes &table = setting_attribute_table();
  for (unsigned bit = 0; bit < std::size(table.boolopt_option); ++bit) {
    const int option = table.boolopt_option[bit];
    if (option < 0 || !(options.optmask & (1u << bit))) continue;
    settings->options[option] = (options.optval >> bit) & 1;
    settings->reported[option] = true;
  }
}

// The bridge's options, and what tells of its VLAN filtering.
void take_bridge_setting(const nlattr *attribute, br_link_settings *settings) {
  const uint16_t type = mnl_attr_get_type(attribute);
  if (type > IFLA_BR_MAX) return;
  const setting_attributes &table = setting_attribute_table();
  uint32_t value = 0;
  if (table.bridge_option[type] >= 0 &&
      read_unsigned(attribute, table.option_width[type], &value)) {
    settings->options[table.bridge_option[type]] = value;
    settings->reported[table.bridge_option[type]] = true;
  }
  switch (type) {
    case IFLA_BR_MULTI_BOOLOPT:
      take_boolopts(attribute, settings);
      break;
    case IFLA_BR_VLAN_FILTERING:
      if (read_unsigned(attribute, 1, &value)) settings->vlan_filtering = value != 0;
      break;
    case IFLA_BR_VLAN_PROTOCOL:
    case IFLA_BR_VLAN_DEFAULT_PVID:
      settings->vlan_filtering_supported = true;
      break;
  }
}

constexpr unsigned forward_delay_found = 1, hello_time_found = 2, max_age_found = 4,
                   bridge_id_found = 8, all_times_found = 15;

// The bridge data being read, which of the times and the identifier it held, and which of
// its STP values.
struct bridge_data {
  br_link_message *link;
  unsigned found;
  uint32_t stp_found;
};

void take_bridge_attribute(const nlattr *attribute, bridge_data *data) {
  br_link_times &times = data->link->times;
  struct time_attribute {
    uint16_t type;
    uint32_t br_link_times::*field;
    unsigned bit;
  };
  static constexpr time_attribute time_attributes[] = {
      {IFLA_BR_FORWARD_DELAY, &br_link_times::forward_delay, forward_delay_found},
      {IFLA_BR_HELLO_TIME, &br_link_times::hello_time, hello_time_found},
      {IFLA_BR_MAX_AGE, &br_link_times::max_age, max_age_found},
  };
  const uint16_t type = mnl_attr_get_type(attribute);
  for (const time_attribute &t : time_attributes) {
    if (type != t.type || !is_u32(attribute)) continue;
    times.*t.field = mnl_attr_get_u32(attribute);
    data->found |= t.bit;
  }
  if (type == IFLA_BR_BRIDGE_ID &&
      mnl_attr_validate2(attribute, MNL_TYPE_BINARY, sizeof times.bridge_id) == 0) {
    std::memcpy(&times.bridge_id, mnl_attr_get_payload(attribute), sizeof times.bridge_id);
    data->found |= bridge_id_found;
  }
  take_bridge_setting(attribute, &data->link->bridge_settings);
  take_stp_attribute(bridge_stp_attributes, attribute, data->link, &data->stp_found);
}

void take_link_info(const nlattr *attribute, br_link_message *link) {
  switch (mnl_attr_get_type(attribute)) {
    case IFLA_INFO_KIND:
      if (is_string(attribute, "bridge")) link->is_bridge = true;
      break;
    case IFLA_INFO_SLAVE_KIND:
      if (is_string(attribute, "bridge")) link->is_bridge_port = true;
      break;
    case IFLA_INFO_DATA: {
      link->bridge_settings.read = true;
      bridge_data data = {link, 0, 0};
      parse_nested<bridge_data, take_bridge_attribute>(attribute, &data);
      link->has_times = data.found == all_times_found;
      link->has_bridge_info = data.stp_found == all_found(bridge_stp_attributes);
      break;
    }
    case IFLA_INFO_SLAVE_DATA:
      read_port_attributes(attribute, link);
      break;
  }
}

void take_link_attribute(const nlattr *attribute, br_link_message *link) {
  switch (mnl_attr_get_type(attribute)) {
    case IFLA_IFNAME:
      if (mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) == 0 &&
          mnl_attr_get_payload_len(attribute) <= IFNAMSIZ)
        std::strcpy(link->ifname, mnl_attr_get_str(attribute));
      break;
    case IFLA_MASTER:
      if (is_u32(attribute)) link->master = int(mnl_attr_get_u32(attribute));
      break;
    case IFLA_LINKINFO:
      parse_nested<br_link_message, take_link_info>(attribute, link);
      break;
    case IFLA_PROTINFO:
      read_port_attributes(attribute, link);
      break;
  }
}

void take_neigh_attribute(const nlattr *attribute, br_neigh_message *neigh) {
  switch (mnl_attr_get_type(attribute)) {
    case NDA_LLADDR:
      if (mnl_attr_validate2(attribute, MNL_TYPE_BINARY, sizeof neigh->address) == 0) {
        std::memcpy(neigh->address, mnl_attr_get_payload(attribute), sizeof neigh->address);
        neigh->has_address = true;
      }
      break;
    case NDA_MASTER:
      if (is_u32(attribute)) neigh->master = int(mnl_attr_get_u32(attribute));
      break;
    case NDA_VLAN:
      if (mnl_attr_validate(attribute, MNL_TYPE_U16) == 0)
        neigh->vlan = mnl_attr_get_u16(attribute);
      break;
    case NDA_CACHEINFO:
      if (mnl_attr_get_payload_len(attribute) >= sizeof(nda_cacheinfo)) {
        nda_cacheinfo info;
        std::memcpy(&info, mnl_attr_get_payload(attribute), sizeof info);
        neigh->updated = info.ndm_updated;
        neigh->has_cacheinfo = true;
      }
      break;
  }
}

// The answer is the one link asked for, a bridge's, with every attribute that is read.
int read_times(const br_link_message &link, int ifindex, br_link_times *times) {
  if (link.type != RTM_NEWLINK || link.ifindex != ifindex || !link.is_bridge || !link.has_times ||
      !link.ifname[0])
    return EPROTO;
  *times = link.times;
  return 0;
}

struct link_answer {
  int ifindex;
  br_link_message *link;
  int result;
};

int take_answer(const nlmsghdr *message, void *data) {
  auto *answer = static_cast<link_answer *>(data);
  const bool read = br_read_link_message(message, answer->link);
  answer->result = read && answer->link->type == RTM_NEWLINK &&
                           answer->link->ifindex == answer->ifindex
                       ? 0
                       : EPROTO;
  return MNL_CB_STOP;
}

// One message for this request: mnl_cb_run checks its sequence and turns an error answer into
// errno.
int read_answer(const unsigned char *answer, size_t size, int ifindex, br_link_message *link) {
  link_answer taken = {ifindex, link, EPROTO};
  if (mnl_cb_run(answer, size, request_sequence, 0, take_answer, &taken) == MNL_CB_ERROR)
    return errno > 0 ? errno : EPROTO;
  return taken.result;
}

int ask(int fd, int ifindex, br_link_message *answered) {
  alignas(nlmsghdr) unsigned char request[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ifinfomsg))] = {};
  nlmsghdr *header = mnl_nlmsg_put_header(request);
  header->nlmsg_type = RTM_GETLINK;
  header->nlmsg_flags = NLM_F_REQUEST;
  header->nlmsg_seq = request_sequence;
  auto *link = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = ifindex;
  const ssize_t sent = br_sys.send(fd, header, header->nlmsg_len, 0);
  if (sent < 0) return errno;
  if (size_t(sent) != header->nlmsg_len) return EIO;
  // rtnetlink answers within the send, so the answer is already queued: never wait for it.
  alignas(nlmsghdr) unsigned char answer[answer_size];
  const ssize_t got = br_receive_from_kernel(fd, answer, sizeof answer);
  if (got < 0) return errno;
  if (size_t(got) > sizeof answer) return EMSGSIZE;
  return read_answer(answer, size_t(got), ifindex, answered);
}

// The end of a dump carries the dump's own result, a refused request an error message: 0, or
// a negative errno value, first in either.
int end_with_result(const nlmsghdr *message) {
  int result = 0;
  if (mnl_nlmsg_get_payload_len(message) < sizeof result) {
    errno = EPROTO;
    return MNL_CB_ERROR;
  }
  std::memcpy(&result, mnl_nlmsg_get_payload(message), sizeof result);
  if (result == 0) return MNL_CB_STOP;
  errno = result < 0 ? -result : EPROTO;
  return MNL_CB_ERROR;
}

int dump_done(const nlmsghdr *message, void *) { return end_with_result(message); }

// Only a failure answers a dump request with an error message.
int dump_refused(const nlmsghdr *message, void *) {
  return end_with_result(message) == MNL_CB_STOP ? MNL_CB_OK : MNL_CB_ERROR;
}

// libmnl fails a whole reading at the first message marked interrupted (EINTR) and leaves
// the rest of the dump queued; the mark is taken off here, so that the dump is read to its
// end and its socket is left empty for the next.
bool take_interruption(char *part, size_t size) {
  bool interrupted = false;
  int left = int(size);
  for (auto *message = reinterpret_cast<nlmsghdr *>(part); mnl_nlmsg_ok(message, left);
       message = mnl_nlmsg_next(message, &left)) {
    if (!(message->nlmsg_flags & NLM_F_DUMP_INTR)) continue;
    message->nlmsg_flags &= ~NLM_F_DUMP_INTR;
    interrupted = true;
  }
  return interrupted;
}

// The kernel queues the next part of the dump inside the receive that takes the one before,
// so every part is there when asked for: waiting could only hang on a broken dump.
int receive_dump(int fd, mnl_cb_t take, void *data, bool *interrupted) {
  // Control messages without a handler here are passed over.
  mnl_cb_t control[NLMSG_MIN_TYPE] = {};
  control[NLMSG_ERROR] = dump_refused;
  control[NLMSG_DONE] = dump_done;
  alignas(nlmsghdr) char part[dump_part_size];
  for (;;) {
    const ssize_t got = br_receive_from_kernel(fd, part, sizeof part);
    if (got < 0) return errno;
    if (size_t(got) > sizeof part) return EMSGSIZE;
    if (take_interruption(part, size_t(got))) *interrupted = true;
    // Port id 0 checks no port id: the kernel bound the socket at its connect without
    // telling its number. The sequence number ties the messages to this dump.
    const int result =
        mnl_cb_run2(part, size_t(got), request_sequence, 0, take, data, control, NLMSG_MIN_TYPE);
    if (result == MNL_CB_STOP) return 0;
    if (result == MNL_CB_ERROR) return errno;
  }
}

}  // namespace

int br_read_link(int ifindex, struct br_link_message *link) {
  const int fd = br_open_route_socket();
  if (fd < 0) return errno;
  const int result = ask(fd, ifindex, link);
  br_sys.close(fd);
  return result == 0 ? 0 : br_fail(result);
}

int br_read_link_times(int ifindex, struct br_link_times *times) {
  br_link_message link;
  if (br_read_link(ifindex, &link) != 0) return errno;
  const int result = read_times(link, ifindex, times);
  return result == 0 ? 0 : br_fail(result);
}

bool br_read_link_message(const struct nlmsghdr *message, struct br_link_message *link) {
  *link = {};
  link->port_state = -1;
  link->port_no = -1;
  if ((message->nlmsg_type != RTM_NEWLINK && message->nlmsg_type != RTM_DELLINK) ||
      message->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ifinfomsg)))
    return false;
  ifinfomsg header;
  std::memcpy(&header, mnl_nlmsg_get_payload(message), sizeof header);
  link->type = message->nlmsg_type;
  link->family = header.ifi_family;
  link->ifindex = header.ifi_index;
  link->flags = header.ifi_flags;
  mnl_attr_parse(message, sizeof(ifinfomsg), visit<br_link_message, take_link_attribute>, link);
  std::memcpy(link->times.ifname, link->ifname, sizeof link->ifname);
  // The same attribute numbers mean other things in the data of other kinds of link, and in
  // the IFLA_PROTINFO of other families (IPv6's).
  if (!link->is_bridge) {
    link->bridge_settings = {};
    link->has_bridge_info = false;
  }
  if (link->family != AF_BRIDGE && !link->is_bridge_port) {
    link->port_settings = {};
    link->has_port_info = false;
  }
  const bool up = link->flags & IFF_UP;
  if (link->bridge_settings.read) link->bridge_settings.up = up;
  if (link->port_settings.read) link->port_settings.up = up;
  return true;
}

bool br_read_neigh_message(const struct nlmsghdr *message, struct br_neigh_message *neigh) {
  *neigh = {};
  if ((message->nlmsg_type != RTM_NEWNEIGH && message->nlmsg_type != RTM_DELNEIGH) ||
      message->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ndmsg)))
    return false;
  ndmsg header;
  std::memcpy(&header, mnl_nlmsg_get_payload(message), sizeof header);
  neigh->type = message->nlmsg_type;
  neigh->family = header.ndm_family;
  neigh->ifindex = header.ndm_ifindex;
  neigh->state = header.ndm_state;
  mnl_attr_parse(message, sizeof(ndmsg), visit<br_neigh_message, take_neigh_attribute>, neigh);
  return true;
}

void br_neigh_ageing(const struct br_neigh_message *neigh, struct timeval *ageing) {
  *ageing = {};
  // In clock_t ticks (USER_HZ, 1/100 s), as the ioctl's ageing timer.
  if (neigh->has_cacheinfo && !(neigh->state & (NUD_PERMANENT | NUD_NOARP)))
    __jiffies_to_tv(ageing, neigh->updated);
}

struct nlmsghdr *br_link_dump_request(char *buffer, uint8_t family) {
  nlmsghdr *request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_GETLINK;
  auto *link = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  link->ifi_family = family;
  return request;
}

struct nlmsghdr *br_bridge_dump_request(char *buffer) {
  nlmsghdr *request = br_link_dump_request(buffer, AF_UNSPEC);
  nlattr *info = mnl_attr_nest_start(request, IFLA_LINKINFO);
  mnl_attr_put_strz(request, IFLA_INFO_KIND, "bridge");
  mnl_attr_nest_end(request, info);
  return request;
}

int br_rtnetlink_dump(int fd, struct nlmsghdr *request, const struct br_dump_reader *reader,
                      bool *interrupted) {
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request->nlmsg_seq = request_sequence;
  // A kernel older than strict checking leaves the option unknown and the request's filters
  // unheeded.
  const int strict = 1;
  br_sys.setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict, sizeof strict);
  *interrupted = true;
  for (int attempt = 0; *interrupted && attempt < br_dump_attempts; ++attempt) {
    *interrupted = false;
    if (reader->start) reader->start(reader->data);
    const ssize_t sent = br_sys.send(fd, request, request->nlmsg_len, 0);
    if (sent < 0) return errno;
    if (size_t(sent) != request->nlmsg_len) return EIO;
    if (const int failure = receive_dump(fd, reader->take, reader->data, interrupted))
      return failure;
  }
  return 0;
}
