// The port configuration dialog: its window, its Settings and Values pages, Apply and Refresh.
#include "port.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "bridgelib.h"
#include "main_window.h"
#include "notifier.h"
#include "util.h"

#include "toolkit/boxes.h"
#include "toolkit/check_log.h"
#include "toolkit/property_box.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace {

const char record_kind[] = "port_config";
constexpr int text_size = 64;

// The kernel keeps a port's priority in the top 6 bits of its id, the port number below.
constexpr int port_priority_shift = 10;

using port_field = std::variant<bridge_id port_info::*, uint16_t port_info::*, int port_info::*,
                                timeval port_info::*>;

struct value_row {
  const char *label;
  QLineEdit *port_config::*entry;
  port_field field;
};

const value_row value_rows[] = {
    {"Port ID", &port_config::port_id_entry, &port_info::port_id},
    {"Designated Root", &port_config::designated_root_entry, &port_info::designated_root},
    {"Designated Bridge", &port_config::designated_bridge_entry, &port_info::designated_bridge},
    {"Designated Port", &port_config::designated_port_entry, &port_info::designated_port},
    {"Message Age", &port_config::message_age_entry, &port_info::message_age_timer_value},
    {"Forward Delay", &port_config::forward_delay_entry, &port_info::forward_delay_timer_value},
    {"Designated Cost", &port_config::designated_cost_entry, &port_info::designated_cost},
    {"Hold Timer", &port_config::hold_timer_entry, &port_info::hold_timer_value},
};

struct label_row {
  const char *label;
  QLabel *port_config::*widget;
  const char *(*text)(const port_info &info);
};

const char *flag_text(bool set) { return set ? "enabled" : "disabled"; }

const label_row label_rows[] = {
    {"State", &port_config::state_label,
     [](const port_info &info) { return br_get_state_name(info.state); }},
    {"CONFIG_PENDING", &port_config::config_pending_label,
     [](const port_info &info) { return flag_text(info.config_pending); }},
    {"TOPOLOGY_CHANGE_ACK", &port_config::top_change_ack_label,
     [](const port_info &info) { return flag_text(info.top_change_ack); }},
};

using port_setter = int (*)(port *, int);

struct setting_row {
  const char *label;
  QLineEdit *port_config::*entry;
  int (*value)(const port_info &info);
  port_setter send;
};

const setting_row setting_rows[] = {
    {"Path Cost", &port_config::setpathcost, [](const port_info &info) { return info.path_cost; },
     br_set_path_cost},
    {"Priority", &port_config::setportprio,
     [](const port_info &info) { return info.port_id >> port_priority_shift; },
     br_set_port_priority},
};

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

void format_value(char *dst, const port_field &field, const port_info &info) {
  std::visit(overloaded{
                 [&](bridge_id port_info::*m) { pontil_dump_bridge_id(dst, &(info.*m)); },
                 [&](uint16_t port_info::*m) { std::snprintf(dst, text_size, "%.4x", info.*m); },
                 [&](int port_info::*m) { std::snprintf(dst, text_size, "%.4i", info.*m); },
                 [&](timeval port_info::*m) { pontil_dump_timer(dst, &(info.*m)); },
             },
             field);
}

// "0x" without a hexadecimal digit after it: strtol reads the 0 alone, but no number is typed.
bool bare_hex_prefix(const char *text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  if (*text == '+' || *text == '-') ++text;
  return text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
         !std::isxdigit(static_cast<unsigned char>(text[2]));
}

// A C integer literal, as "%i" reads it; a text without a number, or one beyond an int, is
// not a value at all and is not sent. The bridge layer refuses a negative one.
bool read_integer(const char *text, int *value) {
  if (bare_hex_prefix(text)) return false;
  char *end = nullptr;
  errno = 0;
  long number = std::strtol(text, &end, 0);
  if (end == text || errno == ERANGE || number < INT_MIN || number > INT_MAX) return false;
  *value = int(number);
  return true;
}

// The port of this dialog, looked up again: any refresh may have rebuilt every record.
port *find_port(const port_config *pc) {
  bridge *br = br_find_bridge(pc->bridge_name);
  pontil_return_val_if_fail(br != NULL, nullptr);
  port *p = br_find_port(br, pc->port_name);
  pontil_return_val_if_fail(p != NULL, nullptr);
  return p;
}

port_config *new_port_config(const char *port_name, const char *bridge_name, main_app *parent) {
  auto *pc = static_cast<port_config *>(std::calloc(1, sizeof(port_config)));
  if (!pc) std::abort();
  pc->parent = parent;
  std::snprintf(pc->port_name, sizeof pc->port_name, "%s", port_name);
  std::snprintf(pc->bridge_name, sizeof pc->bridge_name, "%s", bridge_name);
  return pc;
}

void make_window(port_config *pc) {
  QWidget *box = property_box_new();
  pc->property_box = box;
  property_box_adopt_record(box, pc, record_kind);
  QPushButton *refresh = property_box_append_button(box, "Refresh", "Refresh");
  button_on_clicked(refresh, property_box_handler_context(box),
                    [pc, refresh] { pontil_port_preferences_refresh(refresh, pc); });
  char title[192];
  std::snprintf(title, sizeof title, "Bridge [%s] - Port [%s] - Configuration", pc->bridge_name,
                pc->port_name);
  window_set_title(box, title);
  property_box_on_delete_event(box, [pc](QWidget *w, QCloseEvent *event) {
    pontil_port_preferences_delete_event(w, event, pc);
  });
  property_box_on_close(box, [pc](QWidget *w) { pontil_port_preferences_delete(w, pc); });
  property_box_on_apply(box,
                        [pc](QWidget *w, int page) { pontil_port_preferences_apply(w, page, pc); });
}

// A setting's number as its entry shows it.
void setting_text(char *dst, const setting_row &row, const port_info &info) {
  std::snprintf(dst, text_size, "%i", row.value(info));
}

void build_settings_page(port_config *pc, const port_info &info) {
  pc->settings_vbox = vbox_new(false, 5);
  container_set_border_width(pc->settings_vbox, 10);
  char text[text_size];
  for (const setting_row &row : setting_rows) {
    setting_text(text, row, info);
    QLineEdit *entry = pontil_add_setting_box(pc->settings_vbox, row.label, text);
    pc->*row.entry = entry;
    entry_on_changed(entry, property_box_handler_context(pc->property_box),
                     [pc, entry] { pontil_port_parameters_changed(entry, pc); });
  }
  property_box_append_page(pc->property_box, pc->settings_vbox, "Settings");
}

void build_values_page(port_config *pc, const port_info &info) {
  pc->values_vbox = vbox_new(false, 5);
  container_set_border_width(pc->values_vbox, 10);
  char text[text_size];
  for (const value_row &row : value_rows) {
    format_value(text, row.field, info);
    pc->*row.entry = pontil_add_value_box(pc->values_vbox, row.label, text);
  }
  for (const label_row &row : label_rows)
    pc->*row.widget = pontil_add_value_label(pc->values_vbox, row.label, row.text(info));
  property_box_append_page(pc->property_box, pc->values_vbox, "Values");
}

}  // namespace

void pontil_port_preferences(const char *port_name, const char *bridge_name, main_app *parent) {
  pontil_return_if_fail(parent != NULL);
  pontil_return_if_fail(port_name != NULL);
  pontil_return_if_fail(bridge_name != NULL);
  bridge *br = br_find_bridge(bridge_name);
  if (!br) {
    pontil_dump_error(parent->app, "Can't find bridge '%s'.", bridge_name);
    return;
  }
  port *p = br_find_port(br, port_name);
  if (!p) {
    pontil_dump_error(parent->app, "Can't find port '%s'.", port_name);
    return;
  }
  port_config *pc = new_port_config(port_name, bridge_name, parent);
  make_window(pc);
  build_settings_page(pc, p->info);
  build_values_page(pc, p->info);
  widget_show(pc->property_box);
}

port_config *pontil_port_config_of(QWidget *property_box) {
  return static_cast<port_config *>(property_box_record(property_box, record_kind));
}

void pontil_port_parameters_changed(QWidget *, port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  property_box_changed(pc->property_box);
}

void pontil_port_preferences_apply(QWidget *, int, port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  port *p = find_port(pc);
  if (!p) return;
  for (const setting_row &row : setting_rows) {
    int value = 0;
    if (read_integer(entry_get_text(pc->*row.entry).constData(), &value)) row.send(p, value);
  }
  pontil_port_preferences_refresh(nullptr, pc);
}

void pontil_port_preferences_refresh(QWidget *, port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  pontil_refresh_views(refresh_scope::record_views);
  pontil_port_refresh_value_tab(pc);
  pontil_port_refresh_settings_tab(pc);
  // Refilling the settings marked the box changed; what it shows now is the kernel's.
  property_box_set_modified(pc->property_box, false);
}

void pontil_port_preferences_delete(QWidget *widget, port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  pontil_return_if_fail(widget != NULL);
  // Frees pc along with the window.
  property_box_destroy(widget);
}

void pontil_port_preferences_delete_event(QWidget *widget, QCloseEvent *, port_config *pc) {
  pontil_port_preferences_delete(widget, pc);
}

void pontil_port_refresh_value_tab(port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  const port *p = find_port(pc);
  if (!p) return;
  char text[text_size];
  for (const value_row &row : value_rows) {
    format_value(text, row.field, p->info);
    entry_set_text(pc->*row.entry, text);
  }
  for (const label_row &row : label_rows) label_set_text(pc->*row.widget, row.text(p->info));
}

void pontil_port_refresh_settings_tab(port_config *pc) {
  pontil_return_if_fail(pc != NULL);
  const port *p = find_port(pc);
  if (!p) return;
  char text[text_size];
  for (const setting_row &row : setting_rows) {
    setting_text(text, row, p->info);
    entry_set_text(pc->*row.entry, text);
  }
}
