// Test support: the bridge layer started afresh in a case's network namespace.
#pragma once

#include <string>

#include "sandbox.h"

namespace sandbox {

// Empties the bridge layer's model.
void discard_bridge_model();

// Lets go of everything the bridge layer holds of the namespace it was started in: its
// helper, its model and its control socket, which keeps addressing the namespace it was
// opened in.
void release_bridge_layer();

// release_bridge_layer, then br_init in the current namespace: br_init's result.
int restart_bridge_layer();

// A fresh namespace for a case (enter_fresh_netns) with the bridge layer started afresh in
// it; "" or why not.
std::string enter_bridge_case(sys_view view = sys_view::own);

// The same for a benchmark's main: 0 when done; where no namespace can be had, the skip status
// with its reason (skipped); where the bridge layer does not start in it, 1 after saying so. A
// broken layer is a failure, never a skip.
int enter_bridge_case_for_main();

}  // namespace sandbox
