// The wire protocol between the bridge layer and pontil-bridge-helper: fixed-size frames.
//
// Independent of the transport: one byte stream each way (a socket pair today; ssh would do).
// The helper starts with a greeting, then answers every request with one reply. Integers are
// big-endian. Only the C++ language and <cstdint>, so that both sides can include it.
//
// The frames, their fields and numbers are the interface both programs speak, kept as they are
// (a change is a new protocol_version); the names in this file are local, free to rename.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bridge_helper {

constexpr uint8_t protocol_version = 1;

// Request kinds are the kernel's numbers of the bridge change commands (BRCTL_*).
enum kind : uint8_t {
  add_bridge = 2,
  del_bridge = 3,
  add_interface = 4,
  del_interface = 5,
  set_forward_delay = 8,
  set_hello_time = 9,
  set_max_age = 10,
  set_ageing_time = 11,
  set_gc_interval = 12,
  set_stp_state = 14,
  set_bridge_priority = 15,
  set_port_priority = 16,
  set_path_cost = 17,
};

// The reply kind of the greeting, sent once the helper is ready for requests.
constexpr uint8_t greeting = 0;

// The kernel keeps at most 15 bytes of an interface name.
constexpr size_t name_capacity = 15;

// The highest argument values, each from 0 up. The bridge layer sends nothing beyond them on
// either route, so that the helper and the kernel give the same answer.
//
// A tick of 1/100 s is HZ / 100 jiffies, at most 10 (HZ 1000), and the kernel reports times
// back as 32-bit jiffies: a longer time would not come back as it was set.
constexpr uint32_t max_ticks = UINT32_MAX / 10;
// The kernel keeps a bridge priority in 16 bits and would drop the rest.
constexpr uint32_t max_bridge_priority = UINT16_MAX;
// Ports are numbered below BR_MAX_PORTS (1024); the kernel would cut a number to 16 bits.
constexpr uint32_t max_port_number = 1023;
// A port priority or path cost is an int for the layer's callers; within it the kernel judges
// (ERANGE).
constexpr uint32_t max_unsigned_value = INT32_MAX;
// Off or on.
constexpr uint32_t max_stp_state = 1;

// Request: version, kind, name length, name (zero past its length), argument 1, argument 2.
struct request {
  uint8_t version;
  uint8_t kind;
  uint8_t name_length;
  unsigned char name[name_capacity];
  uint32_t arg1;
  uint32_t arg2;
};
constexpr size_t request_size = 3 + name_capacity + 4 + 4;

// Reply: version, the kind it answers, the errno value of the result (0 for success).
struct reply {
  uint8_t version;
  uint8_t kind;
  uint16_t error;
};
constexpr size_t reply_size = 4;

inline void put32(unsigned char *out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (24 - 8 * i));
}

inline uint32_t get32(const unsigned char *in) {
  return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
}

inline void encode(const request &r, unsigned char out[request_size]) {
  out[0] = r.version;
  out[1] = r.kind;
  out[2] = r.name_length;
  for (size_t i = 0; i < name_capacity; ++i) out[3 + i] = r.name[i];
  put32(out + 3 + name_capacity, r.arg1);
  put32(out + 7 + name_capacity, r.arg2);
}

inline request decode_request(const unsigned char in[request_size]) {
  request r{in[0], in[1], in[2], {}, get32(in + 3 + name_capacity), get32(in + 7 + name_capacity)};
  for (size_t i = 0; i < name_capacity; ++i) r.name[i] = in[3 + i];
  return r;
}

inline void encode(const reply &r, unsigned char out[reply_size]) {
  out[0] = r.version;
  out[1] = r.kind;
  out[2] = uint8_t(r.error >> 8);
  out[3] = uint8_t(r.error);
}

inline reply decode_reply(const unsigned char in[reply_size]) {
  return reply{in[0], in[1], uint16_t(in[2] << 8 | in[3])};
}

}  // namespace bridge_helper
