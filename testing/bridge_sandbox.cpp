// Test support: the bridge layer started afresh in a case's network namespace.
#include "bridge_sandbox.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bridgelib.h"
#include "helper_client.h"

namespace sandbox {

// Restarts the bridge layer around a change of network namespace. Both enter functions release the
// old layer, enter the namespace and only then call br_init, so that the new layer opens its
// resources there. The state is global: bridge_list and br_socket_fd.
void discard_bridge_model() {
  while (bridge_list) {
    // Read before br_nuke_bridge is given the node.
    bridge *next = bridge_list->next;
    br_nuke_bridge(bridge_list);
    bridge_list = next;
  }
}

void release_bridge_layer() {
  br_helper_stop();
  discard_bridge_model();
  if (br_socket_fd >= 0) close(br_socket_fd);
  // Makes a second release skip the close, which could otherwise hit a reused descriptor number.
  br_socket_fd = -1;
}

int restart_bridge_layer() {
  release_bridge_layer();
  return br_init();
}

namespace {

std::string layer_failure(int error) {
  return error == 0 ? "" : std::string("the bridge layer did not start: ") + std::strerror(error);
}

}  // namespace

std::string enter_bridge_case(sys_view view) {
  release_bridge_layer();
  const std::string failure = enter_fresh_netns(view);
  if (!failure.empty()) return failure;
  return layer_failure(br_init());
}

int enter_bridge_case_for_main() {
  release_bridge_layer();
  const std::string reason = enter_fresh_netns();
  if (!reason.empty()) return skipped(reason);
  const std::string failure = layer_failure(br_init());
  if (failure.empty()) return 0;
  std::printf("%s\n", failure.c_str());
  return 1;
}

}  // namespace sandbox
