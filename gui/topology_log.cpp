// The topology change log: the ports' STP state changes as the kernel's notices bring them, and
// the bridges' TOPOLOGY_CHANGE flags after every re-read of the model.
#include "topology_log.h"

#include <net/if.h>

#include <unordered_map>

#include "bridgelib.h"
#include "kernel_events.h"
#include "notifier.h"

namespace {

struct topology_log {
  std::unordered_map<int, bool> flag;        // by bridge: the flag at the last re-read
  std::unordered_map<int, int> port_state;   // by port: its STP state as last known
  std::unordered_map<int, std::string> moved;  // by bridge: ports whose state changed since
  std::unordered_map<int, std::vector<topology_change_seen>> seen;
};

topology_log &log() {
  static topology_log all;
  return all;
}

void note_moved_port(const br_event &event) {
  topology_log &l = log();
  const auto known = l.port_state.find(event.ifindex);
  const bool changed = known != l.port_state.end() && known->second != event.port_state;
  l.port_state[event.ifindex] = event.port_state;
  if (!changed) return;
  char name[IFNAMSIZ] = "";
  const std::string port = event.ifname[0] ? event.ifname
                           : br_interface_name(event.ifindex, name) ? name
                                                                     : std::to_string(event.ifindex);
  std::string &moved = l.moved[event.bridge_ifindex];
  if (moved.find(port) != std::string::npos) return;
  if (!moved.empty()) moved += ", ";
  moved += port;
}

void take_changes(void *, const br_event *events, int count) {
  for (int i = 0; i < count; ++i)
    if (events[i].change == br_change::port_changed && events[i].port_state >= 0)
      note_moved_port(events[i]);
}

// A flag found set that was clear at the re-read before is one change; a bridge first seen,
// with its flag set or not, starts its count at none.
void take_model(void *, refresh_scope) {
  topology_log &l = log();
  timeval now;
  gettimeofday(&now, nullptr);
  for (const bridge *br = bridge_list; br; br = br->next) {
    const bool flag = br->info.topology_change;
    const auto before = l.flag.find(br->ifindex);
    if (before != l.flag.end() && !before->second && flag)
      l.seen[br->ifindex].push_back({now, l.moved[br->ifindex]});
    l.flag[br->ifindex] = flag;
    for (const port *p = br->first_port; p; p = p->next) l.port_state.emplace(p->ifindex, p->info.state);
  }
  l.moved.clear();
}

}  // namespace

void pontil_start_topology_log(void) {
  take_model(nullptr, refresh_scope::record_views);
  pontil_subscribe_changes(take_changes, nullptr);
  // Not record_views: those are told of a burst only where records came or went, and a flag
  // that a burst's re-read of its bridges set is a change of a record.
  pontil_subscribe_view(refresh_scope::all_views, take_model, nullptr);
}

const std::vector<topology_change_seen> &pontil_topology_changes(int bridge_ifindex) {
  return log().seen[bridge_ifindex];
}
