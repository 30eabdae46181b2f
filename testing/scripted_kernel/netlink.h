// The scripted rtnetlink sockets: the link reads and the change requests with the kernel's
// answers, datagrams of another sender, and the messages built as the kernel lays them out.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "model.h"

namespace scripted {

// The descriptor of every netlink socket the scripted kernel opens.
constexpr int netlink_fd = 4;
// The port id of the sender of forged datagrams; the kernel's is 0.
constexpr uint32_t forger_port = 4242;

// A datagram on a socket with its sender's port id, or an error that a receive meets first.
struct datagram {
  std::vector<unsigned char> bytes;
  int error = 0;
  uint32_t sender = 0;
};

// Like a datagram socket: the whole datagram or, cut, its true length with MSG_TRUNC, and its
// sender's address where from is given.
ssize_t deliver(const datagram &d, void *buffer, size_t size, int flags, sockaddr *from,
                socklen_t *from_size);

// What the kernel answers a change message: an acknowledgement with this error (0 for
// success) and these words, the request's header echoed alone unless uncapped; and datagrams
// that answer nothing (another sequence number) queued first, or nothing at all.
struct change_answer {
  int error = 0;
  std::string words;
  bool uncapped = false;
  int strays = 0;
  bool none = false;
  size_t padding = 0;  // bytes of an attribute nobody reads
};

// One RTM_GETLINK request as the kernel saw it.
struct link_request {
  uint16_t type;
  uint16_t flags;
  uint8_t family;
  int ifindex;
  std::string kind = {};  // a dump's filter: IFLA_LINKINFO { IFLA_INFO_KIND }
};

struct netlink_socket {
  int socket_error = 0;  // socket() fails with it
  int connect_error = 0;
  int option_error = 0;  // the change sockets' acknowledgement options fail with it
  int send_error = 0;
  // The event source is not scripted: its bind to the notice groups is refused with this,
  // so that the windows poll as they do where the kernel sends no notices.
  int bind_error = EPERM;
  bool connected = false;     // the open socket, to the kernel
  int unconnected_sends = 0;  // requests sent on a socket not connected to the kernel
  int open_sockets = 0;
  std::vector<link_request> link_requests;  // for the times and before a change
  std::vector<link_request> link_dumps;     // RTM_GETLINK dumps, filters heeded
  int link_dump_error = 0;                  // answers a link dump when set
  int interrupted_link_dumps = 0;  // the next link dumps have every message marked interrupted
  std::vector<std::string> changes;         // every change message, as rendered_change writes it
  change_answer answer;                     // what a change gets back
  std::deque<datagram> queued;              // the kernel's answers not yet read
  // Datagrams from another port id, ahead of the kernel's, as one sent to the socket before
  // its connect would be.
  std::deque<std::vector<unsigned char>> forged;
};

// Messages as the kernel writes them. put_attribute returns where the attribute starts, so
// that a nest can be closed later; the kernel marks nests, which a reader must see through.
size_t put_attribute(std::vector<unsigned char> &out, unsigned type, const void *data, size_t size);
void put_u32(std::vector<unsigned char> &out, unsigned type, uint32_t value);
void put_string(std::vector<unsigned char> &out, unsigned type, const std::string &text);
size_t begin_nest(std::vector<unsigned char> &out, unsigned type);
void end_nest(std::vector<unsigned char> &out, size_t start);
std::vector<unsigned char> message(uint16_t type, const void *body, size_t size,
                                   uint32_t sequence = 1);
// Writes the message's length into its header once all is appended.
void finish(std::vector<unsigned char> &out);
std::vector<unsigned char> error_answer(int error, uint32_t sequence = 1);
// RTM_NEWLINK for a bridge, with statistics before and after what is read, and the spanning
// tree of the scripted bridge of that index (with its forward delay).
std::vector<unsigned char> link_answer(int ifindex, const kernel_link &l, uint32_t sequence);
// A port of b as the bridge family tells it, in a dump or a notice (type RTM_NEWLINK or
// RTM_DELLINK): its master and IFLA_PROTINFO.
std::vector<unsigned char> port_link_message(const kernel_bridge &b, int number, uint16_t type,
                                             uint32_t sequence);

// A change message as text: its type, the flags besides NLM_F_REQUEST, its fixed part and its
// attributes, nests in braces. Only what the layer sends has a name here.
std::string rendered_change(const unsigned char *message, size_t size);

int scripted_socket(int domain, int type, int protocol);
int scripted_setsockopt(int fd, int level, int name, const void *value, socklen_t size);
int scripted_bind(int fd, const sockaddr *address, socklen_t size);
int scripted_connect(int fd, const sockaddr *address, socklen_t size);
ssize_t scripted_send(int fd, const void *buffer, size_t size, int flags);
ssize_t scripted_recvfrom(int fd, void *buffer, size_t size, int flags, sockaddr *from,
                          socklen_t *from_size);
int scripted_close(int fd);

}  // namespace scripted
