// The kernel's clock rate, needed because three bridge times come in its own ticks.
// Internal to the bridge layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel_records.h"

// BRCTL_GET_BRIDGE_INFO reports forward_delay, bridge_max_age and bridge_hello_time in
// jiffies (HZ per second) and every other time in 1/100 s. The model takes from it only the
// configured times, which rtnetlink does not tell.

// One time as jiffies and as the hundredths the kernel reports for them.
struct jiffy_pair {
  uint32_t jiffies;
  uint32_t hundredths;
};

// The kernel's own jiffies-to-1/100 s conversion at a given HZ: it truncates, with its tick
// rounded to whole nanoseconds (so HZ 300 reports 15 s as 1499).
uint32_t br_hundredths_from_jiffies(uint32_t jiffies, unsigned hz);

// The one rate the kernel can be built with (HZ 100, 250, 300 or 1000) that explains every
// pair, or 0 when none or several do.
unsigned br_hz_of_pairs(const struct jiffy_pair *pairs, size_t count);

// The kernel's HZ, or 0 while unknown. Learnt from the forward delay in force, which the
// record gives in jiffies and rtnetlink (as br's info already holds it) in 1/100 s, and while
// the bridge is its own root from its in-force and configured times; remembered once found,
// since it is the same for the whole kernel.
unsigned br_kernel_hz(const struct bridge *br, const struct __bridge_info *raw);

// Forgets the remembered rate (for tests that show how it is found).
void br_forget_kernel_hz(void);

// Turns the three jiffy fields into 1/100 s; with hz 0 nothing can be told from them, and
// they become 0.
void __rescale_kernel_ticks(struct __bridge_info *raw, unsigned hz);
