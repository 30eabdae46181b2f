/*
 * Answers the bridge ioctls and interface lookups out of the model held by current(), and records
 * or counts them for a test to inspect. scripted_ioctl passes SIOCGIFNAME and SIOCGIFINDEX to
 * answer_lookup; other requests are recorded, then checked for an injected failure, and then
 * answered per device or system-wide. Because recording comes first, a request made to fail is
 * still seen. Answers go straight into the caller's buffers, whose addresses travel as plain words
 * of the request. Adding or deleting a bridge is recorded and succeeds, but the model stays as it
 * was.
 */
#include "control_channel.h"

#include <linux/if_bridge.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "scripted_kernel.h"

namespace scripted {

// Holds one failure at a time: a later call replaces the earlier one. The counts in seen are not
// reset, so nth includes requests made before this call: after two of a command, nth 3 fails the
// next one.
void fail_request(control_channel &c, unsigned long command, int nth, int error) {
  c.fail_command = command;
  c.fail_nth = nth;
  c.fail_errno = error;
}

namespace {

int answer_system_wide(unsigned long *args) {
  kernel &k = current();
  switch (args[0]) {
    case BRCTL_GET_VERSION:
      return k.control.version;
    case BRCTL_GET_BRIDGES: {
      // Like the kernel: room for 2048 or more is refused, and it fills what room there is.
      if (args[2] >= 2048) return fail(ENOMEM);
      int *out = reinterpret_cast<int *>(args[1]);
      int n = 0;
      for (const kernel_bridge &b : k.model.bridges)
        if (n < int(args[2])) out[n++] = b.ifindex;
      return n;
    }
    default:
      return 0;
  }
}

int answer_device(const std::string &device, unsigned long *args) {
  kernel &k = current();
  kernel_bridge *b = bridge_named(k.model, device);
  if (!b) return fail(ENODEV);
  switch (args[0]) {
    case BRCTL_GET_BRIDGE_INFO:
      std::memcpy(reinterpret_cast<void *>(args[1]), &b->raw, sizeof b->raw);
      return 0;
    case BRCTL_GET_PORT_LIST: {
      // Like the kernel: word 2 is the room (0 for 256, at most BR_MAX_PORTS), every entry
      // of it written, and the room is the answer.
      int room = args[2] == 0 ? 256 : int(std::min(args[2], 1024ul));
      int *out = reinterpret_cast<int *>(args[1]);
      std::fill(out, out + room, 0);
      // The port number is the index, so unused numbers stay 0: with room 4 and port 2 at ifindex
      // 7, out becomes 0, 0, 7, 0 and the answer is 4.
      for (auto [number, ifindex] : b->ports)
        if (number < room) out[number] = ifindex;
      return room;
    }
    case BRCTL_GET_PORT_INFO: {
      const __port_info info = port_record(*b, int(args[2]));
      std::memcpy(reinterpret_cast<void *>(args[1]), &info, sizeof info);
      return 0;
    }
    case BRCTL_GET_FDB_ENTRIES: {
      // Like the kernel: at most 256 per request whatever is asked.
      const std::vector<__fdb_entry> &entries = k.fdb.entries;
      // Word 3 is the number of entries to skip. With 300 entries and 256 asked for, offsets 0,
      // 256 and 300 return 256, 44 and 0.
      size_t first = args[3], n = 0;
      auto *out = reinterpret_cast<__fdb_entry *>(args[1]);
      for (size_t i = first; i < entries.size() && n < args[2] && n < 256; ++i)
        out[n++] = entries[i];
      return int(n);
    }
    default:
      return 0;
  }
}

bool injected_failure(unsigned long command) {
  control_channel &c = current().control;
  // seen has 32 slots, so a larger command is neither counted nor made to fail.
  if (command >= 32) return false;
  int nth = ++c.seen[command];
  return command == c.fail_command && nth == c.fail_nth;
}

// Like the kernel: the name field is read as IFNAMSIZ bytes, the last made zero.
int answer_lookup(int fd, unsigned long op, ifreq *ifr) {
  kernel &k = current();
  ifr->ifr_name[IFNAMSIZ - 1] = '\0';
  const bool by_index = op == SIOCGIFNAME;
  // Recorded before the search, so that lookups that find nothing are kept too, and before a match
  // overwrites the name and index asked for.
  k.control.lookups.push_back(
      {fd, op, by_index ? "" : ifr->ifr_name, by_index ? ifr->ifr_ifindex : 0});
  for (auto &[ifindex, name] : k.model.names) {
    if (by_index ? ifindex != ifr->ifr_ifindex : name != ifr->ifr_name) continue;
    std::strncpy(ifr->ifr_name, name.c_str(), IFNAMSIZ);
    ifr->ifr_ifindex = ifindex;
    return 0;
  }
  return fail(ENODEV);
}

}  // namespace

int scripted_ioctl(int fd, unsigned long op, void *argument) {
  if (op == SIOCGIFNAME || op == SIOCGIFINDEX)
    return answer_lookup(fd, op, static_cast<ifreq *>(argument));
  request r{op, "", {}, ""};
  unsigned long *args;
  if (op == SIOCDEVPRIVATE) {
    auto *ifr = static_cast<ifreq *>(argument);
    // A name may fill all IFNAMSIZ bytes without a terminating zero, hence the bounded length.
    r.device = std::string(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
    args = reinterpret_cast<unsigned long *>(ifr->ifr_data);
    r.words.assign(args, args + 4);
  } else {
    args = static_cast<unsigned long *>(argument);
    r.words.assign(args, args + 3);
    // The word holds just an address, so the name's bytes are copied while the caller's buffer
    // still exists; it must have IFNAMSIZ readable bytes, even for a short name.
    if (args[0] == BRCTL_ADD_BRIDGE || args[0] == BRCTL_DEL_BRIDGE)
      r.name_buffer.assign(reinterpret_cast<const char *>(args[1]), IFNAMSIZ);
  }
  control_channel &c = current().control;
  c.requests.push_back(r);
  if (injected_failure(args[0])) return fail(c.fail_errno);
  return op == SIOCDEVPRIVATE ? answer_device(r.device, args) : answer_system_wide(args);
}

char *scripted_indextoname(unsigned int ifindex, char *name) {
  kernel &k = current();
  ++k.control.library_lookups;
  auto it = k.model.names.find(int(ifindex));
  if (it == k.model.names.end()) return nullptr;
  std::strncpy(name, it->second.c_str(), IFNAMSIZ);
  return name;
}

unsigned int scripted_nametoindex(const char *name) {
  kernel &k = current();
  ++k.control.library_lookups;
  for (auto &[ifindex, n] : k.model.names)
    if (n == name) return unsigned(ifindex);
  return 0;
}

}  // namespace scripted
