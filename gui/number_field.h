// Number fields of the dialogs' Settings rows: what a row takes (a time in seconds or a whole
// number, within the kernel's limits), the reading of what a user typed there, and the words
// that tell what a row takes and what of a text was refused.
// Internal to the dialogs.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

enum class number_unit {
  seconds,   // a time: seconds with an optional fraction
  whole,     // a whole number in decimal
  priority,  // a whole number in decimal, or in hexadecimal after 0x
  hex,       // a whole number in hexadecimal, after 0x or without it
};

// What a row takes: a number of its unit from min to max, both included; a time's limits in
// hundredths of a second, the kernel's ticks.
struct number_field {
  number_unit unit;
  int64_t min, max;
};

// The kernel's limits. A time it takes at all: from 0 to UINT32_MAX / 10 ticks, what
// __tv_fits_ticks lets through; the ageing time has no other limit.
constexpr number_field any_time = {number_unit::seconds, 0, 429496729};
// The spanning tree's times (BR_MIN_ and BR_MAX_ in br_private_stp.h); the kernel holds the
// forward delay to its range only while STP is on.
constexpr number_field max_age_field = {number_unit::seconds, 600, 4000};
constexpr number_field hello_time_field = {number_unit::seconds, 100, 1000};
constexpr number_field forward_delay_field = {number_unit::seconds, 200, 3000};
// The bridge priority is 16 bits of the bridge id; a port's priority the 6 bits above its
// 10-bit number in the port id (BR_MAX_PORT_PRIORITY); a path cost BR_MIN_ to BR_MAX_PATH_COST.
constexpr number_field bridge_priority_field = {number_unit::priority, 0, 65535};
constexpr number_field port_priority_field = {number_unit::whole, 0, 63};
constexpr number_field path_cost_field = {number_unit::whole, 1, 65535};
// A mask of 16 bits, written in hexadecimal as iproute2 writes it.
constexpr number_field group_fwd_mask_field = {number_unit::hex, 0, 0xffff};

// Reads the whole text, white space around it aside, as a time in seconds inside the field's
// range: digits with an optional point and fraction, nothing else (no sign, exponent or unit).
// The fraction's digits below a microsecond are dropped, and the range is judged in whole
// ticks, as the kernel keeps the time. False, and *tv untouched, for any other text.
bool read_seconds(const char *text, const number_field &field, timeval *tv);

// Reads the whole text, white space around it aside, as a whole number in decimal (a leading 0
// is no octal) inside the field's range; a priority field also takes hexadecimal after 0x or
// 0X, a hex field hexadecimal only, with or without the prefix. False, and *value untouched,
// for any other text.
bool read_number(const char *text, const number_field &field, int *value);

// A value as the field writes it: a time's ticks as seconds (20.00), a hex field's as iproute2
// writes a mask ("0", "0x4000"), any other in decimal.
std::string number_text(const number_field &field, int64_t value);

// The field's range in its unit's form: "6.00 to 40.00", "0 to 65535", "0 to 0xffff".
std::string number_range(const number_field &field);

// What is wrong with a refused text: "Max Age: 'abc' is not a time in seconds (6.00 to 40.00)".
std::string number_refusal(const char *label, const char *text, const number_field &field);

// What a row takes, for its tooltip: "A time in seconds, from 6.00 to 40.00."
std::string number_help(const number_field &field);

// The unit a row shows after its value: "s" for seconds, nothing ("") for plain numbers.
const char *number_unit_suffix(const number_field &field);
