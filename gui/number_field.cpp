// Number fields of the dialogs' Settings rows: reading typed numbers, and the words about them.
#include "number_field.h"

#include <cstdio>

namespace {

// Beyond this many digits a number is out of every field's range; stopping there keeps the
// arithmetic inside 64 bits.
constexpr int most_digits = 12;

constexpr int ticks_per_second = 100;
constexpr int microseconds_per_second = 1000000;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The text without the white space around it.
std::string trimmed(const char *text) {
  // The end pointer stops just after the last character that is not white space, so spaces inside
  // stay: "2 5" keeps its space, which the digit check then refuses. A text of white space alone
  // gives an empty string.
  const char *begin = text;
  while (is_space(*begin)) ++begin;
  const char *end = begin;
  for (const char *c = begin; *c; ++c)
    if (!is_space(*c)) end = c + 1;
  return std::string(begin, end);
}

// The base decides last: 'a' is worth 10, a digit in base 16 but -1 in base 10.
int digit_value(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// Every character from from on a digit of base, at least one and at most most_digits.
bool read_digits(const std::string &text, size_t from, int base, int64_t *value) {
  // The test of from comes first, since past the end the unsigned subtraction would wrap. Twelve
  // digits stay below 2^48 in base 16, and below 10^14 once read_seconds has turned seconds into
  // ticks.
  if (from >= text.size() || text.size() - from > most_digits) return false;
  int64_t number = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const int digit = digit_value(text[i], base);
    if (digit < 0) return false;
    number = number * base + digit;
  }
  *value = number;
  return true;
}

bool in_range(int64_t value, const number_field &field) {
  return value >= field.min && value <= field.max;
}

std::string hundredths_text(int64_t ticks) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%02lld", static_cast<long long>(ticks / 100),
                static_cast<long long>(ticks % 100));
  return text;
}

const char *unit_words(const number_field &field) {
  switch (field.unit) {
    case number_unit::seconds:
      return "a time in seconds";
    case number_unit::hex:
      return "a hexadecimal number";
    default:
      return "a whole number";
  }
}

// A bare "0x" does not count as prefixed: it is then read whole, and its x is no digit in either
// base.
bool has_hex_prefix(const std::string &t) {
  return t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
}

}  // namespace

bool read_seconds(const char *text, const number_field &field, timeval *tv) {
  if (field.unit != number_unit::seconds) return false;
  const std::string t = trimmed(text);
  // Without a point, whole takes the entire text. The split is at the first point, so the second
  // one of "1.5.2" lands in the fraction and is refused there.
  const size_t point = t.find('.');
  const std::string whole = t.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : t.substr(point + 1);
  if (whole.empty() && fraction.empty()) return false;
  int64_t seconds = 0, micro = 0;
  if (!whole.empty() && !read_digits(whole, 0, 10, &seconds)) return false;
  if (!fraction.empty()) {
    // A fraction may be longer than read_digits takes, so its characters are checked here. The six
    // characters cut from it afterwards cannot fail: "5" is padded to "500000" and gives 500000
    // microseconds.
    for (char c : fraction)
      if (digit_value(c, 10) < 0) return false;
    // Digits below a microsecond are dropped.
    read_digits((fraction + "00000").substr(0, 6), 0, 10, &micro);
  }
  // The multiplication comes before the integer division, which would otherwise give 0 for every
  // fraction. "40.009" makes 4000 + 9000 * 100 / 1000000 = 4000 ticks, inside a maximum of 4000,
  // while tv keeps the 9000 microseconds.
  const int64_t ticks =
      seconds * ticks_per_second + micro * ticks_per_second / microseconds_per_second;
  if (!in_range(ticks, field)) return false;
  tv->tv_sec = seconds;
  tv->tv_usec = micro;
  return true;
}

bool read_number(const char *text, const number_field &field, int *value) {
  if (field.unit == number_unit::seconds) return false;
  const std::string t = trimmed(text);
  const bool prefixed = field.unit != number_unit::whole && has_hex_prefix(t);
  const bool hex = prefixed || field.unit == number_unit::hex;
  int64_t number = 0;
  if (!read_digits(t, prefixed ? 2 : 0, hex ? 16 : 10, &number) || !in_range(number, field))
    return false;
  *value = static_cast<int>(number);
  return true;
}

std::string number_text(const number_field &field, int64_t value) {
  if (field.unit == number_unit::seconds) return hundredths_text(value);
  if (field.unit != number_unit::hex) return std::to_string(value);
  char text[32];
  // The # flag puts 0x before a nonzero value and leaves zero as a plain "0".
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
  return text;
}

std::string number_range(const number_field &field) {
  std::string range = number_text(field, field.min);
  range += " to ";
  return range + number_text(field, field.max);
}

std::string number_refusal(const char *label, const char *text, const number_field &field) {
  return std::string(label) + ": '" + text + "' is not " + unit_words(field) + " (" +
         number_range(field) + ")";
}

std::string number_help(const number_field &field) {
  std::string help = unit_words(field);
  // Each text of unit_words begins with "a", so changing one character is enough to start the
  // sentence.
  help[0] = 'A';
  help += ", from " + number_range(field);
  if (field.unit == number_unit::priority) help += ", in decimal or in hexadecimal after 0x";
  return help + ".";
}

const char *number_unit_suffix(const number_field &field) {
  return field.unit == number_unit::seconds ? "s" : "";
}
