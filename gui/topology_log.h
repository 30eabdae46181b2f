// The topology changes that the program has seen since it started, per bridge. The kernel keeps
// only a flag and a timer: a change is counted where a re-read after its notices finds the
// bridge's TOPOLOGY_CHANGE flag newly set.
// Internal to the program.
#pragma once

#include <sys/time.h>

#include <string>
#include <vector>

struct topology_change_seen {
  timeval when;      // the wall clock at the re-read that found it
  std::string port;  // the ports whose STP state changed with it, ", " between; "" where none
};

// Starts counting: once, after the model's first read and before the kernel's notices.
void pontil_start_topology_log(void);

// The changes seen on the bridge of that interface index, oldest first.
const std::vector<topology_change_seen> &pontil_topology_changes(int bridge_ifindex);
