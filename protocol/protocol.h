// The wire protocol between the bridge layer and pontil-bridge-helper: fixed-size frames.
//
// Independent of the transport: one byte stream each way (a socket pair today; ssh would do).
// The helper starts with a greeting, then answers every request with one reply. Integers are
// big-endian. Only the C++ language and <cstdint>, so that both sides can include it.
//
// The frames, their fields and numbers are the interface both programs speak; a change to
// them is a new protocol_version.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bridge_helper {

constexpr uint8_t protocol_version = 2;

// What a request changes. Every target is named by its interface index; only a bridge to be
// made is named by its name.
enum kind : uint8_t {
  add_bridge = 1,
  del_bridge,
  add_interface,
  del_interface,
  // Settings of a bridge, each with its value.
  set_forward_delay,
  set_hello_time,
  set_max_age,
  set_ageing_time,
  set_stp_state,
  set_bridge_priority,
  set_mcast_snooping,
  set_mcast_querier,
  set_group_fwd_mask,
  set_no_ll_learn,
  set_bridge_up,
  flush_fdb,
  // Settings of a port of a bridge, each with its value.
  set_port_priority,
  set_path_cost,
  set_learning,
  set_unicast_flood,
  set_mcast_flood,
  set_bcast_flood,
  set_hairpin,
  set_isolated,
  set_bpdu_guard,
  set_root_block,
  set_neigh_suppress,
  set_fast_leave,
  set_mcast_to_ucast,
  set_port_up,
  // Static forwarding entries of a port.
  add_fdb_entry,
  del_fdb_entry,
};
constexpr uint8_t last_kind = del_fdb_entry;

// The reply kind of the greeting, sent once the helper is ready for requests.
constexpr uint8_t greeting = 0;

// The kernel keeps at most 15 bytes of an interface name.
constexpr size_t name_capacity = 15;
constexpr size_t address_size = 6;

// The highest values of some settings, each from 0 up. The bridge layer sends nothing beyond
// them on either route, so that the helper and the kernel give the same answer.
//
// A tick of 1/100 s is HZ / 100 jiffies, at most 10 (HZ 1000), and the kernel reports times
// back as 32-bit jiffies: a longer time would not come back as it was set.
constexpr uint32_t max_ticks = UINT32_MAX / 10;
// A port priority or path cost is an int for the layer's callers; within it the kernel judges
// (ERANGE).
constexpr uint32_t max_int_value = INT32_MAX;

// Request: version, kind, name length, name (zero past its length), the bridge's interface
// index, the port's or interface's, the value, the hardware address. A field the kind does
// not take is zero.
struct request {
  uint8_t version;
  uint8_t kind;
  uint8_t name_length;
  unsigned char name[name_capacity];
  uint32_t bridge;
  uint32_t member;
  uint32_t value;
  unsigned char address[address_size];
};
constexpr size_t request_size = 3 + name_capacity + 3 * 4 + address_size;

// The most bytes of text a reply carries: printable ASCII, anything else escaped as \xHH.
constexpr size_t text_capacity = 123;

// Reply: version, the kind it answers, the errno value of the result (0 for success), the
// length of its text and the text (zero past its length): the kernel's own words on a failure
// (its extended acknowledgement), or the helper's, or none.
struct reply {
  uint8_t version;
  uint8_t kind;
  uint16_t error;
  uint8_t text_length;
  char text[text_capacity];
};
constexpr size_t reply_size = 5 + text_capacity;

inline void put32(unsigned char *out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (24 - 8 * i));
}

inline uint32_t get32(const unsigned char *in) {
  return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
}

constexpr size_t numbers_at = 3 + name_capacity;
constexpr size_t address_at = numbers_at + 12;

inline void encode(const request &r, unsigned char out[request_size]) {
  out[0] = r.version;
  out[1] = r.kind;
  out[2] = r.name_length;
  for (size_t i = 0; i < name_capacity; ++i) out[3 + i] = r.name[i];
  put32(out + numbers_at, r.bridge);
  put32(out + numbers_at + 4, r.member);
  put32(out + numbers_at + 8, r.value);
  for (size_t i = 0; i < address_size; ++i) out[address_at + i] = r.address[i];
}

inline request decode_request(const unsigned char in[request_size]) {
  request r{in[0],
            in[1],
            in[2],
            {},
            get32(in + numbers_at),
            get32(in + numbers_at + 4),
            get32(in + numbers_at + 8),
            {}};
  for (size_t i = 0; i < name_capacity; ++i) r.name[i] = in[3 + i];
  for (size_t i = 0; i < address_size; ++i) r.address[i] = in[address_at + i];
  return r;
}

inline void encode(const reply &r, unsigned char out[reply_size]) {
  out[0] = r.version;
  out[1] = r.kind;
  out[2] = uint8_t(r.error >> 8);
  out[3] = uint8_t(r.error);
  out[4] = r.text_length;
  for (size_t i = 0; i < text_capacity; ++i) out[5 + i] = uint8_t(r.text[i]);
}

inline reply decode_reply(const unsigned char in[reply_size]) {
  reply r{in[0], in[1], uint16_t(in[2] << 8 | in[3]), in[4], {}};
  for (size_t i = 0; i < text_capacity; ++i) r.text[i] = char(in[5 + i]);
  return r;
}

// Whether the reply's text is as the protocol has it: within its field, printable ASCII, zero
// after it.
inline bool sound_text(const reply &r) {
  if (r.text_length > text_capacity) return false;
  for (size_t i = 0; i < text_capacity; ++i) {
    const unsigned char c = uint8_t(r.text[i]);
    if (i < r.text_length ? c < 0x20 || c > 0x7e : c != 0) return false;
  }
  return true;
}

}  // namespace bridge_helper
