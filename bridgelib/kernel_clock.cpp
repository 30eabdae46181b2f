// Finds the kernel's clock rate from sysfs or from a root bridge's own record.
#include "kernel_clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "system_calls.h"

namespace {

constexpr unsigned highest_hz = 10000;
constexpr uint64_t nanoseconds_per_hundredth = 10000000;

unsigned remembered_hz = 0;

bool explains(unsigned hz, const struct jiffy_pair *pairs, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (br_hundredths_from_jiffies(pairs[i].jiffies, hz) != pairs[i].hundredths) return false;
  return true;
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

// A bridge id without an address (a bridge without ports) names no bridge in particular.
bool has_address(uint64_t id) {
  unsigned char b[8];
  std::memcpy(b, &id, sizeof b);
  for (int i = 2; i < 8; ++i)
    if (b[i]) return true;
  return false;
}

// /sys may show the devices of another network namespace, where the same name can belong
// to another bridge; only a matching bridge id makes its forward_delay this bridge's.
bool sysfs_forward_delay(const char *ifname, const struct __bridge_info *raw,
                         struct jiffy_pair *pair) {
  if (!has_address(raw->bridge_id)) return false;
  std::string id, delay;
  if (!read_attribute(ifname, "bridge_id", &id) || id != bridge_id_text(raw->bridge_id))
    return false;
  if (!read_attribute(ifname, "forward_delay", &delay)) return false;
  char *end = nullptr;
  unsigned long value = std::strtoul(delay.c_str(), &end, 10);
  if (end == delay.c_str() || *end != '\0' || value > UINT32_MAX) return false;
  *pair = {raw->forward_delay, uint32_t(value)};
  return true;
}

// While a bridge is its own root its in-force times are its configured ones: an exact
// answer that needs no file and cannot come from another namespace.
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
  for (unsigned hz = 1; hz <= highest_hz; ++hz) {
    if (!explains(hz, pairs, count)) continue;
    if (found) return 0;
    found = hz;
  }
  return found;
}

unsigned br_kernel_hz(const char *ifname, const struct __bridge_info *raw) {
  if (remembered_hz) return remembered_hz;
  struct jiffy_pair pairs[4];
  size_t count = own_root_pairs(raw, pairs);
  unsigned hz = count ? br_hz_of_pairs(pairs, count) : 0;
  if (!hz && sysfs_forward_delay(ifname, raw, &pairs[count])) hz = br_hz_of_pairs(pairs, count + 1);
  remembered_hz = hz;
  return hz;
}

void br_forget_kernel_hz(void) { remembered_hz = 0; }

void __rescale_kernel_ticks(struct __bridge_info *raw, unsigned hz) {
  if (hz == 0) return;
  raw->forward_delay = br_hundredths_from_jiffies(raw->forward_delay, hz);
  raw->bridge_max_age = br_hundredths_from_jiffies(raw->bridge_max_age, hz);
  raw->bridge_hello_time = br_hundredths_from_jiffies(raw->bridge_hello_time, hz);
}
