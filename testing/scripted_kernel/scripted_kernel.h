// A scripted kernel behind the bridge layer's system-call seam, for tests that run as any user:
// one record per concern, installed into br_sys for as long as an installed_kernel lives.
#pragma once

#include "control_channel.h"
#include "forwarding_table.h"
#include "helper_channel.h"
#include "model.h"
#include "netlink.h"

namespace scripted {

struct kernel {
  control_channel control;
  kernel_model model;
  forwarding_table fdb;
  netlink_socket netlink;
  helper_channel helper;
};

// Puts the scripted calls into br_sys, answered from k; the destructor puts the real ones back.
// The helper's start and its channel's waits stay real (see helper_channel.h to script them).
class installed_kernel {
 public:
  explicit installed_kernel(kernel &k);
  ~installed_kernel();
  installed_kernel(const installed_kernel &) = delete;
  installed_kernel &operator=(const installed_kernel &) = delete;
};

// The kernel the scripted calls answer from.
kernel &current();

// -1 with errno set, as a failed system call answers.
int fail(int error);

}  // namespace scripted
