// The bridge dialog's Settings page: six spanning-tree parameters, the STP switch, the link
// state, and what Apply sends of them; the changed mark and toggle label that the pages share.
#include <cstdio>
#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "bridge.h"
#include "bridge_pages.h"
#include "bridgelib.h"
#include "config_window.h"
#include "number_field.h"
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
  // Null for the priority row, whose value lives in bridge_id instead. format_setting and
  // send_setting branch on it, so send_time is used only where this is set.
  timeval bridge_info::*time;
  time_setter send_time;
  // Text logged when the row's entry could not be made; it has to name the same member as entry.
  const char *failed_check;
  // The range that the row's text is read against, and also the source of its unit suffix and
  // tooltip.
  number_field field;
  bool field_only_with_stp;  // with STP off, any time
  const char *note;          // added to its tooltip
};

// In the order of the page, which is also the order in which Apply sends them.
const setting_row setting_rows[] = {
    {"Ageing", &bridge_config::setageing, &bridge_info::ageing_time, br_set_ageing_time,
     "bc->setageing != NULL", any_time, false,
     "How long a learned address is kept; 0 keeps every address for ever."},
    {"Bridge Priority", &bridge_config::setprio, nullptr, nullptr, "bc->setprio != NULL",
     bridge_priority_field, false, "The lowest priority of a network's bridges makes its root."},
    {"Bridge Forward Delay", &bridge_config::setfd, &bridge_info::bridge_forward_delay,
     br_set_bridge_forward_delay, "bc->setfd != NULL", forward_delay_field, true,
     "This range holds while STP is on; with STP off, any time."},
    {"GC Interval", &bridge_config::setgcint, &bridge_info::gc_interval, br_set_gc_interval,
     "bc->setgcint != NULL", any_time, false, "Recent kernels refuse to change it."},
    {"Hello Time", &bridge_config::sethello, &bridge_info::bridge_hello_time,
     br_set_bridge_hello_time, "bc->sethello != NULL", hello_time_field, false, nullptr},
    {"Max Age", &bridge_config::setmaxage, &bridge_info::bridge_max_age, br_set_bridge_max_age,
     "bc->setmaxage != NULL", max_age_field, false, nullptr},
};

// The bridge's link state, its one on-off setting here.
bool link_known(const bridge &br, int) { return br.settings.read; }
bool link_up(const bridge &br, int) { return br.settings.up; }
int send_link(bridge *br, int, bool up) { return br_set_link_up(br, up); }
const config_check_access<bridge> link_access = {link_known, link_up, send_link};

// Construction, rewriting and Apply all walk this one table, so a row added here reaches all
// three. The link_access functions ignore their int argument, as there is only one setting to tell
// apart.
const config_check_row<bridge_config> up_rows[] = {
    {"Up", &bridge_config::setup, 0,
     "Whether the bridge is up: while it is down, it passes no frames and its ports stay "
     "disabled."},
};

// The priority in decimal, as it is written everywhere; the bridge id keeps its hexadecimal.
void format_setting(char *dst, const setting_row &row, const bridge_info &info) {
  // The priority's two bytes are joined with the high one first: prio[0] = 0x80 and prio[1] = 0x00
  // give 0x80 << 8 | 0x00 = 32768. The buffer at dst must hold pontil_text_form_size bytes.
  if (row.time)
    pontil_dump_bridge_time(dst, &info, &(info.*row.time));
  else
    std::snprintf(dst, pontil_text_form_size, "%u",
                  unsigned(info.bridge_id.prio[0]) << 8 | info.bridge_id.prio[1]);
}

// Describes row.field, not what field_of chooses, so the tooltip stays the same when the STP
// switch is toggled; the note of the forward delay row tells the exception.
std::string setting_help(const setting_row &row) {
  std::string help = number_help(row.field);
  if (row.note) help += std::string(" ") + row.note;
  return help;
}

// What the row takes when Apply leaves STP on or off.
number_field field_of(const setting_row &row, bool stp) {
  // Only the Bridge Forward Delay row sets the flag: with stp false it takes any_time, with stp
  // true forward_delay_field. The other rows keep their own field either way.
  return row.field_only_with_stp && !stp ? any_time : row.field;
}

// Sends the row's value if its text is one, with the setter's result in *result.
bool send_setting(bridge *br, const setting_row &row, const number_field &field, const char *text,
                  int *result) {
  // False means that the text could not be read: nothing was sent and *result is untouched. A
  // setter that fails still gives true, with its answer in *result, so callers must look at both.
  if (row.time) {
    timeval tv{};
    if (!read_seconds(text, field, &tv)) return false;
    *result = row.send_time(br, &tv);
    return true;
  }
  int priority = 0;
  if (!read_number(text, field, &priority)) return false;
  *result = br_set_bridge_priority(br, priority);
  return true;
}

// The handler keeps bc and entry as bare pointers, so the connection must not outlive either of
// them.
void connect_changed(bridge_config *bc, QLineEdit *entry) {
  entry_on_changed(entry, property_box_handler_context(bc->property_box),
                   [bc, entry] { pontil_bridge_parameters_changed(entry, bc); });
}

void build_stp_row(bridge_config *bc, bool enabled) {
  QWidget *row = hbox_new(true, 5);
  box_pack_start(bc->settings_vbox, row, false, false, 0);
  widget_set_tooltip(row, "Whether the bridge takes part in the spanning tree protocol.");
  box_pack_start(row, label_new("STP"), true, true, 0);
  bc->setstp = toggle_button_new_with_label(config_toggle_label(enabled));
  // Set before the handlers below are connected, so that the initial state does not mark the
  // dialog as changed.
  toggle_button_set_active(bc->setstp, enabled);
  box_pack_start(row, bc->setstp, true, true, 0);
  QPushButton *toggle = bc->setstp;
  QObject *context = property_box_handler_context(bc->property_box);
  // Two handlers hang on the same signal: this one keeps the button's label in step with its
  // state, the next one marks the dialog as changed.
  toggle_button_on_toggled(toggle, context, [toggle] { pontil_toggle_togglebutton(toggle); });
  toggle_button_on_toggled(toggle, context,
                           [bc, toggle] { pontil_bridge_parameters_changed(toggle, bc); });
}

// A link state that could not be read does not count as down, so the notice appears only for a
// bridge known to be down.
bool link_down(const bridge &br) { return br.settings.read && !br.settings.up; }

// Every row from the model, or with keep_edits those the user has not changed since.
void rewrite_settings(bridge_config *bc, const bridge &br, bool keep_edits) {
  const bridge_info &info = br.info;
  // Updated even with keep_edits, since the notice holds nothing that the user could have typed.
  config_show_down_notice(bc->settings_notice, "bridge", link_down(br));
  char text[pontil_text_form_size];
  for (const setting_row &row : setting_rows) {
    if (keep_edits && entry_is_edited(bc->*row.entry)) continue;
    format_setting(text, row, info);
    entry_set_text(bc->*row.entry, text);
  }
  // Label and state are kept or rewritten together; rewriting one alone could leave a button whose
  // text contradicts its state.
  if (!keep_edits || !toggle_button_is_edited(bc->setstp)) {
    button_set_label(bc->setstp, config_toggle_label(info.stp_enabled));
    toggle_button_set_active(bc->setstp, info.stp_enabled);
  }
  config_show_check_rows(bc, up_rows, br, link_access, keep_edits);
}

}  // namespace

// Returns false on a null argument or when a row's entry could not be made. The page is appended
// as the last step, so after a failure the property box has no Settings page, though bc already
// points to the widgets built so far.
bool pontil_bridge_construct_settings_tab(bridge_config *bc, const bridge *br) {
  pontil_return_val_if_fail(bc != NULL, false);
  pontil_return_val_if_fail(br != NULL, false);
  bc->settings_vbox = vbox_new(false, 5);
  container_set_border_width(bc->settings_vbox, 10);
  bc->settings_notice = config_add_down_notice(bc->settings_vbox);
  config_show_down_notice(bc->settings_notice, "bridge", link_down(*br));
  char text[pontil_text_form_size];
  for (const setting_row &row : setting_rows) {
    format_setting(text, row, br->info);
    QLineEdit *entry =
        pontil_add_setting_box_in(bc->settings_vbox, row.label, text, number_unit_suffix(row.field),
                                  setting_help(row).c_str());
    // Stored before the test, so a row that failed leaves null in its member rather than an old
    // pointer.
    bc->*row.entry = entry;
    if (!entry) {
      pontil_log_failed_check(__FILE__, __LINE__, __func__, row.failed_check);
      return false;
    }
    // Connected once the entry already holds its first text, so filling the page does not mark the
    // dialog as changed.
    connect_changed(bc, entry);
  }
  build_stp_row(bc, br->info.stp_enabled);
  config_add_check_rows(bc, bc->settings_vbox, up_rows, *br, link_access,
                        pontil_bridge_parameters_changed);
  property_box_append_page(bc->property_box, bc->settings_vbox, "Settings");
  return true;
}

// Throws away the user's edits: each row, the STP switch and the link state are written again from
// the model. A bridge that is not found fails the check and leaves the page as it was.
void pontil_bridge_refresh_settings_tab(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bridge *br = br_find_bridge(bc->bridge_name);
  pontil_return_if_fail(br != NULL);
  rewrite_settings(bc, *br, false);
}

// Unlike the refresh, this keeps what the user has edited and takes a missing bridge as a normal
// case, in which the page stays as it is.
void pontil_bridge_follow_settings_tab(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  const bridge *br = br_find_bridge(bc->bridge_name);
  if (br) rewrite_settings(bc, *br, true);
}

// The widget is ignored; the parameter is there because config_add_check_rows is given this
// function as its handler.
void pontil_bridge_parameters_changed(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  property_box_changed(bc->property_box);
}

void pontil_toggle_togglebutton(QPushButton *widget) {
  pontil_return_if_fail(widget != NULL);
  button_set_label(widget, config_toggle_label(toggle_button_get_active(widget)));
}

// Sends only what the user has edited, the rows in table order and then the STP switch. A refusal
// or an unreadable text does not stop the rows after it; each is noted in refusals, so one Apply
// can report several.
void pontil_bridge_apply_settings_tab(bridge_config *bc, bridge *br, config_refusals *refusals) {
  pontil_return_if_fail(bc != NULL);
  pontil_return_if_fail(br != NULL);
  pontil_return_if_fail(refusals != NULL);
  // The switch as the page shows it, whether edited or not, because field_of needs it to choose
  // the range of the forward delay.
  const bool stp = toggle_button_get_active(bc->setstp);
  for (const setting_row &row : setting_rows) {
    QLineEdit *entry = bc->*row.entry;
    if (!entry_is_edited(entry)) continue;
    const std::string text = entry_get_text(entry);
    const number_field field = field_of(row, stp);
    int result = 0;
    if (send_setting(br, row, field, text.c_str(), &result))
      config_note_refusal(refusals, row.label, true, result);
    else
      refusals->unread.push_back(number_refusal(row.label, text.c_str(), field));
  }
  if (toggle_button_is_edited(bc->setstp))
    config_note_refusal(refusals, "STP", true, br_set_stp_state(br, stp ? 1 : 0));
}

// Kept apart from pontil_bridge_apply_settings_tab, so the caller decides when the link changes
// relative to the other settings.
void pontil_bridge_apply_link_state(bridge_config *bc, bridge *br, config_refusals *refusals) {
  pontil_return_if_fail(bc != NULL);
  pontil_return_if_fail(br != NULL);
  pontil_return_if_fail(refusals != NULL);
  config_apply_check_rows(refusals, bc, up_rows, br, link_access);
}
