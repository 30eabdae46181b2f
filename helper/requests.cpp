// The table of request kinds the helper executes, the checks of their fields, their log words.
#include "requests.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bridge_helper {

namespace {

// A kind's two ranges are used twice: frame_fault rejects a nonzero value where the range is {0,
// 0}, and argument_error then holds each value to its bounds. An argument the kind does not take
// must therefore be exactly 0.
constexpr range none = {0, 0};
constexpr range ticks = {0, max_ticks};
constexpr range ifindex = {1, INT32_MAX};  // an int, and 0 is no interface
constexpr range port_number = {0, max_port_number};
constexpr range unsigned_value = {0, max_unsigned_value};
constexpr range bridge_priority = {0, max_bridge_priority};
constexpr range stp_state = {0, max_stp_state};

// entry_of searches this table by kind, so the order of rows is free, and a kind without a row is
// refused by frame_fault. For target::port rows arg1 bounds the port number and arg2 the value;
// for the others the value is argument 1. The words may hold only the three placeholders that
// describe replaces.
constexpr kind_entry kind_table[] = {
    {add_bridge, target::new_bridge, none, none, value_form::none, "bridge {b} added"},
    {del_bridge, target::bridge, none, none, value_form::none, "bridge {b} deleted"},
    {add_interface, target::bridge, ifindex, none, value_form::interface,
     "interface {v} added to {b}"},
    {del_interface, target::bridge, ifindex, none, value_form::interface,
     "interface {v} removed from {b}"},
    {set_forward_delay, target::bridge, ticks, none, value_form::time,
     "forward delay of {b} set to {v}"},
    {set_hello_time, target::bridge, ticks, none, value_form::time, "hello time of {b} set to {v}"},
    {set_max_age, target::bridge, ticks, none, value_form::time, "max age of {b} set to {v}"},
    {set_ageing_time, target::bridge, ticks, none, value_form::time,
     "ageing time of {b} set to {v}"},
    {set_gc_interval, target::bridge, ticks, none, value_form::time,
     "garbage collection interval of {b} set to {v}"},
    {set_stp_state, target::bridge, stp_state, none, value_form::on_off,
     "spanning tree of {b} switched {v}"},
    {set_bridge_priority, target::bridge, bridge_priority, none, value_form::hex,
     "priority of {b} set to {v}"},
    {set_port_priority, target::port, port_number, unsigned_value, value_form::decimal,
     "priority of port {p} of {b} set to {v}"},
    {set_path_cost, target::port, port_number, unsigned_value, value_form::decimal,
     "path cost of port {p} of {b} set to {v}"},
};

bool within(uint32_t value, range r) { return value >= r.low && value <= r.high; }

// Recognises none by its bounds, not its identity: any range written as {0, 0} counts as an
// argument not taken.
bool unused(range r) { return r.low == 0 && r.high == 0; }

// The kernel's isspace(): its ctype table is Latin-1, so 0xa0 counts as space too.
bool kernel_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0; }

// Appends text to out[*at] within size, always leaving it terminated.
void append(char *out, size_t size, size_t *at, const char *text, size_t length) {
  // One byte is kept for the terminator, so *at stays below size. With size 4 and "abcdef", three
  // bytes are stored and *at stops at 3; later appends then add nothing. A size of 0 would break
  // this, which is why describe returns early for it.
  for (size_t i = 0; i < length && *at + 1 < size; ++i) out[(*at)++] = text[i];
  out[*at] = '\0';
}

void append(char *out, size_t size, size_t *at, const char *text) {
  append(out, size, at, text, std::strlen(text));
}

void append_escaped(char *out, size_t size, size_t *at, const unsigned char *bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char piece[5] = {char(bytes[i]), '\0'};
    // The backslash is escaped too, as \x5c, so a name that contains the literal text \x0a cannot
    // be mistaken for an escaped newline. Four characters and the terminator fill piece exactly.
    if (bytes[i] <= ' ' || bytes[i] >= 0x7f || bytes[i] == '\\')
      std::snprintf(piece, sizeof piece, "\\x%02x", bytes[i]);
    append(out, size, at, piece);
  }
}

void append_interface(char *out, size_t size, size_t *at, uint32_t index, const char *name) {
  if (name) {
    // The length is bounded at 16 bytes, so a name that fills its whole array without a terminator
    // is not read past.
    append_escaped(out, size, at, reinterpret_cast<const unsigned char *>(name),
                   strnlen(name, name_capacity + 1));
    return;
  }
  char text[32];
  // Fits the table's wording: "interface {v} added to {b}" becomes "interface with index 7 added
  // to br0".
  std::snprintf(text, sizeof text, "with index %u", index);
  append(out, size, at, text);
}

void append_value(char *out, size_t size, size_t *at, value_form form, uint32_t value,
                  const char *interface) {
  char text[32] = "";
  switch (form) {
    case value_form::interface:
      return append_interface(out, size, at, value, interface);
    case value_form::time:
      // Ticks are hundredths of a second: 1505 gives 15 and 05, so "15.05 s".
      std::snprintf(text, sizeof text, "%u.%02u s", value / 100, value % 100);
      break;
    case value_form::on_off:
      std::snprintf(text, sizeof text, "%s", value ? "on" : "off");
      break;
    case value_form::hex:
      std::snprintf(text, sizeof text, "0x%04x", value);
      break;
    case value_form::decimal:
      std::snprintf(text, sizeof text, "%u", value);
      break;
    case value_form::none:
      break;
  }
  append(out, size, at, text);
}

void append_port(char *out, size_t size, size_t *at, uint32_t number, const char *interface) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", number);
  append(out, size, at, text);
  if (!interface) return;
  append(out, size, at, " (");
  // The index 0 is never printed, since interface is not null here.
  append_interface(out, size, at, 0, interface);
  append(out, size, at, ")");
}

}  // namespace

const kind_entry *entry_of(uint8_t kind) {
  for (const kind_entry &entry : kind_table)
    if (entry.kind == kind) return &entry;
  return nullptr;
}

fault frame_fault(const request &r, const kind_entry *entry) {
  // Checked first because read_frame stops early on a foreign version and leaves the unread bytes
  // of the frame zero, so no other field can be judged.
  if (r.version != protocol_version) return {EPROTONOSUPPORT, "unknown protocol version"};
  if (!entry) return {EPROTO, "unknown request kind"};
  // Later code uses name_length to index name, so it must be bounded before anything else reads
  // the name.
  if (r.name_length > name_capacity) return {EPROTO, "name longer than its field"};
  for (size_t i = r.name_length; i < name_capacity; ++i)
    if (r.name[i] != 0) return {EPROTO, "bytes after the name"};
  if ((unused(entry->arg1) && r.arg1 != 0) || (unused(entry->arg2) && r.arg2 != 0))
    return {EPROTO, "an argument that the request does not take"};
  return {0, nullptr};
}

bool valid_interface_name(const unsigned char *name, size_t length) {
  // Comes first so that name[0], and name[1] for a length of 2, are within the given bytes.
  if (length == 0 || length > name_capacity) return false;
  if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'))) return false;
  for (size_t i = 0; i < length; ++i)
    if (name[i] == '\0' || name[i] == '/' || name[i] == ':' || kernel_space(name[i])) return false;
  return true;
}

int argument_error(const request &r, const kind_entry &entry) {
  if (!valid_interface_name(r.name, r.name_length)) return EINVAL;
  // An add_interface request with index 0 has a sound frame but gets EINVAL here, as ifindex
  // starts at 1.
  return within(r.arg1, entry.arg1) && within(r.arg2, entry.arg2) ? 0 : EINVAL;
}

size_t describe(const request &r, const kind_entry &entry, unsigned caller_uid,
                const char *interface, int result, char *out, size_t size) {
  if (size == 0) return 0;
  out[0] = '\0';
  size_t at = 0;
  char uid[32];
  std::snprintf(uid, sizeof uid, "uid %u: ", caller_uid);
  append(out, size, &at, uid);
  const bool port = entry.on == target::port;
  for (const char *w = entry.words; *w; ++w) {
    // The comparison stops at the terminator, so a brace near the end of the words is not read
    // past.
    if (std::strncmp(w, "{b}", 3) == 0)
      append_escaped(out, size, &at, r.name, r.name_length);
    else if (std::strncmp(w, "{p}", 3) == 0)
      append_port(out, size, &at, r.arg1, interface);
    else if (std::strncmp(w, "{v}", 3) == 0)
      append_value(out, size, &at, entry.form, port ? r.arg2 : r.arg1, interface);
    else {
      append(out, size, &at, w, 1);
      continue;
    }
    // Skips two of the placeholder's three characters; the loop's own step skips the third.
    w += 2;
  }
  append(out, size, &at, ": ");
  append(out, size, &at, result == 0 ? "ok" : std::strerror(result));
  return at;
}

}  // namespace bridge_helper
