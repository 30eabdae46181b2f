// Display utilities: text forms of bridge values, labelled rows, stock buttons, error reports.
#include "util.h"

#include <grp.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QScreen>

#include "toolkit/boxes.h"
#include "toolkit/check_log.h"
#include "toolkit/column_list.h"
#include "toolkit/error_report.h"
#include "toolkit/stock_icons.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace {

constexpr size_t error_message_size = 256;
constexpr int setting_max_length = 16;
constexpr int stock_button_icon_size = 18;
constexpr int unit_spacing = 4;

constexpr long long nanoseconds_per_second = 1000000000;

// Whole seconds of a number, truncated toward zero and kept inside 32 bits.
int32_t whole_seconds(long double seconds, bool *in_range) {
  *in_range = seconds > std::numeric_limits<int32_t>::min() - 1.0L &&
              seconds < std::numeric_limits<int32_t>::max() + 1.0L;
  if (std::isnan(seconds)) return 0;
  if (!*in_range)
    return seconds < 0 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  return int32_t(seconds);
}

// Microseconds of a fraction as its decimal text states them: the nearest nanosecond
// undoes the binary representation error, and then the digits below a microsecond go.
int32_t fraction_microseconds(long double fraction) {
  long long ns = std::llround(fraction * nanoseconds_per_second);
  if (ns >= nanoseconds_per_second) ns = nanoseconds_per_second - 1;
  if (ns <= -nanoseconds_per_second) ns = -(nanoseconds_per_second - 1);
  return int32_t(ns / 1000);
}

// The value with its unit after it, or the value alone without a unit.
QWidget *value_in_unit(QWidget *value, const char *unit) {
  if (!unit || !*unit) return value;
  QWidget *both = hbox_new(false, unit_spacing);
  box_pack_start(both, value, true, true, 0);
  box_pack_start(both, label_new(unit), false, false, 0);
  return both;
}

// One row of name and value in equal halves, packed after the rows before it; help, where
// given, is the whole row's tooltip.
template <class Value>
Value *add_row(QWidget *box, int spacing, bool row_expands, const char *name, bool name_fills,
               Value *value, const char *unit = nullptr, const char *help = nullptr) {
  QWidget *row = hbox_new(true, spacing);
  box_pack_start(box, row, row_expands, row_expands, 0);
  box_pack_start(row, label_new(name), name_fills, name_fills, 0);
  box_pack_start(row, value_in_unit(value, unit), true, true, 0);
  if (help) widget_set_tooltip(row, help);
  widget_show(row);
  return value;
}

QLineEdit *new_setting_entry(const char *value) {
  QLineEdit *entry = entry_new(value, true);
  entry_set_max_length(entry, setting_max_length);
  return entry;
}

}  // namespace

void pontil_dump_timer(char *dst, const struct timeval *tv) {
  pontil_return_if_fail(tv != NULL);
  pontil_return_if_fail(dst != NULL);
  std::snprintf(dst, pontil_text_form_size, "%i.%.2i", int32_t(tv->tv_sec),
                int32_t(tv->tv_usec) / 10000);
}

void pontil_dump_bridge_time(char *dst, const bridge_info *info, const struct timeval *tv) {
  pontil_return_if_fail(info != NULL);
  pontil_return_if_fail(tv != NULL);
  pontil_return_if_fail(dst != NULL);
  // Raw ticks of an unknown rate are no time at all; a number here would be sent back.
  if (!br_time_known(info, tv))
    std::snprintf(dst, pontil_text_form_size, "%s", "unknown");
  else
    pontil_dump_timer(dst, tv);
}

void pontil_dump_timeval(struct timeval *tv, const char *tempstring) {
  pontil_return_if_fail(tv != NULL);
  pontil_return_if_fail(tempstring != NULL);
  // A long double holds every hundredth of any 32-bit count of seconds to well below a
  // nanosecond; a double would blur the hundredths above about 2^23 seconds.
  long double seconds = 0;
  std::sscanf(tempstring, "%Lf", &seconds);
  bool in_range = false;
  const int32_t sec = whole_seconds(seconds, &in_range);
  tv->tv_sec = sec;
  tv->tv_usec = in_range ? fraction_microseconds(seconds - sec) : 0;
}

void pontil_dump_bridge_id(char *dst, const bridge_id *x) {
  pontil_return_if_fail(x != NULL);
  pontil_return_if_fail(dst != NULL);
  std::snprintf(dst, pontil_text_form_size, "%.2x%.2x.%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", x->prio[0],
                x->prio[1], x->addr[0], x->addr[1], x->addr[2], x->addr[3], x->addr[4], x->addr[5]);
}

void pontil_dump_bridge_prio(char *dst, const bridge_id *x) {
  pontil_return_if_fail(x != NULL);
  pontil_return_if_fail(dst != NULL);
  std::snprintf(dst, pontil_text_form_size, "%.2x%.2x", x->prio[0], x->prio[1]);
}

QLineEdit *pontil_add_value_box(QWidget *box, const char *name, const char *value) {
  pontil_return_val_if_fail(box != NULL, nullptr);
  pontil_return_val_if_fail(name != NULL, nullptr);
  pontil_return_val_if_fail(value != NULL, nullptr);
  return add_row(box, 1, true, name, true, entry_new(value, false));
}

QLineEdit *pontil_add_value_box_in(QWidget *box, const char *name, const char *value,
                                   const char *unit) {
  pontil_return_val_if_fail(box != NULL, nullptr);
  pontil_return_val_if_fail(name != NULL, nullptr);
  pontil_return_val_if_fail(value != NULL, nullptr);
  return add_row(box, 1, true, name, true, entry_new(value, false), unit);
}

QLabel *pontil_add_value_label(QWidget *box, const char *name, const char *value) {
  pontil_return_val_if_fail(box != NULL, nullptr);
  pontil_return_val_if_fail(name != NULL, nullptr);
  pontil_return_val_if_fail(value != NULL, nullptr);
  return add_row(box, 1, true, name, false, label_new(value));
}

QLineEdit *pontil_add_setting_box(QWidget *box, const char *name, const char *value) {
  pontil_return_val_if_fail(box != NULL, nullptr);
  pontil_return_val_if_fail(name != NULL, nullptr);
  pontil_return_val_if_fail(value != NULL, nullptr);
  return add_row(box, 5, false, name, true, new_setting_entry(value));
}

QLineEdit *pontil_add_setting_box_in(QWidget *box, const char *name, const char *value,
                                     const char *unit, const char *help) {
  pontil_return_val_if_fail(box != NULL, nullptr);
  pontil_return_val_if_fail(name != NULL, nullptr);
  pontil_return_val_if_fail(value != NULL, nullptr);
  return add_row(box, 5, false, name, true, new_setting_entry(value), unit, help);
}

QPushButton *pontil_gnome_stock_button(const char *icon, const char *text) {
  pontil_return_val_if_fail(icon != NULL, nullptr);
  pontil_return_val_if_fail(text != NULL, nullptr);
  return stock_button_new(icon, text, stock_button_icon_size);
}

int pontil_get_selected_row(const std::vector<int> &rows) {
  const int *selection = rows.empty() ? nullptr : &rows.front();
  pontil_return_val_if_fail(selection != NULL, -1);
  return *selection;
}

void pontil_refill_keeping_selection(QTreeWidget *list, const std::function<void()> &refill) {
  const std::vector<int> selection = clist_selection(list);
  std::string selected;
  const bool had = !selection.empty() && clist_get_row_data(list, selection.front(), &selected);
  refill();
  if (!had) return;
  std::string data;
  for (int row = 0; row < clist_row_count(list); ++row)
    if (clist_get_row_data(list, row, &data) && data == selected)
      return clist_select_row(list, row);
}

namespace {

struct name_byte_rule {
  bool (*breaks)(unsigned char byte);
  const char *rule;
};

// The kernel takes no name with a byte that its isspace() knows, and its ctype is Latin-1:
// 0xa0, the no-break space there, is white space too, and it ends UTF-8 characters such as
// U+00A0 and U+00E0.
const name_byte_rule name_byte_rules[] = {
    {[](unsigned char c) { return c == '/'; }, "An interface name cannot contain '/'."},
    {[](unsigned char c) { return c == ':'; }, "An interface name cannot contain ':'."},
    {[](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); },
     "An interface name cannot contain spaces or other white space."},
    {[](unsigned char c) { return c == 0xa0; },
     "An interface name cannot contain the byte 0xa0, which the kernel takes for white space "
     "(it ends characters such as \u00e0 and the no-break space)."},
};

}  // namespace

const char *pontil_interface_name_fault(const char *name) {
  pontil_return_val_if_fail(name != NULL, nullptr);
  if (!*name) return "An interface name cannot be empty.";
  // IFNAMSIZ with the NUL.
  if (std::strlen(name) > IFNAMSIZ - 1) return "An interface name has at most 15 bytes.";
  if (!std::strcmp(name, ".") || !std::strcmp(name, ".."))
    return "An interface name cannot be '.' or '..'.";
  for (const char *c = name; *c; ++c)
    for (const name_byte_rule &rule : name_byte_rules)
      if (rule.breaks(static_cast<unsigned char>(*c))) return rule.rule;
  return nullptr;
}

namespace {

// A process that holds the capability sends its changes itself: a refusal then is no matter of
// the helper's group.
bool holds_net_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  return syscall(SYS_capget, &header, data) == 0 &&
         (data[0].effective & (1u << CAP_NET_ADMIN)) != 0;
}

bool in_group(gid_t group) {
  if (getegid() == group) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(size_t(count), 0);
  const int got = getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.end();
}

}  // namespace

std::string pontil_privilege_hint(int error, const char *words) {
  if (error != EPERM || (words && *words) || holds_net_admin()) return "";
  const struct group *helper_group = getgrnam(PONTIL_HELPER_GROUP);
  if (helper_group && in_group(helper_group->gr_gid)) return "";
  return "You are not in the group '" PONTIL_HELPER_GROUP
         "', whose members may change bridges: PRIVILEGES in pontil(1) says how to join it.";
}

int pontil_dump_error(QWidget *gnomeapp, const char *fmt, ...) {
  pontil_return_val_if_fail(gnomeapp != NULL, -1);
  char message[error_message_size];
  va_list args;
  va_start(args, fmt);
  const int formatted = std::vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  if (formatted < 0) message[0] = '\0';
  app_error(gnomeapp, message);
  return int(std::strlen(message));
}

void pontil_perror(QWidget *gnomeapp, const char *s) {
  // Before the checks: logging a failed check may itself change errno.
  const int failure = errno;
  pontil_return_if_fail(s != NULL);
  pontil_return_if_fail(gnomeapp != NULL);
  const char *words = br_failure_text();
  const std::string hint = pontil_privilege_hint(failure, words);
  if (*words)
    pontil_dump_error(gnomeapp, "%s: %s (%s)", s, std::strerror(failure), words);
  else if (!hint.empty())
    pontil_dump_error(gnomeapp, "%s: %s\n%s", s, std::strerror(failure), hint.c_str());
  else
    pontil_dump_error(gnomeapp, "%s: %s", s, std::strerror(failure));
}

QWidget *labelled(const char *label, QWidget *widget) {
  QWidget *row = vbox_new(false, 2);
  box_pack_start(row, label_new(label), false, false, 0);
  box_pack_start(row, widget, true, true, 0);
  return row;
}

void fit_to_screen(QWidget *window) {
  const QRect screen = window->screen()->availableGeometry();
  window->resize(std::min(window->width(), screen.width()),
                 std::min(window->height(), screen.height()));
}
