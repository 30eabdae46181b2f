// The bridge configuration dialog's window: opening, refresh, changed mark and closing.
#include "bridge.h"

#include <cstdio>
#include <cstdlib>

#include "bridgelib.h"
#include "main_window.h"
#include "notifier.h"
#include "util.h"

#include "toolkit/check_log.h"
#include "toolkit/property_box.h"
#include "toolkit/widgets.h"
#include "toolkit/window.h"

namespace {

const char record_kind[] = "bridge_config";

bridge_config *new_bridge_config(const char *name, main_app *parent) {
  auto *bc = static_cast<bridge_config *>(std::calloc(1, sizeof(bridge_config)));
  if (!bc) std::abort();
  bc->parent = parent;
  std::snprintf(bc->bridge_name, sizeof bc->bridge_name, "%s", name);
  return bc;
}

void make_window(bridge_config *bc) {
  QWidget *box = property_box_new();
  bc->property_box = box;
  property_box_adopt_record(box, bc, record_kind);
  QPushButton *refresh = property_box_append_button(box, "Refresh", "Refresh");
  button_on_clicked(refresh, property_box_handler_context(box),
                    [bc] { pontil_bridge_preferences_refresh(nullptr, bc); });
  char title[128];
  std::snprintf(title, sizeof title, "Bridge [%s] - Configuration", bc->bridge_name);
  window_set_title(box, title);
  property_box_on_delete_event(box, [bc](QWidget *w, QCloseEvent *event) {
    pontil_bridge_preferences_delete_event(w, event, bc);
  });
  property_box_on_close(box, [bc](QWidget *w) { pontil_bridge_preferences_delete(w, bc); });
  property_box_on_apply(
      box, [bc](QWidget *w, int page) { pontil_bridge_preferences_apply(w, page, bc); });
}

}  // namespace

void pontil_bridge_preferences(const char *name, main_app *parent) {
  pontil_return_if_fail(parent != NULL);
  pontil_return_if_fail(name != NULL);
  bridge_config *bc = new_bridge_config(name, parent);
  bridge *br = br_find_bridge(bc->bridge_name);
  if (!br) {
    pontil_dump_error(parent->app, "Cannot find bridge.");
    std::free(bc);
    return;
  }
  br_read_info(br);
  make_window(bc);
  pontil_bridge_construct_interface_tab(bc);
  if (!pontil_bridge_construct_settings_tab(bc, br)) {
    property_box_destroy(bc->property_box);
    return;
  }
  pontil_bridge_construct_value_tab(bc, br);
  pontil_bridge_construct_mac_tab(bc);
  widget_show(bc->property_box);
  pontil_bridge_construct_interface_list(bc);
  pontil_bridge_construct_mac_list(bc);
}

bridge_config *pontil_bridge_config_of(QWidget *property_box) {
  return static_cast<bridge_config *>(property_box_record(property_box, record_kind));
}

// One re-read for the whole action; the main list and the stack windows follow it, and every
// page and list of the dialog is filled from it.
void pontil_bridge_preferences_refresh(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  pontil_refresh_views(refresh_scope::all_views);
  pontil_bridge_refresh_value_tab(bc);
  pontil_bridge_refresh_settings_tab(bc);
  pontil_bridge_fill_mac_list(bc);
  pontil_bridge_fill_interface_list(bc);
  // Rewriting the settings marked the box changed; what it shows now is the kernel's.
  property_box_set_modified(bc->property_box, false);
}

void pontil_bridge_parameters_changed(QWidget *, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  property_box_changed(bc->property_box);
}

void pontil_toggle_togglebutton(QPushButton *widget) {
  pontil_return_if_fail(widget != NULL);
  button_set_label(widget, toggle_button_get_active(widget) ? "Enabled" : "Disabled");
}

void pontil_bridge_preferences_delete(QWidget *widget, bridge_config *bc) {
  pontil_return_if_fail(bc != NULL);
  pontil_return_if_fail(widget != NULL);
  // Frees bc along with the window.
  property_box_destroy(widget);
}

void pontil_bridge_preferences_delete_event(QWidget *widget, QCloseEvent *, bridge_config *bc) {
  pontil_bridge_preferences_delete(widget, bc);
}
