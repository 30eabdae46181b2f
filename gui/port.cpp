// The port configuration dialog: its window, its Settings and Values pages, Apply and Refresh.
#include "port.h"

#include <cstdio>
#include <iterator>
#include <string>

#include <QLineEdit>

#include "bridgelib.h"
#include "config_window.h"
#include "notifier.h"
#include "number_field.h"
#include "util.h"
#include "vlan_pages.h"
#include "windows.h"

#include "toolkit/boxes.h"
#include "toolkit/check_log.h"
#include "toolkit/property_box.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace {

// Builds a port's dialog from tables that tie a label to a record field and to the functions that
// read or send its value, so building, refilling and applying walk the same rows. Opening looks up
// the port, makes the record and its window, adds the Settings, Values and Flags pages, then
// subscribes to kernel changes. The record holds names, so later work looks the port up again.
// Apply sends the settings and then refreshes from the kernel, dropping what was typed; a kernel
// change instead refills around the user's edits.
const char record_kind[] = "port_config";

// The kernel keeps a port's priority in the top 6 bits of its id, the port number below.
constexpr int port_priority_shift = 10;

// How each kind of field reads in its row.
template <bridge_id port_info::*id>
constexpr auto id_text = config_bridge_id_text<port_info, id>;
// Pads to four hex digits: a port id of 0x8001 reads "8001" and a value of 1 reads "0001".
template <uint16_t port_info::*number>
void hex_text(char *dst, const port_info &info) {
  std::snprintf(dst, pontil_text_form_size, "%.4x", info.*number);
}
// The precision pads with zeros and cuts nothing: 100 reads "0100", 65535 stays "65535".
template <int port_info::*number>
void four_digit_text(char *dst, const port_info &info) {
  std::snprintf(dst, pontil_text_form_size, "%.4i", info.*number);
}
template <timeval port_info::*time>
void timer_text(char *dst, const port_info &info) {
  pontil_dump_timer(dst, &(info.*time));
}

using value_row = config_value_row<port_config, port_info>;

const char port_id_help[] =
    "In four hexadecimal digits: the port's priority in the top 6 bits, its number in the 10 "
    "below.";

const value_row value_rows[] = {
    {"Port ID", &port_config::port_id_entry, hex_text<&port_info::port_id>, nullptr, port_id_help},
    {"Designated Root", &port_config::designated_root_entry, id_text<&port_info::designated_root>,
     nullptr, config_bridge_id_help},
    {"Designated Bridge", &port_config::designated_bridge_entry,
     id_text<&port_info::designated_bridge>, nullptr, config_bridge_id_help},
    {"Designated Port", &port_config::designated_port_entry, hex_text<&port_info::designated_port>,
     nullptr, "The port identifier of the designated bridge's port, in four hexadecimal digits."},
    {"Message Age", &port_config::message_age_entry,
     timer_text<&port_info::message_age_timer_value>, "s"},
    {"Forward Delay", &port_config::forward_delay_entry,
     timer_text<&port_info::forward_delay_timer_value>, "s"},
    {"Designated Cost", &port_config::designated_cost_entry,
     four_digit_text<&port_info::designated_cost>},
    {"Hold Timer", &port_config::hold_timer_entry, timer_text<&port_info::hold_timer_value>, "s"},
};

const config_label_row<port_config, port_info> label_rows[] = {
    {"State", &port_config::state_label,
     [](const port_info &info) { return br_get_state_name(info.state); }},
    {"Configuration pending", &port_config::config_pending_label,
     [](const port_info &info) { return config_state_text(info.config_pending); }},
    {"Topology change acknowledged", &port_config::top_change_ack_label,
     [](const port_info &info) { return config_state_text(info.top_change_ack); }},
};

using port_setter = int (*)(port *, int);

// One number the user can edit. The entry is a pointer to member, so a single constant table
// serves several open dialogs at once.
struct setting_row {
  const char *label;
  QLineEdit *port_config::*entry;
  // Takes the number out of the port's info; it fills the entry and is also what Apply compares
  // the typed number with.
  int (*value)(const port_info &info);
  port_setter send;
  // The limits the typed text is read against; the tooltip and the refusal message are made from
  // it too.
  number_field field;
  const char *note;  // added to its tooltip
};

// The order is that of the rows on the page, of the requests on Apply and of the lines in a
// report, with Path Cost first. The priority is cut out of the port id: 0x8001 >> 10 is 32, with
// port number 1 in the bits shifted away.
const setting_row setting_rows[] = {
    {"Path Cost", &port_config::setpathcost, [](const port_info &info) { return info.path_cost; },
     br_set_path_cost, path_cost_field, "The spanning tree prefers the way of the lowest cost."},
    {"Priority", &port_config::setportprio,
     [](const port_info &info) { return info.port_id >> port_priority_shift; },
     br_set_port_priority, port_priority_field,
     "Of two ways of the same cost, the spanning tree takes the port of the lowest priority."},
};

// The port's on-off settings: its flags, numbered as br_port_flag, and its link state.
constexpr int link_state = br_port_flag_count;

// Whether the model has a value for this setting. The link state is numbered one past the last
// flag, so it must be tested before the array is indexed.
bool check_known(const port &p, int setting) {
  return p.settings.read && (setting == link_state || p.settings.reported[setting]);
}

// Says nothing about whether the value was read at all; check_known answers that.
bool check_on(const port &p, int setting) {
  return setting == link_state ? p.settings.up : p.settings.flags[setting];
}

// The cast to br_port_flag holds only because the link state has already been turned away to its
// own call.
int check_send(port *p, int setting, bool on) {
  if (setting == link_state) return br_set_port_link_up(p, on);
  return br_set_port_flag(p, br_port_flag(setting), on);
}

// The one set of functions through which the shared check-button code reads and sends both flags
// and link state; the number in a row picks between them.
const config_check_access<port> check_access = {check_known, check_on, check_send};

using check_row = config_check_row<port_config>;

// Kept apart from the flags because its button stands on the Settings page, below the two numbers.
const check_row up_rows[] = {
    {"Up", &port_config::setup, link_state,
     "Whether the port's interface is up: while it is down, the port passes no frames."},
};

// Each row names its flag by number, so a button reads and sends the right flag wherever its row
// stands. The order here is the order of the buttons on the Flags page.
const check_row flag_rows[] = {
    {"Learning", &port_config::setlearning, BR_PORT_LEARNING,
     "Learns the source addresses of the frames that come in on this port."},
    {"Unicast flood", &port_config::setunicastflood, BR_PORT_UNICAST_FLOOD,
     "Sends frames to unknown unicast addresses out of this port too."},
    {"Multicast flood", &port_config::setmcastflood, BR_PORT_MCAST_FLOOD,
     "Sends multicast frames that no group membership places out of this port too."},
    {"Broadcast flood", &port_config::setbcastflood, BR_PORT_BCAST_FLOOD,
     "Sends broadcast frames out of this port."},
    {"Hairpin", &port_config::sethairpin, BR_PORT_HAIRPIN,
     "Sends frames back out of this port when they came in on it."},
    {"Isolated", &port_config::setisolated, BR_PORT_ISOLATED,
     "Passes no frames between this port and the other isolated ports."},
    {"BPDU guard", &port_config::setbpduguard, BR_PORT_BPDU_GUARD,
     "Disables this port when a spanning-tree BPDU comes in on it."},
    {"Root block", &port_config::setrootblock, BR_PORT_ROOT_BLOCK,
     "Never lets this port become the root port."},
    {"Neighbour suppression", &port_config::setneighsuppress, BR_PORT_NEIGH_SUPPRESS,
     "Answers ARP and neighbour solicitations for known hosts instead of flooding them here."},
    {"Multicast fast leave", &port_config::setfastleave, BR_PORT_FAST_LEAVE,
     "Stops sending a group out of this port as soon as a host here leaves it."},
    {"Multicast to unicast", &port_config::setmcasttoucast, BR_PORT_MCAST_TO_UCAST,
     "Sends multicast out of this port as one unicast copy for each member host."},
};
// A flag added to br_port_flag without a row here stops the build. Only the count is compared, so
// a flag listed twice in place of another would pass.
static_assert(std::size(flag_rows) == br_port_flag_count);

const config_window_handlers<port_config> handlers = {
    pontil_port_preferences_refresh,
    pontil_port_preferences_apply,
    pontil_port_preferences_delete,
    pontil_port_preferences_delete_event,
};

// The port of this dialog, looked up again: any refresh may have rebuilt every record.
port *find_port(const port_config *pc) {
  // A bridge or port that is gone counts as a failed check here and is logged, unlike in
  // present_port. Callers must stop on nullptr and must not keep the result across a refresh.
  bridge *br = br_find_bridge(pc->bridge_name);
  pontil_return_val_if_fail(br != NULL, nullptr);
  port *p = br_find_port(br, pc->port_name);
  pontil_return_val_if_fail(p != NULL, nullptr);
  return p;
}

// Copies both names into the record, so the caller's strings need not outlive the call. A name is
// cut at 63 characters, well above the 15 Linux allows an interface.
port_config *new_port_config(const char *port_name, const char *bridge_name, main_app *parent) {
  auto *pc = config_record_new<port_config>();
  pc->parent = parent;
  std::snprintf(pc->port_name, sizeof pc->port_name, "%s", port_name);
  std::snprintf(pc->bridge_name, sizeof pc->bridge_name, "%s", bridge_name);
  return pc;
}

void open_window(port_config *pc) {
  // Two names of 63 characters and the 35 characters of fixed text make 161, so the title fits.
  char title[192];
  std::snprintf(title, sizeof title, "Bridge [%s] - Port [%s] - Configuration", pc->bridge_name,
                pc->port_name);
  // The pages are added to pc->property_box, so this has to come before any of the page builders.
  config_window_open(pc, record_kind, title, handlers);
}

// A setting's number as its entry shows it.
void setting_text(char *dst, const setting_row &row, const port_info &info) {
  std::snprintf(dst, pontil_text_form_size, "%i", row.value(info));
}

bool link_down(const port &p) { return p.settings.read && !p.settings.up; }

void build_settings_page(port_config *pc, const port &p) {
  pc->settings_vbox = vbox_new(false, 5);
  container_set_border_width(pc->settings_vbox, 10);
  pc->settings_notice = config_add_down_notice(pc->settings_vbox);
  config_show_down_notice(pc->settings_notice, "port", link_down(p));
  char text[pontil_text_form_size];
  for (const setting_row &row : setting_rows) {
    setting_text(text, row, p.info);
    const std::string help = number_help(row.field) + " " + row.note;
    QLineEdit *entry =
        pontil_add_setting_box_in(pc->settings_vbox, row.label, text, "", help.c_str());
    pc->*row.entry = entry;
    entry_on_changed(entry, property_box_handler_context(pc->property_box),
                     [pc, entry] { pontil_port_parameters_changed(entry, pc); });
  }
  config_add_check_rows(pc, pc->settings_vbox, up_rows, p, check_access,
                        pontil_port_parameters_changed);
  property_box_append_page(pc->property_box, pc->settings_vbox, "Settings");
}

void build_flags_page(port_config *pc, const port &p) {
  pc->flags_vbox = vbox_new(false, 5);
  container_set_border_width(pc->flags_vbox, 10);
  config_add_check_rows(pc, pc->flags_vbox, flag_rows, p, check_access,
                        pontil_port_parameters_changed);
  property_box_append_page(pc->property_box, pc->flags_vbox, "Flags");
}

// The settings of both pages from the model, or with keep_edits those the user has not
// changed since.
void set_settings(port_config *pc, const port &p, bool keep_edits) {
  config_show_down_notice(pc->settings_notice, "port", link_down(p));
  char text[pontil_text_form_size];
  for (const setting_row &row : setting_rows) {
    if (keep_edits && entry_is_edited(pc->*row.entry)) continue;
    setting_text(text, row, p.info);
    entry_set_text(pc->*row.entry, text);
  }
  config_show_check_rows(pc, up_rows, p, check_access, keep_edits);
  config_show_check_rows(pc, flag_rows, p, check_access, keep_edits);
}

// A dialog whose bridge or port is gone says so, keeps what it showed and takes no Apply; it is
// itself again once the port is back on a bridge of that name.
void show_presence(port_config *pc, const bridge *br, const port *p) {
  // Stays empty while the port is there, and passing it on empty takes an earlier notice away. The
  // longest text, with two names of 63 characters, is 159 characters.
  char notice[192] = "";
  if (!br)
    std::snprintf(notice, sizeof notice, "Bridge '%s' no longer exists", pc->bridge_name);
  else if (!p)
    std::snprintf(notice, sizeof notice, "Port '%s' is no longer on bridge '%s'", pc->port_name,
                  pc->bridge_name);
  property_box_set_notice(pc->property_box, notice);
  // Rests on the port alone, since present_port gives no port when the bridge is missing.
  property_box_set_applicable(pc->property_box, p != nullptr);
}

// Looked up without a word in the log: a port that is gone is no failed check here.
port *present_port(const port_config *pc, bridge **br) {
  *br = br_find_bridge(pc->bridge_name);
  return *br ? br_find_port(*br, pc->port_name) : nullptr;
}

// After the kernel's changes both pages follow the model, but for the settings the user is
// editing; the changed mark stays as it was.
void follow_kernel(void *data, refresh_scope) {
  auto *pc = static_cast<port_config *>(data);
  bridge *br = nullptr;
  const port *p = present_port(pc, &br);
  show_presence(pc, br, p);
  // Leaves before any row is touched, so the last known values stay readable under the notice.
  if (!p) return;
  // Read before the refill, whose changed handlers would otherwise turn Apply on without an edit
  // by the user.
  const bool modified = property_box_is_modified(pc->property_box);
  config_set_rows(pc, value_rows, p->info);
  config_set_rows(pc, label_rows, p->info);
  set_settings(pc, *p, true);
  property_box_set_modified(pc->property_box, modified);
}

// The port read again where the kernel may not have told its changes (it tells none of a link
// that is down), and the pages rewritten from it but for what the user is editing. Reads no
// record anew but the port's, so that every view's pointers stay good.
void read_afresh(port_config *pc) {
  bridge *br = nullptr;
  port *p = present_port(pc, &br);
  if (!p) return;
  br_read_port_info(p);  // its settings too, from the same link message
  follow_kernel(pc, refresh_scope::record_views);
}

// While the Values page is shown its timers tick: the port is read once a second, since the
// kernel tells no timer's running.
int tick_values(void *data) {
  auto *pc = static_cast<port_config *>(data);
  bridge *br = nullptr;
  if (port *p = present_port(pc, &br)) {
    br_read_port_info(p);
    config_set_rows(pc, value_rows, p->info);
    config_set_rows(pc, label_rows, p->info);
  }
  return true;
}

void follow_the_kernel(port_config *pc) {
  pontil_subscribe_view(refresh_scope::kernel_changes, follow_kernel, pc);
  property_box_on_switch_page(pc->property_box, property_box_handler_context(pc->property_box),
                              [pc](QWidget *) { read_afresh(pc); });
  config_tick_while_shown(pc->property_box, pc->values_vbox, tick_values, pc);
  widget_on_destroy(pc->property_box, [pc] { pontil_unsubscribe_view(follow_kernel, pc); });
}

void build_values_page(port_config *pc, const port_info &info) {
  pc->values_vbox = vbox_new(false, 5);
  container_set_border_width(pc->values_vbox, 10);
  config_add_rows(pc, pc->values_vbox, value_rows, info);
  config_add_rows(pc, pc->values_vbox, label_rows, info);
  pontil_port_construct_stp_counters(pc);
  property_box_append_page(pc->property_box, pc->values_vbox, "Values");
}

}  // namespace

void pontil_port_preferences(const char *port_name, const char *bridge_name, main_app *parent) {
  pontil_return_if_fail(parent != NULL);
  pontil_return_if_fail(port_name != NULL);
  pontil_return_if_fail(bridge_name != NULL);
  bridge *br = br_find_bridge(bridge_name);
  if (!br) {
    pontil_dump_error(pontil_app_window(parent), "Can't find bridge '%s'.", bridge_name);
    return;
  }
  port *p = br_find_port(br, port_name);
  if (!p) {
    pontil_dump_error(pontil_app_window(parent), "Can't find port '%s'.", port_name);
    return;
  }
  br_read_port_info(p);
  br_read_link_settings();
  port_config *pc = new_port_config(port_name, bridge_name, parent);
  open_window(pc);
  build_settings_page(pc, *p);
  build_values_page(pc, p->info);
  build_flags_page(pc, *p);
  pontil_port_construct_vlans_tab(pc);
  widget_show(pc->property_box);
  follow_the_kernel(pc);
}

port_config *pontil_port_config_of(QWidget *property_box) {
  return config_window_record<port_config>(property_box, record_kind);
}

void pontil_port_parameters_changed(QWidget *, port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  property_box_changed(pc->property_box);
}

// Sends what the user changed, and only that, over what the kernel holds now: another tool may
// have changed the rest since it was shown.
void pontil_port_preferences_apply(QWidget *, int, port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  port *p = find_port(pc);
  if (!p) return;
  read_afresh(pc);
  config_refusals refusals;
  for (const setting_row &row : setting_rows) {
    QLineEdit *entry = pc->*row.entry;
    if (!entry_is_edited(entry)) continue;
    const std::string text = entry_get_text(entry);
    int value = 0;
    if (read_number(text.c_str(), row.field, &value))
      config_note_refusal(&refusals, row.label, true, row.send(p, value));
    else
      refusals.unread.push_back(number_refusal(row.label, text.c_str(), row.field));
  }
  config_apply_check_rows(&refusals, pc, flag_rows, p, check_access);
  config_apply_check_rows(&refusals, pc, up_rows, p, check_access);
  pontil_port_preferences_refresh(nullptr, pc);
  config_report_refusals(pc->property_box, refusals);
}

void pontil_port_preferences_refresh(QWidget *, port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  pontil_refresh_views(refresh_scope::record_views);
  bridge *br = nullptr;
  const port *p = present_port(pc, &br);
  show_presence(pc, br, p);
  pontil_port_refresh_value_tab(pc);
  pontil_port_refresh_settings_tab(pc);
  pontil_port_refresh_vlans_tab(pc);
  // Refilling the settings marked the box changed; what it shows now is the kernel's.
  property_box_set_modified(pc->property_box, false);
}

// pc must not be used after this returns, by the caller either.
void pontil_port_preferences_delete(QWidget *widget, port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  pontil_return_if_fail(widget != NULL);
  // Frees pc along with the window.
  config_window_destroy(widget);
}

void pontil_port_preferences_delete_event(QWidget *widget, QCloseEvent *, port_config *pc) {
  pontil_port_preferences_delete(widget, pc);
}

void pontil_port_refresh_value_tab(port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  const port *p = find_port(pc);
  if (!p) return;
  config_set_rows(pc, value_rows, p->info);
  config_set_rows(pc, label_rows, p->info);
  pontil_port_refresh_stp_counters(pc);
}

// Overwrites the user's edits too, which is why kernel changes go through follow_kernel and not
// through here.
void pontil_port_refresh_settings_tab(port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  const port *p = find_port(pc);
  if (!p) return;
  set_settings(pc, *p, false);
}
