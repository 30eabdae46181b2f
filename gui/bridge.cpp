// The bridge configuration dialog's window: opening, refresh, Apply and closing.
#include "bridge.h"

#include <cstdio>

#include <QPushButton>

#include "bridge_pages.h"
#include "bridgelib.h"
#include "config_window.h"
#include "notifier.h"
#include "util.h"
#include "vlan_pages.h"
#include "windows.h"

#include "toolkit/check_log.h"
#include "toolkit/property_box.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace {

const char record_kind[] = "bridge_config";

const config_window_handlers<bridge_config> handlers = {
    pontil_bridge_preferences_refresh,
    pontil_bridge_preferences_apply,
    pontil_bridge_preferences_delete,
    pontil_bridge_preferences_delete_event,
};

bridge_config *new_bridge_config(const char *name, main_app *parent) {
  auto *bc = config_record_new<bridge_config>();
  bc->parent = parent;
  std::snprintf(bc->bridge_name, sizeof bc->bridge_name, "%s", name);
  return bc;
}

void open_window(bridge_config *bc) {
  char title[128];
  std::snprintf(title, sizeof title, "Bridge [%s] - Configuration", bc->bridge_name);
  config_window_open(bc, record_kind, title, handlers);
}

// A dialog whose bridge is gone says so, keeps what it showed and takes no Apply; it is itself
// again once a bridge of its name is there. True when it has just come back.
bool show_presence(bridge_config *bc, const bridge *br) {
  const bool was_gone = !property_box_is_applicable(bc->property_box);
  char notice[128] = "";
  if (!br) std::snprintf(notice, sizeof notice, "Bridge '%s' no longer exists", bc->bridge_name);
  property_box_set_notice(bc->property_box, notice);
  property_box_set_applicable(bc->property_box, br != nullptr);
  return was_gone && br;
}

// After the kernel's changes every page follows the model, but for the settings the user is
// editing; the lists keep their selection and the changed mark stays as it was. The MAC list
// takes the kernel's records as they come, and is read whole only for a bridge that came back
// or where records went untold.
void follow_kernel(void *data, refresh_scope cause) {
  auto *bc = static_cast<bridge_config *>(data);
  const bridge *br = br_find_bridge(bc->bridge_name);
  const bool came_back = show_presence(bc, br);
  if (!br) return;
  const bool modified = property_box_is_modified(bc->property_box);
  pontil_bridge_refresh_value_tab(bc);
  pontil_bridge_follow_settings_tab(bc);
  pontil_bridge_refresh_multicast_tab(bc, true);
  pontil_refill_keeping_selection(bc->interface_clist,
                                  [bc] { pontil_bridge_fill_interface_list(bc); });
  if (came_back || cause == refresh_scope::kernel_unknown || bc->mac_list_stale)
    pontil_bridge_fill_mac_list(bc);
  property_box_set_modified(bc->property_box, modified);
}

// The bridge read again where the kernel may not have told its changes (it tells none of a
// bridge that is down), and the pages rewritten from it but for what the user is editing.
// Reads no record anew but the bridge's, so that every view's pointers stay good.
void read_afresh(bridge_config *bc) {
  bridge *br = br_find_bridge(bc->bridge_name);
  if (!br) return;
  br_read_info(br);  // its settings too, from the same link message
  follow_kernel(bc, refresh_scope::record_views);
}

void take_mac_changes(void *data, const br_event *events, int count) {
  pontil_bridge_take_mac_changes(static_cast<bridge_config *>(data), events, count);
}

// While the Values page is shown its timers tick: the bridge is read once a second, since the
// kernel tells no timer's running.
int tick_values(void *data) {
  auto *bc = static_cast<bridge_config *>(data);
  if (bridge *br = br_find_bridge(bc->bridge_name)) {
    br_read_info(br);
    pontil_bridge_refresh_value_tab(bc);
  }
  return true;
}

void follow_the_kernel(bridge_config *bc) {
  pontil_subscribe_view(refresh_scope::kernel_changes, follow_kernel, bc);
  pontil_subscribe_changes(take_mac_changes, bc);
  property_box_on_switch_page(bc->property_box, property_box_handler_context(bc->property_box),
                              [bc](QWidget *) { read_afresh(bc); });
  config_tick_while_shown(bc->property_box, bc->values_vbox, tick_values, bc);
  widget_on_destroy(bc->property_box, [bc] {
    pontil_unsubscribe_view(follow_kernel, bc);
    pontil_unsubscribe_changes(take_mac_changes, bc);
  });
}

}  // namespace

void pontil_bridge_preferences(const char *name, main_app *parent) {
  pontil_return_if_fail(parent != NULL);
  pontil_return_if_fail(name != NULL);
  bridge_config *bc = new_bridge_config(name, parent);
  bridge *br = br_find_bridge(bc->bridge_name);
  if (!br) {
    pontil_dump_error(pontil_app_window(parent), "Cannot find bridge.");
    config_record_free(bc);
    return;
  }
  br_read_info(br);
  br_read_link_settings();
  open_window(bc);
  pontil_bridge_construct_interface_tab(bc);
  if (!pontil_bridge_construct_settings_tab(bc, br)) {
    config_window_destroy(bc->property_box);
    return;
  }
  pontil_bridge_construct_value_tab(bc, br);
  pontil_bridge_construct_mac_tab(bc);
  pontil_bridge_construct_mac_buttons(bc);
  pontil_bridge_construct_multicast_tab(bc, br);
  pontil_bridge_construct_vlans_tab(bc);
  widget_show(bc->property_box);
  pontil_bridge_construct_interface_list(bc);
  pontil_bridge_construct_mac_list(bc);
  follow_the_kernel(bc);
}

bridge_config *pontil_bridge_config_of(QWidget *property_box) {
  return config_window_record<bridge_config>(property_box, record_kind);
}

// One re-read for the whole action; the main list and the stack windows follow it, and every
// page and list of the dialog is filled from it.
void pontil_bridge_preferences_refresh(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  pontil_refresh_views(refresh_scope::all_views);
  show_presence(bc, br_find_bridge(bc->bridge_name));
  pontil_bridge_refresh_value_tab(bc);
  pontil_bridge_refresh_settings_tab(bc);
  pontil_bridge_refresh_multicast_tab(bc, false);
  pontil_bridge_fill_mac_list(bc);
  pontil_bridge_fill_interface_list(bc);
  pontil_bridge_refresh_vlans_tab(bc);
  // Rewriting the settings marked the box changed; what it shows now is the kernel's.
  property_box_set_modified(bc->property_box, false);
}

// What the user changed on every page in one Apply, the link state last, over what the kernel
// holds now; then one report of all it could not send, raised over the dialog as the kernel now
// has it.
void pontil_bridge_preferences_apply(QWidget *, int, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  bridge *br = br_find_bridge(bc->bridge_name);
  pontil_return_if_fail(br != NULL);
  read_afresh(bc);
  config_refusals refusals;
  pontil_bridge_apply_settings_tab(bc, br, &refusals);
  pontil_bridge_apply_multicast_tab(bc, br, &refusals);
  pontil_bridge_apply_link_state(bc, br, &refusals);
  pontil_bridge_preferences_refresh(nullptr, bc);
  config_report_refusals(bc->property_box, refusals);
}

void pontil_bridge_preferences_delete(QWidget *widget, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  pontil_return_if_fail(widget != NULL);
  // Frees bc along with the window.
  config_window_destroy(widget);
}

void pontil_bridge_preferences_delete_event(QWidget *widget, QCloseEvent *, bridge_config *bc) {
  pontil_bridge_preferences_delete(widget, bc);
}
