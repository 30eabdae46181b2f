// The bridge dialog's Values page: the bridge's live spanning-tree state and whether it
// filters by VLAN, read-only.
#include <cstdio>

#include "bridge.h"
#include "bridge_pages.h"
#include "bridgelib.h"
#include "config_window.h"
#include "util.h"

#include "toolkit/boxes.h"
#include "toolkit/check_log.h"
#include "toolkit/property_box.h"

namespace {

// How each kind of field reads in its row.
template <bridge_id bridge_info::*id>
constexpr auto id_text = config_bridge_id_text<bridge_info, id>;
// The member is a template argument, so that each row gets a plain function of its own with the
// one signature that the table holds. The buffer at dst must have room for pontil_text_form_size
// bytes.
template <int bridge_info::*number>
void decimal_text(char *dst, const bridge_info &info) {
  std::snprintf(dst, pontil_text_form_size, "%i", info.*number);
}
template <timeval bridge_info::*time>
void time_text(char *dst, const bridge_info &info) {
  pontil_dump_bridge_time(dst, &info, &(info.*time));
}

using value_row = config_value_row<bridge_config, bridge_info>;

// Construction and refresh both walk this table, so a row added here is also kept up to date. Max
// Age, Hello Time and Forward Delay read other members than the Settings page, which edits
// bridge_max_age, bridge_hello_time and bridge_forward_delay, so the two pages can show different
// numbers.
const value_row value_rows[] = {
    {"Designated Root", &bridge_config::designated_root_entry,
     id_text<&bridge_info::designated_root>, nullptr, config_bridge_id_help},
    {"Root Port", &bridge_config::root_port_entry, decimal_text<&bridge_info::root_port>},
    {"Max Age", &bridge_config::max_age_entry, time_text<&bridge_info::max_age>, "s"},
    {"Hello Time", &bridge_config::hello_time_entry, time_text<&bridge_info::hello_time>, "s"},
    {"Forward Delay", &bridge_config::forward_delay_entry, time_text<&bridge_info::forward_delay>,
     "s"},
    {"Hello Timer", &bridge_config::hello_timer_entry, time_text<&bridge_info::hello_timer_value>,
     "s"},
    {"Topology Change Timer", &bridge_config::topology_change_timer_entry,
     time_text<&bridge_info::topology_change_timer_value>, "s"},
    {"TCN Timer", &bridge_config::tcn_timer_entry, time_text<&bridge_info::tcn_timer_value>, "s"},
    {"GC Timer", &bridge_config::gc_timer_entry, time_text<&bridge_info::gc_timer_value>, "s"},
    {"Path Cost", &bridge_config::path_cost_entry, decimal_text<&bridge_info::root_path_cost>},
};

// Flags are bit-fields, so each row reads its own.
const config_label_row<bridge_config, bridge_info> flag_rows[] = {
    {"Topology change", &bridge_config::topology_change_label,
     [](const bridge_info &info) { return config_state_text(info.topology_change); }},
    {"Topology change detected", &bridge_config::topology_change_detected_label,
     [](const bridge_info &info) { return config_state_text(info.topology_change_detected); }},
};

// What the kernel reports of its VLAN filtering; a kernel without it refuses to switch it on.
const config_label_row<bridge_config, br_link_settings> vlan_rows[] = {
    {"VLAN filtering", &bridge_config::vlan_filtering_label,
     [](const br_link_settings &settings) {
       // The order matters: the other members tell nothing until the settings have been read, and
       // the flag tells nothing on a kernel without the feature. With read true and
       // vlan_filtering_supported false, the row says "not supported by this kernel" whatever
       // vlan_filtering holds.
       if (!settings.read) return "unknown";
       if (!settings.vlan_filtering_supported) return "not supported by this kernel";
       return config_flag_text(settings.vlan_filtering);
     }},
};

}  // namespace

void pontil_bridge_construct_value_tab(bridge_config *bc, const bridge *br) {
  pontil_return_if_fail(bc != NULL);
  pontil_return_if_fail(br != NULL);
  // Has to exist before the calls below, since the rows and the list of topology changes are
  // packed into it in the order of the calls.
  bc->values_vbox = vbox_new(true, 5);
  container_set_border_width(bc->values_vbox, 10);
  config_add_rows(bc, bc->values_vbox, value_rows, br->info);
  config_add_rows(bc, bc->values_vbox, flag_rows, br->info);
  config_add_rows(bc, bc->values_vbox, vlan_rows, br->settings);
  pontil_bridge_construct_topology_changes(bc);
  property_box_append_page(bc->property_box, bc->values_vbox, "Values");
}

// Rewrites the texts of the rows that construction made, so it may run only after
// pontil_bridge_construct_value_tab. If the bridge is not found, it returns before touching a row.
void pontil_bridge_refresh_value_tab(bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bridge *br = br_find_bridge(bc->bridge_name);
  pontil_return_if_fail(br != NULL);
  config_set_rows(bc, value_rows, br->info);
  config_set_rows(bc, flag_rows, br->info);
  // The VLAN row reads br->settings, while the tables above read br->info.
  config_set_rows(bc, vlan_rows, br->settings);
  pontil_bridge_refresh_topology_changes(bc);
}
