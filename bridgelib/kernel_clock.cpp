// Finds the kernel's clock rate from what rtnetlink told of a bridge, or from a root bridge's
// own record.
#include "kernel_clock.h"

#include <cstring>

#include "bridgelib.h"

namespace {

// The rates the kernel's configuration offers (CONFIG_HZ): a short list that a pair of
// truncated values cannot leave ambiguous the way every rate from 1 to 10000 could.
constexpr unsigned kernel_rates[] = {100, 250, 300, 1000};
constexpr uint64_t nanoseconds_per_hundredth = 10000000;

unsigned remembered_hz = 0;

bool explains(unsigned hz, const struct jiffy_pair *pairs, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (br_hundredths_from_jiffies(pairs[i].jiffies, hz) != pairs[i].hundredths) return false;
  return true;
}

// rtnetlink converts the forward delay in force from the variable that the record gives
// raw; the model's record holds what rtnetlink told. The in-force times that both report in
// 1/100 s and the bridge id tell that the two answers describe the same bridge in the same
// state.
bool netlink_pair(const struct bridge *br, const struct __bridge_info *raw,
                  struct jiffy_pair *pair) {
  const struct bridge_info &told = br->info;
  if (std::memcmp(&told.bridge_id, &raw->bridge_id, sizeof told.bridge_id) != 0 ||
      __tv_to_jiffies(&told.hello_time) != raw->hello_time ||
      __tv_to_jiffies(&told.max_age) != raw->max_age)
    return false;
  *pair = {raw->forward_delay, __tv_to_jiffies(&told.forward_delay)};
  return true;
}

// While a bridge is its own root its in-force times are its configured ones: exact pairs
// that need no other request, also where the forward delay is 0.
size_t own_root_pairs(const struct __bridge_info *raw, struct jiffy_pair (&pairs)[4]) {
  if (raw->designated_root != raw->bridge_id) return 0;
  pairs[0] = {raw->bridge_max_age, raw->max_age};
  pairs[1] = {raw->bridge_hello_time, raw->hello_time};
  pairs[2] = {raw->forward_delay, raw->bridge_forward_delay};
  return 3;
}

}  // namespace

uint32_t br_hundredths_from_jiffies(uint32_t jiffies, unsigned hz) {
  uint64_t tick_ns = (1000000000 + hz / 2) / hz;
  uint64_t hundredths = uint64_t{jiffies} * tick_ns / nanoseconds_per_hundredth;
  return hundredths > UINT32_MAX ? UINT32_MAX : uint32_t(hundredths);
}

unsigned br_hz_of_pairs(const struct jiffy_pair *pairs, size_t count) {
  unsigned found = 0;
  for (unsigned hz : kernel_rates) {
    if (!explains(hz, pairs, count)) continue;
    if (found) return 0;
    found = hz;
  }
  return found;
}

unsigned br_kernel_hz(const struct bridge *br, const struct __bridge_info *raw) {
  if (remembered_hz) return remembered_hz;
  struct jiffy_pair pairs[4];
  size_t count = own_root_pairs(raw, pairs);
  if (netlink_pair(br, raw, &pairs[count])) ++count;
  remembered_hz = br_hz_of_pairs(pairs, count);
  return remembered_hz;
}

void br_forget_kernel_hz(void) { remembered_hz = 0; }

void __rescale_kernel_ticks(struct __bridge_info *raw, unsigned hz) {
  uint32_t __bridge_info::*const jiffy_fields[] = {&__bridge_info::forward_delay,
                                                   &__bridge_info::bridge_max_age,
                                                   &__bridge_info::bridge_hello_time};
  for (uint32_t __bridge_info::*field : jiffy_fields)
    raw->*field = hz ? br_hundredths_from_jiffies(raw->*field, hz) : 0;
}
