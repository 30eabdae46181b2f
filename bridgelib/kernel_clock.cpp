// Finds the kernel's clock rate from sysfs or from a root bridge's own record.
#include "kernel_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "system_calls.h"

namespace {

unsigned remembered_hz = 0;

hz_range intersect(hz_range a, hz_range b) {
  return {std::max(a.low, b.low), std::min(a.high, b.high)};
}

bool own_root(const struct __bridge_info *raw) {
  return raw->designated_root == raw->bridge_id;
}

// sysfs writes a bridge id as "8000.0a1b2c3d4e5f".
std::string bridge_id_text(uint64_t id) {
  unsigned char b[8];
  std::memcpy(b, &id, sizeof b);
  char text[18];
  std::snprintf(text, sizeof text, "%02x%02x.%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3],
                b[4], b[5], b[6], b[7]);
  return text;
}

bool read_attribute(const char *ifname, const char *attribute, std::string *value) {
  std::string path = std::string("/sys/class/net/") + ifname + "/bridge/" + attribute;
  char text[64];
  if (br_sys.read_file(path.c_str(), text, sizeof text) < 0) return false;
  *value = text;
  while (!value->empty() && value->back() == '\n') value->pop_back();
  return true;
}

// /sys may show the devices of another network namespace, where the same name can belong
// to another bridge; only a matching bridge id makes its forward_delay this bridge's.
bool sysfs_forward_delay(const char *ifname, const struct __bridge_info *raw,
                         uint32_t *hundredths) {
  std::string id, delay;
  if (!read_attribute(ifname, "bridge_id", &id) || id != bridge_id_text(raw->bridge_id))
    return false;
  if (!read_attribute(ifname, "forward_delay", &delay)) return false;
  char *end = nullptr;
  unsigned long value = std::strtoul(delay.c_str(), &end, 10);
  if (end == delay.c_str() || *end != '\0' || value > UINT32_MAX) return false;
  *hundredths = uint32_t(value);
  return true;
}

// A pair with a zero side says nothing about the rate.
hz_range narrow(hz_range range, uint32_t raw_jiffies, uint32_t hundredths) {
  if (raw_jiffies == 0 || hundredths == 0) return range;
  return intersect(range, br_hz_range(raw_jiffies, hundredths));
}

uint32_t hundredths_from_jiffies(uint32_t jiffies, unsigned hz) {
  uint64_t hundredths = uint64_t{jiffies} * 100 / hz;
  return hundredths > UINT32_MAX ? UINT32_MAX : uint32_t(hundredths);
}

}  // namespace

hz_range br_hz_range(uint32_t raw_jiffies, uint32_t hundredths) {
  if (hundredths == 0) return {1, UINT64_MAX};
  uint64_t scaled = uint64_t{raw_jiffies} * 100;
  return {scaled / (uint64_t{hundredths} + 2) + 1, scaled / hundredths};
}

unsigned br_kernel_hz(const char *ifname, const struct __bridge_info *raw) {
  if (remembered_hz) return remembered_hz;
  hz_range range = {1, UINT64_MAX};
  uint32_t sysfs_delay = 0;
  if (sysfs_forward_delay(ifname, raw, &sysfs_delay))
    range = narrow(range, raw->forward_delay, sysfs_delay);
  if (own_root(raw)) {
    range = narrow(range, raw->bridge_max_age, raw->max_age);
    range = narrow(range, raw->bridge_hello_time, raw->hello_time);
    range = narrow(range, raw->forward_delay, raw->bridge_forward_delay);
  }
  if (range.low == range.high) remembered_hz = unsigned(range.low);
  return remembered_hz;
}

void br_forget_kernel_hz(void) { remembered_hz = 0; }

void __rescale_kernel_ticks(struct __bridge_info *raw, unsigned hz) {
  if (hz == 0) return;
  raw->forward_delay = hundredths_from_jiffies(raw->forward_delay, hz);
  raw->bridge_max_age = hundredths_from_jiffies(raw->bridge_max_age, hz);
  raw->bridge_hello_time = hundredths_from_jiffies(raw->bridge_hello_time, hz);
}
