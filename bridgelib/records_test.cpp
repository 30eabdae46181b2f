// Pure tests of the layer's conversions: times, state names, kernel records, the clock rate.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "bridgelib.h"
#include "kernel_clock.h"
#include "kernel_records.h"

namespace {

// A time the kernel cannot hold is refused: it does not fit, and no tick count stands for it.
struct tv_to_ticks_case {
  // The last argument of the suite below turns this into the test's name, so it has to be unique
  // in the table and hold only letters, digits and underscores.
  const char *name;
  timeval tv;
  bool fits;
  // Hundredths of a second, rounded down. It is compared only where fits is true, so the refused
  // rows just carry 0.
  uint32_t ticks;
};

class TimeToTicks : public testing::TestWithParam<tv_to_ticks_case> {};

TEST_P(TimeToTicks, ConvertsWhatFitsAndRefusesTheRest) {
  const tv_to_ticks_case &c = GetParam();
  EXPECT_EQ(__tv_fits_ticks(&c.tv), c.fits);
  // The conversion is called only for times that passed the range check, the same order a caller
  // has to keep: check first, then convert.
  if (c.fits) {
    EXPECT_EQ(__tv_to_jiffies(&c.tv), c.ticks);
  }
}

// The upper limit comes from a clock of 1000 jiffies a second, where a tick is 10 jiffies:
// 429496729 ticks make 4294967290 jiffies, which 32 bits hold, and one tick more makes 4294967300,
// which they do not. The range is judged on seconds and microseconds together, so {1, -500000} is
// half a second and gives 50, while {0, -1} is below zero and is refused. The LONG_MAX and
// LONG_MIN rows need the seconds bounded before they are multiplied, since the product could
// overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeToTicks,
    testing::Values(tv_to_ticks_case{"zero", {0, 0}, true, 0},
                    tv_to_ticks_case{"just_below_two_seconds", {1, 999999}, true, 199},
                    tv_to_ticks_case{"just_below_one_tick", {0, 9999}, true, 0},
                    tv_to_ticks_case{"one_tick", {0, 10000}, true, 1},
                    tv_to_ticks_case{"fifteen_seconds", {15, 0}, true, 1500},
                    tv_to_ticks_case{"five_minutes", {300, 0}, true, 30000},
                    tv_to_ticks_case{"last_exact_32bit_microseconds", {4294, 967295}, true, 429496},
                    // 2^32 µs: 32-bit arithmetic would wrap this to 0 ticks.
                    tv_to_ticks_case{"two_to_the_32_microseconds", {4294, 967296}, true, 429496},
                    tv_to_ticks_case{"two_hours", {7200, 0}, true, 720000},
                    // At HZ 1000 these are UINT32_MAX - 5 jiffies, the most a field reports.
                    tv_to_ticks_case{"longest_time_that_fits", {4294967, 299999}, true, 429496729},
                    tv_to_ticks_case{"one_tick_beyond", {4294967, 300000}, false, 0},
                    tv_to_ticks_case{"ageing_typed_as_99999999", {99999999, 0}, false, 0},
                    tv_to_ticks_case{"largest_tick_count", {42949672, 950000}, false, 0},
                    tv_to_ticks_case{"largest_seconds", {LONG_MAX, 999999}, false, 0},
                    tv_to_ticks_case{"unnormalised_microseconds", {0, 2500000}, true, 250},
                    tv_to_ticks_case{
                        "negative_microseconds_within_positive_time", {1, -500000}, true, 50},
                    tv_to_ticks_case{"negative_second", {-1, 0}, false, 0},
                    tv_to_ticks_case{"negative_microsecond", {0, -1}, false, 0},
                    tv_to_ticks_case{"most_negative_seconds", {LONG_MIN, 0}, false, 0}),
    [](const auto &test) { return std::string(test.param.name); });

// One tick is 10000 microseconds. These rows have no name, so the test framework numbers them.
struct ticks_to_tv_case {
  uint32_t ticks;
  time_t sec;
  suseconds_t usec;
};

class TicksToTime : public testing::TestWithParam<ticks_to_tv_case> {};

TEST_P(TicksToTime, Converts) {
  const ticks_to_tv_case &c = GetParam();
  // Neither field is -7 in any row, so a field that the conversion leaves unwritten fails the
  // test, even in the row that expects zeros.
  timeval tv = {-7, -7};
  __jiffies_to_tv(&tv, c.ticks);
  EXPECT_EQ(tv.tv_sec, c.sec);
  EXPECT_EQ(tv.tv_usec, c.usec);
}

// 429496 ticks are 4294960000 microseconds, just under 2^32; 429497 ticks are 4294970000, which a
// 32-bit product would turn into 2704. The last row splits 4294967295 ticks into 42949672 whole
// seconds and 95 ticks, hence 950000 microseconds.
INSTANTIATE_TEST_SUITE_P(Table, TicksToTime,
                         testing::Values(ticks_to_tv_case{0, 0, 0}, ticks_to_tv_case{1, 0, 10000},
                                         ticks_to_tv_case{199, 1, 990000},
                                         ticks_to_tv_case{1500, 15, 0},
                                         ticks_to_tv_case{429496, 4294, 960000},
                                         // Beyond this, 32-bit arithmetic would wrap.
                                         ticks_to_tv_case{429497, 4294, 970000},
                                         ticks_to_tv_case{UINT32_MAX, 42949672, 950000}));

// 2.505 seconds become 250 ticks, and the half tick of 5000 microseconds is dropped, not rounded
// up, so 2.5 seconds come back.
TEST(TimeRoundTrip, LosesOnlyWhatIsBelowOneTick) {
  timeval in = {2, 505000}, out = {};
  __jiffies_to_tv(&out, __tv_to_jiffies(&in));
  EXPECT_EQ(out.tv_sec, 2);
  EXPECT_EQ(out.tv_usec, 500000);
}

class StateName : public testing::TestWithParam<std::pair<int, const char *>> {};

TEST_P(StateName, ComesFromTheTable) {
  // Compares the text, not the pointers, so the table and this test may hold separate copies of a
  // name.
  EXPECT_STREQ(br_get_state_name(GetParam().first), GetParam().second);
}

// 5 is the first number past the table and -1 the last one before it. The lookup must test for a
// negative state before it turns the number into an unsigned index, which the -1 and INT_MIN rows
// hold it to.
INSTANTIATE_TEST_SUITE_P(Table, StateName,
                         testing::Values(std::pair{BR_STATE_DISABLED, "disabled"},
                                         std::pair{BR_STATE_LISTENING, "listening"},
                                         std::pair{BR_STATE_LEARNING, "learning"},
                                         std::pair{BR_STATE_FORWARDING, "forwarding"},
                                         std::pair{BR_STATE_BLOCKING, "blocking"},
                                         std::pair{5, "<INVALID STATE>"},
                                         std::pair{-1, "<INVALID STATE>"},
                                         std::pair{INT_MAX, "<INVALID STATE>"},
                                         std::pair{INT_MIN, "<INVALID STATE>"}));

// Kernel records as the kernel lays them out: ids as bytes in memory order.
uint64_t id_of(const unsigned char (&bytes)[8]) {
  uint64_t id;
  // Copying the bytes keeps their memory order on big- and little-endian machines alike, so the
  // tests can compare a converted id with the same array by memcmp.
  std::memcpy(&id, bytes, sizeof id);
  return id;
}

// The two ids differ from their first byte on, so a conversion that swaps its two id fields is
// caught.
const unsigned char root_bytes[8] = {0x80, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const unsigned char own_bytes[8] = {0x10, 0x00, 0xa0, 0xc9, 0x12, 0x34, 0x56, 0x78};

// A record as it stands after rescaling: every time is in hundredths of a second, ready for
// __copy_bridge_info. All the time values differ, so a value copied into the wrong field shows.
// The three flag bytes stay zero here and are set by the flag tests, and the rescaling tests put
// jiffies into the fields they need.
__bridge_info crafted_bridge_record() {
  __bridge_info raw = {};
  raw.designated_root = id_of(root_bytes);
  raw.bridge_id = id_of(own_bytes);
  raw.root_path_cost = 0x12345678;
  raw.max_age = 2000;
  raw.hello_time = 200;
  raw.forward_delay = 1500;
  raw.bridge_max_age = 1200;
  raw.bridge_hello_time = 100;
  raw.bridge_forward_delay = 400;
  // Above 127, so it would come out negative if it passed through a signed 8-bit type on the way.
  raw.root_port = 200;
  raw.ageing_time = 30000;
  raw.gc_interval = 0;
  raw.hello_timer_value = 150;
  raw.tcn_timer_value = 1;
  raw.topology_change_timer_value = 199;
  raw.gc_timer_value = UINT32_MAX;
  return raw;
}

// A mismatch is reported at the lines in this helper, not at the call, so the values printed are
// what tells which field was wrong.
void expect_time(const timeval &tv, time_t sec, suseconds_t usec) {
  EXPECT_EQ(tv.tv_sec, sec);
  EXPECT_EQ(tv.tv_usec, usec);
}

TEST(CopyBridgeInfo, ConvertsEveryField) {
  __bridge_info raw = crafted_bridge_record();
  bridge_info info;
  // Fills the target with ones so that a skipped field cannot pass by luck. This matters most for
  // gc_interval, whose expected value is zero and which a cleared target would already hold.
  std::memset(&info, 0xff, sizeof info);
  __copy_bridge_info(&info, &raw);
  EXPECT_EQ(std::memcmp(&info.designated_root, root_bytes, 8), 0);
  EXPECT_EQ(std::memcmp(&info.bridge_id, own_bytes, 8), 0);
  EXPECT_EQ(info.root_path_cost, 0x12345678);
  expect_time(info.max_age, 20, 0);
  expect_time(info.hello_time, 2, 0);
  expect_time(info.forward_delay, 15, 0);
  expect_time(info.bridge_max_age, 12, 0);
  expect_time(info.bridge_hello_time, 1, 0);
  expect_time(info.bridge_forward_delay, 4, 0);
  EXPECT_EQ(info.root_port, 200);
  expect_time(info.ageing_time, 300, 0);
  expect_time(info.gc_interval, 0, 0);
  expect_time(info.hello_timer_value, 1, 500000);
  expect_time(info.tcn_timer_value, 0, 10000);
  expect_time(info.topology_change_timer_value, 1, 990000);
  expect_time(info.gc_timer_value, 42949672, 950000);
}

// Flag bytes: only bit 0 counts.
class FlagByte : public testing::TestWithParam<std::pair<uint8_t, unsigned>> {};

TEST_P(FlagByte, BridgeFlagsTakeBitZero) {
  __bridge_info raw = crafted_bridge_record();
  // All three flags get the same byte, and each is expected to keep its lowest bit alone.
  raw.topology_change = raw.topology_change_detected = raw.stp_enabled = GetParam().first;
  bridge_info info = {};
  __copy_bridge_info(&info, &raw);
  EXPECT_EQ(info.topology_change, GetParam().second);
  EXPECT_EQ(info.topology_change_detected, GetParam().second);
  EXPECT_EQ(info.stp_enabled, GetParam().second);
}

TEST_P(FlagByte, PortFlagsTakeBitZero) {
  __port_info raw = {};
  raw.top_change_ack = raw.config_pending = GetParam().first;
  port_info info = {};
  __copy_port_info(&info, &raw);
  EXPECT_EQ(info.top_change_ack, GetParam().second);
  EXPECT_EQ(info.config_pending, GetParam().second);
}

TEST_P(FlagByte, FdbLocalMarkTakesBitZero) {
  __fdb_entry raw = {};
  raw.is_local = GetParam().first;
  fdb_entry entry = {};
  __copy_fdb(&entry, &raw);
  EXPECT_EQ(entry.is_local, GetParam().second);
}

// Every byte runs through all three flag tests. 2 and 0xfe are nonzero with bit 0 clear and must
// give 0, which a plain test for nonzero would get wrong; 3 has bit 0 set among others and gives
// 1.
INSTANTIATE_TEST_SUITE_P(Bytes, FlagByte,
                         testing::Values(std::pair<uint8_t, unsigned>{0, 0},
                                         std::pair{uint8_t{1}, 1u}, std::pair{uint8_t{2}, 0u},
                                         std::pair{uint8_t{3}, 1u}, std::pair{uint8_t{0xfe}, 0u}));

TEST(CopyPortInfo, ConvertsEveryField) {
  __port_info raw = {};
  raw.designated_root = id_of(root_bytes);
  raw.designated_bridge = id_of(own_bytes);
  // This value and the designated port below have their top bit set, so a signed 16-bit step would
  // make them negative.
  raw.port_id = 0x8001;
  raw.designated_port = 0xfc03;
  raw.path_cost = 65535;
  raw.designated_cost = 100;
  // No valid state, on purpose: the copy passes the number on unchanged, and br_get_state_name is
  // where an unknown state is dealt with.
  raw.state = 200;
  // Has no counterpart in the result; filling it shows that it does not spill into the fields that
  // are checked.
  raw.unused0 = 0xff;
  raw.message_age_timer_value = 1500;
  raw.forward_delay_timer_value = 150;
  raw.hold_timer_value = 1;
  port_info info;
  std::memset(&info, 0xff, sizeof info);
  __copy_port_info(&info, &raw);
  EXPECT_EQ(std::memcmp(&info.designated_root, root_bytes, 8), 0);
  EXPECT_EQ(std::memcmp(&info.designated_bridge, own_bytes, 8), 0);
  EXPECT_EQ(info.port_id, 0x8001);
  EXPECT_EQ(info.designated_port, 0xfc03);
  EXPECT_EQ(info.path_cost, 65535);
  EXPECT_EQ(info.designated_cost, 100);
  EXPECT_EQ(info.state, 200);
  expect_time(info.message_age_timer_value, 15, 0);
  expect_time(info.forward_delay_timer_value, 1, 500000);
  expect_time(info.hold_timer_value, 0, 10000);
}

TEST(CopyFdb, ConvertsEveryField) {
  __fdb_entry raw = {};
  const unsigned char mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  std::memcpy(raw.mac_addr, mac, 6);
  // With port_hi left at zero the port number is this byte alone; 200 also shows that it is read
  // as unsigned.
  raw.port_no = 200;
  raw.is_local = 1;
  raw.ageing_timer_value = 150;
  fdb_entry entry;
  std::memset(&entry, 0xff, sizeof entry);
  __copy_fdb(&entry, &raw);
  EXPECT_EQ(std::memcmp(entry.mac_addr, mac, 6), 0);
  EXPECT_EQ(entry.port_no, 200);
  EXPECT_EQ(entry.is_local, 1u);
  expect_time(entry.ageing_timer_value, 1, 500000);
}

// The port number's low byte, and its high byte in port_hi (ports above 255).
struct fdb_port_case {
  uint8_t port_no, port_hi;
  // port_hi * 256 + port_no, so the result needs a field wider than one byte.
  int expected;
};

class FdbPortNumber : public testing::TestWithParam<fdb_port_case> {};

TEST_P(FdbPortNumber, JoinsBothBytes) {
  __fdb_entry raw = {};
  raw.port_no = GetParam().port_no;
  raw.port_hi = GetParam().port_hi;
  fdb_entry entry = {};
  __copy_fdb(&entry, &raw);
  EXPECT_EQ(entry.port_no, GetParam().expected);
}

// 256 has a zero low byte and so rests on the high byte alone. The last row is 3 * 256 + 255 =
// 1023, the highest port number below the limit of 1024.
INSTANTIATE_TEST_SUITE_P(Bytes, FdbPortNumber,
                         testing::Values(fdb_port_case{2, 0, 2}, fdb_port_case{255, 0, 255},
                                         fdb_port_case{0, 1, 256}, fdb_port_case{2, 1, 258},
                                         fdb_port_case{0xff, 3, 1023}));

// The kernel's conversion as the kernel does it, tick rounded to whole nanoseconds.
struct conversion_case {
  uint32_t jiffies;
  unsigned hz;
  // The same time in hundredths of a second, rounded down after the tick length has been rounded
  // to the nearest nanosecond.
  uint32_t hundredths;
};

class KernelConversion : public testing::TestWithParam<conversion_case> {};

TEST_P(KernelConversion, MatchesTheKernel) {
  EXPECT_EQ(br_hundredths_from_jiffies(GetParam().jiffies, GetParam().hz), GetParam().hundredths);
}

// At 300 a tick is 3333333 ns, so 4500 jiffies are 14999998500 ns and give 1499, not 1500. At 24 a
// tick rounds up to 41666667 ns, so 36 jiffies just pass 1.5 seconds and give 150; a tick cut to
// 41666666 ns would give 149. 3752 at 250 is 15.008 seconds, and the rest below a hundredth is
// dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, KernelConversion,
    testing::Values(conversion_case{3750, 250, 1500}, conversion_case{3752, 250, 1500},
                    conversion_case{501, 250, 200}, conversion_case{4500, 300, 1499},
                    conversion_case{15000, 1000, 1500}, conversion_case{1500, 100, 1500},
                    conversion_case{36, 24, 150}, conversion_case{UINT32_MAX, 24, UINT32_MAX}));

struct pairs_case {
  const char *name;
  // Each pair is one time told twice, first in jiffies and then in hundredths of a second.
  std::vector<jiffy_pair> pairs;
  // 0 stands for no answer: no rate fits, or more than one does.
  unsigned hz;
};

class HzOfPairs : public testing::TestWithParam<pairs_case> {};

TEST_P(HzOfPairs, FindsTheOneRateThatExplainsThem) {
  const std::vector<jiffy_pair> &pairs = GetParam().pairs;
  EXPECT_EQ(br_hz_of_pairs(pairs.data(), pairs.size()), GetParam().hz);
}

// A pair of 1 and 0 fits 250, 300 and 1000 alike, as one jiffy is below a hundredth at each of
// them; adding 5000 and 2000 leaves 250, since 300 would give 1666. The pair 36 and 150 fits 24,
// as the conversion table shows, but that is not among the accepted rates. In the contradicting
// row the first pair asks for 250 and the second for 1000, so no single rate is left.
INSTANTIATE_TEST_SUITE_P(
    Table, HzOfPairs,
    testing::Values(
        pairs_case{"hz250_default_forward_delay", {{3750, 1500}}, 250},
        pairs_case{"hz250_root_bridge_defaults", {{5000, 2000}, {500, 200}, {3750, 1500}}, 250},
        // HZ 249 explains this one too: only the rates a kernel can have tell it.
        pairs_case{"hz250_two_seconds", {{500, 200}}, 250},
        pairs_case{"hz300", {{4500, 1499}}, 300}, pairs_case{"hz1000", {{15000, 1500}}, 1000},
        pairs_case{"hz100", {{1500, 1500}}, 100},
        pairs_case{"small_values_are_ambiguous", {{1, 0}}, 0},
        pairs_case{"zeros_explain_every_rate", {{0, 0}}, 0},
        pairs_case{"small_values_narrowed_by_another", {{1, 0}, {5000, 2000}}, 250},
        pairs_case{"no_kernel_rate_explains_them", {{36, 150}}, 0},
        pairs_case{"contradicting_pairs", {{3750, 1500}, {4000, 400}}, 0},
        pairs_case{"no_pairs", {}, 0}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(RescaleKernelTicks, TurnsTheThreeJiffyFieldsIntoHundredths) {
  __bridge_info raw = crafted_bridge_record();
  raw.forward_delay = 3750;
  raw.bridge_max_age = 5000;
  // Not a whole number of hundredths at 250: 501 jiffies are 2.004 seconds, so the result is cut
  // to 200.
  raw.bridge_hello_time = 501;
  // Copied after the jiffies are set, so the comparison of whole records also fails if any other
  // field changes.
  __bridge_info expected = raw;
  expected.forward_delay = 1500;
  expected.bridge_max_age = 2000;
  expected.bridge_hello_time = 200;
  __rescale_kernel_ticks(&raw, 250);
  EXPECT_EQ(std::memcmp(&raw, &expected, sizeof raw), 0);
}

// Raw jiffies shown as hundredths would be a wrong time: with no rate they tell nothing.
TEST(RescaleKernelTicks, UnknownRateClearsOnlyTheThreeJiffyFields) {
  __bridge_info raw = crafted_bridge_record();
  __bridge_info expected = raw;
  // The crafted values of these fields are nonzero, so the zeros must come from the call.
  // br_read_info marks the same case in kernel_hz_unknown, by which br_time_known tells these
  // zeros from real ones.
  expected.forward_delay = expected.bridge_max_age = expected.bridge_hello_time = 0;
  __rescale_kernel_ticks(&raw, 0);
  EXPECT_EQ(std::memcmp(&raw, &expected, sizeof raw), 0);
}

TEST(RescaleKernelTicks, SlowClocksSaturateInsteadOfWrapping) {
  __bridge_info raw = {};
  raw.forward_delay = UINT32_MAX;
  // At 24 jiffies a second the result would be about 17.9 billion hundredths, more than four times
  // what 32 bits hold, so the field stays at its largest value.
  __rescale_kernel_ticks(&raw, 24);
  EXPECT_EQ(raw.forward_delay, UINT32_MAX);
}

}  // namespace
