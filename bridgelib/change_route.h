// The route of every change command: through pontil-bridge-helper for a process without
// CAP_NET_ADMIN, else straight to rtnetlink, the same message either way. Internal to the layer.
#pragma once

#include <functional>

#include "bridgelib.h"
#include "changes.h"
#include "protocol.h"

// Makes the change r asks (version and kind set, every other field as its kind takes it): 0,
// or the errno value of the failure, also left in errno. The words that came with a failure
// are kept for br_failure_text.
int br_change(const bridge_helper::request &r);

// A change command whose target is gone before its request could be made: in a run of
// br_async_run, where an earlier pass of the run made a request of that kind in its place
// (and so took the target away), that answer; else refused with error as br_refuse_change.
int br_replayed_or_refused(uint8_t kind, int error);

// A change command refused before any request: the error, left in errno, with no words.
int br_refuse_change(int error);

// A request of kind for the bridge of that interface index (0 for none), its port or
// interface member, and value.
bridge_helper::request br_change_request(uint8_t kind, int bridge, int member = 0,
                                         uint32_t value = 0);

// Runs use on a route to rtnetlink of this process's own, a socket opened for it alone: use's
// result, or the errno value of a socket that could not be opened. Reading needs no privilege.
int br_on_own_route(const std::function<int(bridge_helper::netlink_route *route)> &use);

// The request kinds that set each port flag and each bridge option.
uint8_t br_port_flag_kind(enum br_port_flag flag);
uint8_t br_bridge_option_kind(enum br_bridge_option option);
