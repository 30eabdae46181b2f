// Test preload for castwatch: a gettimeofday that replays the times listed in CASTWATCH_FAKE_CLOCK.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr long long base_us = 1700000000LL * 1000000;

// The list holds microsecond offsets from a fixed base, comma-separated, one per call;
// once it is used up, its last offset repeats.
long long offset_for_call(unsigned call) {
  const char *list = std::getenv("CASTWATCH_FAKE_CLOCK");
  if (list == nullptr) return 0;
  char *end = nullptr;
  long long offset = std::strtoll(list, &end, 10);
  for (unsigned i = 0; i < call && *end == ','; ++i) offset = std::strtoll(end + 1, &end, 10);
  return offset;
}

}  // namespace

extern "C" int gettimeofday(timeval *__restrict tv, void *__restrict) noexcept {
  static unsigned calls = 0;
  long long now = base_us + offset_for_call(calls++);
  tv->tv_sec = now / 1000000;
  tv->tv_usec = now % 1000000;
  return 0;
}
