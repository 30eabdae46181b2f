// What a change request sends to rtnetlink and what it reads there first: the facts of its
// targets, their checks, its one message, and the kernel's answer.
//
// Compiled into pontil-bridge-helper and into the bridge layer, so that both routes send the
// same messages and give the same answers. The C and C++ standard libraries only, since the
// helper is linked statically (Debian's libmnl has no static library). Internal to both.
#pragma once

#include <net/if.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "protocol.h"
#include "requests.h"

namespace bridge_helper {

// How a route reaches rtnetlink, on a socket of its own connected to the kernel, with
// NETLINK_EXT_ACK and NETLINK_CAP_ACK set.
struct netlink_route {
  void *context;
  // Sends one message whole, a request that only reads: 0 or the errno value.
  int (*send)(void *context, const void *message, size_t size);
  // The same for the one message that makes the change.
  int (*send_change)(void *context, const void *message, size_t size);
  // Takes one queued datagram without waiting (rtnetlink answers within the send): its true
  // length, more than room when it was cut, or the negated errno value.
  long (*receive)(void *context, void *buffer, size_t room);
  uint32_t sequence;  // of the last message sent
};

// recvfrom, as the route's process calls it.
using receive_call = ssize_t (*)(int fd, void *buffer, size_t room, int flags, sockaddr *from,
                                 socklen_t *from_size);

// Takes the next queued datagram that the kernel sent (sender port id 0) without waiting,
// passing over any other sender's: a process with CAP_NET_ADMIN may send to any netlink
// socket's port id, and a socket connected to the kernel refuses it, but a datagram sent in
// the moment between the socket's binding and its connect stays queued. Its true length, more
// than room when it was cut, or -1 with errno.
ssize_t receive_from_kernel(receive_call receive, int fd, void *buffer, size_t room);

// Discards what a socket just connected to the kernel holds, before its first request: every
// datagram queued there came from another sender, and a queue they filled would drop the
// kernel's answer (ENOBUFS). 0, or the errno value of a failed read.
int discard_queued(receive_call receive, int fd);

// What the kernel holds of one link, asked by its index.
struct link_facts {
  uint32_t index;
  bool exists;
  char name[IFNAMSIZ];
  bool bridge;      // of kind "bridge"
  uint32_t master;  // its master's index, 0 for none
  bool up;
};

// What a bridge's forwarding table holds of one address.
struct entry_facts {
  bool exists;
  uint32_t port;   // the port's interface index; the bridge's own for the bridge's addresses
  uint16_t state;  // NUD_PERMANENT for a local entry, NUD_NOARP for a static one, else learnt
};

// Whether the entry is one the bridge learnt, neither static nor local.
bool is_learnt(const entry_facts &entry);

// Asks the table of the bridge of that index for address (address_size bytes): 0 with its
// facts (exists false where the table holds none), or the errno value of a failed read.
int read_entry_facts(netlink_route *route, uint32_t bridge, const unsigned char *address,
                     entry_facts *facts);

// The longest message a change sends.
constexpr size_t message_capacity = 128;

// A request read against the kernel, and its message.
struct prepared_change {
  link_facts bridge, member;  // as far as the kind names them
  // Adding a static entry: what the table held of its address. A learnt entry is replaced
  // (the static one is what the administrator asked for, and a station that is talking would
  // be learnt again before any other way could add it); a static or local one is left to the
  // kernel's refusal, EEXIST.
  entry_facts entry;
  int refusal;  // 0, or the errno value the request is refused with unsent
  unsigned char message[message_capacity];
  size_t size;
  uint32_t sequence;  // the message's
};

// Checks r's fields (argument_error), reads what the kernel holds of its targets, checks
// them and builds r's message. The refusals are the kernel's own answers to the
// bridge ioctls of the same request, which the program's messages rest on: ENODEV for an
// index that names no link (ENXIO to delete it); EOPNOTSUPP for a bridge request to a link
// that is no bridge (EPERM to delete it), EBUSY to delete one that is up; EINVAL for a port
// request to a link that is no port of that bridge, EBUSY to attach one that has a master.
// EINVAL for fields out of bounds. Adding a static entry reads its address in the bridge's
// table too. A failed read is the refusal too.
void prepare_change(const request &r, const kind_entry &entry, netlink_route *route,
                    prepared_change *p);

// Reads r's targets again, as prepare_change read them into p, right before p's message is
// sent: 0 where each still passes its checks with the kind and master p found (and, for a
// bridge to delete, its name), else the refusal. A link that is no longer the one p found is
// refused as one that is gone (ENODEV; ENXIO to delete it), and a learnt entry that a static
// or local one replaced since as the kernel refuses that (EEXIST). The kernel has no request
// that holds only under a given master or name, so a change made between this read and the
// message still goes unseen.
int recheck_change(const request &r, const kind_entry &entry, netlink_route *route,
                   const prepared_change &p);

struct kernel_answer {
  int error;                     // 0 or the errno value
  char text[text_capacity + 1];  // the kernel's words on a failure, escaped; "" for none
};

// Sends the prepared message with send_change and reads the kernel's answer. A bridge is made
// with NLM_F_ECHO, so that the name the kernel gave it (a pattern such as "br%d" asked) is
// known: the kernel sends its copy of the new link before the acknowledgement, which goes to
// *made where made is given (exists false where none came).
kernel_answer make_change(const prepared_change &p, netlink_route *route,
                          link_facts *made = nullptr);

// Printable ASCII of n bytes of text, up to a NUL, with '\\' and every other byte as \xHH;
// whole escapes only, within room bytes with its NUL. Returns its length.
size_t escape_text(const unsigned char *text, size_t n, char *out, size_t room);

}  // namespace bridge_helper
