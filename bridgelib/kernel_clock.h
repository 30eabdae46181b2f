// The kernel's clock rate, needed because three bridge times come in its own ticks.
#pragma once

#include <cstdint>

#include "kernel_records.h"

// BRCTL_GET_BRIDGE_INFO reports forward_delay, bridge_max_age and bridge_hello_time in
// jiffies (HZ per second) and every other time in 1/100 s.

// The HZ values for which the kernel's truncating jiffies-to-1/100 s conversion of raw
// could read hundredths, with one hundredth of slack for rates whose tick is not exact.
struct hz_range {
  uint64_t low;
  uint64_t high;  // inclusive; low > high when nothing fits
};
hz_range br_hz_range(uint32_t raw_jiffies, uint32_t hundredths);

// The kernel's HZ, or 0 while unknown. Learnt from the bridge's sysfs attributes (matched by
// bridge id) and, while the bridge is its own root, from its in-force and configured times;
// remembered once found, since it is the same for the whole kernel.
unsigned br_kernel_hz(const char *ifname, const struct __bridge_info *raw);

// Forgets the remembered rate (for tests that show how it is found).
void br_forget_kernel_hz(void);

// Turns the three jiffy fields into 1/100 s; with hz 0 they are left as they came.
void __rescale_kernel_ticks(struct __bridge_info *raw, unsigned hz);
