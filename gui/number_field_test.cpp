// Tables of typed texts and what the Settings rows' number fields make of them; needs no root.
#include "number_field.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// One typed text, the field it is typed into, and the time it must give. The field belongs to the
// case because the same text can pass in one field and fall outside the range of another.
struct time_case {
  const char *text;
  number_field field;
  std::optional<timeval> read;  // nothing where the text is refused
};

// The limits are tried on both sides. For any_time "4294967.29" is 429496729 ticks, exactly the
// maximum, and "4294967.3" is one tick more; for max_age_field "5.99" is 599 ticks, one below the
// minimum of 600. "999999999999999" fails earlier, on its 15 digits, before any range is looked
// at.
const time_case time_cases[] = {
    {"20", max_age_field, timeval{20, 0}},
    {"20.00", max_age_field, timeval{20, 0}},
    {" 12.5 ", max_age_field, timeval{12, 500000}},
    {"2.3", any_time, timeval{2, 300000}},
    {"0.29", any_time, timeval{0, 290000}},
    {".5", any_time, timeval{0, 500000}},
    {"7.", any_time, timeval{7, 0}},
    // Below a microsecond dropped, the range judged in the kernel's ticks.
    {"2.3456789", any_time, timeval{2, 345678}},
    {"40.009", max_age_field, timeval{40, 9000}},
    {"6", max_age_field, timeval{6, 0}},
    {"40", max_age_field, timeval{40, 0}},
    {"0", any_time, timeval{0, 0}},
    {"4294967.29", any_time, timeval{4294967, 290000}},
    {"5.99", max_age_field, std::nullopt},
    {"40.01", max_age_field, std::nullopt},
    {"10000", max_age_field, std::nullopt},
    {"4294967.3", any_time, std::nullopt},
    {"999999999999999", any_time, std::nullopt},
    {"abc", max_age_field, std::nullopt},
    {"-3", any_time, std::nullopt},
    {"+3", any_time, std::nullopt},
    {"1e3", any_time, std::nullopt},
    {"4s", any_time, std::nullopt},
    {"1,5", any_time, std::nullopt},
    {"1.5.2", any_time, std::nullopt},
    {"2 5", any_time, std::nullopt},
    {"", any_time, std::nullopt},
    {"  ", any_time, std::nullopt},
    {".", any_time, std::nullopt},
    {"nan", any_time, std::nullopt},
    {"0x10", any_time, std::nullopt},
    {"unknown", any_time, std::nullopt},
};

TEST(NumberField, ReadsTimes) {
  for (const time_case &c : time_cases) {
    // No accepted text gives -1 in either member, so a refused read that wrote to tv would show in
    // the checks below.
    timeval tv{-1, -1};
    const bool read = read_seconds(c.text, c.field, &tv);
    // An EXPECT lets the loop go on after a failure, so one run reports every failing case; the
    // quoted text tells which case it was and makes white space visible.
    EXPECT_EQ(read, c.read.has_value()) << "'" << c.text << "'";
    // For a refused text the expected time is the starting value itself, so the same two
    // comparisons cover both outcomes.
    const timeval expected = c.read.value_or(timeval{-1, -1});
    EXPECT_EQ(tv.tv_sec, expected.tv_sec) << "'" << c.text << "'";
    EXPECT_EQ(tv.tv_usec, expected.tv_usec) << "'" << c.text << "'";
  }
}

// The counterpart of time_case for read_number; an empty read stands for a refusal.
struct number_case {
  const char *text;
  number_field field;
  std::optional<int> read;
};

// The same digits mean different numbers by unit: "4000" in the mask field is 0x4000, or 16384,
// and "10000" there is 65536, one above the maximum. "ff00" fails in the priority field because
// without 0x it is read in decimal, where f is no digit. The text of twenty nines is stopped by
// the digit limit, before the arithmetic could overflow.
const number_case number_cases[] = {
    // The bridge priority in decimal, as every manual writes it, or in hexadecimal after 0x.
    {"4096", bridge_priority_field, 4096},
    {"32768", bridge_priority_field, 32768},
    {" 0x1000 ", bridge_priority_field, 4096},
    {"0X1000", bridge_priority_field, 4096},
    {"0xffff", bridge_priority_field, 65535},
    {"0", bridge_priority_field, 0},
    {"08", bridge_priority_field, 8},
    {"65536", bridge_priority_field, std::nullopt},
    {"0x10000", bridge_priority_field, std::nullopt},
    {"ff00", bridge_priority_field, std::nullopt},
    {"0x", bridge_priority_field, std::nullopt},
    {"0xz", bridge_priority_field, std::nullopt},
    {"4096x", bridge_priority_field, std::nullopt},
    {"-1", bridge_priority_field, std::nullopt},
    {"", bridge_priority_field, std::nullopt},
    // Port numbers: decimal only, a leading 0 is no octal.
    {"19", path_cost_field, 19},
    {"010", path_cost_field, 10},
    {"65535", path_cost_field, 65535},
    {"0", path_cost_field, std::nullopt},
    {"65536", path_cost_field, std::nullopt},
    {"0x10", path_cost_field, std::nullopt},
    {"1e3", path_cost_field, std::nullopt},
    {"4.5", path_cost_field, std::nullopt},
    {"4 5", path_cost_field, std::nullopt},
    {"63", port_priority_field, 63},
    {"0", port_priority_field, 0},
    {"64", port_priority_field, std::nullopt},
    {"128", port_priority_field, std::nullopt},
    {"99999999999999999999", port_priority_field, std::nullopt},
    // A mask: hexadecimal with or without 0x, as iproute2 writes it.
    {"0x4000", group_fwd_mask_field, 0x4000},
    {"4000", group_fwd_mask_field, 0x4000},
    {" ffff ", group_fwd_mask_field, 0xffff},
    {"0", group_fwd_mask_field, 0},
    {"0x0", group_fwd_mask_field, 0},
    {"10000", group_fwd_mask_field, std::nullopt},
    {"0x", group_fwd_mask_field, std::nullopt},
    {"x8", group_fwd_mask_field, std::nullopt},
    {"8g", group_fwd_mask_field, std::nullopt},
    {"-8", group_fwd_mask_field, std::nullopt},
    {"", group_fwd_mask_field, std::nullopt},
};

TEST(NumberField, ReadsWholeNumbers) {
  for (const number_case &c : number_cases) {
    // The value -7 lies outside the range of every field in the table, so finding it afterwards
    // proves that a refusal wrote nothing.
    int value = -7;
    EXPECT_EQ(read_number(c.text, c.field, &value), c.read.has_value()) << "'" << c.text << "'";
    EXPECT_EQ(value, c.read.value_or(-7)) << "'" << c.text << "'";
  }
}

// A field of one unit reads nothing as the other.
TEST(NumberField, KeepsToItsUnit) {
  timeval tv{};
  int value = 0;
  // Twenty seconds are 2000 ticks, which the path cost's range of 1 to 65535 would let through;
  // the unit check is what refuses the text here.
  EXPECT_FALSE(read_seconds("20", path_cost_field, &tv));
  EXPECT_FALSE(read_number("20", max_age_field, &value));
}

// The label and text go into the refusal alone; the help is made from the field by itself.
struct words_case {
  const char *label, *text;
  number_field field;
  const char *refusal, *help;
};

const words_case words_cases[] = {
    {"Max Age", "abc", max_age_field, "Max Age: 'abc' is not a time in seconds (6.00 to 40.00)",
     "A time in seconds, from 6.00 to 40.00."},
    {"Ageing", "-3", any_time, "Ageing: '-3' is not a time in seconds (0.00 to 4294967.29)",
     "A time in seconds, from 0.00 to 4294967.29."},
    {"Bridge Priority", "4096x", bridge_priority_field,
     "Bridge Priority: '4096x' is not a whole number (0 to 65535)",
     "A whole number, from 0 to 65535, in decimal or in hexadecimal after 0x."},
    {"Priority", "128", port_priority_field, "Priority: '128' is not a whole number (0 to 63)",
     "A whole number, from 0 to 63."},
    {"Group forward mask", "10000", group_fwd_mask_field,
     "Group forward mask: '10000' is not a hexadecimal number (0 to 0xffff)",
     "A hexadecimal number, from 0 to 0xffff."},
};

TEST(NumberField, SaysWhatItTakes) {
  for (const words_case &c : words_cases) {
    // Here a std::string is compared with a C string, which compares the characters.
    EXPECT_EQ(number_refusal(c.label, c.text, c.field), c.refusal);
    EXPECT_EQ(number_help(c.field), c.help);
  }
  // Both sides are C strings here, so EXPECT_STREQ is needed: EXPECT_EQ would compare the two
  // addresses.
  EXPECT_STREQ(number_unit_suffix(hello_time_field), "s");
  EXPECT_STREQ(number_unit_suffix(path_cost_field), "");
}

TEST(NumberField, WritesValuesInItsUnit) {
  // 2000 ticks are 20 whole seconds and a remainder of 0, which is still written with two digits.
  EXPECT_EQ(number_text(max_age_field, 2000), "20.00");
  // A priority is written in decimal, although its field also reads hexadecimal.
  EXPECT_EQ(number_text(bridge_priority_field, 32768), "32768");
  // Zero is the one mask written without 0x.
  EXPECT_EQ(number_text(group_fwd_mask_field, 0), "0");
  EXPECT_EQ(number_text(group_fwd_mask_field, 0x4008), "0x4008");
}

}  // namespace
