// What the helper accepts: one table entry per request kind, the checks of every field, and
// the words that the system log gets for a request.
// Local helpers of pontil-bridge-helper, free to rename.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol.h"

namespace bridge_helper {

// What a request acts on, and so what the helper checks in the kernel before acting.
enum class target {
  new_bridge,  // a name for a bridge to be made: the kernel decides whether it is free
  bridge,      // an existing bridge of the helper's network namespace
  port,        // a port of such a bridge: argument 1 is its port number
};

// How argument 1 (argument 2 for port requests) reads in the log.
enum class value_form { none, interface, time, on_off, hex, decimal };

// Inclusive range of an argument; {0, 0} for an argument the kind does not take.
struct range {
  uint32_t low, high;
};

struct kind_entry {
  uint8_t kind;
  target on;
  range arg1, arg2;
  value_form form;
  const char *words;  // {b} the bridge, {p} the port, {v} the value
};

// The entry for kind, or nullptr for a kind the helper does not execute.
const kind_entry *entry_of(uint8_t kind);

// A request's form, with entry_of(r.kind): 0 when sound, else the errno value of the reply
// that ends the session, with why it was refused. A sound request has an entry.
struct fault {
  int error;
  const char *why;
};
fault frame_fault(const request &r, const kind_entry *entry);

// The kernel's rule for interface names (dev_valid_name): 1 to 15 bytes, not "." or "..",
// no '/', ':', NUL or byte that the kernel's isspace() takes for white space.
bool valid_interface_name(const unsigned char *name, size_t length);

// 0 when the name and both arguments are within the bounds of entry, r's kind, else EINVAL.
int argument_error(const request &r, const kind_entry &entry);

// The log line of request r, of the kind of entry, with its result: "uid 1000: hello time of
// br0 set to 2.00 s: ok".
// interface is the name of the interface that argument 1 (or the port) stands for, or
// nullptr when the kernel did not know it. Bytes other than printable ASCII are written as
// \xHH, so no name can forge a line. Returns the text's length (cut to fit size).
size_t describe(const request &r, const kind_entry &entry, unsigned caller_uid,
                const char *interface, int result, char *out, size_t size);

}  // namespace bridge_helper
