// The bridge dialog's Settings page: six spanning-tree parameters, the STP switch, and Apply.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>

#include "bridge.h"
#include "bridgelib.h"
#include "config_window.h"
#include "main_window.h"
#include "util.h"

#include "toolkit/boxes.h"
#include "toolkit/check_log.h"
#include "toolkit/property_box.h"
#include "toolkit/widgets.h"

namespace {

using time_setter = int (*)(bridge *, const timeval *);

// One editable row; a row without a time field is the bridge priority.
struct setting_row {
  const char *label;
  QLineEdit *bridge_config::*entry;
  timeval bridge_info::*time;
  time_setter send_time;
  const char *failed_check;
};

// In the order of the page, which is also the order in which Apply sends them.
const setting_row setting_rows[] = {
    {"Ageing", &bridge_config::setageing, &bridge_info::ageing_time, br_set_ageing_time,
     "bc->setageing != NULL"},
    {"Bridge Priority", &bridge_config::setprio, nullptr, nullptr, "bc->setprio != NULL"},
    {"Bridge Forward Delay", &bridge_config::setfd, &bridge_info::bridge_forward_delay,
     br_set_bridge_forward_delay, "bc->setfd != NULL"},
    {"GC Interval", &bridge_config::setgcint, &bridge_info::gc_interval, br_set_gc_interval,
     "bc->setgcint != NULL"},
    {"Hello Time", &bridge_config::sethello, &bridge_info::bridge_hello_time,
     br_set_bridge_hello_time, "bc->sethello != NULL"},
    {"Max Age", &bridge_config::setmaxage, &bridge_info::bridge_max_age, br_set_bridge_max_age,
     "bc->setmaxage != NULL"},
};

void format_setting(char *dst, const setting_row &row, const bridge_info &info) {
  if (row.time)
    pontil_dump_bridge_time(dst, &info, &(info.*row.time));
  else
    pontil_dump_bridge_prio(dst, &info.bridge_id);
}

// Only a plain non-negative number of seconds is sent; anything else, the text of an unknown
// time included, would reach the kernel as an arbitrary duration.
bool read_time(const char *text, timeval *tv) {
  double seconds = 0;
  if (std::sscanf(text, "%lf", &seconds) != 1) return false;
  if (!std::isfinite(seconds) || seconds < 0 || seconds > INT_MAX) return false;
  pontil_dump_timeval(tv, text);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal, as the row shows it, with an optional 0x. The kernel keeps only 16 bits of
// a priority, so a larger number is refused rather than sent as its low bits.
bool read_priority(const char *text, int *priority) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  // After 0x a digit must follow: "0x" alone is no number, and 0 would make the bridge root.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  if (hex_digit(*text) < 0) return false;
  long value = 0;
  for (; hex_digit(*text) >= 0; ++text) {
    value = value * 16 + hex_digit(*text);
    if (value > 0xffff) return false;
  }
  *priority = int(value);
  return true;
}

// The setter's result, or 0 where the text holds no value to send.
int send_setting(bridge *br, const setting_row &row, const char *text) {
  if (row.time) {
    timeval tv{};
    return read_time(text, &tv) ? row.send_time(br, &tv) : 0;
  }
  int priority = 0;
  return read_priority(text, &priority) ? br_set_bridge_priority(br, priority) : 0;
}

void connect_changed(bridge_config *bc, QLineEdit *entry) {
  entry_on_changed(entry, property_box_handler_context(bc->property_box),
                   [bc, entry] { pontil_bridge_parameters_changed(entry, bc); });
}

void build_stp_row(bridge_config *bc, bool enabled) {
  QWidget *row = hbox_new(true, 5);
  box_pack_start(bc->settings_vbox, row, false, false, 0);
  box_pack_start(row, label_new("STP"), true, true, 0);
  bc->setstp = toggle_button_new_with_label(config_toggle_label(enabled));
  toggle_button_set_active(bc->setstp, enabled);
  box_pack_start(row, bc->setstp, true, true, 0);
  QPushButton *toggle = bc->setstp;
  QObject *context = property_box_handler_context(bc->property_box);
  toggle_button_on_toggled(toggle, context, [toggle] { pontil_toggle_togglebutton(toggle); });
  toggle_button_on_toggled(toggle, context,
                           [bc, toggle] { pontil_bridge_parameters_changed(toggle, bc); });
}

// Every row from info, or with keep_edits those the user has not changed since.
void rewrite_settings(bridge_config *bc, const bridge_info &info, bool keep_edits) {
  char text[pontil_text_form_size];
  for (const setting_row &row : setting_rows) {
    if (keep_edits && entry_is_edited(bc->*row.entry)) continue;
    format_setting(text, row, info);
    entry_set_text(bc->*row.entry, text);
  }
  if (keep_edits && toggle_button_is_edited(bc->setstp)) return;
  button_set_label(bc->setstp, config_toggle_label(info.stp_enabled));
  toggle_button_set_active(bc->setstp, info.stp_enabled);
}

}  // namespace

bool pontil_bridge_construct_settings_tab(bridge_config *bc, const bridge *br) {
  pontil_return_val_if_fail(bc != NULL, false);
  pontil_return_val_if_fail(br != NULL, false);
  bc->settings_vbox = vbox_new(false, 5);
  container_set_border_width(bc->settings_vbox, 10);
  char text[pontil_text_form_size];
  for (const setting_row &row : setting_rows) {
    format_setting(text, row, br->info);
    QLineEdit *entry = pontil_add_setting_box(bc->settings_vbox, row.label, text);
    bc->*row.entry = entry;
    if (!entry) {
      pontil_log_failed_check(__FILE__, __LINE__, __func__, row.failed_check);
      return false;
    }
    connect_changed(bc, entry);
  }
  build_stp_row(bc, br->info.stp_enabled);
  property_box_append_page(bc->property_box, bc->settings_vbox, "Settings");
  return true;
}

void pontil_bridge_refresh_settings_tab(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bridge *br = br_find_bridge(bc->bridge_name);
  pontil_return_if_fail(br != NULL);
  rewrite_settings(bc, br->info, false);
}

void pontil_bridge_follow_settings_tab(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  const bridge *br = br_find_bridge(bc->bridge_name);
  if (br) rewrite_settings(bc, br->info, true);
}

void pontil_bridge_preferences_apply(QWidget *, int, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bridge *br = br_find_bridge(bc->bridge_name);
  pontil_return_if_fail(br != NULL);
  config_refusals refusals;
  char shown[pontil_text_form_size];
  for (const setting_row &row : setting_rows) {
    const QByteArray text = entry_get_text(bc->*row.entry);
    format_setting(shown, row, br->info);
    config_note_refusal(&refusals, row.label, text != shown,
                        send_setting(br, row, text.constData()));
  }
  const bool stp = toggle_button_get_active(bc->setstp);
  config_note_refusal(&refusals, "STP", stp != bool(br->info.stp_enabled),
                      br_set_stp_state(br, stp ? 1 : 0));
  QWidget *app = bc->parent->app;
  pontil_bridge_preferences_refresh(nullptr, bc);
  config_report_refusals(app, refusals);
}
