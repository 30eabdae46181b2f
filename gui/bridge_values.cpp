// The bridge dialog's Values page: the bridge's live spanning-tree state, read-only.
#include <cstdio>
#include <variant>

#include "bridge.h"
#include "bridgelib.h"
#include "util.h"

#include "toolkit/boxes.h"
#include "toolkit/check_log.h"
#include "toolkit/property_box.h"
#include "toolkit/widgets.h"

namespace {

using bridge_field =
    std::variant<bridge_id bridge_info::*, int bridge_info::*, timeval bridge_info::*>;

struct value_row {
  const char *label;
  QLineEdit *bridge_config::*entry;
  bridge_field field;
};

const value_row value_rows[] = {
    {"Designated Root", &bridge_config::designated_root_entry, &bridge_info::designated_root},
    {"Root Port", &bridge_config::root_port_entry, &bridge_info::root_port},
    {"Max Age", &bridge_config::max_age_entry, &bridge_info::max_age},
    {"Hello Time", &bridge_config::hello_time_entry, &bridge_info::hello_time},
    {"Forward Delay", &bridge_config::forward_delay_entry, &bridge_info::forward_delay},
    {"Hello Timer", &bridge_config::hello_timer_entry, &bridge_info::hello_timer_value},
    {"Topology Change Timer", &bridge_config::topology_change_timer_entry,
     &bridge_info::topology_change_timer_value},
    {"TCN Timer", &bridge_config::tcn_timer_entry, &bridge_info::tcn_timer_value},
    {"GC Timer", &bridge_config::gc_timer_entry, &bridge_info::gc_timer_value},
    {"Path Cost", &bridge_config::path_cost_entry, &bridge_info::root_path_cost},
};

// Flags are bit-fields, so each row reads its own.
struct flag_row {
  const char *label;
  QLabel *bridge_config::*widget;
  bool (*is_set)(const bridge_info &info);
};

const flag_row flag_rows[] = {
    {"TOPOLOGY_CHANGE", &bridge_config::topology_change_label,
     [](const bridge_info &info) -> bool { return info.topology_change; }},
    {"TOPOLOGY_CHANGE_DETECTED", &bridge_config::topology_change_detected_label,
     [](const bridge_info &info) -> bool { return info.topology_change_detected; }},
};

constexpr int text_size = 64;

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

void format_value(char *dst, const bridge_field &field, const bridge_info &info) {
  std::visit(overloaded{
                 [&](bridge_id bridge_info::*m) { pontil_dump_bridge_id(dst, &(info.*m)); },
                 [&](int bridge_info::*m) { std::snprintf(dst, text_size, "%i", info.*m); },
                 [&](timeval bridge_info::*m) { pontil_dump_bridge_time(dst, &info, &(info.*m)); },
             },
             field);
}

const char *flag_text(bool set) { return set ? "enabled" : "disabled"; }

}  // namespace

void pontil_bridge_construct_value_tab(bridge_config *bc, const bridge *br) {
  pontil_return_if_fail(bc != NULL);
  pontil_return_if_fail(br != NULL);
  bc->values_vbox = vbox_new(true, 5);
  container_set_border_width(bc->values_vbox, 10);
  char text[text_size];
  for (const value_row &row : value_rows) {
    format_value(text, row.field, br->info);
    bc->*row.entry = pontil_add_value_box(bc->values_vbox, row.label, text);
  }
  for (const flag_row &row : flag_rows)
    bc->*row.widget =
        pontil_add_value_label(bc->values_vbox, row.label, flag_text(row.is_set(br->info)));
  property_box_append_page(bc->property_box, bc->values_vbox, "Values");
}

void pontil_bridge_refresh_value_tab(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bridge *br = br_find_bridge(bc->bridge_name);
  pontil_return_if_fail(br != NULL);
  char text[text_size];
  for (const value_row &row : value_rows) {
    format_value(text, row.field, br->info);
    entry_set_text(bc->*row.entry, text);
  }
  for (const flag_row &row : flag_rows)
    label_set_text(bc->*row.widget, flag_text(row.is_set(br->info)));
}
