// The helper's kernel requests: the checks of a request's target and the change itself.
// Local helpers of pontil-bridge-helper, free to rename.
#pragma once

#include <net/if.h>

#include "protocol.h"
#include "requests.h"

namespace bridge_helper {

// 0 when the target of r exists in the kernel as its kind needs it, else the errno value of
// the refusal, the kernel's own answer to the same request made directly: ENXIO or ENODEV
// for a name no device has, EPERM or EOPNOTSUPP for a device that is no bridge, EINVAL for a
// port number that is no port of the bridge. Fills interface with the name of the interface
// that the request names by index (argument 1 or the port), or empties it when none.
int check_target(int control_fd, const request &r, const kind_entry &entry,
                 char interface[IFNAMSIZ]);

// Makes the change: 0 on success, else the kernel's errno value.
int execute(int control_fd, const request &r);

}  // namespace bridge_helper
